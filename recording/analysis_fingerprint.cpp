/*
 * Walks a folder tree, decides from each relative path whether the file belongs to the wanted set,
 * and reduces that set to one hash. source_fingerprint takes its list from fingerprinted_files,
 * which applies one of two predicates to the path text. No path satisfies both, since
 * is_library_source rejects whatever is_presentation_file accepts. The list order is part of the
 * hashed input, so an explicit sort fixes it instead of the order in which the file system returns
 * entries.
 */
#include "recording/analysis_fingerprint.h"

#include "common/errors.h"
#include "common/sha256.h"
#include "recording/analysis_json.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vantor::recording::analysis {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> kSourceSuffixes = {".h", ".cpp"};
constexpr std::array<std::string_view, 3> kPresentationSuffixes = {".js", ".html", ".css"};
constexpr std::array<std::string_view, 6> kPresentationModules = {
    "cli", "report", "server", "library", "presentation", "main"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string utf8(const fs::path& p) {
  const auto text = p.u8string();
  return std::string(text.begin(), text.end());
}

// Only folder components count, compared whole: "testdata/x.h" matches, while "testdata.cpp" or
// "testdata2/x.h" does not.
bool in_test_data(const fs::path& relative) {
  const fs::path parent = relative.parent_path();
  return std::any_of(parent.begin(), parent.end(),
                     [](const fs::path& part) { return part == "testdata"; });
}

bool is_test(const fs::path& relative) {
  const std::string stem = utf8(relative.stem());
  const auto ends_with = [&](std::string_view tail) {
    // The size test must come first: for a stem shorter than the tail the subtraction would wrap
    // round, and compare would throw std::out_of_range.
    return stem.size() >= tail.size() &&
           stem.compare(stem.size() - tail.size(), tail.size(), tail) == 0;
  };
  return ends_with("_test") || ends_with("_bench") || stem.rfind("test_", 0) == 0;
}

// Components of a relative path, for ordering (lower-cased on Windows).
std::vector<std::string> ordering_key(const std::string& generic) {
  // "a/b.h" becomes {"a", "b.h"} and "a-b.h" becomes {"a-b.h"}; "a" is a prefix of "a-b.h" and so
  // sorts first. Compared as plain text the order would be reversed, because '-' is below '/'.
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = generic.find('/', start);
    std::string part =
        generic.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
#ifdef _WIN32
    // Only ASCII letters are folded, so the bytes of multi-byte UTF-8 characters stay intact.
    std::transform(part.begin(), part.end(), part.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
#endif
    parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

bool is_presentation_file(const fs::path& relative) {
  if (in_test_data(relative)) return false;
  return one_of(kPresentationSuffixes, utf8(relative.extension())) ||
         one_of(kPresentationModules, utf8(relative.stem()));
}

bool is_library_source(const fs::path& relative) {
  if (in_test_data(relative)) return false;
  return one_of(kSourceSuffixes, utf8(relative.extension())) && !is_presentation_file(relative) &&
         !is_test(relative);
}

std::vector<std::string> fingerprinted_files(const fs::path& folder, bool presentation) {
  std::vector<std::pair<std::vector<std::string>, std::string>> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec);
  if (ec) throw common::IoError(ec.message() + ": '" + utf8(folder) + "'", ec);
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code keeps a failed type query from being taken for a failed walk: that one
    // entry is skipped and the loop goes on.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const fs::path relative = it->path().lexically_relative(folder);
    if (presentation ? !is_presentation_file(relative) : !is_library_source(relative)) continue;
    const auto generic_text = relative.generic_u8string();
    std::string generic(generic_text.begin(), generic_text.end());
    // std::move is only a cast here; the text is moved when the pair is built, after ordering_key
    // has read it.
    files.emplace_back(ordering_key(generic), std::move(generic));
  }
  // A failed increment also turns the iterator into the end iterator, so without this check a
  // broken walk would pass for a complete, shorter list.
  if (ec) throw common::IoError(ec.message() + ": '" + utf8(folder) + "'", ec);
  // Pairs compare by key first; paths whose keys are equal fall back to their original spelling.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  out.reserve(files.size());
  for (auto& file : files) out.push_back(std::move(file.second));
  return out;
}

std::string source_fingerprint(const fs::path& folder, bool presentation) {
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  for (const std::string& relative : fingerprinted_files(folder, presentation)) {
    const fs::path file = folder / fs::path(std::u8string(relative.begin(), relative.end()));
    pairs.push_back(nlohmann::ordered_json::array({relative, common::digest_file(file).sha256}));
  }
  return stable_id(pairs);
}

}  // namespace vantor::recording::analysis
