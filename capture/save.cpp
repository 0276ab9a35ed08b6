#include "capture/save.h"

#include "capture/compression.h"
#include "capture/engine_contract.h"
#include "capture/import.h"
#include "capture/inspect.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace vantor::capture {

namespace {

using nlohmann::ordered_json;

void report(const ProgressCallback& progress, const char* text) {
  if (progress) progress(text);
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The capture's size for the progress share; 0 when it cannot be read (the
// inspection then reports why).
std::uint64_t capture_size(const std::filesystem::path& source) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(source, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

bool valid_package_name(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  if (name.find('\0') != std::string::npos) return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return false;
  }
  if (name == "." || name == "..") return false;
  return ends_with(name, ".jsonl.zst");
}

nlohmann::ordered_json save_capture(const std::filesystem::path& source, const std::filesystem::path& output_dir,
                                    const std::string& name, const ProgressCallback& progress,
                                    const std::string& package_name, const ShareCallback& share) {
  const std::string clean_name(common::trim_white_space(name));
  if (clean_name.empty()) throw common::ValidationError("Ange ett inspelningsnamn.");
  SaveProgress done(share, capture_size(source));
  done.started();

  report(progress, PROGRESS_INSPECTING);
  ordered_json quality = inspect_capture(source, [&done](std::uint64_t bytes) { done.inspected(bytes); });
  if (quality["stopReason"].is_null() || quality["malformedLines"] != 0) {
    throw common::ValidationError(
        "Inspelningen saknar giltigt avslut eller innehåller trasiga rader. Originalet finns kvar.");
  }
  if (quality["target"].is_null()) {
    throw common::ValidationError("Inga observationer från målåkaren finns att spara. Originalet finns kvar.");
  }

  common::create_new_directory(output_dir);

  report(progress, PROGRESS_IMPORTING);
  ordered_json analysis_input = prepare_collector(source, output_dir / "recording.sqlite3", clean_name,
                                                     [&done](std::uint64_t bytes) { done.imported(bytes); });

  report(progress, PROGRESS_COMPRESSING);
  const std::filesystem::path partial = output_dir / PARTIAL_PACKAGE_NAME;
  BenchmarkOptions compress_options;
  compress_options.progress = [&done](CompressionPass pass, std::uint64_t bytes) { done.compressed(pass, bytes); };
  ordered_json compression = benchmark(source, partial, true, compress_options);

  if (!valid_package_name(package_name)) throw common::ValidationError("Ogiltigt paketnamn.");
  // The name is UTF-8 text; on Windows a plain string would go through the
  // ANSI code page.
  const std::filesystem::path package = output_dir / common::platform::utf8_to_path(package_name);
  common::rename_no_replace(partial, package);
  compression["compressed"] = common::path_text(common::resolved_path(package));

  // Each file appears whole or not at all: a crash never leaves an empty
  // manifest that makes an unfinished package look finished.
  common::publish_new_file(output_dir / "quality.json", common::to_json_text(quality, common::json_form::kIndentedUtf8));

  ordered_json manifest = ordered_json::object();
  manifest["format"] = PACKAGE_FORMAT;
  manifest["name"] = clean_name;
  manifest["status"] = "locally_verified";
  manifest["platformImport"] = "not_yet_verified";
  manifest["compression"] = compression;
  manifest["analysisInput"] = analysis_input;
  manifest["qualityAssessment"] = quality["assessment"];
  manifest["concerns"] = quality["concerns"];
  manifest["uploadPerformed"] = false;
  common::publish_new_file(output_dir / "manifest.json", common::to_json_text(manifest, common::json_form::kIndentedUtf8));
  done.finished();
  return manifest;
}

}  // namespace vantor::capture
