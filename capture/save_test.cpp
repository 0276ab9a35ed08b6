/*
 * Runs save_capture on real files in a temporary directory and judges it by what a caller can
 * observe: the returned manifest, the progress texts and shares, the exception, and the files left
 * in the package folder. The fixture hands each test its source and target paths. Success cases
 * compare the package files with the source's digest and the returned manifest. Failures are
 * provoked by bad capture text, by files planted from a progress callback, by scoped injectors
 * that fail the n-th write or database operation, and by callbacks that throw. An injector must be
 * constructed before the save and stay in scope until it ends.
 */
#include "capture/save.h"
#include "capture/compression.h"
#include "capture/import.h"
#include "capture/inspect.h"
#include "capture/test_captures.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_writer.h"
#include "common/sha256.h"
#include "recording/sqlite.h"

#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace vantor::capture {
namespace {

using nlohmann::ordered_json;
using testing::CaptureBuilder;
using testing::TempDir;

// The sorted set makes comparisons independent of directory order. The iterator throws when the
// folder does not exist, so a test that may end before the folder is created has to check for it
// first.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// GoogleTest builds a new fixture object for each test, so the directory and the counter start
// afresh and no test sees another's files.
class Save : public ::testing::Test {
 protected:
  // Each call takes a new number, so a test can write several captures without one replacing
  // another.
  fs::path capture(const std::string& text) { return dir_.write("c" + std::to_string(++n_) + ".jsonl", text); }
  // Returns a path and creates nothing: the save has to create both the folder and its parent. Two
  // calls give two different paths, so keep the result when the folder is inspected afterwards.
  fs::path folder() { return dir_.path() / "Inspelningar" / ("pkg" + std::to_string(++n_)); }
  TempDir dir_;
  // Shared by capture() and folder(): one capture followed by one folder gives c1.jsonl and pkg2.
  int n_ = 0;
};

TEST_F(Save, FourLineCaptureBecomesAVerifiedPackage) {
  fs::path source = capture(testing::four_line_capture());
  // Taken before the save so that the comparison afterwards shows the source was only read; the
  // same digest must also turn up in the compression and analysis sections.
  auto before = common::digest_file(source);
  fs::path out = folder();
  std::vector<std::string> progress;
  // The blanks around the name must be gone in the manifest, while the package name is a separate
  // argument and keeps its inner blank.
  ordered_json manifest =
      save_capture(source, out, " Pilot Test ", [&](const std::string& t) { progress.push_back(t); }, "Pilot Test.jsonl.zst");

  EXPECT_EQ(progress, (std::vector<std::string>{PROGRESS_INSPECTING, PROGRESS_IMPORTING, PROGRESS_COMPRESSING}));
  EXPECT_EQ(files_in(out), (std::set<std::string>{"recording.sqlite3", "Pilot Test.jsonl.zst", "quality.json", "manifest.json"}));
  EXPECT_EQ(common::digest_file(source).sha256, before.sha256);

  // ordered_json keeps insertion order, so this pins the order of the manifest's keys as well as
  // their presence.
  std::vector<std::string> keys;
  for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "name", "status", "platformImport", "compression", "analysisInput",
                                            "qualityAssessment", "concerns", "uploadPerformed"}));
  EXPECT_EQ(manifest["format"], "vantor-local-capture-bundle-v1");
  EXPECT_EQ(manifest["name"], "Pilot Test");
  EXPECT_EQ(manifest["status"], "locally_verified");
  EXPECT_EQ(manifest["platformImport"], "not_yet_verified");
  EXPECT_EQ(manifest["compression"]["verified"], true);
  EXPECT_EQ(manifest["compression"]["compressed"], common::resolved_path(out / "Pilot Test.jsonl.zst").string());
  EXPECT_EQ(manifest["compression"]["source"], common::resolved_path(source).string());
  EXPECT_EQ(manifest["compression"]["original_sha256_before"], before.sha256);
  EXPECT_EQ(manifest["analysisInput"]["observations"], 1);
  EXPECT_EQ(manifest["analysisInput"]["source_sha256"], before.sha256);
  EXPECT_EQ(manifest["qualityAssessment"], "no_flagged_capture_problems");
  EXPECT_EQ(manifest["concerns"], ordered_json::array());
  EXPECT_EQ(manifest["uploadPerformed"], false);

  // Ties the file on disk to the returned object byte for byte, so a change to the indentation,
  // the escaping or the line end shows up here.
  std::string manifest_text = common::read_file(out / "manifest.json");
  EXPECT_EQ(manifest_text, common::to_json_text(manifest, common::json_form::kIndentedUtf8));
  EXPECT_NE(manifest_text.back(), '\n');
  auto quality = ordered_json::parse(common::read_file(out / "quality.json"));
  EXPECT_EQ(quality["assessment"], "no_flagged_capture_problems");
  EXPECT_EQ(quality["file"], common::resolved_path(source).string());
  // The package file is the capture, byte for byte, once decompressed.
  EXPECT_EQ(manifest["compression"]["restored_sha256"], before.sha256);
}

