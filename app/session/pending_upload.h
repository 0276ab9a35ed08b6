// The upload that has not ended yet, kept across runs of the window program:
// an upload (or its analysis wait) cut off by closing the window is taken up
// again after the next sign-in of the same account on the same server.
//
// The file `upload-pending.json` in the settings folder holds the package
// file's path, the account's profile key (never the e-mail address), the
// server's base and, once the service has accepted the upload, its race id.
// It is written when an upload starts and when it is accepted, replaced by
// the next upload and removed when the analysis is complete. Small state
// file: written beside itself and renamed over (common::atomic_replace).
//
// Threads: GUI thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantor::app {

inline constexpr const char* kPendingUploadFile = "upload-pending.json";

struct PendingUpload {
  std::filesystem::path file;  // the package's verified zstd file
  std::string account;         // settings::profile_key of the account
  std::string base;            // the account client's base (account::Access::base())
  std::string job;             // the race id once accepted, else empty

  bool operator==(const PendingUpload&) const = default;
};

// Stores `pending` (creating the settings folder). Throws common::IoError.
void save_pending_upload(const PendingUpload& pending);

// The stored pending upload; nothing when there is none, or when the file is
// not one this program wrote (it is then left alone and ignored). Throws
// common::IoError when it cannot be read.
std::optional<PendingUpload> read_pending_upload();

// Removes the stored pending upload, when there is one. Throws common::IoError.
void clear_pending_upload();

}  // namespace vantor::app
