# Share-link and subscription parsing throughput (goal: 10,000 links in under 50 ms).
add_executable(bench_core_parse ${CMAKE_CURRENT_LIST_DIR}/core_parse.cpp)
target_link_libraries(bench_core_parse PRIVATE korvid::appcore)
set_target_properties(bench_core_parse PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
