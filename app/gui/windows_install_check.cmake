cmake_minimum_required(VERSION 3.25)
# The Windows install folder, checked as a user would get it: installs the
# build into a fresh folder, checks that every file the program loads is
# there (the Qt DLLs and plugins, the MinGW runtime, the local library's
# service, the engine and its runtime), that every DLL any program or DLL of
# the folder imports is either in the folder or part of Windows, then starts
# the installed programs under Wine: recorder-app.exe --smoke-test,
# vantor-account-service.exe --help, --self-test (exact report), and --self-test on a
# copy without the engine's zwift.mjs (report ok false, failure status).
#
# Run with -DBUILD_DIR=... -DWORK_DIR=... -DOBJDUMP=... -DEMULATOR=<command|args>.
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
include(${CMAKE_CURRENT_LIST_DIR}/fresh_install.cmake)
vantor_fresh_install("${WORK_DIR}" prefix)

set(expected
  recorder-app.exe vantor-account-service.exe qt.conf favicon.png favicon.ico
  Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll platforms/qwindows.dll platforms/qoffscreen.dll
  translations/qt_sv.qm
  libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll
  engine/record.mjs engine/package.json engine/src/zwift.mjs runtime/node.exe)
foreach(item ${expected})
  if(NOT EXISTS "${prefix}/${item}")
    message(FATAL_ERROR "the install folder lacks ${item}")
  endif()
endforeach()

# DLLs that come with Windows itself (and Wine); anything else a program of
# the folder imports must be in the folder.
set(system_dlls
  advapi32 authz bcrypt comctl32 comdlg32 crypt32 d2d1 d3d11 d3d9 dwmapi dwrite dxgi gdi32 imm32
  kernel32 mpr msvcrt netapi32 ntdll ole32 oleaut32 rpcrt4 setupapi shell32 shcore shlwapi user32
  userenv uxtheme version winhttp winmm winspool.drv ws2_32 wtsapi32 iphlpapi secur32 psapi dbghelp
  ncrypt)
file(GLOB_RECURSE binaries "${prefix}/*.exe" "${prefix}/*.dll")
file(GLOB_RECURSE present RELATIVE "${prefix}" "${prefix}/*.dll")
set(present_names)
foreach(p ${present})
  get_filename_component(n "${p}" NAME)
  string(TOLOWER "${n}" n)
  list(APPEND present_names "${n}")
endforeach()
foreach(binary ${binaries})
  get_filename_component(name "${binary}" NAME)
  if(name STREQUAL "node.exe")
    continue()  # the Node runtime stands alone (system DLLs only), checked by running it below
  endif()
  execute_process(COMMAND "${OBJDUMP}" -p "${binary}" OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump could not read ${binary}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
  foreach(line ${imports})
    string(REGEX REPLACE "DLL Name: " "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" dll)
    string(REGEX REPLACE "\\.dll$" "" base "${dll}")
    if(dll IN_LIST present_names OR base IN_LIST system_dlls OR base MATCHES "^api-ms-win-")
      continue()
    endif()
    message(FATAL_ERROR "${name} imports ${dll}, which is neither in the install folder nor part of Windows")
  endforeach()
endforeach()

# The installed program finds its DLLs in its own folder only.
set(ENV{VANTOR_WINE_DLL_PATH} off)
function(run_installed out_status)
  execute_process(COMMAND ${EMULATOR} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output
                  TIMEOUT 300)
  set(${out_status} "${status}" PARENT_SCOPE)
  set(last_output "${output}" PARENT_SCOPE)
endfunction()

run_installed(status "${prefix}/recorder-app.exe" --smoke-test)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed recorder-app.exe --smoke-test ended with ${status}: ${last_output}")
endif()

# The local library's service runs from the install folder.
run_installed(status "${prefix}/vantor-account-service.exe" --help)
if(NOT status EQUAL 0 OR NOT last_output MATCHES "serve")
  message(FATAL_ERROR "the installed vantor-account-service.exe does not run (${status}): ${last_output}")
endif()

set(ok_report [[{"ok": true, "checks": ["GUI", "DPAPI", "engine dependencies", "save roundtrip", "analysis preparation"]}]])
run_installed(status "${prefix}/recorder-app.exe" --self-test "${WORK_DIR}/reports/report.json")
file(READ "${WORK_DIR}/reports/report.json" report)
if(NOT status EQUAL 0 OR NOT report STREQUAL ok_report)
  message(FATAL_ERROR "self-check of the install failed (${status}): ${report} ${last_output}")
endif()
file(GLOB left "${WORK_DIR}/reports/*")
list(LENGTH left count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "the self-check left files beside its report: ${left}")
endif()

# Without the engine's entry module the engine check fails, and so does the
# whole self-check.
file(RENAME "${prefix}/engine/src/zwift.mjs" "${prefix}/engine/src/zwift.mjs.away")
run_installed(status "${prefix}/recorder-app.exe" --self-test "${WORK_DIR}/reports/broken.json")
file(READ "${WORK_DIR}/reports/broken.json" broken)
if(status EQUAL 0 OR NOT broken MATCHES "^{\"ok\": false, \"error\": .*engine")
  message(FATAL_ERROR "a self-check without engine/src/zwift.mjs gave status ${status}: ${broken}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "Windows install folder: ${report}; without zwift.mjs: ${broken}")
