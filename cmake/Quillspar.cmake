# Shared helpers for the libraries of this project.

# Warnings for our own code; kept at zero.
function(qs_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual -Wno-missing-field-initializers)
endfunction()

# qs_test_scheduling(out name): the CTest properties that order test `name`
# (a test program, or a test added by hand) when a parallel ctest has no
# times of its own yet. A list QS_LONG_TESTS, set where the tests are
# declared, names the tests that take long, each as name=seconds (about what
# its longest case takes on a quiet machine; a bare name counts as a minute).
# That cost makes ctest start them first, the longest first, beside the short
# ones, instead of leaving them to a tail that runs on when the rest is done:
# the suite then takes about as long as its longest test. Once ctest has
# timed a run (Testing/Temporary/CTestCostData.txt) it goes by its times.
function(qs_test_scheduling out name)
  set(scheduling)
  foreach(entry IN LISTS QS_LONG_TESTS)
    if(entry STREQUAL name)
      list(APPEND scheduling COST 60 LABELS long)
    elseif(entry MATCHES "^${name}=([0-9]+)$")
      list(APPEND scheduling COST ${CMAKE_MATCH_1} LABELS long)
    endif()
  endforeach()
  set(${out} ${scheduling} PARENT_SCOPE)
endfunction()

# qs_test(name SOURCES ... LIBS ...): one GoogleTest executable, registered with CTest.
# Every test runs with the fixture font configuration so text metrics match on every machine.
function(qs_test name)
  if(NOT QUILLSPAR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  # Helpers shared by the tests of several libraries: tests/common/*.hpp.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QS_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    QS_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QS_BINARY_DIR="${PROJECT_BINARY_DIR}")
  qs_warnings(${name})
  qs_test_scheduling(scheduling ${name})
  # Programs named in QS_SERIAL_TESTS drive a virtual display and sample its
  # pixels: they run alone, so a machine busy with the rest of the suite does
  # not starve the display server they talk to.
  if(name IN_LIST QS_SERIAL_TESTS)
    list(APPEND scheduling RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES ENVIRONMENT "FONTCONFIG_FILE=${PROJECT_SOURCE_DIR}/tests/fixtures/fonts.conf;NO_COLOR=1;QUILLSPAR_LOG=warn"
    ${scheduling}
    DISCOVERY_TIMEOUT 60)
endfunction()

# qs_area(lib area [LIBS ...]): one area of a library: the static library
# <lib>_<area> from src/<area>/*.cpp, and one test executable per
# tests/<area>/*_test.cpp linked against it, which includes the area's
# private headers as its sources do ("png_rows.hpp", or another area's
# "paint/raster_canvas.hpp" through src/). <lib> is an interface
# library that gathers all of its areas.
function(qs_area lib area)
  cmake_parse_arguments(ARG "" "" "LIBS;TEST_LIBS" ${ARGN})
  set(target ${lib}_${area})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${area}/*.cpp)
  if(NOT sources)
    # Nothing written yet: an interface target keeps dependants configurable.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_LIBS})
    target_link_libraries(${lib} INTERFACE ${target})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/${area} ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  qs_warnings(${target})
  target_link_libraries(${lib} INTERFACE ${target})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${area}/*_test.cpp)
  foreach(test_source ${tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    qs_test(${lib}_${test_name} SOURCES ${test_source} LIBS ${target} ${ARG_TEST_LIBS})
    if(TARGET ${lib}_${test_name})
      target_include_directories(${lib}_${test_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/${area}
        ${CMAKE_CURRENT_SOURCE_DIR}/src)
    endif()
  endforeach()
endfunction()
