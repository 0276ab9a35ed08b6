// benchmark_jsonl_zstd: compresses captures with zstd, proves each copy
// lossless by a SHA-256 round trip and writes a run summary.
//
// Exit status: 0 when every capture verified; 2 for a usage error (nothing is
// created); 1 for any other failure, which ends the run at once: results
// already printed and their ".zst" files stay, later captures are not
// processed and benchmark.json is not written.
#include "capture/compression.h"
#include "capture/progress.h"
#include "common/platform/command_line.h"
#include "common/platform/file_ops.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_doc.h"
#include "common/json_writer.h"
#include "tools/terminal_progress.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vantor;

constexpr const char* kNote =
    "Single local run; timings include filesystem caching. Restore timing includes streaming "
    "SHA-256. No filtering, deduplication, thinning or upload.";

int usage_error(const CLI::App& app, const std::string& message) {
  std::cerr << app.help() << "error: " << message << "\n";
  return 2;
}

// The last path component, ignoring trailing separators ("a/b.jsonl/" -> "b.jsonl").
fs::path file_name(const std::string& path) {
  fs::path p = common::platform::utf8_to_path(path);
  while (!p.empty() && p.filename().empty() && p != p.root_path()) p = p.parent_path();
  return p.filename();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Compress capture files with zstd and verify each copy by a SHA-256 round trip."};
  // "/path" is a file name on every system, never an option ("/x" options of
  // Windows programs are off).
  app.allow_windows_style_options(false);
  app.name("benchmark_jsonl_zstd");
  std::vector<std::string> captures;
  std::string output_dir;
  app.add_option("captures", captures, "Capture files (JSON lines)")->required();
  app.add_option("--output-dir", output_dir, "Must not already exist")->required();
  try {
    // UTF-8 arguments (on Windows read as UTF-16, so that no name is lost).
    const std::vector<std::string> args = vantor::common::platform::utf8_arguments(argc, argv);
    std::vector<const char*> arg_texts;
    for (const std::string& a : args) arg_texts.push_back(a.c_str());
    app.parse(static_cast<int>(arg_texts.size()), arg_texts.data());
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    return usage_error(app, e.what());
  }

  std::set<std::string> names;
  for (const std::string& capture : captures) {
    // Compared as the output folder compares them: on Windows "Race.jsonl"
    // and "race.jsonl" would be one output file.
    if (!names.insert(common::platform::file_name_key(file_name(capture))).second) {
      return usage_error(app, "Capture filenames must be distinct");
    }
  }

  // A bar of the share of the whole run done on standard error, only when
  // that is a terminal: each capture counts by its size.
  tools::TerminalProgress bar;
  try {
    const fs::path out_dir = common::platform::utf8_to_path(output_dir);
    common::create_new_directory(out_dir);
    std::vector<std::uint64_t> sizes;
    std::uint64_t total_bytes = 0;
    for (const std::string& capture : captures) {
      std::error_code error;
      const std::uint64_t size = bar.active() ? fs::file_size(common::platform::utf8_to_path(capture), error) : 0;
      sizes.push_back(error ? 0 : size);
      total_bytes += sizes.back();
    }
    capture::ShareReporter shares([&bar](double share) { bar.update(share); });
    std::uint64_t bytes_before = 0;
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < captures.size(); ++i) {
      const std::string& capture = captures[i];
      capture::BenchmarkOptions options;
      if (bar.active()) {
        options.progress = [&, size = sizes[i]](capture::CompressionPass pass, std::uint64_t bytes) {
          const double run_share = capture::compression_share(pass, bytes, size);
          shares.report(total_bytes == 0 ? run_share
                                         : (static_cast<double>(bytes_before) + run_share * static_cast<double>(size)) /
                                               static_cast<double>(total_bytes));
        };
      }
      nlohmann::ordered_json result =
          capture::benchmark(common::platform::utf8_to_path(capture),
                             out_dir / (file_name(capture).native() + fs::path(".zst").native()), true, options);
      bytes_before += sizes[i];
      std::string line = common::to_json_text(result, common::json_form::kSpacedAscii);
      line += '\n';
      const bool was_shown = bar.active();
      bar.clear();
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
          std::fflush(stdout) != 0) {
        throw common::IoError::from_errno(errno, "<stdout>");
      }
      if (was_shown) bar.update(shares.last());
      results.push_back(std::move(result));
    }
    nlohmann::ordered_json summary;
    summary["results"] = std::move(results);
    summary["note"] = kNote;
    common::write_new_file(out_dir / "benchmark.json",
                           common::to_json_text(summary, common::json_form::kIndentedAscii) + "\n");
    bar.clear();
  } catch (const std::exception& e) {
    bar.clear();
    std::fflush(stdout);
    std::cerr << "benchmark_jsonl_zstd: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
