/*
 * Tests the credential store from outside, through its public functions and the files it leaves in
 * the settings folder. The fixture adds two helpers to SettingsEnv, and the tests compare three
 * views of the same data: what the functions return, the unprotected plain text, and the raw
 * stored bytes. Many tests write a hand-made plain text first, to reach shapes that the store
 * itself does not produce. The failure tests also check that the stored file is the same
 * afterwards. A parameterised suite runs sequences of remember and forget steps against the exact
 * document expected.
 */
#include "settings/credentials.h"

#include "common/errors.h"
#include "common/files.h"
#include "settings/settings.h"
#include "settings/test_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vantor::settings::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCryptMessage = "Windows kunde inte läsa eller skydda inloggningen.";
constexpr const char* kServer = "https://vantor.example";

class Credentials : public SettingsEnv {
 protected:
  // Every file in the settings folder, concatenated: no secret may be in it.
  std::string all_stored_bytes() const {
    std::string out;
    for (const auto& name : entries(settings_folder())) {
      out += common::read_file(settings_folder() / name);
    }
    // Searching the joined bytes covers every file at once, so a secret left in an unexpected file
    // would be found as well.
    return out;
  }
  fs::path remembered_file() const { return settings_folder() / "remembered-vantor.bin"; }
};

// ---- ghost-account logins ------------------------------------------------------

TEST_F(Credentials, SharedLoginIsStoredProtectedOwnerOnlyAndReadsBack) {
  store_login("ghost@example.com", "hemligt-lösen");
  EXPECT_EQ(read_login(), Json::array({"ghost@example.com", "hemligt-lösen"}));
  EXPECT_EQ(plain_text("account.bin"), R"(["ghost@example.com", "hemligt-l\u00f6sen"])");
  expect_mode(settings_folder() / "account.bin", 0600u);
  // Only the ASCII start of the password is searched for, so a leak shows up whether the ö was
  // stored raw or escaped.
  EXPECT_EQ(all_stored_bytes().find("hemligt"), std::string::npos);
  EXPECT_EQ(all_stored_bytes().find("ghost@"), std::string::npos);
  // A single entry also shows that the temporary file of the write is gone.
  EXPECT_EQ(entries(settings_folder()), std::vector<std::string>{"account.bin"});
}

TEST_F(Credentials, NonAsciiIsEscapedInThePlainTextAndReadsBackUnchanged) {
  store_login("åsa@exempel.se", "p\u00e4ss\U0001F511\"\\");
  EXPECT_EQ(plain_text("account.bin"), R"(["\u00e5sa@exempel.se", "p\u00e4ss\ud83d\udd11\"\\"])");
  EXPECT_EQ(read_login(), Json::array({"åsa@exempel.se", "p\u00e4ss\U0001F511\"\\"}));
}

