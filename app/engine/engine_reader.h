// The reading of the collector engine's output on its reader thread.
#pragma once

#include <string>
#include <string_view>

#include "app/base/event_queue.h"
#include "app/base/log_sink.h"
#include "app/engine/engine_process.h"

namespace vantor::app {

inline constexpr const char* STATUS_ARMED = "Bevakar fållan – spelar inte in ännu. Manuell REC finns kvar.";

// `bytes` as UTF-8 text: every ill-formed sequence (each maximal subpart of
// one) is replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Splits a byte stream into lines: a line ends at a line feed, a carriage
// return, or a carriage return followed by a line feed (also when the two
// arrive in separate chunks). A last line without a line end is a line too.
class LineSplitter {
 public:
  template <typename OnLine>
  void feed(std::string_view chunk, OnLine&& on_line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      char c = chunk[i];
      if (c != '\n' && c != '\r') {
        after_cr_ = false;
        continue;
      }
      if (c == '\n' && after_cr_ && i == start) {
        // The line feed of a CR LF whose CR ended the previous line.
        after_cr_ = false;
        start = i + 1;
        continue;
      }
      partial_.append(chunk.substr(start, i - start));
      on_line(std::string_view(partial_));
      partial_.clear();
      after_cr_ = c == '\r';
      start = i + 1;
    }
    partial_.append(chunk.substr(start));
  }

  template <typename OnLine>
  void finish(OnLine&& on_line) {
    if (!partial_.empty()) on_line(std::string_view(partial_));
    partial_.clear();
    after_cr_ = false;
  }

 private:
  std::string partial_;
  bool after_cr_ = false;
};

// Handles one output line of the engine: posts `recording_started` or
// `status` events and logs `collector_*` events (event names only, never
// the engine's text). Any thread.
void handle_engine_line(std::string_view line, EventQueue& events, LogSink& log);

// The body of an engine run's reader thread: reads the output until it ends,
// handling each line in order, then waits for the process and posts
// (`stopped`, exit code) as the last event of the run.
void read_process(EngineProcess& process, EventQueue& events, LogSink& log);

}  // namespace vantor::app
