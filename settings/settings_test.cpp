/*
 * Checks the settings folder, the document and the profiles through the public functions and often
 * against the raw bytes on disk, so that spacing, member order and number text count as well as
 * parsed values. Many tests plant a settings.json by hand, act on it and read the file again; the
 * failure tests compare it with the text from before. The folder tests steer the result with
 * environment variables that point below the fixture's root. Tests of address normalisation run
 * without the fixture, since they touch no files.
 */
#include "settings/settings.h"

#include "common/errors.h"
#include "common/files.h"
#include "common/number_cases_for_tests.h"
#include "common/platform/known_folders.h"
#include "common/platform/file_ops.h"
#include "settings/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace vantor::settings::testing {

// Failure injection: the one replacement step of an atomic_replace onto
// `file_name` fails, so that a test can check that the old file survives.
void fail_renames_onto(std::string file_name) {
  common::platform::testing::fail_replacements_onto(std::move(file_name));
}

namespace {

using Json = nlohmann::ordered_json;

class Settings : public SettingsEnv {
 protected:
  fs::path settings_file() const { return settings_folder() / "settings.json"; }
  // Puts the text on disk as given, past the checks of save_settings, so that a test can start
  // from a malformed document. It makes the folder itself because the readers under test never do.
  void write_settings_text(const std::string& text) const {
    fs::create_directories(settings_folder());
    common::atomic_replace(settings_file(), text);
  }
};

// ---- folders ---------------------------------------------------------------

TEST_F(Settings, FolderComesFromLocalAppDataThenXdgDataHomeThenHome) {
  EXPECT_EQ(settings_dir(), root_ / "AppData" / "Local" / "Vantor" / "Recorder");
#ifdef _WIN32
  GTEST_SKIP() << "Windows has LOCALAPPDATA only; XDG_DATA_HOME and the home folder are Linux's fallbacks";
#endif

  // LOCALAPPDATA wins while it is set, so it has to go before the XDG fallback can be seen.
  set_env("LOCALAPPDATA", std::nullopt);
  set_env("XDG_DATA_HOME", (root_ / "xdg-data").string());
  EXPECT_EQ(settings_dir(), root_ / "xdg-data" / "Vantor" / "Recorder");

  // A relative XDG_DATA_HOME does not count.
  set_env("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(settings_dir(), home_ / ".local" / "share" / "Vantor" / "Recorder");

  set_env("LOCALAPPDATA", "");
  set_env("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(settings_dir(), home_ / ".local" / "share" / "Vantor" / "Recorder");
  EXPECT_FALSE(fs::exists(home_ / ".local")) << "settings_dir must not touch the disk";
}

TEST_F(Settings, DocumentsFolderFollowsTheUsersXdgConfiguration) {
#ifdef _WIN32
  // Windows names the (possibly redirected) Documents folder itself.
  EXPECT_EQ(documents_dir(), common::user_documents_dir() / "Vantor" / "Inspelningar");
  GTEST_SKIP() << "user-dirs.dirs is Linux's; Windows has its known Documents folder (checked above)";
#endif
  struct Case {
    const char* user_dirs;  // nullptr: no user-dirs.dirs
    fs::path expected;      // relative paths are under the home folder
  };
  const Case cases[] = {
      {nullptr, "Documents"},
      {"XDG_DESKTOP_DIR=\"$HOME/Skrivbord\"\n", "Documents"},
      {"# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokument\"\n", "Dokument"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Mina filer/Dokument\"\n", "Mina filer/Dokument"},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", "b"},
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", "Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated\n", "Documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_dirs ? c.user_dirs : "(no file)");
    // Clears what the previous case wrote, so that an old user-dirs.dirs cannot answer for a case
    // that has none.
    fs::remove_all(home_ / ".config");
    if (c.user_dirs) {
      fs::create_directories(home_ / ".config");
      common::atomic_replace(home_ / ".config" / "user-dirs.dirs", c.user_dirs);
    }
    // Dokument becomes home_/Dokument, while /srv/docs is absolute and stays as it is.
    fs::path base = c.expected.is_absolute() ? c.expected : home_ / c.expected;
    EXPECT_EQ(documents_dir(), base / "Vantor" / "Inspelningar");
  }

  // XDG_CONFIG_HOME names the folder that holds user-dirs.dirs.
  fs::create_directories(root_ / "cfg");
  common::atomic_replace(root_ / "cfg" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  set_env("XDG_CONFIG_HOME", (root_ / "cfg").string());
  // The last case left a file under .config that leads to Documents, so Docs can only come from
  // the file in cfg.
  EXPECT_EQ(documents_dir(), home_ / "Docs" / "Vantor" / "Inspelningar");
  EXPECT_FALSE(fs::exists(home_ / "Docs")) << "the Documents folder is never created";
}

// ---- the settings document ---------------------------------------------------

TEST_F(Settings, NothingStoredReadsAsDefaultsAndFirstSaveCreatesTheFolder) {
  EXPECT_EQ(read_settings(), Json::object());
  EXPECT_EQ(read_profile("rider@example.com"), Json::object());
  EXPECT_FALSE(fs::exists(root_ / "AppData")) << "readers never create the folder";

  save_profile("rider@example.com", Json{{"target", 123}});
  EXPECT_TRUE(fs::is_regular_file(settings_file()));
  expect_mode(settings_folder(), 0700u);
  // The temporary file of the atomic replacement has been renamed to settings.json, so a single
  // entry remains.
  EXPECT_EQ(entries(settings_folder()), std::vector<std::string>{"settings.json"});
}

TEST_F(Settings, DocumentIsOneSpacedLineWithUtf8KeptAndMemberOrderKept) {
  // zeta stands before auto_pen, so a parser or writer that sorted its keys would fail the
  // comparison below.
  Json document = Json::parse(R"({"zeta": 1, "auto_pen": false, "list": [1, 2.5, null]})");
  document["profiles"] = Json::object();
  document["profiles"]["k"] = Json{{"recording_folder", "C:\\Användare\\Åsa\\Lopp"}};
  save_settings(document);
  // Four backslashes in this literal are two in the file, which is the JSON escape for the single
  // one in the stored path.
  EXPECT_EQ(common::read_file(settings_file()),
            "{\"zeta\": 1, \"auto_pen\": false, \"list\": [1, 2.5, null], \"profiles\": {\"k\": "
            "{\"recording_folder\": \"C:\\\\Användare\\\\Åsa\\\\Lopp\"}}}");
  EXPECT_EQ(read_settings(), document);
}

TEST_F(Settings, SavingAProfileKeepsEverythingElseInTheDocument) {
  // The planted document has members on both sides of profiles and another account whose entry
  // holds an extra key. All of them must keep their place and value, since only the saved
  // account's entry is cut down to the four profile keys.
  write_settings_text(
      R"({"auto_pen": false, "future_key": {"x": [1, "ö"]}, "profiles": {"other": {"target": 7, "extra": true}}, "account_api": "https://a.example"})");
  save_profile(" Rider@Example.com ",
               Json{{"ghost_mode", "personal"}, {"noise", 1}, {"target", 42}});

  const std::string key = "490fd16360508168537f15721cc61141f45a7265e65f6bf2b27afcf07f66b2de";
  // noise is dropped, and target comes before ghost_mode because of the fixed key order, although
  // the caller gave them the other way round.
  EXPECT_EQ(common::read_file(settings_file()),
            "{\"auto_pen\": false, \"future_key\": {\"x\": [1, \"ö\"]}, \"profiles\": {\"other\": "
            "{\"target\": 7, \"extra\": true}, \"" +
                key +
                "\": {\"target\": 42, \"ghost_mode\": \"personal\"}}, \"account_api\": "
                "\"https://a.example\"}");
}

TEST_F(Settings, ProfileKeepsOnlyItsFourKeysInFixedOrder) {
  const std::string key = profile_key("a@example.com");
  // target holds a string, which must come back as it is: reading a profile picks keys and does
  // not check values.
  write_settings_text(
      R"({"profiles": {")" + key +
      R"(": {"old": 1, "ghost_mode": "personal", "dim_inactive": false, "target": "not checked", "recording_folder": "/r"}}})");

  // Values come back as stored, in the fixed key order, other keys left out.
  EXPECT_EQ(
      read_profile("a@example.com").dump(),
      R"({"target":"not checked","recording_folder":"/r","dim_inactive":false,"ghost_mode":"personal"})");

  // The stored entry is replaced whole: "old" goes, and so does ghost_mode
  // when the given profile lacks it.
  save_profile("A@EXAMPLE.COM", Json{{"dim_inactive", true}, {"target", 5}});
  // Looked up under the key of the lower-case address, which shows that the save with the
  // upper-case one reached the same entry.
  EXPECT_EQ(read_settings()["profiles"][key].dump(), R"({"target":5,"dim_inactive":true})");
  EXPECT_EQ(read_profile("a@example.com").dump(), R"({"target":5,"dim_inactive":true})");
}

TEST_F(Settings, BlankAddressHasNoProfileAndWritesNothing) {
  // The last address holds only an ideographic and a no-break space, so a trim that knew just
  // ASCII white space would let it through.
  for (const char* email : {"", "   ", "\t\n", "\u3000\u00a0"}) {
    SCOPED_TRACE(email);
    expect_error<common::ValidationError>([&] { profile_key(email); }, "Logga in först.");
    expect_error<common::ValidationError>([&] { read_profile(email); }, "Logga in först.");
    // With no file on disk read_settings gives an empty object, so the refusal comes from
    // profile_key, before save_settings can make the folder.
    expect_error<common::ValidationError>(
        [&] {
          save_profile(email, Json{{"target", 1}});
        },
        "Logga in först.");
  }
  EXPECT_FALSE(fs::exists(settings_folder()));
}

TEST_F(Settings, UnreadableDocumentIsNeverRepairedOrOverwritten) {
  // A null message means that only the exception type is checked, not its wording.
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const std::string key = profile_key("a@example.com");
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"auto_pen\": true}",
       "settings.json: Unexpected UTF-8 BOM"},
      {"not JSON", "{\"auto_pen\": tru", nullptr},
      {"empty file", "", nullptr},
      {"two documents", "{} {}", nullptr},
      {"top level is an array", "[1, 2]", "settings.json: the top level is not a JSON object"},
      {"bad UTF-8", "{\"a\": \"\xC3\x28\"}", "settings.json: Invalid UTF-8 data"},
      {"profiles is not an object", R"({"profiles": []})",
       "settings.json: profiles is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_settings_text(c.text);
    // Catching ParseError takes in DecodeError too, which the bad UTF-8 case relies on.
    auto check = [&](auto&& action) {
      try {
        action();
        ADD_FAILURE() << "expected a parse error";
      } catch (const common::ParseError& error) {
        if (c.message) {
          EXPECT_EQ(std::string(error.what()), c.message);
        }
      }
    };
    // read_settings looks at the top level only and accepts a document whose profiles is an array.
    // The error appears when a profile is read or saved.
    bool profiles_case = std::string(c.name) == "profiles is not an object";
    if (!profiles_case) check([] { read_settings(); });
    check([] { read_profile("a@example.com"); });
    check([] { save_profile("a@example.com", Json{{"target", 1}}); });
    // Compared after the save attempt, which has to stop at its own read before anything reaches
    // the disk.
    EXPECT_EQ(common::read_file(settings_file()), c.text) << "the file was changed";
  }

