/*
 * Exercises the fingerprint on small trees, the identity embedded in the library against its real
 * source folder, and git_revision against scripts and a real repository. The SourceFingerprint
 * tests start from make_tree or an empty temporary folder, then compare the result with digests
 * computed separately or with the value before a change. The GitRevision tests mostly replace git
 * with shell scripts from fake_git, which lets them provoke exit codes, signals and delays at
 * will. Tests that need a real git or a case-sensitive file system skip themselves, or relax the
 * check, where that is not available.
 */
#include "recording/analysis_fingerprint.h"

#include "common/errors.h"
#include "common/sha256.h"
#include "recording/analysis_identity.h"
#include "recording/analysis_json.h"
#include "recording/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace vantor::recording::analysis {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Creates the parent folders first, since ofstream does not. An existing file is replaced, and the
// temporary stream is closed at the end of its statement, so the content can be hashed or executed
// as soon as this returns.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class SourceFingerprint : public testing::TempDirTest {
 protected:
  // A folder with every kind of file that may lie in the library folder.
  void make_tree() {
    for (const char* name :
         {"store.cpp", "store.h", "sub/deep/part.cpp", "a/b.h", "a-b.h", "A.h",
          // presentation files: by suffix, at any depth, and front-end modules by name
          "web/app.js", "web/index.html", "web/style.css", "cli.cpp", "cli.h", "report.cpp",
          "server.cpp", "library.h", "presentation.cpp", "main.cpp", "sub/report.h",
          // tests and data never count
          "store_test.cpp", "store_bench.cpp", "test_util.h", "testdata/sample.h",
          "testdata/page.js",
          // other files never count
          "CMakeLists.txt", "image.png", "notes.md", "cache/x.o", "store.hpp", "store.cpp~",
          "store.CPP"}) {
      // Each file holds its own name, so no two digests are equal and a digest paired with the
      // wrong path would change the fingerprint.
      write_file(dir_ / name, std::string("content of ") + name);
    }
  }
  std::string digest(const std::string& relative) {
    return common::digest_file(dir_ / relative).sha256;
  }
};

TEST_F(SourceFingerprint, TakesLibrarySourcesOrPresentationFilesInComponentOrder) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a case-sensitive file system (store.cpp beside store.CPP)";
#endif
  make_tree();
  // "a/b.h" comes before "a-b.h": the folder "a" sorts before the name "a-b.h".
  EXPECT_THAT(fingerprinted_files(dir_, false),
              ElementsAre("A.h", "a/b.h", "a-b.h", "store.cpp", "store.h", "sub/deep/part.cpp"));
  EXPECT_THAT(
      fingerprinted_files(dir_, true),
      ElementsAre("cli.cpp", "cli.h", "library.h", "main.cpp", "presentation.cpp", "report.cpp",
                  "server.cpp", "sub/report.h", "web/app.js", "web/index.html", "web/style.css"));
}

TEST_F(SourceFingerprint, IsTheStableIdOfPathAndDigestPairs) {
  make_tree();
  Json pairs = Json::array();
  for (const auto& f : fingerprinted_files(dir_, false))
    pairs.push_back(Json::array({f, digest(f)}));
  // Spells the definition out by hand: the outer array is the argument list of stable_id, whose
  // single argument is the list of pairs. The next line checks the same value through stable_id
  // itself.
  EXPECT_EQ(source_fingerprint(dir_), common::sha256_hex(canonical(Json::array({pairs}))));
  EXPECT_EQ(source_fingerprint(dir_), stable_id(pairs));

  Json presentation = Json::array();
  for (const auto& f : fingerprinted_files(dir_, true))
    presentation.push_back(Json::array({f, digest(f)}));
  EXPECT_EQ(source_fingerprint(dir_, true), stable_id(presentation));
}

TEST_F(SourceFingerprint, EmptyFolderHashesAnEmptyList) {
  // The inner brackets are the empty list of pairs, the outer ones the argument list around it. An
  // existing folder without matching files therefore has a valid fingerprint and is not an error.
  EXPECT_EQ(source_fingerprint(dir_), common::sha256_hex("[[]]"));
  EXPECT_EQ(source_fingerprint(dir_, true), common::sha256_hex("[[]]"));
}

