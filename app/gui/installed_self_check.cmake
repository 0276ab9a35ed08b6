# Installs the build into a fresh folder (the window program with
# favicon.png, the local library's service, the collector engine and its
# runtime), runs the installed service once and the installed
# recorder-app --self-test there. Run with -DBUILD_DIR=... -DWORK_DIR=...
include(${CMAKE_CURRENT_LIST_DIR}/fresh_install.cmake)
vantor_fresh_install("${WORK_DIR}" prefix)
foreach(item recorder-app vantor-account-service favicon.png engine/record.mjs engine/src/zwift.mjs runtime/node)
  if(NOT EXISTS "${prefix}/${item}")
    message(FATAL_ERROR "the install folder lacks ${item}")
  endif()
endforeach()
# The local library's service runs from the install folder.
execute_process(COMMAND "${prefix}/vantor-account-service" --help
                RESULT_VARIABLE status OUTPUT_VARIABLE usage ERROR_VARIABLE usage)
if(NOT status EQUAL 0 OR NOT usage MATCHES "serve")
  message(FATAL_ERROR "the installed vantor-account-service does not run (${status}): ${usage}")
endif()
set(ENV{LOCALAPPDATA} "${WORK_DIR}/AppData")
set(ENV{VANTOR_DATA_KEY_DIR} "${WORK_DIR}/keys")
set(ENV{QT_QPA_PLATFORM} offscreen)
execute_process(COMMAND "${prefix}/recorder-app" --self-test "${WORK_DIR}/reports/report.json"
                RESULT_VARIABLE status)
file(READ "${WORK_DIR}/reports/report.json" report)
set(expected [[{"ok": true, "checks": ["GUI", "DPAPI", "engine dependencies", "save roundtrip", "analysis preparation"]}]])
if(NOT status EQUAL 0 OR NOT report STREQUAL expected)
  message(FATAL_ERROR "self-check of the install failed (${status}): ${report}")
endif()
file(GLOB left "${WORK_DIR}/reports/*")
list(LENGTH left count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "the self-check left files beside its report: ${left}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "installed self-check: ${report}")