  // A profile entry that is not an object cannot be read, but is replaced by
  // the next save of that profile.
  write_settings_text(R"({"profiles": {")" + key + R"(": "junk"}})");
  expect_error<common::ParseError>([] { read_profile("a@example.com"); },
                                   "settings.json: a profile is not a JSON object");
  save_profile("a@example.com", Json{{"target", 1}});
  EXPECT_EQ(read_profile("a@example.com").dump(), R"({"target":1})");
}

TEST_F(Settings, FailedRenameLeavesTheOldDocumentWhole) {
  save_settings(Json{{"auto_pen", true}});
  const std::string before = common::read_file(settings_file());

  // Set only after the first save, which needs its rename to succeed; the injected failure then
  // hits the rename inside save_profile.
  fail_renames_onto("settings.json");
  try {
    save_profile("a@example.com", Json{{"target", 9}});
    ADD_FAILURE() << "expected IoError";
  } catch (const common::IoError& error) {
    EXPECT_EQ(error.code(), std::errc::io_error);
  }
  // Lifted before the last save, which has to succeed and so shows that a failed save does not
  // block the next one.
  fail_renames_onto("");

  EXPECT_EQ(common::read_file(settings_file()), before);
  EXPECT_EQ(entries(settings_folder()), std::vector<std::string>{"settings.json"})
      << "no temporary file may be left behind";
  save_profile("a@example.com", Json{{"target", 9}});
  EXPECT_EQ(read_profile("a@example.com").dump(), R"({"target":9})");
}

