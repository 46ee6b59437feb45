# Socks inbound → freedom throughput against a direct download on loopback.
add_executable(korvid_bench_engine ${CMAKE_CURRENT_LIST_DIR}/engine_throughput.cpp)
target_link_libraries(korvid_bench_engine PRIVATE korvid::engine Threads::Threads)
