# Seconds from a switch of the default route to the first good fetch through the tunnel, per
# protocol, in namespaces (root).
add_executable(korvid_bench_roam ${CMAKE_CURRENT_LIST_DIR}/roam_recovery.cpp)
target_compile_definitions(korvid_bench_roam PRIVATE KORVID_BENCH_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(korvid_bench_roam korvidd korvidctl geodata)
if(TARGET korvid_hysteria_server)
  add_dependencies(korvid_bench_roam korvid_hysteria_server)
endif()
