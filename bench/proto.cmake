# Each proxy protocol through our engine against the peer's own client, to
# the same Debian server in the same run.
add_executable(korvid_bench_proto ${CMAKE_CURRENT_LIST_DIR}/proto_throughput.cpp)
target_include_directories(korvid_bench_proto PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../engine/tests)
target_link_libraries(korvid_bench_proto PRIVATE korvid::engine nlohmann_json::nlohmann_json Threads::Threads)
