# The desktop app's start-up and idle cost beside a minimal Qt Quick Material window measured in
# the same run (goals: memory after the first frame ≤ 1.25×, time to first frame ≤ 1.5×, under 1 %
# of one core while connected and idle on the home tab). Needs a display: run it under
# app/ui/tests/with_xvfb.sh.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Network Quick QuickControls2)

add_executable(bench_app_peer ${CMAKE_CURRENT_LIST_DIR}/app_peer.cpp)
target_link_libraries(bench_app_peer PRIVATE Qt6::Gui Qt6::Quick Qt6::QuickControls2)
set_target_properties(bench_app_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

add_executable(bench_app ${CMAKE_CURRENT_LIST_DIR}/app_startup.cpp)
target_link_libraries(bench_app PRIVATE Qt6::Core Qt6::Network)
set_target_properties(bench_app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_compile_definitions(bench_app PRIVATE
  KORVID_APP_PATH="$<TARGET_FILE:korvidvpn>" KORVID_PEER_PATH="$<TARGET_FILE:bench_app_peer>")
add_dependencies(bench_app korvidvpn bench_app_peer)

# The servers tab's longest frame with 500 servers while a probe round runs, beside the same list
# with no probe (goal ≤ 2×). It drives the screens over the tests' scripted daemon, so it exists only
# where the app's tests are built. Needs a display: run it under app/ui/tests/with_xvfb.sh.
if(TARGET korvid_ui_fixture)
  add_executable(bench_app_servers ${CMAKE_CURRENT_LIST_DIR}/app_servers.cpp)
  target_link_libraries(bench_app_servers PRIVATE korvid_ui_fixture korvid_uiplugin)
  set_target_properties(bench_app_servers PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
