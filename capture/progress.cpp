/*
 * Turns byte counts into a share of a whole run and passes on only the rises worth showing. A
 * step's bytes become a fraction, SaveProgress scales it and adds the weights of the earlier
 * steps, working() caps the sum, and ShareReporter compares it with the last share it sent. Steps
 * should report in run order, because a late count from an earlier step gives a smaller share and
 * is dropped.
 */
#include "capture/progress.h"

#include <algorithm>
#include <array>

namespace vantor::capture {

namespace {

// Usual shares of a benchmark() run's time per pass: the compression at
// level 6 dominates; the three digest passes read at disk-cache speed.
constexpr std::array<double, 4> kPassWeights{0.07, 0.76, 0.10, 0.07};

double fraction(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 1.0;
  return std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
}

}  // namespace

double compression_share(CompressionPass pass, std::uint64_t bytes_done, std::uint64_t bytes_total) {
  // The enum value doubles as the index, so it must follow the run order and stay below 4. Half of
  // kCompress gives 0.07 + 0.76 * 0.5 = 0.45.
  const auto index = static_cast<std::size_t>(pass);
  double share = 0.0;
  for (std::size_t i = 0; i < index; ++i) share += kPassWeights[i];
  share += kPassWeights[index] * fraction(bytes_done, bytes_total);
  return std::min(1.0, share);
}

void ShareReporter::report(double share) {
  share = std::clamp(share, 0.0, 1.0);
  if (share <= last_) return;
  // The rise is measured from the last share sent, so small rises add up until one passes.
  if (share < 1.0 && last_ >= 0.0 && share - last_ < kMinStep) return;
  last_ = share;
  if (callback_) callback_(share);
}

SaveProgress::SaveProgress(ShareCallback callback, std::uint64_t capture_bytes)
    : reporter_(std::move(callback)), capture_bytes_(capture_bytes) {}

double SaveProgress::step_share(std::uint64_t bytes_done) const { return fraction(bytes_done, capture_bytes_); }

void SaveProgress::started() { reporter_.report(0.0); }

// Without the cap a fully compressed capture would already give 1.0, and finished() would have no
// rise left to report.
void SaveProgress::working(double share) { reporter_.report(std::min(share, kLastWorkingShare)); }

void SaveProgress::inspected(std::uint64_t bytes_done) { working(kInspectWeight * step_share(bytes_done)); }

void SaveProgress::imported(std::uint64_t bytes_done) {
  working(kInspectWeight + kImportWeight * step_share(bytes_done));
}

void SaveProgress::compressed(CompressionPass pass, std::uint64_t bytes_done) {
  working(kInspectWeight + kImportWeight + kCompressWeight * compression_share(pass, bytes_done, capture_bytes_));
}

void SaveProgress::finished() { reporter_.report(1.0); }

}  // namespace vantor::capture
