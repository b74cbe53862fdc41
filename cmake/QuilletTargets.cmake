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

# quillet_add_tests(<name> SOURCES ... [LINK ...] [ENV var=value ...])
# One GoogleTest executable, registered with CTest as one test.
function(quillet_add_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LINK;ENV" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LINK} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads quillet_warnings)
  target_compile_definitions(${name} PRIVATE
    QUILLET_TEST_MODELS_DIR="${QUILLET_TEST_MODELS_DIR}"
    QUILLET_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUILLET_DEPS_DIR="${QUILLET_DEPS_DIR}")
  add_dependencies(${name} quillet_test_models)
  add_test(NAME ${name} COMMAND ${name})
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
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
  target_compile_definitions(${name} PRIVATE
    QUILLET_TEST_MODELS_DIR="${QUILLET_TEST_MODELS_DIR}"
    QUILLET_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUILLET_DEPS_DIR="${QUILLET_DEPS_DIR}")
  add_dependencies(${name} quillet_test_models)
endfunction()

# quillet_glob_library(<target> <folder> [LINK ...] [TEST_LINK ...])
# A library laid out as <folder>/include (public headers), <folder>/src (sources and the
# *_test.cpp beside them), <folder>/testing (test doubles, test-only) and <folder>/bench.
function(quillet_glob_library target folder)
  cmake_parse_arguments(L "" "" "LINK;TEST_LINK" ${ARGN})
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
  if(tests)
    quillet_add_tests(${target}-tests SOURCES ${tests} ${testing} LINK ${target} ${L_TEST_LINK})
    target_include_directories(${target}-tests PRIVATE ${folder}/src ${folder})
  endif()
  if(desktop_tests AND NOT QUILLET_SANITIZER)
    quillet_add_tests(${target}-desktop-tests SOURCES ${desktop_tests} ${testing} LINK ${target} ${L_TEST_LINK})
    target_include_directories(${target}-desktop-tests PRIVATE ${folder}/src ${folder})
  endif()
  if(benches AND QUILLET_BUILD_BENCHMARKS)
    quillet_add_benchmarks(${target}-bench SOURCES ${benches} ${testing} LINK ${target} ${L_TEST_LINK})
    target_include_directories(${target}-bench PRIVATE ${folder}/src ${folder})
  endif()
endfunction()
