/*
 * Turns the raw output of an engine process into queue events and log entries. read_process pulls
 * chunks until the output ends and cuts them with a single LineSplitter, which carries an
 * unfinished line from one read to the next. Each line goes to handle_engine_line, which decodes
 * it, classifies it, and posts or logs the outcome. Splitting comes before decoding, so a
 * character cut between two reads is whole again when it is decoded.
 */
#include "app/engine/engine_reader.h"

#include "capture/engine_contract.h"
#include "common/errors.h"

namespace vantor::app {

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    // 0xC0 and 0xC1 are left to the last branch, as they could only begin overlong forms.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    // A byte that does not fit is left unconsumed: E2 82 78 stops at k = 2, yields one
    // replacement, and 78 is then read afresh as x.
    for (; k <= need && i + k < n; ++k) {
      const unsigned char c = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) break;
    }
    if (k == need + 1) {
      out.append(bytes.substr(i, k));
    } else {
      out.append(kReplacement);  // one replacement for the maximal valid prefix
    }
    i += k;
  }
  return out;
}

void handle_engine_line(std::string_view raw, EventQueue& events, LogSink& log) {
  const std::string line = decode_utf8_lossy(raw);
  const capture::EngineLine c = capture::classify_engine_line(line);
  switch (c.kind) {
    case capture::EngineLineKind::RecordingStarted:
      events.put("recording_started", c.text);
      break;
    case capture::EngineLineKind::Armed:
      events.put("status", STATUS_ARMED);
      break;
    case capture::EngineLineKind::EngineError:
      log.event(c.event);
      break;
    case capture::EngineLineKind::Status:
      log.event(c.event);
      events.put("status", c.text);
      break;
    case capture::EngineLineKind::Ignored:
      break;
  }
}

void read_process(EngineProcess& process, EventQueue& events, LogSink& log) {
  LineSplitter splitter;
  auto on_line = [&](std::string_view line) { handle_engine_line(line, events, log); };
  char buffer[16384];
  try {
    for (;;) {
      std::size_t n = process.read(buffer, sizeof buffer);
      if (n == 0) break;
      splitter.feed(std::string_view(buffer, n), on_line);
    }
  } catch (const common::IoError&) {
    // The output broke off; the run ends as when it closes.
  }
  // Runs after a failed read too, so a line already begun is still handled before `stopped` is
  // posted.
  splitter.finish(on_line);
  const int code = process.wait();
  events.put("stopped", code);
}

}  // namespace vantor::app
