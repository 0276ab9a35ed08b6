# vantor_fresh_install(<work dir> <prefix variable>): empties <work dir>,
# makes <work dir>/reports, and installs the build in BUILD_DIR (the window
# program, the collector engine and its runtime) into <work dir>/Vantor
# Recorder, whose path goes into <prefix variable>. For the scripts that
# check an installed copy (cmake -P).
function(vantor_fresh_install work_dir out_prefix)
  file(REMOVE_RECURSE "${work_dir}")
  file(MAKE_DIRECTORY "${work_dir}/reports")
  set(prefix "${work_dir}/Vantor Recorder")
  foreach(component Unspecified engine)
    execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" --component ${component}
                    RESULT_VARIABLE status OUTPUT_QUIET)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "install of ${component} failed: ${status}")
    endif()
  endforeach()
  set(${out_prefix} "${prefix}" PARENT_SCOPE)
endfunction()
