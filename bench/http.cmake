# The engine's CPU per GiB over gRPC and XHTTP beside VLESS over TLS, all to local servers.
add_executable(korvid_bench_http ${CMAKE_CURRENT_LIST_DIR}/http_cpu.cpp)
target_include_directories(korvid_bench_http PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../engine/tests
                                                     ${CMAKE_CURRENT_LIST_DIR}/../engine/src)
target_compile_definitions(korvid_bench_http PRIVATE
  KORVID_XHTTP_SERVER="${CMAKE_BINARY_DIR}/tests/korvid_xhttp_server"
  KORVID_ENGINE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}/../engine/tests")
target_link_libraries(korvid_bench_http PRIVATE korvid::engine nlohmann_json::nlohmann_json Threads::Threads
                                                OpenSSL::SSL)
if(TARGET korvid_xhttp_server)
  add_dependencies(korvid_bench_http korvid_xhttp_server)
endif()
