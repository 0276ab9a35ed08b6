// The save pipeline: turns a stopped capture into a locally verified package
// folder (recording.sqlite3, the zstd copy, quality.json, manifest.json).
// The capture itself is only read, whatever happens.
#pragma once

#include "capture/progress.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace vantor::capture {

inline constexpr const char* PACKAGE_FORMAT = "vantor-local-capture-bundle-v1";
inline constexpr const char* DEFAULT_PACKAGE_NAME = "capture.jsonl.zst";
inline constexpr const char* PARTIAL_PACKAGE_NAME = "capture.jsonl.zst.partial";

// Progress texts, each reported once, in this order.
inline constexpr const char* PROGRESS_INSPECTING = "Kontrollerar inspelningen…";
inline constexpr const char* PROGRESS_IMPORTING = "Förbereder inspelningen för analys…";
inline constexpr const char* PROGRESS_COMPRESSING = "Komprimerar och verifierar SHA-256…";

using ProgressCallback = std::function<void(const std::string&)>;

// True when `name` is a bare file name (no "/" or "\" separator, no drive
// prefix such as "C:") that ends in ".jsonl.zst".
bool valid_package_name(const std::string& name);

// Saves the capture at `source` as a new package folder `output_dir`.
//
// Steps: refuse a blank `name` ("Ange ett inspelningsnamn."); report
// PROGRESS_INSPECTING and inspect (beside it, on a thread of its own, the
// capture's first SHA-256 is taken: the digest the import stores and the
// compression's round trip is compared with); refuse a capture without a valid end or
// with malformed lines ("Inspelningen saknar giltigt avslut eller innehåller
// trasiga rader. Originalet finns kvar.") or without target observations
// ("Inga observationer från målåkaren finns att spara. Originalet finns
// kvar."); create the folder (with parents; an existing folder fails with the
// file-exists IoError); report PROGRESS_IMPORTING and import into
// recording.sqlite3 with the trimmed name, on the calling thread, while a
// second thread compresses into capture.jsonl.zst.partial and decompresses
// the copy to verify it (without zstd's worker threads; at background
// priority until the import's lines are in, then at normal priority beside
// the import's commit and read-only check); once the import is done, report
// PROGRESS_COMPRESSING, check the capture's end record and finish the
// round-trip check with the capture's last digest (the one the import took
// after its lines);
// check `package_name` ("Ogiltigt paketnamn."); rename the partial file to
// it; write quality.json, then manifest.json (both created exclusively,
// indented by 2, UTF-8 kept, no final line end).
//
// The first failure of either branch stops the other and is the save's
// error (an import that fails keeps its database, as the import leaves it;
// a compression stopped by another failure removes its partial copy).
// Every failure throws; a failed save's folder is left as it is and never
// holds manifest.json. `progress` is called on the calling thread. Blocking;
// may be called from any thread; joins its threads before it returns or
// throws.
//
// `share`, when given, is told the share of the whole save that is done
// (SaveProgress: the capture's bytes processed by the inspection, the import
// and the compression round trip), on the calling thread: 0.0 once the name
// is accepted, rising, never falling, and 1.0 exactly when the package is
// complete. A failed save stops below 1.0.
nlohmann::ordered_json save_capture(const std::filesystem::path& source, const std::filesystem::path& output_dir,
                                    const std::string& name, const ProgressCallback& progress = {},
                                    const std::string& package_name = DEFAULT_PACKAGE_NAME,
                                    const ShareCallback& share = {});

}  // namespace vantor::capture