TEST_F(Credentials, MissingLoginIsNotFound) {
  // The unary plus turns each lambda into a plain function pointer, giving both the one type that
  // the braced list needs.
  for (auto read : {+[] { read_login(); }, +[] { read_ghost("a@example.com", "personal"); }}) {
    try {
      read();
      ADD_FAILURE() << "expected IoError";
    } catch (const common::IoError& error) {
      // The code matters more than the message: load_remembered uses this same code to tell a
      // missing file from a failed read.
      EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
  }
}

TEST_F(Credentials, LoginFromAnotherUserOrDamagedFailsWithTheFixedMessage) {
  SKIP_WITHOUT_SECOND_USER();
  store_login("ghost@example.com", "pw");
  become_other_user();
  expect_error<common::IoError>([] { read_login(); }, kCryptMessage);

  // Goes back to the key folder of user a, so that the failure below comes from the changed byte
  // and not from the wrong user.
  set_env("VANTOR_DATA_KEY_DIR", (root_ / "keys-user-a").string());
  std::string blob = common::read_file(settings_folder() / "account.bin");
  // Flips one bit in the middle of the file; the length stays the same.
  blob[blob.size() / 2] ^= 0x20;
  common::atomic_replace(settings_folder() / "account.bin", blob, 0600);
  expect_error<common::IoError>([] { read_login(); }, kCryptMessage);
}

TEST_F(Credentials, PlainTextThatIsNotJsonIsAParseErrorThatHidesTheText) {
  // The closing bracket is missing. The expected message is given in full and has no room for the
  // password in the text.
  write_protected("account.bin", "[\"user\", \"secret-pw\"");
  expect_error<common::ParseError>([] { read_login(); },
                                   "account.bin: the protected text is not JSON");
  // The window's handlers catch validation errors: a parse error is one.
  expect_error<common::ValidationError>([] { read_login(); },
                                        "account.bin: the protected text is not JSON");
  // The byte 0xFF cannot occur in UTF-8, so this fails as a decoding error although the brackets
  // and quotes are in order.
  write_protected("account.bin", "[\"user\", \"\xff secret\"]");
  expect_error<common::DecodeError>([] { read_login(); },
                                    "account.bin: the protected text is not valid UTF-8");
  // Whatever JSON is stored comes back unchanged, unchecked.
  write_protected("account.bin", R"({"odd": [1, 2.5]})");
  // dump() writes without spaces, so only the content and the member order are compared here, not
  // the stored spacing.
  EXPECT_EQ(read_login().dump(), R"({"odd":[1,2.5]})");
}

TEST_F(Credentials, GhostModeSelectsSharedOrPersonalLogin) {
  store_ghost("", "shared", "shared@z.example", "s-pw");
  // Stored with capitals and outer spaces but read back below with the plain address: both must
  // lead to the same file.
  store_ghost(" Rider@Example.com ", "personal", "own@z.example", "p-pw");

  EXPECT_EQ(read_ghost("", "shared"), Json::array({"shared@z.example", "s-pw"}));
  // Leaves the mode out, which must mean "shared".
  EXPECT_EQ(read_ghost(""), Json::array({"shared@z.example", "s-pw"}));
  EXPECT_EQ(read_ghost("rider@example.com", "personal"), Json::array({"own@z.example", "p-pw"}));
  // The personal login was stored last, so this also shows that it did not overwrite the shared
  // one.
  EXPECT_EQ(read_login(), Json::array({"shared@z.example", "s-pw"}));

  const std::string personal = "ghost-" + profile_key("rider@example.com") + ".bin";
  EXPECT_EQ(entries(settings_folder()), (std::vector<std::string>{"account.bin", personal}));
  expect_mode(settings_folder() / personal, 0600u);
  EXPECT_EQ(all_stored_bytes().find("p-pw"), std::string::npos);
}

TEST_F(Credentials, BadGhostModeOrMissingAddressTouchesNoFile) {
  struct Case {
    const char* email;
    const char* mode;
    const char* message;
  };
  // The first three rows fail on the mode although the address is good; the last two pass the mode
  // check and fail on the address.
  const Case cases[] = {
      {"a@example.com", "Shared", "Ogiltigt ghost-val."},
      {"a@example.com", "Personal", "Ogiltigt ghost-val."},
      {"a@example.com", "", "Ogiltigt ghost-val."},
      {"", "personal", "Logga in först."},
      {"  ", "personal", "Logga in först."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.email) + "/" + c.mode);
    expect_error<common::ValidationError>([&] { read_ghost(c.email, c.mode); }, c.message);
    expect_error<common::ValidationError>([&] { store_ghost(c.email, c.mode, "u", "p"); },
                                          c.message);
  }
  // Not even the settings folder was created, so the checks come before any work on disk.
  EXPECT_FALSE(fs::exists(settings_folder()));

  // The mode is checked before any file is touched, even a damaged one.
  write_protected("account.bin", "not json");
  // If the file were read first, its text "not json" would give a ParseError with another message.
  expect_error<common::ValidationError>([] { read_ghost("", "SHARED"); }, "Ogiltigt ghost-val.");
}

TEST_F(Credentials, FailedRenameLeavesTheOldLoginWhole) {
  store_login("old@example.com", "old-pw");
  fail_renames_onto("account.bin");
  EXPECT_THROW(store_login("new@example.com", "new-pw"), common::IoError);
  // An empty name switches the simulated failure off again, so the checks below run under normal
  // conditions.
  fail_renames_onto("");
  EXPECT_EQ(read_login(), Json::array({"old@example.com", "old-pw"}));
  // The temporary file of the failed write must have been removed, too.
  EXPECT_EQ(entries(settings_folder()), std::vector<std::string>{"account.bin"});
}

