# korvidd control-socket round trips and idle memory.
add_executable(korvid_bench_daemon ${CMAKE_CURRENT_LIST_DIR}/daemon_status.cpp)
target_link_libraries(korvid_bench_daemon PRIVATE Threads::Threads)
add_dependencies(korvid_bench_daemon korvidd)

# korvidd's start -> running and stop, in-process against the ip and nft programs.
add_executable(korvid_bench_connect ${CMAKE_CURRENT_LIST_DIR}/daemon_connect.cpp)
add_dependencies(korvid_bench_connect korvidd)
