// Determinate progress of the long capture work: the share of a save or of a
// compression run that is done, from the bytes each step has processed.
//
// Every step reads the whole capture, so its own share is its bytes done over
// the capture's size; the steps are weighted by their usual share of the
// running time (measured on gigabyte captures), so the share advances at a
// roughly even pace over the whole run.
#pragma once

#include "capture/compression.h"

#include <cstdint>
#include <functional>

namespace vantor::capture {

// Told a share of the work done, from 0.0 to 1.0.
using ShareCallback = std::function<void(double share)>;

// Share of one benchmark() run that is done when `pass` has processed
// `bytes_done` of `bytes_total` bytes (the capture's size): 0.0 before the
// first pass, 1.0 at the end of the last. Counts beyond the total are taken
// as the total; a total of 0 counts every pass as done as soon as it reports.
double compression_share(CompressionPass pass, std::uint64_t bytes_done, std::uint64_t bytes_total);

// Turns the byte counts of the steps of a run into shares and hands them to
// a ShareCallback: never a smaller share than one already reported, and only
// when the share has grown by at least kMinStep (or reached 1.0), so a
// callback that posts to a queue or redraws a terminal line is called at most
// about a thousand times per run. Not thread-safe: one thread reports.
class ShareReporter {
 public:
  static constexpr double kMinStep = 0.001;

  explicit ShareReporter(ShareCallback callback) : callback_(std::move(callback)) {}

  // Reports `share` (clamped to 0.0..1.0) if it is due.
  void report(double share);
  // The largest share reported so far (-1.0 before the first report).
  double last() const noexcept { return last_; }

 private:
  ShareCallback callback_;
  double last_ = -1.0;
};

// The share of a whole save (inspection, import, compression round trip) for
// a capture of `capture_bytes` bytes. Each method takes the bytes its step
// has processed so far; only finished() reports 1.0 (the steps stop just
// short of it, since the package is complete only once its files are
// written).
class SaveProgress {
 public:
  SaveProgress(ShareCallback callback, std::uint64_t capture_bytes);

  void started();
  void inspected(std::uint64_t bytes_done);
  void imported(std::uint64_t bytes_done);
  void compressed(CompressionPass pass, std::uint64_t bytes_done);
  void finished();

  // Weights of the steps (they add up to 1.0).
  static constexpr double kInspectWeight = 0.03;
  static constexpr double kImportWeight = 0.62;
  static constexpr double kCompressWeight = 0.35;

 private:
  static constexpr double kLastWorkingShare = 1.0 - ShareReporter::kMinStep;

  double step_share(std::uint64_t bytes_done) const;
  void working(double share);

  ShareReporter reporter_;
  std::uint64_t capture_bytes_;
};

}  // namespace vantor::capture
