# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (the
# posix thread model, for std::thread and std::mutex). Libraries are searched
# only in the dependency prefix that scripts/windows.sh fills.
#
# On a Windows host the `windows` preset builds natively instead, with the
# compiler of the developer prompt (MinGW or MSVC): nothing to set here, the
# dependencies (and Qt) come through CMAKE_PREFIX_PATH.
if(CMAKE_HOST_WIN32)
  return()
endif()

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_host}-windres)
set(CMAKE_AR ${_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_host}-ranlib CACHE FILEPATH "")

if(NOT VANTOR_WINDOWS_DEPS)
  if(DEFINED ENV{VANTOR_WINDOWS_DEPS})
    set(VANTOR_WINDOWS_DEPS $ENV{VANTOR_WINDOWS_DEPS})
  else()
    set(VANTOR_WINDOWS_DEPS $ENV{HOME}/.cache/vantor-windows-deps)
  endif()
endif()
set(VANTOR_WINDOWS_DEPS ${VANTOR_WINDOWS_DEPS} CACHE PATH "Windows dependency cache")
# Try-compile projects get the same setting.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTOR_WINDOWS_DEPS)

# Qt for Windows (DLLs) has its own prefix in the cache; its code generators
# (moc, rcc, uic) are the host's, from Debian's qt6-base-dev-tools.
set(VANTOR_WINDOWS_QT ${VANTOR_WINDOWS_DEPS}/qt6)
set(CMAKE_FIND_ROOT_PATH /usr/${_host} ${VANTOR_WINDOWS_DEPS}/prefix ${VANTOR_WINDOWS_QT})
set(CMAKE_PREFIX_PATH ${VANTOR_WINDOWS_DEPS}/prefix ${VANTOR_WINDOWS_QT})
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# MinGW's C headers declare gmtime_r and localtime_r (over gmtime_s and
# localtime_s) only on request.
set(CMAKE_C_FLAGS_INIT "-D_POSIX_THREAD_SAFE_FUNCTIONS")
set(CMAKE_CXX_FLAGS_INIT "-D_POSIX_THREAD_SAFE_FUNCTIONS")

# pkg-config sees only the Windows prefix, never the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${VANTOR_WINDOWS_DEPS}/prefix/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")

# Programs stand alone: the GCC runtime and winpthreads linked in, so Wine
# (or a user's machine) needs no MinGW DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Test binaries run under Wine when CTest or gtest_discover_tests runs them.
find_program(VANTOR_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VANTOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env VANTOR_WINDOWS_DEPS=${VANTOR_WINDOWS_DEPS}
      sh ${CMAKE_CURRENT_LIST_DIR}/wine_run.sh ${VANTOR_WINE})
endif()
