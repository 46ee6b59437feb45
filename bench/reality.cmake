# The engine's CPU per GiB over Reality beside VLESS over TLS, both to local servers.
add_executable(korvid_bench_reality ${CMAKE_CURRENT_LIST_DIR}/reality_cpu.cpp)
target_include_directories(korvid_bench_reality PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../engine/tests
                                                        ${CMAKE_CURRENT_LIST_DIR}/../engine/src)
target_compile_definitions(korvid_bench_reality PRIVATE
  KORVID_REALITY_SERVER="${CMAKE_BINARY_DIR}/tests/korvid_reality_server")
target_link_libraries(korvid_bench_reality PRIVATE korvid::engine nlohmann_json::nlohmann_json Threads::Threads
                                                   OpenSSL::SSL)
if(TARGET korvid_reality_server)
  add_dependencies(korvid_bench_reality korvid_reality_server)
endif()
