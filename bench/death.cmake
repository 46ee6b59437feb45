# Seconds from a server's death to traffic through the other one (korvidctl watch auto), and to
# `stalled` (a fixed server), in namespaces (root).
add_executable(korvid_bench_death ${CMAKE_CURRENT_LIST_DIR}/death_recovery.cpp)
target_link_libraries(korvid_bench_death PRIVATE korvid::appcore)
target_compile_definitions(korvid_bench_death PRIVATE KORVID_BENCH_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                                      KORVID_SPEEDTEST_ORIGIN="${KORVID_SPEEDTEST_ORIGIN}")
add_dependencies(korvid_bench_death korvidd korvidctl geodata)
