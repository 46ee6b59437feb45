# Downloads through the tun inbound (to freedom, and to a Shadowsocks server
# beside the peer's own SOCKS client for it), in network namespaces of its
# own (needs root).
if(NOT TARGET korvid_bench_tun)
  add_executable(korvid_bench_tun ${CMAKE_CURRENT_LIST_DIR}/tun_throughput.cpp)
  target_include_directories(korvid_bench_tun PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../engine/tests)
  target_link_libraries(korvid_bench_tun PRIVATE korvid::engine Threads::Threads)
endif()