TEST_F(SourceFingerprint, ChangesWithSourcesOnlyNeverWithPresentationTestsOrData) {
  make_tree();
  const std::string code = source_fingerprint(dir_);
  const std::string presentation = source_fingerprint(dir_, true);

  // Overwrites files from each group that must not count as source: front-end modules with a
  // source suffix, a test, test data and unrelated files. Some of them are presentation files,
  // which is why the second fingerprint has to move while the first stays put.
  for (const char* other : {"web/app.js", "cli.cpp", "main.cpp", "sub/report.h", "store_test.cpp",
                            "testdata/sample.h", "image.png", "CMakeLists.txt", "store.hpp"}) {
    write_file(dir_ / other, "changed");
  }
  write_file(dir_ / "new_view.css", "added");
  write_file(dir_ / "new_test.cpp", "added");
  EXPECT_EQ(source_fingerprint(dir_), code);
  EXPECT_NE(source_fingerprint(dir_, true), presentation);

  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  // The changes add up in the same tree, so each result is compared with the one just before it
  // and not with the starting value. Renaming "a-b.h" to "a-c.h" keeps both the content and the
  // place in the order; only the path inside the pair differs, which shows that paths are hashed
  // too.
  const std::vector<Change> changes = {
      {"content of a source", [&] { write_file(dir_ / "store.h", "changed"); }},
      {"a new source in a sub-folder", [&] { write_file(dir_ / "sub/new.cpp", "x"); }},
      {"a renamed source", [&] { fs::rename(dir_ / "a-b.h", dir_ / "a-c.h"); }},
      {"a removed source", [&] { fs::remove(dir_ / "sub/deep/part.cpp"); }},
  };
  std::string before = code;
  for (const auto& change : changes) {
    change.apply();
    const std::string after = source_fingerprint(dir_);
    EXPECT_NE(after, before) << change.name;
    before = after;
  }
}

TEST_F(SourceFingerprint, MissingFolderFailsWithTheIoError) {
  const auto error = testing::thrown<common::IoError>([&] { source_fingerprint(dir_ / "absent"); });
  // The exception carries the error code of the failed directory iterator, so a caller can tell a
  // missing folder from other failures.
  EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
}

// The library built into this test carries the fingerprint of its own
// sources, the same value source_fingerprint computes from them now.
TEST(CodeIdentity, EmbeddedFingerprintIsThatOfTheLibrarySources) {
  // Needs the source folder recorded at build time to be present on the machine that runs the
  // test; the comparisons below read it again.
  ASSERT_TRUE(fs::is_directory(library_folder())) << library_folder();
  EXPECT_TRUE(fs::exists(library_folder() / "analysis_store.h"));
  // Fails when a library source was edited after the embedded value was generated and the library
  // was not rebuilt.
  EXPECT_EQ(embedded_code_fingerprint(), source_fingerprint(library_folder()));
  EXPECT_THAT(fingerprinted_files(library_folder(), false),
              ::testing::Contains("analysis_store.cpp"));
  EXPECT_THAT(fingerprinted_files(library_folder(), false),
              ::testing::Not(::testing::Contains("analysis_store_test.cpp")));

  const Json identity = code_identity();
  ASSERT_EQ(identity.size(), 2u);
  EXPECT_EQ(identity["code_fingerprint"], embedded_code_fingerprint());
  // A revision when the build's repository and git are there, null otherwise.
  const Json& revision = identity["git_revision"];
  ASSERT_TRUE(revision.is_null() || revision.is_string());
  const bool in_repository = fs::exists(repository_root(library_folder()) / ".git");
  // A revision is demanded only if both conditions hold; otherwise null is accepted. exists() also
  // accepts a ".git" that is a plain file, as in a linked worktree.
  if (in_repository && std::system("git --version >/dev/null 2>&1") == 0) {
    EXPECT_TRUE(revision.is_string()) << "the library was built from a git checkout";
  }
  if (revision.is_string()) {
    // Accepts 40 digits, or 40 + 24 = 64, the lengths of SHA-1 and SHA-256 object names in git.
    EXPECT_TRUE(
        std::regex_match(revision.get<std::string>(), std::regex("[0-9a-f]{40}([0-9a-f]{24})?")))
        << revision;
  }
}

class GitRevision : public testing::TempDirTest {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // GTEST_SKIP returns from SetUp at once, so the base SetUp has not run. GoogleTest still calls
    // TearDown after a skip, hence the check of dir_ there.
    GTEST_SKIP() << "the git stand-ins are /bin/sh scripts, which Windows cannot run";
#endif
    TempDirTest::SetUp();
  }
  void TearDown() override {
    if (!dir_.empty()) TempDirTest::TearDown();
  }
  // An executable stand-in for git.
  fs::path fake_git(const std::string& body) {
    // The counter gives each script its own name, so one test can hold several of them at the same
    // time.
    const fs::path path = dir_ / ("fake-git-" + std::to_string(++count_));
    write_file(path, "#!/bin/sh\n" + body + "\n");
    // A newly written file has no execute permission, and without it the script could not be
    // started as a program.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
  }
  int count_ = 0;
};

