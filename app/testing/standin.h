// Where the tests find app/testing/engine_standin.cpp's program, and what a
// test install runs as its Node runtime.
#pragma once

#include <filesystem>

namespace vantor::app::testing {

// The running test binary.
std::filesystem::path test_program();

// engine_standin (engine_standin.exe on Windows) beside the test binary.
std::filesystem::path engine_standin_program();

// The program of a test install's runtime/node: the system's Node
// (`system_node`) on Linux; on Windows, where this machine has no Node.js,
// the stand-in, which plays the collector engine and the self-check's module
// import.
std::filesystem::path node_runtime_for_tests(const std::filesystem::path& system_node);

// Set when the tests run under Wine, where a child started without a console
// window (CREATE_NO_WINDOW) gets a hidden console whose host holds the
// child's standard input as well: neither the child closing it nor the
// child's end breaks the pipe there.
bool wine_console_holds_child_input();

}  // namespace vantor::app::testing
