# vantor_library(NAME <target> TEST <test target> [DEPS ...] [TEST_DEPS ...])
#
# Declares a library from every *.cpp in the calling folder (tests excluded),
# plus common/platform-style subfolder sources picked by platform suffix
# (*_posix.cpp on Linux, *_win.cpp on Windows), and one test binary from every
# *_test.cpp beside them.
function(vantor_library)
  cmake_parse_arguments(ARG "" "NAME;TEST" "DEPS;TEST_DEPS;SUBDIRS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    file(GLOB sub_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND sources ${sub_sources})
  endforeach()
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_bench\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
    list(FILTER tests EXCLUDE REGEX "_posix_test\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win\\.cpp$")
    list(FILTER tests EXCLUDE REGEX "_win_test\\.cpp$")
  endif()
  if(NOT sources)
    return()
  endif()
  add_library(${ARG_NAME} ${sources})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  if(VANTOR_BUILD_TESTS AND tests)
    add_executable(${ARG_TEST} ${tests})
    target_link_libraries(${ARG_TEST} PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${ARG_TEST} PRIVATE
      VANTOR_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    vantor_add_gtest(${ARG_TEST})
  endif()
endfunction()

# vantor_add_gtest(<test target>)
#
# Registers a GoogleTest binary with CTest: one CTest test per test case
# natively. In a cross build the binary runs whole, once, under the emulator
# (Wine): starting a Wine process costs about a second, which per test case
# would triple the run.
function(vantor_add_gtest target)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target} PROPERTIES TIMEOUT 900)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# vantor_test_node(<variable>)
#
# The Node runtime that tests run the collector engine with: the system's
# `node` natively, the Windows runtime (VANTOR_NODE_RUNTIME) in a Windows build.
function(vantor_test_node out)
  if(WIN32)
    if(NOT VANTOR_NODE_RUNTIME)
      message(FATAL_ERROR "VANTOR_NODE_RUNTIME (node.exe) is needed for the window program's tests")
    endif()
    set(${out} ${VANTOR_NODE_RUNTIME} PARENT_SCOPE)
  else()
    find_program(VANTOR_NODE node REQUIRED)
    set(${out} ${VANTOR_NODE} PARENT_SCOPE)
  endif()
endfunction()
