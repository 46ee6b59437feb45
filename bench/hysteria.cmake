# The engine's CPU per GiB over Hysteria 2 (QUIC) beside VLESS over TLS, both to local servers.
add_executable(korvid_bench_hysteria ${CMAKE_CURRENT_LIST_DIR}/hysteria_cpu.cpp)
target_include_directories(korvid_bench_hysteria PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../engine/tests
                                                         ${CMAKE_CURRENT_LIST_DIR}/../engine/src)
target_compile_definitions(korvid_bench_hysteria PRIVATE
  KORVID_HYSTERIA_SERVER="${CMAKE_BINARY_DIR}/tests/korvid_hysteria_server")
target_link_libraries(korvid_bench_hysteria PRIVATE korvid::engine nlohmann_json::nlohmann_json Threads::Threads
                                                    OpenSSL::SSL)
if(TARGET korvid_hysteria_server)
  add_dependencies(korvid_bench_hysteria korvid_hysteria_server)
endif()
