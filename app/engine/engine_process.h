// A child process with pipes: the collector engine (and the Node check of
// the self-check).
//
// The child's standard input is a pipe that stays open until close_input()
// or destruction; its standard output is a pipe with its standard error
// merged in. It is started in a given working folder with a given
// environment and, on Windows, without a console window. The real
// implementation for Linux is engine_process_posix.cpp; the Windows one is
// engine_process_win.cpp.
//
// Threads: write_line() and close_input() belong to one thread (the GUI
// thread), read() to another (the reader thread); has_exited() may be called
// from any thread, wait() from the reader thread only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::app {

// The exit status with which the Node runtime refuses to start on a Windows
// older than it supports: Windows' ERROR_EXE_MACHINE_TYPE_MISMATCH ("not
// compatible with the version of Windows you're running"). The installer
// refuses a Windows older than 10 already.
inline constexpr int NODE_STATUS_WINDOWS_TOO_OLD = 216;

// Environment entries to set (or replace) on top of the program's own.
using EnvironmentOverrides = std::map<std::string, std::string>;

class EngineProcess {
 public:
  // Starts `program` with `arguments` in `working_folder`, with the
  // program's own environment plus `environment`. Throws common::IoError
  // when the process cannot be started (the program is missing or cannot be
  // run, the pipes cannot be made).
  static std::shared_ptr<EngineProcess> start(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments,
                                              const std::filesystem::path& working_folder,
                                              const EnvironmentOverrides& environment = {});

  virtual ~EngineProcess() = default;

  // Writes `line` (which should end with a line feed) to the child's
  // standard input and flushes it. Throws common::IoError when the write
  // fails or the input is closed (also when the child has closed its end).
  virtual void write_line(std::string_view line) = 0;
  // Closes the child's standard input. Never fails.
  virtual void close_input() noexcept = 0;
  // Reads up to `size` bytes of the child's output; 0 at the end of the
  // output. Blocks until bytes arrive. Throws common::IoError.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // Waits for the child to end and returns its exit code (128 + signal
  // number for a child ended by a signal on Linux).
  virtual int wait() = 0;
  // True once the child has ended (whether or not wait() has returned).
  virtual bool has_exited() noexcept = 0;
  // Ends the child at once. Never fails.
  virtual void kill() noexcept = 0;
};

}  // namespace vantor::app
