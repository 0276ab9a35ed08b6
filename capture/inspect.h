// Capture quality inspection: one streaming pass over a capture that
// measures how long it ran, how it ended, how well the target rider was
// observed and what else was seen, and lists concerns for a person to review.
// Content never fails the inspection: unreadable lines are counted.
#pragma once

#include "common/counting_source.h"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace vantor::capture {

inline constexpr const char* QUALITY_CAVEAT =
    "Other-rider observation gaps may mean leaving visibility; they do not prove packet loss. "
    "No whole-race coverage or official results are implied. Status thresholds are experimental.";

// Reads the capture at `path` (read-only, never changed) and returns the
// quality report with its fixed member order. Seconds are written as reals.
// Throws common::IoError when the file cannot be opened or read and
// common::DecodeError when its bytes are not valid UTF-8; no report then.
// `progress`, when given, is told the bytes read so far after every chunk,
// on the calling thread.
nlohmann::ordered_json inspect_capture(const std::filesystem::path& path, const common::ByteProgress& progress = {});

}  // namespace vantor::capture
