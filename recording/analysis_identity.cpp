/*
 * Connects the running library with the sources it was built from. The fingerprint and folder
 * recorded by the build are turned into static values on first use, and code_identity adds a
 * revision asked of git at run time. It hashes the folder as it is now and calls git_revision only
 * if that equals the embedded value. A folder that cannot be hashed leads to a null revision
 * instead of an exception.
 */
#include "recording/analysis_identity.h"

#include "recording/analysis_fingerprint.h"
#include "recording/analysis_process.h"

#include <exception>
#include <string_view>
#include <vector>

namespace vantor::recording::analysis {

// Written by the build step (codegen/analysis_code_fingerprint_tool.cpp).
namespace build_info {
// A const array at namespace scope has internal linkage by default; extern makes the name refer to
// the definition in another translation unit.
extern const char kCodeFingerprint[];
extern const char kLibraryFolder[];
}  // namespace build_info

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // The second search cannot fail once the first has found something. For " ab\n" first is 1 and
  // last is 2, which gives length 2. The result points into the argument's characters.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string generic_text(const fs::path& p) {
  const auto text = p.generic_u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

const std::string& embedded_code_fingerprint() {
  // Initialised once, even with concurrent first calls, so the returned reference stays valid
  // until the program ends.
  static const std::string value(build_info::kCodeFingerprint);
  return value;
}

const fs::path& library_folder() {
  static const fs::path value = [] {
    const std::string_view text(build_info::kLibraryFolder);
    return fs::path(std::u8string(text.begin(), text.end()));
  }();
  return value;
}

fs::path repository_root(const fs::path& library_folder) { return library_folder.parent_path(); }

std::optional<std::string> git_revision(const fs::path& library_folder,
                                        const fs::path& repository_root,
                                        std::chrono::milliseconds time_limit,
                                        const std::string& git_program) {
  // Each argument is its own element, so a root path with spaces needs no quoting. safe.directory
  // lets git work in a repository owned by another user.
  const std::vector<std::string> arguments = {
      git_program, "-c", "safe.directory=" + generic_text(repository_root), "rev-parse", "HEAD"};
  std::optional<std::string> output = run_for_output(arguments, library_folder, time_limit);
  if (!output) return std::nullopt;
  const std::string_view revision = trim(*output);
  if (revision.empty()) return std::nullopt;
  // The view points into output, which ends with this function, so the text is copied.
  return std::string(revision);
}

nlohmann::ordered_json code_identity() {
  const fs::path& folder = library_folder();
  std::optional<std::string> revision;
  bool same_sources = false;
  try {
    same_sources = source_fingerprint(folder) == embedded_code_fingerprint();
  } catch (const std::exception&) {
    same_sources = false;  // the source folder is gone or unreadable where the program runs
  }
  if (same_sources) revision = git_revision(folder, repository_root(folder));
  nlohmann::ordered_json identity = nlohmann::ordered_json::object();
  identity["code_fingerprint"] = embedded_code_fingerprint();
  identity["git_revision"] =
      revision ? nlohmann::ordered_json(*revision) : nlohmann::ordered_json(nullptr);
  return identity;
}

}  // namespace vantor::recording::analysis