TEST_F(Save, FullUpstreamRevisionIsStoredExactlyOnTheSession) {
  // A real engine writes a 40-character revision: too long for a string's
  // inline buffer, so a binding that outlived its text read freed memory.
  const std::string revision = "0123456789abcdef0123456789abcdef01234567";
  // Written by hand because the record needs its own upstreamCommit. The builder below is
  // therefore used without start(), which keeps this line the capture's first and only start
  // record.
  nlohmann::ordered_json start = {{"kind", "start"}, {"target", 42},
                                  {"format", "experimental-sauce-states-v1"},
                                  {"upstreamCommit", revision},
                                  {"receivedAt", "2026-10-20T00:00:00Z"}, {"monotonicNs", "0"}};
  std::string text = start.dump() + "\n" + CaptureBuilder().target_at(1, 1).end(2, "user_stop").text();
  fs::path out = folder();
  save_capture(capture(text), out, "Revision");
  recording::Connection c((out / "recording.sqlite3").string(), recording::OpenMode::kReadWrite);
  // Asserted before it is dereferenced, so a missing session row ends the test instead of reading
  // through an empty result.
  auto row = c.query_row("SELECT verified_upstream_commit FROM recording_sessions");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("verified_upstream_commit"), revision);
}

TEST_F(Save, NonAsciiStaysReadableInThePackageFiles) {
  std::string text = CaptureBuilder().start().target_at(1, 1).end(2, "user_stop").text();
  fs::path out = folder();
  save_capture(capture(text), out, "Lopp \xc3\xa5\xc3\xa4\xc3\xb6");
  EXPECT_NE(common::read_file(out / "manifest.json").find("\"name\": \"Lopp \xc3\xa5\xc3\xa4\xc3\xb6\""), std::string::npos);
}

// An end record with the reason "crash" is still a valid end, unlike one without a reason, which
// is refused below. The save therefore completes, and the trouble is carried by the assessment,
// the concern and the session status.
TEST_F(Save, UncleanEndIsSavedWithItsConcern) {
  fs::path out = folder();
  ordered_json manifest = save_capture(capture(CaptureBuilder().start().target_at(1, 1).end(2, "crash").text()), out, "x");
  EXPECT_EQ(manifest["qualityAssessment"], "review_needed");
  EXPECT_EQ(manifest["concerns"][0], "Capture did not finish or stop cleanly.");
  recording::Connection c((out / "recording.sqlite3").string(), recording::OpenMode::kReadWrite);
  EXPECT_EQ(c.query_row("SELECT status FROM recording_sessions")->text("status"), "failed");
}

// One input that the save must turn down, with the exact message and the point at which it is
// refused.
struct Refusal {
  const char* name;
  std::string text;
  std::string recording_name;
  const char* message;
  // 0 means refused before the inspection is announced, 1 means refused on what the inspection
  // found. A 2 would mean that the import had been announced, after the folder was created.
  std::size_t progress_texts;
};