TEST_F(Settings, SavingRequiresAnObject) {
  expect_error<common::ValidationError>([] { save_settings(Json::array()); },
                                        "the settings document must be a JSON object");
  // Nothing is stored, so the read gives an empty object and the number is refused as a profile
  // before any key is computed.
  expect_error<common::ValidationError>([] { save_profile("a@example.com", Json(5)); },
                                        "a profile must be a JSON object");
  // Both refusals come before ensure_settings_dir is reached.
  EXPECT_FALSE(fs::exists(settings_folder()));
}

// ---- e-mail normalisation ------------------------------------------------------

TEST(ProfileKey, IsSha256OfTheTrimmedLowerCasedAddress) {
  EXPECT_EQ(profile_key("rider@example.com"),
            "490fd16360508168537f15721cc61141f45a7265e65f6bf2b27afcf07f66b2de");
  EXPECT_EQ(profile_key("  Rider@EXAMPLE.com\t\n"), profile_key("rider@example.com"));
  EXPECT_NE(profile_key("rider@example.com"), profile_key("rider2@example.com"));
}

TEST(ProfileKey, NormalisationUsesUnicodeWhiteSpaceAndFullLowerCasing) {
  struct Case {
    const char* input;
    const char* normalized;
  };
  const Case cases[] = {
      {" A@B.SE ", "a@b.se"},
      {"\u00a0\u3000\u2003A@B\u2029\u0085", "a@b"},  // no-break, ideographic, em space, ...
      {"\u200bA@B\u200b", "\u200ba@b\u200b"},        // zero width space is not white space
      {"\u001fA@B", "\u001fa@b"},                    // nor is a unit separator
      {"A\u00a0B@C", "a\u00a0b@c"},                  // inner white space stays
      {"\u00c5SA@\u00d6REBRO.SE", "\u00e5sa@\u00f6rebro.se"},
      {"\u0130STANBUL@X", "i\u0307stanbul@x"},  // one code point to two
      {"\u212a@X", "k@x"},                      // Kelvin sign
      {"\u1e9e@X", "\u00df@x"},                 // capital sharp s
      {"\u041f\u0420\u0418\u0412\u0415\u0422@X", "\u043f\u0440\u0438\u0432\u0435\u0442@x"},
      {"\U00010400@X", "\U00010428@x"},  // Deseret, outside the BMP
      {"\u00df@X", "\u00df@x"},          // already lower case
      // Capital sigma is final after a cased letter when no cased letter follows.
      {"\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3",
       "\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2"},
      {"\u039a\u039f\u03a3@X", "\u03ba\u03bf\u03c2@x"},
      {"\u03a3@X", "\u03c3@x"},
      {"\u039a\u03a3.\u0391@X", "\u03ba\u03c3.\u03b1@x"},  // "." is case-ignorable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_email(c.input), c.normalized);
    // The key of an already normalised address must be the same, so normalising twice may not
    // change the result again.
    EXPECT_EQ(profile_key(c.input), profile_key(c.normalized));
  }
}

