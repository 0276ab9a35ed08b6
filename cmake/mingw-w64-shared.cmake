# The MinGW-w64 cross toolchain for the shared libraries built as
# dependencies (Qt): the same compilers and search paths, without the
# project's static runtime link flags (the DLLs share the MinGW runtime DLLs
# that the install folder carries).
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT "")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "")
