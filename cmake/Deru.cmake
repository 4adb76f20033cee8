# Shared compile settings and the helpers every folder uses.

set(DERU_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(DERU_WERROR)
  list(APPEND DERU_WARNINGS -Werror)
endif()

# Clang's thread-safety analysis checks the lock annotations (core/thread_annotations.h) of the
# libraries. Tests are left out: they set g_app up directly from a single thread.
set(DERU_THREAD_SAFETY_FLAGS)
if(DERU_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "DERU_THREAD_SAFETY needs clang++")
  endif()
  set(DERU_THREAD_SAFETY_FLAGS -Wthread-safety)
endif()

if(DERU_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# deru_library(NAME SOURCES ... DEPS ...): one static library per folder.
function(deru_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DERU_WARNINGS} ${DERU_THREAD_SAFETY_FLAGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# deru_test(NAME SOURCES ... DEPS ... [LABELS ...] [ISOLATED_NET]): a GoogleTest binary
# registered with CTest. ISOLATED_NET runs it in a private network namespace with only loopback,
# for tests whose clients bind the real ports or announce themselves.
function(deru_test name)
  if(NOT DERU_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ISOLATED_NET" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${DERU_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  if(ARG_ISOLATED_NET)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/isolated-net.sh $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# deru_bench(NAME SOURCES ... DEPS ...): a Google Benchmark binary in bench/.
function(deru_bench name)
  if(NOT DERU_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${DERU_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
