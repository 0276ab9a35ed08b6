# What recorder-app.exe loads at run time, laid out beside it in the Windows
# install folder: the Qt DLLs, the plugins Qt loads by name (the `windows`
# platform, and `offscreen` for the self-check; the window draws with the
# Fusion style, which is part of Widgets), qt.conf pointing Qt at this layout,
# Qt's own Swedish texts, the MinGW runtime DLLs that the Qt DLLs link
# against, and the program's icon.
install(FILES ${PROJECT_SOURCE_DIR}/app/favicon.ico DESTINATION .)
foreach(module Core Gui Widgets)
  install(FILES $<TARGET_FILE:Qt6::${module}> DESTINATION .)
endforeach()
install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION platforms)
# The self-check (--self-test) builds the window on the offscreen platform,
# showing nothing.
install(FILES $<TARGET_FILE:Qt6::QOffscreenIntegrationPlugin> DESTINATION platforms)
if(TARGET Qt6::QWindowsVistaStylePlugin)
  install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION styles)
endif()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/qt.conf DESTINATION .)

# Qt's own Swedish texts (the file choosers, the standard buttons) from
# Debian's qt6-translations-l10n, architecture-independent files: Debian has
# Swedish as the whole catalogue qt_sv.qm (no qtbase_sv.qm); the program
# loads qtbase_sv.qm first and qt_sv.qm when that is missing.
find_file(VANTOR_QT_SV qt_sv.qm PATHS /usr/share/qt6/translations NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT VANTOR_QT_SV)
  message(FATAL_ERROR "qt_sv.qm not found: install qt6-translations-l10n (scripts/setup.sh)")
endif()
install(FILES ${VANTOR_QT_SV} DESTINATION translations)
find_file(VANTOR_QTBASE_SV qtbase_sv.qm PATHS /usr/share/qt6/translations NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(VANTOR_QTBASE_SV)
  install(FILES ${VANTOR_QTBASE_SV} DESTINATION translations)
endif()

# The compiler's own runtime DLLs, where the compiler finds them.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    find_file(path_${dll} ${dll} PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    set(path ${path_${dll}})
  endif()
  if(NOT path)
    message(FATAL_ERROR "the MinGW runtime ${dll} was not found")
  endif()
  install(FILES ${path} DESTINATION .)
endforeach()
