# Protocol outbounds (vless, vmess, trojan, shadowsocks), their transports,
# wire codecs and crypto. Included by engine/CMakeLists.txt.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

target_sources(korvid_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/proxy_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_outbound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shadowsocks_outbound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trojan_vless_outbound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vmess_outbound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udp_streams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../crypto/crypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../crypto/blake3.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../proto/shadowsocks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../proto/vless.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../proto/vmess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../transport/stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../transport/tls_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../transport/transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../transport/write_gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../transport/ws_frame.cpp)
target_link_libraries(korvid_engine PRIVATE PkgConfig::SODIUM OpenSSL::SSL)

set(_korvid_engine_dir ${CMAKE_CURRENT_LIST_DIR}/../..)
if(KORVID_BUILD_TESTS)
  korvid_add_gtest(korvid_proto_tests LABEL unit
    SOURCES ${_korvid_engine_dir}/tests/proto_codec_test.cpp ${_korvid_engine_dir}/tests/udp_stream_test.cpp
            ${_korvid_engine_dir}/tests/tls_name_test.cpp
    LIBS korvid::engine nlohmann_json::nlohmann_json korvid::asio OpenSSL::SSL OpenSSL::Crypto)
  target_include_directories(korvid_proto_tests PRIVATE ${_korvid_engine_dir}/src)
  korvid_add_gtest(korvid_interop_tests LABEL interop TIMEOUT 300
    SOURCES ${_korvid_engine_dir}/tests/interop_test.cpp
    LIBS korvid::engine nlohmann_json::nlohmann_json)
  target_include_directories(korvid_interop_tests PRIVATE ${_korvid_engine_dir}/src)
endif()

# Every parser that reads a server's answer, on arbitrary bytes.
korvid_add_fuzzer(korvid_engine_proto_fuzzer
  SOURCES ${_korvid_engine_dir}/fuzz/proto_fuzzer.cpp
  LIBS korvid::engine OpenSSL::Crypto)
if(TARGET korvid_engine_proto_fuzzer)
  target_include_directories(korvid_engine_proto_fuzzer PRIVATE ${_korvid_engine_dir}/src)
endif()