// Every case ends before the folder is created, so besides the message each one checks that the
// target path does not exist and that the source keeps its digest.
TEST_F(Save, RefusalsBeforeTheFolderIsCreatedLeaveNothing) {
  const Refusal cases[] = {
      {"blank name", testing::four_line_capture(), "   ", "Ange ett inspelningsnamn.", 0},
      {"no end record", CaptureBuilder().start().target_at(1, 1).text(), "x",
       "Inspelningen saknar giltigt avslut eller innehåller trasiga rader. Originalet finns kvar.", 1},
      {"end without reason", CaptureBuilder().start().target_at(1, 1).end(2, nullptr).text(), "x",
       "Inspelningen saknar giltigt avslut eller innehåller trasiga rader. Originalet finns kvar.", 1},
      {"malformed line", CaptureBuilder().start().raw("oops").target_at(1, 1).end(2).text(), "x",
       "Inspelningen saknar giltigt avslut eller innehåller trasiga rader. Originalet finns kvar.", 1},
      {"no target", CaptureBuilder().start().states(1, {{{"athleteId", 7}}}).end(2).text(), "x",
       "Inga observationer från målåkaren finns att spara. Originalet finns kvar.", 1},
      // Files that hold no capture at all are named for what they are.
      {"empty file", "", "x", "Filen är tom och innehåller ingen inspelning. Originalet finns kvar.", 1},
      {"text file", "Att göra:\n- cykla\n", "x",
       "Filen är ingen inspelning från insamlaren: den består inte av JSON-rader. Originalet finns kvar.", 1},
      {"blank lines", "\n\n\r\n", "x",
       "Filen är ingen inspelning från insamlaren: den består inte av JSON-rader. Originalet finns kvar.", 1},
      {"JSON lines of another program", "{\"level\": \"info\", \"monotonicNs\": \"1\"}\n", "x",
       "Filen är ingen inspelning från insamlaren: den saknar både startpost och slutpost. Originalet finns kvar.", 1},
      // A capture cut off inside its first line is still a capture.
      {"cut-off start record", "{\"kind\":\"start\",\"target\":42,\"monotonicNs\":\"0\",\"recei", "x",
       "Inspelningen saknar giltigt avslut eller innehåller trasiga rader. Originalet finns kvar.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path source = capture(c.text);
    auto before = common::digest_file(source);
    fs::path out = folder();
    std::size_t texts = 0;
    try {
      save_capture(source, out, c.recording_name, [&](const std::string&) { ++texts; });
      // A non-fatal failure, so the remaining cases still run; FAIL() would return from the whole
      // test.
      ADD_FAILURE() << "saved";
    } catch (const common::ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(texts, c.progress_texts);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(common::digest_file(source).sha256, before.sha256);
  }
}

// The folder is created after the inspection and before the import is announced, which is why
// exactly one progress text is expected. The file already there must be the folder's sole content
// afterwards.
TEST_F(Save, ExistingFolderFailsAfterInspectionAndIsUntouched) {
  fs::path out = folder();
  fs::create_directories(out);
  common::write_new_file(out / "mine.txt", "x");
  std::vector<std::string> progress;
  try {
    save_capture(capture(testing::four_line_capture()), out, "x", [&](const std::string& t) { progress.push_back(t); });
    FAIL();
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(progress.size(), 1u);
  EXPECT_EQ(files_in(out), (std::set<std::string>{"mine.txt"}));
}

// The inspection accepts a target line after the end record, and the import is the step that
// refuses it. By then the folder exists and the compression has been started, so the database
// stays while the partial copy must be gone.
TEST_F(Save, ImportFailureLeavesAPartialDatabaseAndNoManifest) {
  fs::path out = folder();
  std::string text = CaptureBuilder().start().target_at(1, 1).end(2).target_at(3, 2).text();
  try {
    save_capture(capture(text), out, "x");
    FAIL();
  } catch (const common::ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "Data after collector end record");
  }
  EXPECT_EQ(files_in(out), (std::set<std::string>{"recording.sqlite3"}));
}

// The package name is checked after the import and the round trip have both finished. Neither
// branch has failed at that point, so the verified copy stays under its partial name beside the
// database, unlike after an import failure.
TEST_F(Save, BadPackageNamesFailAfterTheCompression) {
  for (std::string bad : {"sub/x.jsonl.zst", "sub\\x.jsonl.zst", "C:x.jsonl.zst", "x.zst", "x.jsonl", ""}) {
    SCOPED_TRACE(bad);
    fs::path out = folder();
    try {
      save_capture(capture(testing::four_line_capture()), out, "x", {}, bad);
      ADD_FAILURE() << "saved";
    } catch (const common::ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), "Ogiltigt paketnamn.");
    }
    EXPECT_EQ(files_in(out), (std::set<std::string>{"recording.sqlite3", "capture.jsonl.zst.partial"}));
  }
  EXPECT_TRUE(valid_package_name("Pilot Test.jsonl.zst"));
  // Nothing is required in front of the ending, so the bare suffix counts as a valid name.
  EXPECT_TRUE(valid_package_name(".jsonl.zst"));
}

