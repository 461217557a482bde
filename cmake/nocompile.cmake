# Runs the cases of a "must not compile" source (see vd_nocompile in vd.cmake):
# case 0 must compile; every other case, marked in the source by
#   #elif VD_NOCOMPILE_CASE == <n>  // expect: <text>
# must fail with an error line that contains <text>. Anything else fails the
# build. Syntax checking is enough: the analyses it rests on (static
# assertions, thread safety, unused results) all run before code generation.
#
# Inputs: CXX, ARGS (a file of compiler arguments, one a line), SRC, STAMP.
# Writes STAMP and, beside it, STAMP.d: the headers every case read.
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${ARGS} args)
list(REMOVE_ITEM args "")
file(STRINGS ${SRC} lines REGEX "VD_NOCOMPILE_CASE == [0-9]+")
set(ran 0)
set(deps "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "VD_NOCOMPILE_CASE == ([0-9]+)" _ "${line}")
  set(case ${CMAKE_MATCH_1})
  set(expect "")
  if(line MATCHES "// expect: (.+)$")
    set(expect "${CMAKE_MATCH_1}")
  endif()
  execute_process(
    COMMAND ${CXX} ${args} -fsyntax-only -DVD_NOCOMPILE_CASE=${case} ${SRC}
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
    # The text must stand on an error's line: a warning that says it, beside
    # an error for some other reason, does not pass.
    string(REGEX REPLACE "([][.*+?|()^$\\\\])" "\\\\\\1" pattern "${expect}")
    if(NOT out MATCHES "error: [^\n]*${pattern}")
      message(FATAL_ERROR "${SRC}: case ${case} fails, but not with the error \"${expect}\":\n${out}")
    endif()
  endif()
  # The headers this case read, so that a change to any of them runs the
  # cases again.
  execute_process(
    COMMAND ${CXX} ${args} -M -MT nocompile -MF ${STAMP}.case.d -DVD_NOCOMPILE_CASE=${case} ${SRC}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    file(READ ${STAMP}.case.d d)
    string(REGEX REPLACE "^nocompile:" "" d "${d}")
    string(STRIP "${d}" d)
    string(APPEND deps " \\\n ${d}")
  endif()
  math(EXPR ran "${ran} + 1")
endforeach()
file(REMOVE ${STAMP}.case.d)
if(ran LESS 2)
  message(FATAL_ERROR "${SRC}: needs case 0 and at least one case that must not compile")
endif()
file(WRITE ${STAMP}.d "${STAMP}:${deps}\n")
file(TOUCH ${STAMP})
