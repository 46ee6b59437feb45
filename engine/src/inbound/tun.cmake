# The tun inbound's packet stack: packet codec, TCP translation, UDP sessions.
target_sources(korvid_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../packet/ip_fragments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../packet/ip_packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tun/datagram_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tun/tcp_nat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tun/tun_stack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tun/tun_udp.cpp)

set(_korvid_engine_dir ${CMAKE_CURRENT_LIST_DIR}/../..)
if(KORVID_BUILD_TESTS)
  korvid_add_gtest(korvid_engine_tun_tests LABEL unit
    SOURCES ${_korvid_engine_dir}/tests/tun_packet_test.cpp ${_korvid_engine_dir}/tests/tun_udp_test.cpp
    ${_korvid_engine_dir}/tests/tun_fragment_test.cpp
    LIBS korvid::engine korvid::asio nlohmann_json::nlohmann_json PkgConfig::RE2)
  target_include_directories(korvid_engine_tun_tests PRIVATE ${_korvid_engine_dir}/src)
  korvid_add_gtest(korvid_engine_tun_privileged_tests LABEL privileged TIMEOUT 300
    SOURCES ${_korvid_engine_dir}/tests/tun_privileged_test.cpp
    LIBS korvid::engine OpenSSL::Crypto)
  # One test drives the real korvidd (defined later, in daemon/).
  add_dependencies(korvid_engine_tun_privileged_tests korvidd)
  korvid_add_gtest(korvid_engine_tun_interop_tests LABEL interop
    SOURCES ${_korvid_engine_dir}/tests/tun_interop_test.cpp
    LIBS korvid::engine)
endif()

# The packet codec and the reassembler are self-contained: their fuzzers
# build them on their own rather than the whole engine. fuzz/tun_corpus holds
# seed packets for longer manual runs of the packet fuzzer (copy them to a
# scratch directory first).
korvid_add_fuzzer(korvid_engine_tun_packet_fuzzer
  SOURCES ${_korvid_engine_dir}/fuzz/tun_packet_fuzzer.cpp ${_korvid_engine_dir}/src/packet/ip_packet.cpp)
korvid_add_fuzzer(korvid_engine_tun_fragment_fuzzer
  SOURCES ${_korvid_engine_dir}/fuzz/tun_fragment_fuzzer.cpp ${_korvid_engine_dir}/src/packet/ip_fragments.cpp
          ${_korvid_engine_dir}/src/packet/ip_packet.cpp)
foreach(_fuzzer korvid_engine_tun_packet_fuzzer korvid_engine_tun_fragment_fuzzer)
  if(TARGET ${_fuzzer})
    target_include_directories(${_fuzzer} PRIVATE ${_korvid_engine_dir}/src ${_korvid_engine_dir}/include)
  endif()
endforeach()

# The tun benchmark; bench/CMakeLists.txt includes only the files it knows.
if(KORVID_WITH_DAEMON)
  include(${_korvid_engine_dir}/../bench/tun.cmake)
endif()
