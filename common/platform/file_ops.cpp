// The platform-neutral part of the file layer: failure injection for tests.
#include "common/platform/file_ops.h"

#include <mutex>

namespace vantor::common::platform {
namespace {

std::mutex g_mutex;
std::string g_failing_target;

}  // namespace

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