TEST(ProfileKey, AddressThatIsNotUtf8IsRefusedWithoutEchoingIt) {
  // The byte 0xFF never occurs in UTF-8.
  expect_error<common::DecodeError>([] { normalize_email("a\xff@b"); },
                                    "the e-mail address is not valid UTF-8");
  // These three bytes would encode the surrogate U+D800, which UTF-8 does not allow.
  expect_error<common::DecodeError>([] { normalize_email("\xed\xa0\x80@b"); },
                                    "the e-mail address is not valid UTF-8");
  // An overlong two-byte form of "/"; a lenient decoder would accept it and give two byte strings
  // the same address.
  expect_error<common::DecodeError>([] { normalize_email("\xc0\xaf"); },
                                    "the e-mail address is not valid UTF-8");
}

TEST_F(Settings, UnknownKeysKeepEveryNumberExactly) {
  for (const auto& c : common::testing::kExactNumberCases) {
    SCOPED_TRACE(c.text);
    // The number stands once as a member and once in a list, so both places go through parser and
    // writer.
    write_settings_text(std::string("{\"future\": ") + c.text + ", \"list\": [" + c.text + "]}");
    save_settings(read_settings());
    EXPECT_EQ(common::read_file(settings_file()),
              std::string("{\"future\": ") + c.written + ", \"list\": [" + c.written + "]}");
    // The profile save reads and writes the document again, and this second pass must not change
    // the numbers already written.
    save_profile("a@example.com", Json{{"target", 42}});
    const std::string text = common::read_file(settings_file());
    // rfind with start position 0 can match only at the beginning, so this is a starts-with test.
    // The comma and space that end the prefix show that profiles was added after the existing
    // members.
    EXPECT_EQ(text.rfind(std::string("{\"future\": ") + c.written + ", \"list\": [" + c.written + "], ", 0), 0u)
        << text;
  }
}

}  // namespace
}  // namespace vantor::settings::testing