TEST_F(GitRevision, RunsGitWithSafeDirectoryInTheLibraryFolder) {
  const fs::path library = dir_ / "repo" / "recording";
  fs::create_directories(library);
  // The stand-in prints its working folder and its arguments, one per line.
  const fs::path git =
      fake_git(R"(pwd -P; for a in "$@"; do echo "$a"; done; echo "  " >&2; exit 0)");
  const auto revision = git_revision(library, dir_ / "repo", std::chrono::seconds(5), git.string());
  ASSERT_TRUE(revision.has_value());
  const std::string root = (dir_ / "repo").generic_string();
  // pwd -P prints the path with symbolic links resolved, so the expected folder goes through
  // canonical, while the safe.directory value stays as it was passed. The two spaces sent to
  // standard error must not appear, and the final newline is trimmed.
  EXPECT_EQ(*revision,
            fs::canonical(library).string() + "\n-c\nsafe.directory=" + root + "\nrev-parse\nHEAD");
}

TEST_F(GitRevision, NullWhenGitGivesNoRevision) {
  struct Case {
    const char* name;
    std::string program;
    fs::path folder;
  };
  const fs::path here = dir_;
  // Most cases differ from a successful run in one respect. The failing scripts print "abc" before
  // they exit or die, so output alone must not be enough, and the missing folder is paired with a
  // working script. The last script prints only white space, which is empty after trimming.
  const std::vector<Case> cases = {
      {"program missing", (dir_ / "no-such-git").string(), here},
      {"program not on PATH", "vantor-no-such-program-anywhere", here},
      {"working folder missing", fake_git("echo abc").string(), dir_ / "absent"},
      {"non-zero exit", fake_git("echo abc; exit 128").string(), here},
      {"killed by a signal", fake_git("echo abc; kill -9 $$").string(), here},
      {"empty output", fake_git("echo '  '").string(), here},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(git_revision(c.folder, here, std::chrono::seconds(5), c.program), std::nullopt)
        << c.name;
  }
  // The counterpart that succeeds: printf expands the escapes, and white space, blank lines
  // included, is removed from both ends, leaving "abc123".
  EXPECT_EQ(
      git_revision(here, here, std::chrono::seconds(5), fake_git("printf ' \\n abc123 \\n\\n'").string()),
      "abc123");
}

TEST_F(GitRevision, NullAndKilledWhenTheTimeLimitPasses) {
  const fs::path marker = dir_ / "still-running";
  // Keeps its output open and would leave a marker had it not been killed.
  const fs::path git = fake_git("echo abc; sleep 2; touch '" + marker.string() + "'");
  // "abc" is printed long before the limit, yet the result is null: output of a run that exceeds
  // its time is discarded.
  EXPECT_EQ(git_revision(dir_, dir_, std::chrono::milliseconds(200), git.string()), std::nullopt);
  // A stand-in that closes its output first and then keeps running.
  const fs::path quiet = fake_git("exec >/dev/null; sleep 2; touch '" + marker.string() + "'");
  // Here the end of the output arrives at once, so the limit has to cover the wait for the exit as
  // well as the reading.
  EXPECT_EQ(git_revision(dir_, dir_, std::chrono::milliseconds(200), quiet.string()), std::nullopt);
  // Either script would have created the marker if its call had waited for it to finish.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitRevision, ReadsHeadOfARealRepository) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  const fs::path repo = dir_ / "repo";
  fs::create_directories(repo / "recording");
  write_file(repo / "recording" / "a.h", "x");
  const std::string git = "git -C '" + repo.string() + "' ";
  // The steps are chained with &&, so a failure in any of them reaches the assertion. The commit
  // gets its name and mail address through -c and so does not depend on the git configuration of
  // the machine.
  ASSERT_EQ(std::system((git + "init -q && " + git + "add . && " + git +
                         "-c user.name=t -c user.email=t@example.invalid commit -q -m init")
                            .c_str()),
            0);
  // Uses the default program and time limit. The working folder is a sub-folder of the repository;
  // git finds ".git" by searching upwards.
  const auto revision = git_revision(repo / "recording", repo);
  ASSERT_TRUE(revision.has_value());
  EXPECT_TRUE(std::regex_match(*revision, std::regex("[0-9a-f]{40}"))) << *revision;

  // Not a repository: git exits with a failure.
  fs::create_directories(dir_ / "plain" / "recording");
  // Because git searches parent folders, this expects the temporary folder to lie outside any
  // repository.
  EXPECT_EQ(git_revision(dir_ / "plain" / "recording", dir_ / "plain"), std::nullopt);
}

}  // namespace
}  // namespace vantor::recording::analysis
