# One helper for every library, test, benchmark and fuzz target, so the
# dependency graph stays visible in each package's CMakeLists.txt.
#
#   vd_library(NAME platform_error SRCS error.cc DEPS ... [PRIVATE_DEPS ...])
#     -> static library vd_platform_error, alias vd::platform_error
#   vd_test(NAME platform_error SRCS error_test.cc DEPS vd::platform_error [LABELS ...])
#     -> GoogleTest binary platform_error_test, registered with CTest
#   vd_bench(NAME platform_fmt SRCS fmt_bench.cc DEPS ...)
#     -> Google Benchmark binary platform_fmt_bench (release runs)
#   vd_fuzz(NAME json_decode SRCS json_fuzz.cc DEPS ...)
#     -> libFuzzer binary json_decode_fuzz (clang with VD_FUZZ=ON only); seeds
#        for a smoke run live in a folder named json_decode_corpus beside it
#   vd_nocompile(NAME json_omit SRC omit_nocompile.cc DEPENDS record.h ...)
#     -> a step of every build that compiles each case of the source on its
#        own and fails unless case 0 compiles and every other case fails with
#        the error it names (cmake/nocompile.cmake)
#   vd_compile_fail(NAME dropped_error SRCS dropped_error_compile_fail.cc DEPS ...
#                   ERROR "regular expression")
#     -> CTest test dropped_error_compile_fail (clang only, label
#        "compile_fail"): builds the planted file, which must fail with a
#        diagnostic that matches ERROR; the file is never part of a build

function(vd_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target vd_${A_NAME})
  if(A_SRCS)
    add_library(${target} STATIC ${A_SRCS})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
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
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  set(target ${A_NAME}_test)
  add_executable(${target} ${A_SRCS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${A_NAME} COMMAND ${target})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "VD_SOURCE_DIR=${CMAKE_SOURCE_DIR};VD_BINARY_DIR=${CMAKE_BINARY_DIR}")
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

function(vd_compile_fail)
  if(NOT VD_TESTS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  cmake_parse_arguments(A "" "NAME;ERROR" "SRCS;DEPS" ${ARGN})
  set(target ${A_NAME}_planted)
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${A_SRCS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  # The build's own flags compile the file, so the test fails the moment
  # they stop refusing it. The expression names the diagnostic as an error,
  # so a warning, or a failure for any other reason, does not pass.
  add_test(NAME ${A_NAME}_compile_fail COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${target})
  set_tests_properties(${A_NAME}_compile_fail PROPERTIES LABELS compile_fail
    PASS_REGULAR_EXPRESSION "${A_ERROR}" RESOURCE_LOCK vd_build_tree)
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
  cmake_parse_arguments(A "" "NAME;SRC" "DEPENDS" ${ARGN})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_nocompile.stamp)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${A_SRC})
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DSTD=${CMAKE_CXX23_STANDARD_COMPILE_OPTION}
      -DINCLUDE=${CMAKE_SOURCE_DIR}/src -DSRC=${src} -DSTAMP=${stamp}
      -P ${CMAKE_SOURCE_DIR}/cmake/nocompile.cmake
    DEPENDS ${src} ${A_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/nocompile.cmake
    COMMENT "Checking that ${A_SRC} does not compile where it must not")
  add_custom_target(${A_NAME}_nocompile ALL DEPENDS ${stamp})
endfunction()