// ---- remembered sign-ins ---------------------------------------------------------

// One remember (keep) or forget on a server.
struct Step {
  const char* server;
  const char* email;
  const char* password;  // nullptr: forget
};

struct RememberCase {
  const char* name;
  std::vector<Step> steps;
  const char* plain;  // the stored plain text afterwards; nullptr: no file
};

// GoogleTest finds this function by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const RememberCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds the parameter to the existing fixture, so these cases can use the
// helpers of Credentials.
class RememberedSignIns : public Credentials, public ::testing::WithParamInterface<RememberCase> {};

TEST_P(RememberedSignIns, StoreTheExpectedDocument) {
  for (const Step& step : GetParam().steps) {
    // A std::string_view must not be built from nullptr, so a forget step passes an empty text,
    // which remember_vantor ignores.
    remember_vantor(step.server, step.email, step.password ? step.password : "",
                    step.password ? Remember::Keep : Remember::Forget);
  }
  // An expected document of nullptr means that the file itself must be gone, not that it holds an
  // empty document.
  if (GetParam().plain == nullptr) {
    EXPECT_FALSE(fs::exists(remembered_file()));
  } else {
    EXPECT_EQ(plain_text("remembered-vantor.bin"), GetParam().plain);
    expect_mode(remembered_file(), 0600u);
  }
}

constexpr const char* S = kServer;
constexpr const char* T = "https://other.example";