TEST_F(Save, LateWriteFailuresNeverLeaveAManifest) {
  // A file appearing in the folder while the save runs makes the rename, the
  // report or the manifest fail; nothing claims success and the manifest is
  // never replaced.
  for (std::string in_the_way : {std::string(DEFAULT_PACKAGE_NAME), std::string("quality.json"), std::string("manifest.json")}) {
    SCOPED_TRACE(in_the_way);
    fs::path out = folder();
    // Plants the file at the one text that fits: the folder exists and the import is done, but the
    // rename, the report and the manifest are still ahead. The callback runs on the calling
    // thread, so the file is in place before the save goes on.
    auto plant = [&](const std::string& text) {
      if (text == PROGRESS_COMPRESSING) common::write_new_file(out / in_the_way, "planted");
    };
    try {
      save_capture(capture(testing::four_line_capture()), out, "x", plant);
      ADD_FAILURE() << "saved";
    } catch (const common::IoError& e) {
      EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(common::read_file(out / in_the_way), "planted");
    // In the third round manifest.json is the planted file itself, so its absence can be checked
    // in the other two rounds only.
    if (in_the_way != "manifest.json") { EXPECT_FALSE(fs::exists(out / "manifest.json")); }
  }
}

TEST_F(Save, EveryFailingWriteLeavesNoManifestAndNoEmptyReport) {
  // A write that fails stands for a crash at that moment: the package never
  // holds an empty or partial quality.json or manifest.json.
  fs::path source = capture(testing::four_line_capture());
  // Fails write 1, then write 2, and so on, each time with a new folder. The loop has no upper
  // bound: it ends at the first n beyond the number of writes, when the injector has not fired and
  // the save must have succeeded.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failing write " + std::to_string(n));
    fs::path out = folder();
    common::ScopedWriteFailure fail(n);
    try {
      // No failure is recorded when this returns, because the last round is meant to succeed. A
      // save that swallowed an injected error would be caught by the manifest check below.
      save_capture(source, out, "x");
    } catch (const common::IoError& e) {
      EXPECT_EQ(e.code(), std::errc::io_error);
    }
    if (!fail.fired()) {
      EXPECT_TRUE(fs::exists(out / "manifest.json"));
      // Guards against an injector that never fires: the loop would then end at n = 1 and prove
      // nothing. With two writes, rounds 1 and 2 fail and round 3 ends the loop.
      ASSERT_GT(n, 2);  // at least the report and the manifest were written
      break;
    }
    EXPECT_FALSE(fs::exists(out / "manifest.json"));
    // The report may rightly exist when the failing write came later, for example in the manifest,
    // but then it must have content.
    if (fs::exists(out / "quality.json")) { EXPECT_NE(common::read_file(out / "quality.json"), ""); }
    // Temporary files carry ".tmp-" in their names, and a failed write must not leave one behind.
    for (const auto& name : files_in(out)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  }
}

TEST_F(Save, PackageIsSavedWhereTheFileSystemLacksNoReplaceRename) {
  // Stays active until the end of the test, so the renames during the save take the fallback path;
  // the resulting package must hold the same four files as usual.
  common::ScopedNoReplaceRenameFallback force;
  fs::path out = folder();
  save_capture(capture(testing::four_line_capture()), out, "x");
  EXPECT_EQ(files_in(out), (std::set<std::string>{"recording.sqlite3", DEFAULT_PACKAGE_NAME, "quality.json", "manifest.json"}));
}

// Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
// does so here. A reader that opened it without first checking the file type could hang the test
// rather than fail it.
TEST_F(Save, EveryCaptureReaderRefusesAFifoInsteadOfWaiting) {
#ifdef _WIN32
  // Windows has no FIFOs among files; its NUL device is the non-regular file
  // that every reader must refuse in the same way.
  const fs::path fifo = "NUL";
#else
  const fs::path fifo = dir_.path() / "capture.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  const std::string message = "Not a regular file: '" + common::path_text(fifo) + "'";
  // The lambdas run in the loop below, one at a time. All five must give the same message, so the
  // whole save reports the FIFO exactly as its single steps do.
  const std::pair<const char*, std::function<void()>> readers[] = {
      {"inspection", [&] { inspect_capture(fifo); }},
      {"end check", [&] { check_capture_end(fifo); }},
      {"compression", [&] { benchmark(fifo, dir_.path() / "c.zst", false); }},
      {"import", [&] { prepare_collector(fifo, dir_.path() / "r.sqlite3", "x"); }},
      {"save", [&] { save_capture(fifo, folder(), "x"); }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    try {
      read();
      ADD_FAILURE() << "read a FIFO";
    } catch (const common::IoError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // The refusal has to come before any output is created, so neither the compression nor the
  // import may leave a file.
  EXPECT_FALSE(fs::exists(dir_.path() / "c.zst"));
  EXPECT_FALSE(fs::exists(dir_.path() / "r.sqlite3"));
}

TEST_F(Save, EveryDatabaseFailureFailsTheSave) {
  fs::path source = capture(testing::four_line_capture());
  // The counter keeps running across saves, so the cost of one save is the difference around an
  // undisturbed run. That number then sets how many failure rounds follow.
  std::int64_t start = recording::operation_count();
  save_capture(source, folder(), "x");
  const std::int64_t operations = recording::operation_count() - start;
  for (std::int64_t n = 1; n <= operations; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    fs::path out = folder();
    recording::ScopedFailureInjection inject(n);
    bool failed = false;
    try {
      save_capture(source, out, "x");
    } catch (const common::Error&) {
      failed = true;
    }
    // Relies on each save performing the same number of operations as the measured one. If the
    // count varied, a late n might never be reached and the round would test nothing, so the test
    // stops here.
    ASSERT_TRUE(inject.fired());
    EXPECT_TRUE(failed);
    // Every database operation is the import's: the round trip beside it was
    // stopped and left no copy, whichever step of the import failed.
    auto files = files_in(out);
    // Holds for every n, the first operation included: a failed import keeps its database file,
    // even when hardly anything was written to it.
    EXPECT_EQ(files.count("recording.sqlite3"), 1u);
    for (const char* never : {"manifest.json", "quality.json", DEFAULT_PACKAGE_NAME, PARTIAL_PACKAGE_NAME}) {
      EXPECT_EQ(files.count(never), 0u) << never;
    }
  }
}

TEST_F(Save, NonAsciiFoldersAreWrittenAsUtf8IntoThePackageFiles) {
  // A \x escape swallows every hex digit that follows it. These literals work because "n" and "s"
  // are not hex digits; text that continued with a letter from a to f would need the literal split
  // in two.
  const std::string user = "Anv\xc3\xa4ndare \xc3\x85sa";
  // Going through std::u8string makes the path read the bytes as UTF-8 on every platform. A plain
  // std::string would be read in the active code page on Windows.
  const fs::path base = dir_.path() / fs::path(std::u8string(user.begin(), user.end()));
  // Creates the source side only; "Inspelningar" is left for the save to create beneath a
  // non-ASCII parent.
  fs::create_directories(base / "Original");
  const fs::path source = base / "Original" / "capture.jsonl";
  common::write_new_file(source, testing::four_line_capture());
  const fs::path out = base / "Inspelningar" / "pkg";
  ordered_json manifest = save_capture(source, out, "x");
  const std::string resolved_out = common::path_text(common::resolved_path(out));
  EXPECT_NE(resolved_out.find(user), std::string::npos);
  EXPECT_EQ(manifest["compression"]["compressed"],
            common::path_text(common::resolved_path(out) / DEFAULT_PACKAGE_NAME));
  EXPECT_EQ(manifest["compression"]["source"], common::path_text(common::resolved_path(source)));
  const std::string manifest_text = common::read_file(out / "manifest.json");
#ifdef _WIN32
  const std::string sep = "\\\\";  // a backslash, escaped in the JSON text
#else
  const std::string sep = "/";
#endif
  // Joins the folder name, the separators and the file name into one search text, so the path must
  // appear unescaped and in one piece, ending on a POSIX system in
  // /Inspelningar/pkg/capture.jsonl.zst.
  EXPECT_NE(manifest_text.find(user + sep + "Inspelningar" + sep + "pkg" + sep + DEFAULT_PACKAGE_NAME),
            std::string::npos);
  const std::string quality_text = common::read_file(out / "quality.json");
  EXPECT_NE(quality_text.find(user + sep + "Original" + sep + "capture.jsonl"), std::string::npos);
}

// Names outside every ANSI code page, in the capture, the folders and the
// package file: on Windows they must reach the system as UTF-16 and come back
// into the manifest as UTF-8.
TEST_F(Save, NonAsciiCaptureFolderAndPackageNamesWorkEndToEnd) {
  auto u8 = [](const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); };
  auto text_of = [](const fs::path& p) { return common::path_text(p); };
  // Mixes UTF-8 sequences of two, three and four bytes. The four-byte one needs a surrogate pair
  // in UTF-16, so a conversion limited to single 16-bit units would damage it.
  const std::string original = "Lopp \xc3\xa5\xc3\xa4\xc3\xb6 \xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x9a\xb4.jsonl";
  const std::string package = "\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1 \xc3\x85\xc3\x84\xc3\x96.jsonl.zst";
  fs::path originals = dir_.path() / u8("Original \xe6\x97\xa5\xe6\x9c\xac");
  fs::create_directories(originals);
  fs::path source = originals / u8(original);
  common::write_new_file(source, testing::four_line_capture());
  fs::path out = dir_.path() / u8("Inspelningar \xc3\xa5\xc3\xa4\xc3\xb6") / u8("Paket \xce\xa9 \xf0\x9f\x9a\xb4");

  ordered_json manifest = save_capture(source, out, "Lopp \xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1", {}, package);

  EXPECT_EQ(manifest["status"], "locally_verified");
  EXPECT_EQ(manifest["name"], "Lopp \xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1");
  EXPECT_TRUE(fs::exists(out / u8(package)));
  EXPECT_TRUE(fs::exists(out / "recording.sqlite3"));
  EXPECT_EQ(manifest["compression"]["source"], text_of(common::resolved_path(source)));
  EXPECT_EQ(manifest["compression"]["compressed"], text_of(common::resolved_path(out / u8(package))));
  EXPECT_EQ(manifest["compression"]["restored_sha256"], common::digest_file(source).sha256);
  auto quality = ordered_json::parse(common::read_file(out / "quality.json"));
  EXPECT_EQ(quality["file"], text_of(common::resolved_path(source)));
  // A second save into the same folder is refused and changes nothing.
  const std::string manifest_text = common::read_file(out / "manifest.json");
  EXPECT_THROW(save_capture(source, out, "Lopp", {}, package), common::IoError);
  EXPECT_EQ(common::read_file(out / "manifest.json"), manifest_text);
}

// A capture of several megabytes: long enough that the import and the
// compression are still running when a failure elsewhere stops them.
std::string make_long_capture(const char* start_format) {
  CaptureBuilder b;
  nlohmann::ordered_json start = {{"kind", "start"}, {"target", 42}, {"format", start_format}};
  // Added as a record of its own rather than through start(), because the caller chooses the
  // format, including one that the import refuses.
  b.add(start, 0.0);
  // 3000 state lines plus the start and end records make 3002 lines, the number that the test of a
  // stopped import compares with. Change both together.
  for (int i = 1; i <= 3000; ++i) {
    nlohmann::ordered_json states = nlohmann::ordered_json::array();
    // Riders 42 to 81, 40 in each line. The first is the capture's target, so every line holds an
    // observation of the target and the inspection does not refuse the capture for lacking them.
    for (int rider = 42; rider < 82; ++rider) {
      states.push_back({{"athleteId", rider}, {"worldTime", 1000 + i * 250}, {"power", 150 + (i * 7 + rider) % 200},
                        {"distance", i * 3 + rider}, {"heartrate", 150}, {"cadence", 90}, {"speed", 36.5}});
    }
    b.states(i * 0.125, states);
  }
  // The last state line is at 375 and the end record at 376, so time still rises at the end.
  return b.end(3000 * 0.125 + 1).text();
}

// Both texts are built on the first call, whichever one is asked for, and kept until the program
// ends. The returned reference therefore stays valid, and later calls cost nothing.
const std::string& long_capture(bool supported_format = true) {
  static const std::string supported = make_long_capture("experimental-sauce-states-v1");
  static const std::string other = make_long_capture("another-format");
  return supported_format ? supported : other;
}

std::int64_t raw_events_in(const fs::path& database) {
  recording::Connection c(database.string(), recording::OpenMode::kReadWrite);
  return std::get<std::int64_t>(c.query_value("SELECT COUNT(*) FROM raw_events"));
}

TEST_F(Save, CompressionFailureStopsTheImportAndPublishesNothing) {
  // The import and the compression run at the same time. A copy that cannot
  // be created (a file already in its place) fails the compression at once;
  // the import stops at its next batch instead of running to the end.
  fs::path source = capture(long_capture());
  auto before = common::digest_file(source);
  fs::path out = folder();
  std::vector<std::string> progress;
  // Planting at this text works because the folder already exists while the compression has not
  // yet created its copy. The vector needs no lock, since progress texts arrive on the calling
  // thread.
  auto plant = [&](const std::string& text) {
    progress.push_back(text);
    if (text == PROGRESS_IMPORTING) common::write_new_file(out / PARTIAL_PACKAGE_NAME, "mine");
  };
  try {
    save_capture(source, out, "x", plant);
    FAIL() << "saved";
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  // The compression text follows a completed import, so its absence shows that the import was cut
  // short.
  EXPECT_EQ(progress, (std::vector<std::string>{PROGRESS_INSPECTING, PROGRESS_IMPORTING}));
  EXPECT_EQ(files_in(out), (std::set<std::string>{"recording.sqlite3", PARTIAL_PACKAGE_NAME}));
  // The save removes a partial copy that it made itself, but this file was there first and must
  // keep its content.
  EXPECT_EQ(common::read_file(out / PARTIAL_PACKAGE_NAME), "mine");
  // A completed import would store one raw event for each of the 3002 lines, so any smaller count
  // means it stopped early.
  EXPECT_LT(raw_events_in(out / "recording.sqlite3"), 3002) << "the import ran to the end";
  recording::Connection c((out / "recording.sqlite3").string(), recording::OpenMode::kReadWrite);
  // The import never reached the end record, so the session keeps its running status instead of a
  // final one.
  EXPECT_EQ(c.query_row("SELECT status FROM recording_sessions")->text("status"), "recording");
  EXPECT_EQ(common::digest_file(source).sha256, before.sha256);
}

TEST_F(Save, ImportFailureStopsTheCompressionAndLeavesNoCopy) {
  // The inspection accepts a start record of another format; the import
  // refuses it at the first line, while the compression has just begun.
  fs::path source = capture(long_capture(false));
  fs::path out = folder();
  std::vector<double> shares;
  try {
    save_capture(source, out, "x", {}, DEFAULT_PACKAGE_NAME, [&](double share) { shares.push_back(share); });
    FAIL() << "saved";
  } catch (const common::ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupported collector format or missing start");
  }
  EXPECT_EQ(files_in(out), (std::set<std::string>{"recording.sqlite3"}));
  ASSERT_FALSE(shares.empty());
  // Shares never fall, so the last one is also the highest. Staying below the two weights together
  // shows that the save stopped before the work of the inspection and the import was fully
  // counted.
  EXPECT_LT(shares.back(), SaveProgress::kInspectWeight + SaveProgress::kImportWeight);
}

TEST_F(Save, ReadOnlyCheckFailureBesideTheCompressionPublishesNothing) {
  // The import's last steps (its commit, then the read-only check of the
  // database) run while the compression round trip still runs beside them.
  // A failure of any of them stops the round trip and removes its copy; the
  // save ends with that failure and publishes nothing.
  fs::path source = capture(long_capture());
  std::int64_t start = recording::operation_count();
  save_capture(source, folder(), "x");
  const std::int64_t operations = recording::operation_count() - start;
  // The last operations: the checkpoint and every step of the check (its
  // read-only open, user_version, the sessions, quick_check).
  for (std::int64_t n = operations - 8; n <= operations; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n) + " of " + std::to_string(operations));
    fs::path out = folder();
    recording::ScopedFailureInjection inject(n);
    EXPECT_THROW(save_capture(source, out, "x"), common::DatabaseError);
    ASSERT_TRUE(inject.fired());
    auto files = files_in(out);
    EXPECT_EQ(files.count("recording.sqlite3"), 1u);
    for (const char* never : {"manifest.json", "quality.json", DEFAULT_PACKAGE_NAME, PARTIAL_PACKAGE_NAME}) {
      EXPECT_EQ(files.count(never), 0u) << never;
    }
  }
}

// Two cases throw from the progress text and two from the share, each with the other callback left
// empty. Together they end the save both during the import and after it.
TEST_F(Save, FailingCallbacksWhileTheBranchesRunEndTheSaveCleanly) {
  // An error thrown by the caller's own callbacks while the compression runs
  // on its thread ends the save with that error: the thread is stopped and
  // joined, and no package file, report or manifest is written.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> text;
    std::function<void(double)> share;
  };
  const Case cases[] = {
      {"progress text at the import",
       [](const std::string& t) {
         if (t == PROGRESS_IMPORTING) throw common::Interrupted("stop at import");
       },
       {}},
      {"progress text at the compression",
       [](const std::string& t) {
         if (t == PROGRESS_COMPRESSING) throw common::Interrupted("stop at compression");
       },
       {}},
      {"share within the import", {},
       [](double s) {
         // The margin of 0.1 puts the throw clearly past the inspection, at a point where the
         // import and the compression have both been started.
         if (s > SaveProgress::kInspectWeight + 0.1) throw common::Interrupted("stop in import");
       }},
      {"share within the compression", {},
       [](double s) {
         // Passing both weights takes progress in the compression as well, so this throws during
         // the round trip rather than in the import.
         if (s > SaveProgress::kInspectWeight + SaveProgress::kImportWeight + 0.01)
           throw common::Interrupted("stop in compression");
       }},
  };
  fs::path source = capture(long_capture());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out = folder();
    try {
      save_capture(source, out, "x", c.text, DEFAULT_PACKAGE_NAME, c.share);
      ADD_FAILURE() << "saved";
    } catch (const common::Interrupted& e) {
      // All four messages begin with "stop", so the prefix is enough to tell the callback's own
      // error from one raised by the save.
      EXPECT_EQ(std::string(e.what()).substr(0, 4), "stop");
    }
    // files_in() throws on a missing folder, so the contents are checked only where the save got
    // as far as creating it.
    if (fs::exists(out)) {
      auto files = files_in(out);
      EXPECT_EQ(files.count("manifest.json"), 0u);
      EXPECT_EQ(files.count("quality.json"), 0u);
      EXPECT_EQ(files.count(DEFAULT_PACKAGE_NAME), 0u);
    }
  }
}

}  // namespace
}  // namespace vantor::capture
