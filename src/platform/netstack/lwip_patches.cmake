# vd_lwip_patched_tree(<fetched> <patch dir> <tree> <out var>): the engine's
# sources with the project's patch series applied. The fetched folder stays
# as it was fetched: its src/ is copied, each patch named in <patch dir>/series
# (one name a line, # starts a comment) is applied in order with patch -p1,
# and the result is kept in <tree>/src, whose path goes to <out var>.
#
# This runs when CMake configures, and again whenever the series, a patch or
# the fetched folder's path changes (CMake reconfigures by itself when the
# series or a patch does). The series is applied in a staging copy first; a file of <tree>
# is rewritten only when its patched content differs, so that a changed
# patch rebuilds only what it touches. A patch that does not apply stops
# the configuration with patch's report.
function(vd_lwip_patched_tree fetched patch_dir tree out_var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patch_dir}/series)
  file(STRINGS ${patch_dir}/series lines)
  set(patches)
  set(stamp "${fetched}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT EXISTS ${patch_dir}/${line})
      message(FATAL_ERROR "lwIP patch series: ${patch_dir}/${line} is missing")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patch_dir}/${line})
    file(SHA256 ${patch_dir}/${line} hash)
    string(APPEND stamp "\n${line} ${hash}")
    list(APPEND patches ${patch_dir}/${line})
  endforeach()
  set(${out_var} ${tree} PARENT_SCOPE)
  set(stamp_file ${tree}/applied-patches)
  if(EXISTS ${stamp_file})
    file(READ ${stamp_file} old)
    if(old STREQUAL stamp)
      return()
    endif()
  endif()

  find_program(VD_PATCH_PROGRAM patch REQUIRED)
  set(staging ${tree}-staging)
  file(REMOVE_RECURSE ${staging})
  file(COPY ${fetched}/src DESTINATION ${staging})
  foreach(p IN LISTS patches)
    execute_process(COMMAND ${VD_PATCH_PROGRAM} -p1 --batch --forward --no-backup-if-mismatch -i ${p}
      WORKING_DIRECTORY ${staging} RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "lwIP patch ${p} does not apply to ${fetched}:\n${log}")
    endif()
  endforeach()

  # Into the tree: new and changed files, and away with what is gone.
  file(GLOB_RECURSE staged RELATIVE ${staging} ${staging}/src/*)
  foreach(f IN LISTS staged)
    get_filename_component(dir ${tree}/${f} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(COPY_FILE ${staging}/${f} ${tree}/${f} ONLY_IF_DIFFERENT RESULT rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot copy the patched ${f} into ${tree}: ${rc}")
    endif()
  endforeach()
  file(GLOB_RECURSE present RELATIVE ${tree} ${tree}/src/*)
  foreach(f IN LISTS present)
    if(NOT EXISTS ${staging}/${f})
      file(REMOVE ${tree}/${f})
    endif()
  endforeach()
  file(REMOVE_RECURSE ${staging})
  file(WRITE ${stamp_file} "${stamp}")
endfunction()
