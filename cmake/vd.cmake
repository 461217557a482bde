# One helper for every library, test, benchmark and fuzz target, so the
# dependency graph stays visible in each package's CMakeLists.txt.
#
#   vd_library(NAME platform_error SRCS error.cc DEPS ... [PRIVATE_DEPS ...] [PCH header...])
#     -> static library vd_platform_error, alias vd::platform_error; PCH names
#        project headers (rooted at src/) that most of its files read, for a
#        precompiled header of its own in the clang build (see VD_PCH below)
#   vd_test(NAME platform_error SRCS error_test.cc DEPS vd::platform_error [LABELS ...] [PCH header...])
#     -> GoogleTest binary platform_error_test, registered with CTest
#   vd_bench(NAME platform_fmt SRCS fmt_bench.cc DEPS ...)
#     -> Google Benchmark binary platform_fmt_bench (release runs)
#   vd_fuzz(NAME json_decode SRCS json_fuzz.cc DEPS ...)
#     -> libFuzzer binary json_decode_fuzz (clang with VD_FUZZ=ON only); seeds
#        for a smoke run live in a folder named json_decode_corpus beside it
#   vd_nocompile(NAME platform_json_omit SRCS omit_nocompile.cc DEPS vd::platform_json [CLANG])
#     -> a step of every build with tests that compiles each case of the one
#        source on its own, with the flags, definitions and include folders a target
#        linking DEPS gets, and fails the build unless case 0 (the control)
#        compiles and every other case fails with the error it names
#        (cmake/nocompile.cmake). CLANG: the cases rest on clang's analyses
#        (thread safety, dropped results as errors), so other compilers skip
#        the step.

# Precompiled headers (VD_PCH, the clang builds): the standard library's
# headers (and GoogleTest's, for tests) are parsed once for all the libraries
# and once for all the test programs (two headers, since a library is
# compiled position-independent and a program as a position-independent
# executable), not again in each of their files. The project's own headers
# stay out: their inline globals would be made in files that never asked for
# them, and their names could clash with a file's own. The g++ release build
# compiles without them, so an include a file forgets still fails there.
set(VD_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex> <optional>
  <set> <span> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>)

# Called once, after vd.cmake is included and GoogleTest is found: the two
# targets whose headers the others reuse.
function(vd_pch_targets)
  if(NOT VD_PCH)
    return()
  endif()
  # The headers carry no build time, so that the compiler cache can keep them
  # and the files made with them.
  set(no_timestamp "SHELL:-Xclang -fno-pch-timestamp")
  add_library(vd_pch_lib STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cc)
  target_compile_options(vd_pch_lib PRIVATE ${no_timestamp})
  target_include_directories(vd_pch_lib PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_precompile_headers(vd_pch_lib PRIVATE ${VD_PCH_HEADERS})
  if(VD_TESTS)
    add_library(vd_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cc)
    set_target_properties(vd_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(vd_pch_test PRIVATE -fPIE ${no_timestamp})
    target_include_directories(vd_pch_test PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vd_pch_test PRIVATE GTest::gmock GTest::gtest)
    target_precompile_headers(vd_pch_test PRIVATE ${VD_PCH_HEADERS} <gtest/gtest.h>)
  endif()
endfunction()

# The precompiled headers of one target: its own, over the shared list and the
# project headers it names (a package of many files that all read the same
# heavy headers), or else the shared ones of its kind.
function(vd_target_pch target shared)
  if(NOT VD_PCH)
    return()
  endif()
  if(ARGN)
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    list(TRANSFORM ARGN PREPEND "<")
    list(TRANSFORM ARGN APPEND ">")
    target_precompile_headers(${target} PRIVATE ${VD_PCH_HEADERS} ${ARGN})
  else()
    target_precompile_headers(${target} REUSE_FROM ${shared})
  endif()
endfunction()

function(vd_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;PRIVATE_DEPS;PCH" ${ARGN})
  set(target vd_${A_NAME})
  if(A_SRCS)
    add_library(${target} STATIC ${A_SRCS})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    vd_target_pch(${target} vd_pch_lib ${A_PCH})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
  add_library(vd::${A_NAME} ALIAS ${target})
endfunction()

function(vd_test)
  if(NOT VD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME;TIMEOUT;COST" "SRCS;DEPS;LABELS;PCH" ${ARGN})
  set(target ${A_NAME}_test)
  add_executable(${target} ${A_SRCS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(A_PCH)
    list(APPEND A_PCH gtest/gtest.h)
  endif()
  vd_target_pch(${target} vd_pch_test ${A_PCH})
  add_test(NAME ${A_NAME} COMMAND ${target})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "VD_SOURCE_DIR=${CMAKE_SOURCE_DIR};VD_BINARY_DIR=${CMAKE_BINARY_DIR}")
  # ctest starts the costliest tests first. A build folder without timings
  # of its own (a fresh clone's) knows only these: the longest tests name
  # their usual seconds, so that none of them starts last and runs alone.
  if(A_COST)
    set_tests_properties(${A_NAME} PROPERTIES COST ${A_COST})
  endif()
  if(A_LABELS)
    set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}")
    # Tests labelled "tsan" (the concurrency core) also run under ThreadSanitizer.
    if("tsan" IN_LIST A_LABELS)
      set_property(GLOBAL APPEND PROPERTY VD_TSAN_TARGETS ${target})
    endif()
  endif()
endfunction()

function(vd_bench)
  if(NOT VD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  set(target ${A_NAME}_bench)
  add_executable(${target} ${A_SRCS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY VD_BENCH_TARGETS ${target})
endfunction()

function(vd_fuzz)
  if(NOT VD_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  set(target ${A_NAME}_fuzz)
  add_executable(${target} ${A_SRCS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${A_DEPS} -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VD_FUZZ_TARGETS ${target})
endfunction()

function(vd_nocompile)
  if(NOT VD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "CLANG" "NAME" "SRCS;DEPS" ${ARGN})
  if(A_CLANG AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  list(LENGTH A_SRCS n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "vd_nocompile(${A_NAME}): one source holds all the cases")
  endif()
  set(target ${A_NAME}_nocompile)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${A_SRCS})
  # Never built: it gathers what a real target with these dependencies is
  # compiled with (the project's warning flags among it), for the step below.
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${A_SRCS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  list(PREPEND flags ${CMAKE_CXX23_STANDARD_COMPILE_OPTION})
  list(JOIN flags "\n" flags)
  set(prop "$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>")
  set(defs "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
  set(incs "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
  # One compiler argument a line.
  set(args ${CMAKE_CURRENT_BINARY_DIR}/${target}.args)
  file(GENERATE OUTPUT ${args} CONTENT "${flags}
$<JOIN:${prop},\n>
$<$<BOOL:${defs}>:-D$<JOIN:${defs},\n-D>>
$<$<BOOL:${incs}>:-I$<JOIN:${incs},\n-I>>
")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DARGS=${args} -DSRC=${src} -DSTAMP=${stamp}
      -P ${CMAKE_SOURCE_DIR}/cmake/nocompile.cmake
    DEPENDS ${src} ${args} ${CMAKE_SOURCE_DIR}/cmake/nocompile.cmake
    DEPFILE ${stamp}.d
    COMMENT "Checking that ${A_SRCS} does not compile where it must not"
    VERBATIM)
  add_custom_target(${target}_check ALL DEPENDS ${stamp})
endfunction()
