# quendo_component(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One static library per component; headers are included as
# "<component>/<file>.h" relative to src/.
function(quendo_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(quendo_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quendo_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(quendo_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE quendo_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# quendo_test(NAME SOURCES ... DEPS ...): one GoogleTest executable, its
# cases registered with CTest individually.
function(quendo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE quendo_warnings ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # Each start under the emulator costs far more than a case, so the
    # program is one test that runs all its cases.
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
