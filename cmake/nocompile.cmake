# Runs the cases of a "must not compile" source (see vd_nocompile in vd.cmake):
# case 0 must compile; every other case, marked in the source by
#   #elif VD_NOCOMPILE_CASE == <n>  // expect: <text>
# must fail with an error that contains <text>. Anything else fails the build.
#
# Inputs: CXX, STD (the standard option), INCLUDE, SRC, STAMP.
file(STRINGS ${SRC} lines REGEX "VD_NOCOMPILE_CASE == [0-9]+")
set(ran 0)
foreach(line IN LISTS lines)
  string(REGEX MATCH "VD_NOCOMPILE_CASE == ([0-9]+)" _ "${line}")
  set(case ${CMAKE_MATCH_1})
  set(expect "")
  if(line MATCHES "// expect: (.+)$")
    set(expect "${CMAKE_MATCH_1}")
  endif()
  execute_process(
    COMMAND ${CXX} ${STD} -fsyntax-only -I${INCLUDE} -DVD_NOCOMPILE_CASE=${case} ${SRC}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(case EQUAL 0)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${SRC}: case 0 must compile but fails:\n${out}")
    endif()
  elseif(expect STREQUAL "")
    message(FATAL_ERROR "${SRC}: case ${case} names no expected error (// expect: ...)")
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "${SRC}: case ${case} compiles but must fail with \"${expect}\"")
  else()
    string(FIND "${out}" "${expect}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${SRC}: case ${case} fails, but not with \"${expect}\":\n${out}")
    endif()
  endif()
  math(EXPR ran "${ran} + 1")
endforeach()
if(ran LESS 2)
  message(FATAL_ERROR "${SRC}: needs case 0 and at least one case that must not compile")
endif()
file(TOUCH ${STAMP})
