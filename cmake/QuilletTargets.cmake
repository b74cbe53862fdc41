# Shared target helpers: warnings for our own code, tests and benchmarks.

add_library(quillet_warnings INTERFACE)
target_compile_options(quillet_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Werror>)

# Set by the asan and tsan presets. WebKitGTK and GTK cannot load instrumented code into
# their own processes, so desktop tests are only built without a sanitizer.
set(QUILLET_SANITIZER "" CACHE STRING "Sanitizer of this build: empty, address or thread")

# Every test executable waits for the generated test models.
add_custom_target(quillet_test_models)
set(QUILLET_TEST_MODELS_DIR "${CMAKE_BINARY_DIR}/test-models")

# The main of every test executable: a temporary folder of its own per test process; and
# comma_locale.h, a decimal-comma locale for a test's scope.
add_library(quillet_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/testing/test_main.cpp
            ${CMAKE_CURRENT_LIST_DIR}/testing/comma_locale.cpp)
target_include_directories(quillet_test_main PUBLIC ${CMAKE_CURRENT_LIST_DIR}/testing)
target_link_libraries(quillet_test_main PUBLIC GTest::gtest GTest::gmock PRIVATE quillet_warnings)
target_compile_definitions(quillet_test_main PRIVATE QUILLET_TEST_TMP_ROOT="${CMAKE_BINARY_DIR}/test-tmp")

include(GoogleTest)

# quillet_add_tests(<name> SOURCES ... [LINK ...] [ENV var=value ...]
#                   [RESOURCE_LOCK <resource> LOCKED_TESTS <gtest filter>])
# One GoogleTest executable. Each test case becomes its own CTest entry, named
# "<name>.<Suite>.<Case>", found when CTest runs (so building never runs a test binary).
# Every test process has its own temporary and XDG folders (cmake/testing/test_main.cpp).
# The cases that LOCKED_TESTS selects (a --gtest_filter pattern) hold RESOURCE_LOCK while
# they run, for cases that must not overlap, such as those that start an audio daemon.
function(quillet_add_tests name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK;LOCKED_TESTS" "SOURCES;LINK;ENV" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LINK} quillet_test_main GTest::gtest GTest::gmock Threads::Threads quillet_warnings)
  target_compile_definitions(${name} PRIVATE
    QUILLET_TEST_MODELS_DIR="${QUILLET_TEST_MODELS_DIR}"
    QUILLET_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUILLET_DEPS_DIR="${QUILLET_DEPS_DIR}")
  add_dependencies(${name} quillet_test_models)
  # Only the options of this build's sanitizer are passed on: test discovery hands a test
  # one environment entry only (a list value would be split into separate properties).
  set(env)
  foreach(entry ${T_ENV})
    if(entry MATCHES "^(LSAN|ASAN|UBSAN)_OPTIONS=" AND NOT QUILLET_SANITIZER STREQUAL "address")
      continue()
    endif()
    if(entry MATCHES "^TSAN_OPTIONS=" AND NOT QUILLET_SANITIZER STREQUAL "thread")
      continue()
    endif()
    list(APPEND env "${entry}")
  endforeach()
  list(LENGTH env env_count)
  if(env_count GREATER 1)
    message(FATAL_ERROR "${name}: one environment entry per test executable, got: ${env}")
  endif()
  # A test that hangs fails after 10 minutes instead of holding the whole run.
  set(properties TIMEOUT 600)
  if(env)
    list(APPEND properties ENVIRONMENT "${env}")
  endif()
  set(discover ${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  if(T_RESOURCE_LOCK AND T_LOCKED_TESTS)
    gtest_discover_tests(${discover} TEST_FILTER "-${T_LOCKED_TESTS}" PROPERTIES ${properties})
    gtest_discover_tests(${discover} TEST_FILTER "${T_LOCKED_TESTS}"
      PROPERTIES ${properties} RESOURCE_LOCK ${T_RESOURCE_LOCK})
  else()
    gtest_discover_tests(${discover} PROPERTIES ${properties})
  endif()
endfunction()

# quillet_add_benchmarks(<name> SOURCES ... [LINK ...]): built, never run by CTest.
function(quillet_add_benchmarks name)
  cmake_parse_arguments(B "" "" "SOURCES;LINK" ${ARGN})
  if(NOT QUILLET_BUILD_BENCHMARKS OR NOT B_SOURCES)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LINK} benchmark::benchmark benchmark::benchmark_main Threads::Threads quillet_warnings)
  # bench_extremes.h: the least and greatest of each counter over the repetitions.
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/testing)
  target_compile_definitions(${name} PRIVATE
    QUILLET_TEST_MODELS_DIR="${QUILLET_TEST_MODELS_DIR}"
    QUILLET_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUILLET_DEPS_DIR="${QUILLET_DEPS_DIR}")
  add_dependencies(${name} quillet_test_models)