// Each expected text is compared character by character, so member order and spacing are part of
// the rule. Forgetting c after a, b, c moves `last` to a, the first in stored order, not to b, the
// one remembered just before. Remembering b again updates its password but leaves it in the
// middle, so forgetting it afterwards also leads to a. An address keeps its letter case only in
// the input, while two base addresses that differ in case stay separate servers.
INSTANTIATE_TEST_SUITE_P(
    Rules, RememberedSignIns,
    ::testing::Values(
        RememberCase{
            "remember_normalises_the_address",
            {{S, "  A@X.se ", "pa"}},
            R"({"version": 2, "servers": {"https://vantor.example": {"last": "a@x.se", "accounts": {"a@x.se": "pa"}}}})"},
        RememberCase{
            "forgetting_the_newest_of_three_moves_last_to_the_first",
            {{S, "a@x", "pa"}, {S, "b@x", "pb"}, {S, "c@x", "pc"}, {S, "c@x", nullptr}},
            R"({"version": 2, "servers": {"https://vantor.example": {"last": "a@x", "accounts": {"a@x": "pa", "b@x": "pb"}}}})"},
        RememberCase{
            "forgetting_the_first_of_two_leaves_last_at_the_second",
            {{S, "a@x", "pa"}, {S, "b@x", "pb"}, {S, "a@x", nullptr}},
            R"({"version": 2, "servers": {"https://vantor.example": {"last": "b@x", "accounts": {"b@x": "pb"}}}})"},
        RememberCase{
            "remembering_again_keeps_the_place_and_updates_the_password",
            {{S, "a@x", "pa"}, {S, "b@x", "pb"}, {S, "c@x", "pc"}, {S, "B@X", "pb2"}},
            R"({"version": 2, "servers": {"https://vantor.example": {"last": "b@x", "accounts": {"a@x": "pa", "b@x": "pb2", "c@x": "pc"}}}})"},
        RememberCase{
            "forgetting_the_re_remembered_middle_moves_last_to_the_first",
            {{S, "a@x", "pa"},
             {S, "b@x", "pb"},
             {S, "c@x", "pc"},
             {S, "b@x", "pb"},
             {S, "b@x", nullptr}},
            R"({"version": 2, "servers": {"https://vantor.example": {"last": "a@x", "accounts": {"a@x": "pa", "c@x": "pc"}}}})"},
        RememberCase{
            "forgetting_another_address_keeps_last",
            {{S, "a@x", "pa"},
             {S, "b@x", "pb"},
             {S, "a@x", nullptr},
             {S, "c@x", "pc"},
             {S, "b@x", nullptr}},
            R"({"version": 2, "servers": {"https://vantor.example": {"last": "c@x", "accounts": {"c@x": "pc"}}}})"},
        RememberCase{
            "empty_password_is_remembered",
            {{S, "a@x", ""}},
            R"({"version": 2, "servers": {"https://vantor.example": {"last": "a@x", "accounts": {"a@x": ""}}}})"},
        RememberCase{"forgetting_the_only_address_deletes_the_file",
                     {{S, "a@x", "pa"}, {S, "A@x ", nullptr}},
                     nullptr},
        RememberCase{"forgetting_with_no_file_leaves_no_file", {{S, "a@x", nullptr}}, nullptr},
        RememberCase{
            "forgetting_the_last_address_of_one_server_keeps_the_other",
            {{S, "a@x", "pa"}, {T, "b@x", "pb"}, {S, "a@x", nullptr}},
            R"({"version": 2, "servers": {"https://other.example": {"last": "b@x", "accounts": {"b@x": "pb"}}}})"},
        RememberCase{
            "forgetting_on_an_unknown_server_rewrites_unchanged",
            {{S, "a@x", "pa"}, {T, "a@x", nullptr}},
            R"({"version": 2, "servers": {"https://vantor.example": {"last": "a@x", "accounts": {"a@x": "pa"}}}})"},
        RememberCase{
            "base_urls_differing_in_case_are_two_servers",
            {{S, "a@x", "pa"}, {"https://VANTOR.example", "a@x", "pA"}},
            R"({"version": 2, "servers": {"https://vantor.example": {"last": "a@x", "accounts": {"a@x": "pa"}}, "https://VANTOR.example": {"last": "a@x", "accounts": {"a@x": "pA"}}}})"},
        RememberCase{
            "non_ascii_is_escaped",
            {{S, "\u00d6RJAN@x", "l\u00f6sen"}},
            R"({"version": 2, "servers": {"https://vantor.example": {"last": "\u00f6rjan@x", "accounts": {"\u00f6rjan@x": "l\u00f6sen"}}}})"}),
    [](const ::testing::TestParamInfo<RememberCase>& info) {
      // The name becomes part of the test's name, so it must be unique in the table and hold only
      // letters, digits and underscores.
      return std::string(info.param.name);
    });

TEST_F(Credentials, LookupNormalisesTheAddressOrFallsBackToLast) {
  // With no file at all, both lookups answer "nothing" and do not throw.
  EXPECT_EQ(remembered_vantor(kServer), std::nullopt);
  EXPECT_TRUE(remembered_vantor_users(kServer).empty());

  // The five addresses are stored out of order, so that the sorted list below cannot match by
  // chance.
  remember_vantor(kServer, "b@x", "pb", Remember::Keep);
  remember_vantor(kServer, "c@x", "pc", Remember::Keep);
  remember_vantor(kServer, "a@x", "", Remember::Keep);
  remember_vantor(kServer, "\u00f6@x", "p\u00f6", Remember::Keep);
  remember_vantor(kServer, "z@x", "pz", Remember::Keep);

  auto found = remembered_vantor(kServer, std::string_view("  C@X "));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->email, "c@x");
  EXPECT_EQ(found->password, "pc");

  auto last = remembered_vantor(kServer);
  ASSERT_TRUE(last.has_value());
  // z@x was remembered last, and the lookup of c@x in between must not have changed that.
  EXPECT_EQ(last->email, "z@x");
  EXPECT_EQ(last->password, "pz");

  auto empty_password = remembered_vantor(kServer, std::string_view("a@x"));
  ASSERT_TRUE(empty_password.has_value());
  // An empty password has to come back as a found sign-in, not as nullopt.
  EXPECT_EQ(empty_password->password, "");

  // An unknown address gives nullopt and does not fall back to `last`, which is set here.
  EXPECT_EQ(remembered_vantor(kServer, std::string_view("nobody@x")), std::nullopt);
  EXPECT_EQ(remembered_vantor("https://Vantor.example"), std::nullopt);
  // The ö comes after z: in UTF-8 it starts with the byte 0xC3, above 0x7A for z. An alphabetical
  // sort by language might place it elsewhere.
  EXPECT_EQ(remembered_vantor_users(kServer),
            (std::vector<std::string>{"a@x", "b@x", "c@x", "z@x", "\u00f6@x"}));
  EXPECT_TRUE(remembered_vantor_users("https://Vantor.example").empty());
}

TEST_F(Credentials, LastThatIsNullFindsNothing) {
  write_protected(
      "remembered-vantor.bin",
      R"({"version": 2, "servers": {"https://vantor.example": {"last": null, "accounts": {"a@x": "pa"}}}})");
  EXPECT_EQ(remembered_vantor(kServer), std::nullopt);
  // A null `last` blocks only the lookup without an address; the account can still be found by
  // name.
  EXPECT_EQ(remembered_vantor(kServer, std::string_view("a@x"))->password, "pa");
}

TEST_F(Credentials, VersionTwoDocumentCarriesUnknownKeys) {
  write_protected(
      "remembered-vantor.bin",
      R"({"version": 2, "note": "kept", "servers": {"https://vantor.example": {"accounts": {"a@x": "pa"}, "last": "a@x", "extra": 1}}})");
  // In the stored text `accounts` stands before `last`, the reverse of what the store writes for a
  // new entry. The order must survive, as must "note" and "extra", because the loaded document is
  // edited in place.
  remember_vantor(kServer, "b@x", "pb", Remember::Keep);
  EXPECT_EQ(
      plain_text("remembered-vantor.bin"),
      R"({"version": 2, "note": "kept", "servers": {"https://vantor.example": {"accounts": {"a@x": "pa", "b@x": "pb"}, "last": "b@x", "extra": 1}}})");
}

TEST_F(Credentials, OlderSingleAccountFormIsReadAndRewrittenOnlyByTheNextWrite) {
  write_protected(
      "remembered-vantor.bin",
      R"({"email": " Old@Example.COM ", "base": "https://Old.example", "password": "old-pw"})");
  // The raw bytes are kept to prove that reading does not convert the file on disk.
  const std::string stored = common::read_file(remembered_file());

  auto found = remembered_vantor("https://Old.example");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->email, "old@example.com");
  EXPECT_EQ(found->password, "old-pw");
  EXPECT_EQ(remembered_vantor_users("https://Old.example"),
            std::vector<std::string>{"old@example.com"});
  EXPECT_EQ(remembered_vantor("https://old.example"), std::nullopt) << "base kept as stored";
  EXPECT_EQ(common::read_file(remembered_file()), stored) << "reads never rewrite the file";

  // Remembering on another server is enough to convert the file: the old account moves into the
  // version 2 form, ahead of the new server.
  remember_vantor(kServer, "new@x", "new-pw", Remember::Keep);
  EXPECT_EQ(
      plain_text("remembered-vantor.bin"),
      R"({"version": 2, "servers": {"https://Old.example": {"last": "old@example.com", "accounts": {"old@example.com": "old-pw"}}, "https://vantor.example": {"last": "new@x", "accounts": {"new@x": "new-pw"}}}})");
}

TEST_F(Credentials, OlderFormWithoutItsKeysIsAMissingKeyError) {
  struct Case {
    const char* plain;
    const char* message;
  };
  // The first three rows each lack one key. In the last three email is missing along with the
  // others, and it is named because it is looked up first.
  const Case cases[] = {
      {R"({"base": "b", "password": "p"})", "remembered-vantor.bin: missing key 'email'"},
      {R"({"email": "e", "password": "p"})", "remembered-vantor.bin: missing key 'base'"},
      {R"({"email": "e", "base": "b"})", "remembered-vantor.bin: missing key 'password'"},
      // Only the number 2 marks the current form.
      {R"({"version": "2", "servers": {}})", "remembered-vantor.bin: missing key 'email'"},
      {R"({"version": 3, "servers": {}})", "remembered-vantor.bin: missing key 'email'"},
      {R"([1, 2])", "remembered-vantor.bin: missing key 'email'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    write_protected("remembered-vantor.bin", c.plain);
    const std::string stored = common::read_file(remembered_file());
    expect_error<common::MissingKeyError>([] { remembered_vantor(kServer); }, c.message);
    expect_error<common::MissingKeyError>([] { remembered_vantor_users(kServer); }, c.message);
    expect_error<common::MissingKeyError>(
        [] { remember_vantor(kServer, "a@x", "p", Remember::Keep); }, c.message);
    // Remember::Keep must fail while loading, before anything is written, so the bytes are
    // unchanged.
    EXPECT_EQ(common::read_file(remembered_file()), stored);
  }
}

TEST_F(Credentials, RememberWithoutServerOrAddressChangesNothing) {
  remember_vantor(kServer, "a@x", "pa", Remember::Keep);
  const std::string stored = common::read_file(remembered_file());
  struct Case {
    const char* server;
    const char* email;
  };
  // The second address holds a space, a tab and a no-break space, U+00A0. Normalising must strip
  // all three for it to count as empty.
  for (const Case& c : {Case{kServer, ""}, Case{kServer, " \t\u00a0"}, Case{"", "a@x"}}) {
    for (Remember enabled : {Remember::Keep, Remember::Forget}) {
      SCOPED_TRACE(std::string(c.server) + "/" + c.email);
      expect_error<common::ValidationError>(
          [&] { remember_vantor(c.server, c.email, "pw", enabled); },
          "Server and email are required");
    }
  }
  EXPECT_EQ(common::read_file(remembered_file()), stored);

  // Checked before the file is read: a damaged file does not matter.
  common::atomic_replace(remembered_file(), "damaged", 0600);
  // If the file were read first, its damaged content would raise a different error from this one.
  expect_error<common::ValidationError>([] { remember_vantor(kServer, "", "pw", Remember::Keep); },
                                        "Server and email are required");
}

TEST_F(Credentials, DamagedOrForeignRememberedFileIsNeverOverwritten) {
  SKIP_WITHOUT_SECOND_USER();
  remember_vantor(kServer, "a@x", "pa", Remember::Keep);
  const std::string stored = common::read_file(remembered_file());
  become_other_user();
  expect_error<common::IoError>([] { remembered_vantor(kServer); }, kCryptMessage);
  expect_error<common::IoError>([] { remember_vantor(kServer, "b@x", "pb", Remember::Keep); },
                                kCryptMessage);
  // a@x is the only address stored, so forgetting it would normally delete the file. A file that
  // cannot be read must not be deleted either.
  expect_error<common::IoError>([] { remember_vantor(kServer, "a@x", "", Remember::Forget); },
                                kCryptMessage);
  EXPECT_EQ(common::read_file(remembered_file()), stored);
}

TEST_F(Credentials, UnexpectedShapeOfTheCurrentFormIsAParseError) {
  // Each shape trips a different check: `servers`, then the server entry, then `accounts`, then
  // `last`. The third has a valid `last`, so the lookup gets as far as `accounts`.
  const char* shapes[] = {
      R"({"version": 2, "servers": []})",
      R"({"version": 2, "servers": {"https://vantor.example": "x"}})",
      R"({"version": 2, "servers": {"https://vantor.example": {"last": "a@x", "accounts": []}}})",
      R"({"version": 2, "servers": {"https://vantor.example": {"last": 5, "accounts": {}}}})",
  };
  for (const char* plain : shapes) {
    SCOPED_TRACE(plain);
    write_protected("remembered-vantor.bin", plain);
    EXPECT_THROW(remembered_vantor(kServer), common::ParseError);
  }
  write_protected(
      "remembered-vantor.bin",
      R"({"version": 2, "servers": {"https://vantor.example": {"last": "a@x", "accounts": {"a@x": 7}}}})");
  // The address is found here, so only the type of its password is wrong. The message says so
  // without repeating the value.
  expect_error<common::ParseError>([] { remembered_vantor(kServer); },
                                   "remembered-vantor.bin: a password is not a text");
}

TEST_F(Credentials, FailedRenameLeavesTheRememberedSignInsWhole) {
  remember_vantor(kServer, "a@x", "pa", Remember::Keep);
  fail_renames_onto("remembered-vantor.bin");
  EXPECT_THROW(remember_vantor(kServer, "b@x", "pb", Remember::Keep), common::IoError);
  fail_renames_onto("");
  // b@x is absent because the rename failed after the document had been changed in memory; only
  // the file counts.
  EXPECT_EQ(remembered_vantor_users(kServer), std::vector<std::string>{"a@x"});
  EXPECT_EQ(entries(settings_folder()), std::vector<std::string>{"remembered-vantor.bin"});
}

}  // namespace
}  // namespace vantor::settings::testing
