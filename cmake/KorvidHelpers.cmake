# korvid_add_gtest(NAME LABEL <label> SOURCES ... LIBS ...)
# One GoogleTest executable, registered test by test with its ctest label.
function(korvid_add_gtest name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The paths also go in as compile definitions: gtest_discover_tests splits a
  # list-valued ENVIRONMENT at its ';', so only one variable can travel there.
  target_compile_definitions(${name} PRIVATE
    KORVID_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}" KORVID_BIN_DIR_DEFAULT="${CMAKE_BINARY_DIR}/bin")
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "KORVID_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    DISCOVERY_TIMEOUT 60)
endfunction()

# korvid_add_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer target, built only
# with KORVID_BUILD_FUZZERS, with a short smoke run registered under label "fuzz".
function(korvid_add_fuzzer name)
  if(NOT KORVID_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(corpus_args)
  if(A_CORPUS)
    # libFuzzer writes what it finds into the first directory it is given:
    # one in the build tree, so the seeds in the sources stay as they are.
    set(found ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${found})
    set(corpus_args ${found} ${A_CORPUS})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=20 -rss_limit_mb=2048 ${corpus_args})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