endfunction()

# quillet_glob_library(<target> <folder> [LINK ...] [TEST_LINK ...] [TEST_ENV ...]
#                      [RESOURCE_LOCK <resource> LOCKED_TESTS <gtest filter>]
#                      [TESTING_LIBRARY <target>])
# The TEST_* and lock arguments go to quillet_add_tests for both test executables.
# A library laid out as <folder>/include (public headers), <folder>/src (sources and the
# *_test.cpp beside them), <folder>/testing (test doubles, test-only) and <folder>/bench.
# The doubles of testing/ are compiled once, into <target>-test-support (an object library
# that the tests, desktop tests and benchmarks link), or are the TESTING_LIBRARY that the
# folder builds itself (then named in TEST_LINK).
function(quillet_glob_library target folder)
  cmake_parse_arguments(L "" "RESOURCE_LOCK;LOCKED_TESTS;TESTING_LIBRARY" "LINK;TEST_LINK;TEST_ENV" ${ARGN})
  set(test_args ENV ${L_TEST_ENV})
  if(L_RESOURCE_LOCK)
    list(APPEND test_args RESOURCE_LOCK ${L_RESOURCE_LOCK} LOCKED_TESTS "${L_LOCKED_TESTS}")
  endif()
  file(GLOB_RECURSE all_src CONFIGURE_DEPENDS ${folder}/src/*.cpp ${folder}/src/*.c)
  set(srcs ${all_src})
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  set(tests ${all_src})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  # *_desktop_test.cpp need a display, a session bus or WebKitGTK: their own executable,
  # left out of sanitizer builds.
  set(desktop_tests ${tests})
  list(FILTER desktop_tests INCLUDE REGEX "_desktop_test\\.cpp$")
  list(FILTER tests EXCLUDE REGEX "_desktop_test\\.cpp$")
  file(GLOB_RECURSE testing CONFIGURE_DEPENDS ${folder}/testing/*.cpp)
  file(GLOB_RECURSE benches CONFIGURE_DEPENDS ${folder}/bench/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${folder}/include PRIVATE ${folder}/src)
  target_link_libraries(${target} PUBLIC ${L_LINK} PRIVATE quillet_warnings)
  if(L_TESTING_LIBRARY)
    set(testing)
  elseif(testing AND (tests OR (desktop_tests AND NOT QUILLET_SANITIZER) OR (benches AND QUILLET_BUILD_BENCHMARKS)))
    add_library(${target}-test-support OBJECT ${testing})
    target_include_directories(${target}-test-support PRIVATE ${folder}/src ${folder})
    target_link_libraries(${target}-test-support PUBLIC ${target} ${L_TEST_LINK} GTest::gtest GTest::gmock
                          Threads::Threads PRIVATE quillet_warnings)
    target_compile_definitions(${target}-test-support PRIVATE
      QUILLET_TEST_MODELS_DIR="${QUILLET_TEST_MODELS_DIR}"
      QUILLET_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QUILLET_DEPS_DIR="${QUILLET_DEPS_DIR}")
    set(testing)
    list(APPEND L_TEST_LINK ${target}-test-support)
  endif()
  if(tests)
    quillet_add_tests(${target}-tests SOURCES ${tests} ${testing} LINK ${target} ${L_TEST_LINK} ${test_args})
    target_include_directories(${target}-tests PRIVATE ${folder}/src ${folder})
  endif()
  if(desktop_tests AND NOT QUILLET_SANITIZER)
    quillet_add_tests(${target}-desktop-tests SOURCES ${desktop_tests} ${testing} LINK ${target} ${L_TEST_LINK} ${test_args})
    target_include_directories(${target}-desktop-tests PRIVATE ${folder}/src ${folder})
  endif()
  if(benches AND QUILLET_BUILD_BENCHMARKS)
    quillet_add_benchmarks(${target}-bench SOURCES ${benches} ${testing} LINK ${target} ${L_TEST_LINK})
    target_include_directories(${target}-bench PRIVATE ${folder}/src ${folder})
  endif()
endfunction()
