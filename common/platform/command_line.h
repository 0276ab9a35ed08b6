// A console program's command line and console texts in UTF-8.
//
// Linux: the arguments are used as they are (UTF-8 by convention).
// Windows: `argv` is in the ANSI code page and turns characters outside it
// into '?'; the arguments are read again from GetCommandLineW and converted
// to UTF-8, and the console's output code page is set to UTF-8 so that the
// program's UTF-8 texts show as written. Standard output and standard error
// are switched to binary mode: the programs write LF line ends on both
// systems, never CRLF.
#pragma once

#include <string>
#include <vector>

namespace vantor::common::platform {

// The program's arguments (argv[0] first) as UTF-8 texts. Call once at the
// start of main, before anything is printed. Never fails: when the wide
// command line cannot be read, `argv` is used.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace vantor::common::platform
