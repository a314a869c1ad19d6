include(GoogleTest)

# quorril_label_targets(LABELS <label>... [TARGETS <target>...])
# Makes the target "tests_<label>" of each label build the given targets, so
# that a run of some labels builds only what their tests need (`make test
# LABELS=...`). quorril_add_test calls it; tests added with add_test() call it
# for every program they start (and for the demo model, when that program
# transcribes), with each of their labels; without TARGETS it only makes sure
# the label has its target. tests/layout/label_targets.py checks the result.
function(quorril_label_targets)
  cmake_parse_arguments(ARG "" "" "LABELS;TARGETS" ${ARGN})
  foreach(label ${ARG_LABELS})
    if(NOT TARGET tests_${label})
      add_custom_target(tests_${label})
    endif()
    if(ARG_TARGETS)
      add_dependencies(tests_${label} ${ARG_TARGETS})
    endif()
  endforeach()
endfunction()

# quorril_add_test(<name> LABELS <label>... SOURCES <file>... [LIBS <target>...])
# Builds one GoogleTest executable and registers each of its tests with CTest
# under the given labels, so that `ctest -L <label>` runs one area.
function(quorril_add_test name)
  cmake_parse_arguments(ARG "" "" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # A Windows suite runs whole under Wine, as one test: starting Wine for each
  # test case would cost more than the cases themselves.
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "windows;${ARG_LABELS}"
      FIXTURES_REQUIRED wine_prefix)
    return()
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${ARG_LABELS}"
    DISCOVERY_TIMEOUT 60)
  quorril_label_targets(LABELS ${ARG_LABELS} TARGETS ${name})
endfunction()

# quorril_add_bench(<name> SOURCES <file>... [LIBS <target>...])
function(quorril_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  # Helpers that several benchmarks share (the load generator) live in bench/.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
