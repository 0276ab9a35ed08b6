// The pending upload file: stored, read back, replaced and removed; a file
// this program did not write is ignored and left alone.
#include "app/session/pending_upload.h"

#include "app/testing/app_env.h"
#include "common/files.h"
#include "common/platform/file_ops.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

namespace vantor::app {
namespace {

namespace fs = std::filesystem;

class PendingUploadTest : public ::testing::Test {
 protected:
  testing::AppEnv env_;
};

TEST_F(PendingUploadTest, StoredReplacedAndRemoved) {
  EXPECT_FALSE(read_pending_upload());
  EXPECT_NO_THROW(clear_pending_upload());  // nothing to remove
  const PendingUpload first{
      env_.root / "Inspelningar" / common::platform::utf8_to_path("Kvällslopp 20270103-101010-abcdef") /
          common::platform::utf8_to_path("Kvällslopp.jsonl.zst"),
      std::string(64, 'a'), "local-library", ""};
  save_pending_upload(first);
  EXPECT_EQ(read_pending_upload(), first);
  // The file names the account by its profile key only, and keeps the
  // path's letters readable.
  const std::string text = common::read_file(settings::settings_dir() / kPendingUploadFile);
  EXPECT_NE(text.find("Kvällslopp"), std::string::npos) << text;

  PendingUpload accepted = first;
  accepted.job = "race_0123456789abcdef";
  save_pending_upload(accepted);
  EXPECT_EQ(read_pending_upload(), accepted);
  clear_pending_upload();
  EXPECT_FALSE(read_pending_upload());
  EXPECT_FALSE(fs::exists(settings::settings_dir() / kPendingUploadFile));
}

TEST_F(PendingUploadTest, AFileThisProgramDidNotWriteIsIgnoredAndKept) {
  const fs::path path = settings::ensure_settings_dir() / kPendingUploadFile;
  const std::vector<std::string> texts = {
      "not json",
      "[]",
      R"({"file": "/x/p.jsonl.zst", "account": "k", "base": "local-library"})",
      R"({"file": "relative/p.jsonl.zst", "account": "k", "base": "local-library", "job": ""})",
      R"({"file": "/x/p.jsonl.zst", "account": "", "base": "local-library", "job": ""})",
      R"({"file": "/x/p.jsonl.zst", "account": "k", "base": 7, "job": ""})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    common::atomic_replace(path, text);
    EXPECT_FALSE(read_pending_upload());
    EXPECT_EQ(common::read_file(path), text);
  }
}

}  // namespace
}  // namespace vantor::app
