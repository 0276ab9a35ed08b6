// The platform-neutral part of the file layer: UTF-8 paths and failure
// injection for tests.
#include "common/platform/file_ops.h"

#include "common/files.h"

#include <mutex>

namespace vantor::common::platform {
namespace {

std::mutex g_mutex;
std::string g_failing_target;

}  // namespace

std::string path_to_utf8(const std::filesystem::path& path) { return path_text(path); }

std::filesystem::path utf8_to_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

namespace testing {

void fail_replacements_onto(std::string file_name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_failing_target = std::move(file_name);
}

}  // namespace testing

// Used by replace_file of each platform.
bool replacement_fails_for_test(const std::filesystem::path& to) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return !g_failing_target.empty() && path_to_utf8(to.filename()) == g_failing_target;
}

}  // namespace vantor::common::platform
