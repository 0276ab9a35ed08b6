// A progress bar for the console tools, drawn on standard error only when
// standard error is a terminal; otherwise it writes nothing at all, so logs,
// pipes and scripts see exactly the tools' own output.
//
// The bar is one line that is redrawn in place ("\r"). Lines the tool prints
// on standard output go through line(), which takes the bar away first and
// draws it again after, so both streams can share one terminal.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace vantor::tools {

class TerminalProgress {
 public:
  // Draws only when standard error (`fd`) is a terminal.
  explicit TerminalProgress(int fd = STDERR_FILENO) : fd_(fd), active_(::isatty(fd) == 1) {}
  ~TerminalProgress() { clear(); }
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  bool active() const { return active_; }

  // Shows `share` (0.0 to 1.0) of the work done. Redraws at most ten times a
  // second, and whenever the shown tenth of a percent reaches 100.
  void update(double share) {
    if (!active_) return;
    share = std::clamp(share, 0.0, 1.0);
    const int tenths = static_cast<int>(std::floor(share * 1000.0));
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && tenths == tenths_) return;
    if (shown_ && tenths < 1000 && now - drawn_at_ < std::chrono::milliseconds(100)) {
      tenths_pending_ = tenths;
      return;
    }
    tenths_ = tenths;
    tenths_pending_ = -1;
    drawn_at_ = now;
    draw();
  }

  // Prints `text` and a line end on standard output with the bar out of the
  // way, then flushes standard output.
  void line(const std::string& text) {
    const bool was_shown = shown_;
    clear();
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (was_shown) draw();
  }

  // Takes the bar off the terminal (at the end, or before an error message).
  void clear() {
    if (!active_ || !shown_) return;
#ifdef _WIN32
    // Consoles without escape sequences: blank the bar's width.
    write_all("\r" + std::string(kWidth + 12, ' ') + "\r");
#else
    write_all("\r\033[K");
#endif
    shown_ = false;
  }

 private:
  static constexpr int kWidth = 30;

  void draw() {
    if (tenths_pending_ > tenths_) tenths_ = tenths_pending_;
    const int filled = tenths_ * kWidth / 1000;
    std::string text = "\r[";
    text.append(static_cast<std::size_t>(filled), '#');
    text.append(static_cast<std::size_t>(kWidth - filled), '-');
    char percent[32];
    std::snprintf(percent, sizeof percent, "] %5.1f %%", tenths_ / 10.0);
    text += percent;
#ifndef _WIN32
    text += "\033[K";
#endif
    write_all(text);
    shown_ = true;
  }

  void write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        active_ = false;  // a terminal that fails to take the bar loses it
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

  int fd_;
  bool active_;
  bool shown_ = false;
  int tenths_ = 0;
  int tenths_pending_ = -1;
  std::chrono::steady_clock::time_point drawn_at_{};
};

}  // namespace vantor::tools
