#include "app/session/pending_upload.h"

#include "common/errors.h"
#include "common/files.h"
#include "common/json_doc.h"
#include "common/json_writer.h"
#include "common/platform/file_ops.h"
#include "settings/settings.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace vantor::app {

namespace fs = std::filesystem;

namespace {

fs::path pending_path() { return settings::settings_dir() / kPendingUploadFile; }

bool is_text(const nlohmann::ordered_json& document, const char* key) {
  const auto it = document.find(key);
  return it != document.end() && it->is_string();
}

}  // namespace

void save_pending_upload(const PendingUpload& pending) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["file"] = common::path_text(pending.file);
  document["account"] = pending.account;
  document["base"] = pending.base;
  document["job"] = pending.job;
  const fs::path dir = settings::ensure_settings_dir();
  common::atomic_replace(dir / kPendingUploadFile, common::to_json_text(document, common::json_form::kSpacedUtf8),
                         0600);
}

std::optional<PendingUpload> read_pending_upload() {
  std::string text;
  try {
    text = common::read_file(pending_path());
  } catch (const common::IoError& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
  nlohmann::ordered_json document;
  try {
    common::JsonParser parser;
    document = common::to_ordered_json(parser.parse(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!document.is_object() || !is_text(document, "file") || !is_text(document, "account") ||
      !is_text(document, "base") || !is_text(document, "job")) {
    return std::nullopt;
  }
  PendingUpload pending;
  pending.file = common::platform::utf8_to_path(document["file"].get<std::string>());
  pending.account = document["account"].get<std::string>();
  pending.base = document["base"].get<std::string>();
  pending.job = document["job"].get<std::string>();
  if (pending.file.empty() || !pending.file.is_absolute() || pending.account.empty() || pending.base.empty())
    return std::nullopt;
  return pending;
}

void clear_pending_upload() {
  std::error_code error;
  fs::remove(pending_path(), error);
  if (error) throw common::IoError::from_errno(error.value(), common::path_text(pending_path()));
}

}  // namespace vantor::app
