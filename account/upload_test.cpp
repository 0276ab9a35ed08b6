/*
 * Runs upload_saved and validate_job against a fake account service, with a real package file,
 * manifest and access state under a private home. The fixture prepares a state in which upload()
 * succeeds; the tests then change the manifest, the stored session, the service's faults or the
 * opener and check the result or the error. What was sent is judged by the service's list of
 * received requests, so a refusal before any traffic shows as an empty list. Receipts gathered in
 * accepted_ tell whether the upload itself was taken.
 */
#include "account/upload.h"

#include "account/access_error.h"
#include "account/testing/fake_account_service.h"
#include "account/testing/test_home.h"
#include "common/errors.h"
#include "common/testing/expect_error.h"
#include "common/files.h"
#include "common/json_doc.h"
#include "common/json_writer.h"
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vantor::account {
namespace {

using Fake = testing::FakeAccountService;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kEmail = "rider@example.com";

using common::testing::expect_error;

// Overwrites the first three characters with "R_-", so the length stays n while a capital, an
// underscore and a hyphen are covered too: 16 gives "R_-" and thirteen 'a's. Needs n of at least 3
// to keep that length.
std::string id_of_length(std::size_t n) { return std::string(n, 'a').replace(0, 3, "R_-"); }

// upload() reads file_, cancel_ and options_ at the time of the call, so a test changes them
// first. A change stays in force for later uploads in the same test.
class UploadTest : public ::testing::Test {
 protected:
  // The order counts: the manifest names the finished file, and the access state stores a session
  // that the service has already opened for the same account.
  UploadTest() {
    package_ = home_.root() / "Inspelningar" / "Pilot Test 20240101-120000";
    std::filesystem::create_directories(package_);
    file_ = package_ / "Pilot Test.jsonl.zst";
    // Large enough to be sent in many pieces.
    std::string bytes;
    // 251 is prime and does not divide 7919, so the bytes run through every value from 0 to 250,
    // NUL and line breaks included. A transfer that treated the body as text would change the
    // hash.
    for (unsigned i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>((i * 7919u) % 251u));
    common::write_new_file(file_, bytes);
    file_sha256_ = common::sha256_hex(bytes);
    file_size_ = bytes.size();
    write_manifest(manifest_for(file_));

    fake_.add_account(kEmail, "pw");
    session_ = fake_.open_session(kEmail);
    access_ = std::make_unique<Access>(fake_.base_url());
    access_->write(Json{{"email", kEmail}, {"session", session_}});
    // options_ does not own the client; access_ keeps it alive for the whole test.
    options_.access = access_.get();
    // With the default interval the polls for queued and processing would cost a second each.
    options_.poll_interval = 1ms;
    options_.accepted = [this](const UploadJob& job) { accepted_.push_back(job); };
  }

  // upload_saved reads only status, compression.verified and compression.compressed; the other
  // keys show that further content does not disturb the check.
  static Json manifest_for(const std::filesystem::path& compressed) {
    return Json{{"format", "vantor-local-capture-bundle-v1"},
                {"name", "Pilot Test"},
                {"status", "locally_verified"},
                {"platformImport", "not_yet_verified"},
                {"compression", {{"verified", true}, {"compressed", compressed.string()}}},
                {"uploadPerformed", false}};
  }
  void write_manifest(const Json& manifest) {
    common::atomic_replace(package_ / "manifest.json",
                           common::to_json_text(manifest, common::json_form::kIndentedUtf8));
  }
  std::string upload(std::string_view email = kEmail) {
    return upload_saved(file_, email, cancel_, options_);
  }

  // Made first and destroyed last, so the private home exists for as long as the members declared
  // below it.
  testing::TestHome home_;
  Fake fake_;
  std::filesystem::path package_;
  std::filesystem::path file_;
  std::string file_sha256_;
  std::size_t file_size_ = 0;
  std::string session_;
  std::unique_ptr<Access> access_;
  CancelFlag cancel_;
  UploadOptions options_;
  std::vector<UploadJob> accepted_;
};

TEST_F(UploadTest, UploadsThenWaitsForTheAnalysis) {
  // The spaces and capitals must vanish in normalisation, or the comparison with the stored
  // address would fail.
  const std::string page = upload("  Rider@Example.com ");

  ASSERT_EQ(accepted_.size(), 1u);
  const UploadJob& job = accepted_[0];
  EXPECT_EQ(job.base, fake_.base_url());
  EXPECT_EQ(job.email, kEmail);
  EXPECT_EQ(page, "/races/" + job.id + "/race.html");

  auto received = fake_.received();
  ASSERT_EQ(received.size(), 4u) << "one upload, then queued, processing, complete";
  const auto& post = received[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, "/api/races");
  EXPECT_EQ(post.header("Authorization"), "Bearer " + session_);
  EXPECT_EQ(post.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(post.header("Content-Length"), std::to_string(file_size_));
  EXPECT_EQ(post.header("Transfer-Encoding"), std::nullopt) << "sent in one piece, not chunked";
  // The service always sees the same name, whatever the local file is called.
  EXPECT_EQ(post.header("X-Filename"), "capture.jsonl.zst");
  EXPECT_EQ(post.body_size, file_size_);
  EXPECT_EQ(post.body_sha256, file_sha256_);
  // The status requests carry the session but none of the body headers, because send() adds those
  // only when it has a body.
  for (std::size_t i = 1; i < received.size(); ++i) {
    EXPECT_EQ(received[i].method, "GET");
    EXPECT_EQ(received[i].path, "/api/races/" + job.id);
    EXPECT_EQ(received[i].header("Authorization"), "Bearer " + session_);
    EXPECT_EQ(received[i].header("X-Filename"), std::nullopt);
    EXPECT_EQ(received[i].header("Content-Type"), std::nullopt);
  }
  EXPECT_EQ(common::sha256_hex(common::read_file(file_)), file_sha256_) << "the package stays";
}

TEST_F(UploadTest, UnverifiedPackageIsRefusedBeforeAnythingIsSent) {
  // This file exists, so "another file" is refused because the paths differ and not because one of
  // them is missing.
  const auto other = package_ / "other.jsonl.zst";
  common::write_new_file(other, "x");
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> cases = {
      {"status differs", [](Json& m) { m["status"] = "uploaded"; }},
      {"status missing", [](Json& m) { m.erase("status"); }},
      {"not verified", [](Json& m) { m["compression"]["verified"] = false; }},
      {"verified is not a boolean", [](Json& m) { m["compression"]["verified"] = 1; }},
      {"no compression", [](Json& m) { m.erase("compression"); }},
      {"another file", [&](Json& m) { m["compression"]["compressed"] = other.string(); }},
      {"a missing file",
       [&](Json& m) { m["compression"]["compressed"] = (package_ / "gone").string(); }},
      {"not an object", [](Json& m) { m = Json::array({"locally_verified"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts again from a good manifest each round, so the changes of earlier cases do not add up.
    Json manifest = manifest_for(file_);
    c.change(manifest);
    write_manifest(manifest);
    expect_error<common::ValidationError>([&] { upload(); }, "Paketet är inte verifierat lokalt.");
  }
  // Checked after the loop, so a single request from any of the cases would show.
  EXPECT_TRUE(fake_.received().empty());
  EXPECT_TRUE(accepted_.empty());
}

TEST_F(UploadTest, ManifestPathNamingTheFileThroughALinkIsTheSameFile) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need administrator rights or developer mode on Windows";
#endif
  const auto link = home_.root() / "link-to-package";
  // The manifest's path text now differs from file_, and matches only because same_file_path
  // resolves links on both sides before comparing.
  std::filesystem::create_directory_symlink(package_, link);
  write_manifest(manifest_for(link / file_.filename()));
  EXPECT_NO_THROW(upload());
}

TEST_F(UploadTest, PackagePathWithNonAsciiLettersIsRecognised) {
  // package_ and file_ are moved along, since write_manifest and upload() take their paths from
  // them.
  package_ = home_.root() / "Lopp på ö";
  std::filesystem::create_directories(package_);
  const auto moved = package_ / "Åsa.jsonl.zst";
  std::filesystem::rename(file_, moved);
  file_ = moved;
  write_manifest(manifest_for(file_));
  fake_.set_analysis({"complete"});
  EXPECT_NO_THROW(upload());
}

TEST_F(UploadTest, MalformedManifestFailsWithItsOwnErrorBeforeAnythingIsSent) {
  Json no_path = manifest_for(file_);
  // Status and verified are still good here, so the check gets as far as looking for "compressed".
  no_path["compression"].erase("compressed");
  write_manifest(no_path);
  EXPECT_THROW(upload(), common::MissingKeyError);

  // The text stops after the colon, so it fails in the parser before any key is looked up.
  common::atomic_replace(package_ / "manifest.json", "{\"status\": ");
  EXPECT_THROW(upload(), common::ParseError);

  std::filesystem::remove(package_ / "manifest.json");
  EXPECT_THROW(upload(), common::IoError);
  EXPECT_TRUE(fake_.received().empty());
}

TEST_F(UploadTest, WrongAccountOrNoSessionIsRefusedBeforeAnythingIsSent) {
  const std::vector<std::pair<const char*, Json>> states = {
      {"another account", Json{{"email", "other@example.com"}, {"session", session_}}},
      {"no session", Json{{"email", kEmail}}},
      {"empty session", Json{{"email", kEmail}, {"session", ""}}},
      {"session not a string", Json{{"email", kEmail}, {"session", 42}}},
      {"no e-mail", Json{{"session", session_}}},
  };
  for (const auto& [what, state] : states) {
    SCOPED_TRACE(what);
    access_->write(state);
    expect_error<common::ValidationError>([&] { upload(); },
                                          "Logga in med inspelningens Vantor-konto.");
  }
  // With the state file gone, read() raises no error of its own: the state simply has no matching
  // e-mail, and the same message follows.
  std::filesystem::remove(Access::state_path());
  expect_error<common::ValidationError>([&] { upload(); },
                                        "Logga in med inspelningens Vantor-konto.");
  EXPECT_TRUE(fake_.received().empty());
}

TEST_F(UploadTest, AccessStateOfAnotherServerIsAMismatch) {
  // The state is written by a client with another base URL. Its e-mail is the right one, so the
  // error comes from reading the state and not from the comparison of addresses.
  Access("https://other.vantor.test/api/recorder/v1").write(Json{{"email", kEmail}});
  try {
    upload();
    ADD_FAILURE() << "no error";
  } catch (const AccessError& error) {
    EXPECT_EQ(error.code(), "account_mismatch");
  }
  EXPECT_TRUE(fake_.received().empty());
}

TEST_F(UploadTest, WithoutAGivenClientTheUsualBaseUrlIsUsed) {
  // Makes upload_saved build its own Access, which takes its base URL from the environment
  // variable set next.
  options_.access = nullptr;
  home_.set("VANTOR_ACCOUNT_API", fake_.base_url());
  fake_.set_analysis({"complete"});
  EXPECT_NO_THROW(upload());
  ASSERT_EQ(accepted_.size(), 1u);
  EXPECT_EQ(accepted_[0].base, fake_.base_url());

  // Plain http to the name localhost is refused as a base URL, and the count below stays at the
  // one upload made before it.
  home_.set("VANTOR_ACCOUNT_API", "http://localhost/api/recorder/v1");
  try {
    upload();
    ADD_FAILURE() << "no error";
  } catch (const AccessError& error) {
    EXPECT_EQ(error.code(), "configuration");
  }
  EXPECT_EQ(fake_.count("/api/races"), 1u);
}

TEST_F(UploadTest, CancelBeforeTheCallSendsNothing) {
  // The manifest and account checks still pass; send() looks at the flag before it builds the
  // request.
  cancel_.set();
  expect_error<common::Interrupted>([&] { upload(); }, "Avbruten väntan");
  EXPECT_TRUE(fake_.received().empty());
}

TEST_F(UploadTest, GivenJobSkipsTheUpload) {
  // The service must know the race beforehand, because no upload creates it in this test.
  const std::string id = fake_.add_race("race_given_job_0001");
  options_.job = UploadJob{id, fake_.base_url(), kEmail};
  fake_.set_analysis({"complete"});
  EXPECT_EQ(upload(), "/races/race_given_job_0001/race.html");
  auto received = fake_.received();
  ASSERT_EQ(received.size(), 1u) << "the first status request is sent at once, nothing more";
  EXPECT_EQ(received[0].path, "/api/races/race_given_job_0001");
  EXPECT_TRUE(accepted_.empty());
}

TEST_F(UploadTest, KeptJobOfAnotherServerOrAccountIsRefusedBeforeAnyRequest) {
  const std::string id = fake_.add_race("race_given_job_0001");
  // Every job is wrong in one field only. A slash at the end is enough, since bases are compared
  // as exact text; the bad id has 19 characters, so its dots are the reason and not its length.
  const std::vector<std::pair<const char*, UploadJob>> jobs = {
      {"server changed", {id, "https://other.vantor.test/api/recorder/v1", kEmail}},
      {"base with a slash", {id, fake_.base_url() + "/", kEmail}},
      {"other account", {id, fake_.base_url(), "other@example.com"}},
      {"email not normalised", {id, fake_.base_url(), "Rider@example.com"}},
      {"bad id", {"race.given.job.0001", fake_.base_url(), kEmail}},
  };
  for (const auto& [what, job] : jobs) {
    SCOPED_TRACE(what);
    options_.job = job;
    expect_error<common::ValidationError>([&] { upload(); }, "Ogiltig uppladdningskvittens.");
  }
  EXPECT_TRUE(fake_.received().empty());
}

TEST_F(UploadTest, UploadReplyIdentifierRules) {
  struct Case {
    const char* what;
    Json id;  // null: left out of the reply
    bool valid;
  };
  // 15 and 16, and 128 and 129, lie on either side of the limits. The ids with a dot, a slash or
  // "é" are 21 bytes long, so only their characters can make them fail; the number fails for not
  // being a string.
  const std::vector<Case> cases = {
      {"absent", nullptr, false},
      {"15 characters", id_of_length(15), false},
      {"16 characters", id_of_length(16), true},
      {"128 characters", id_of_length(128), true},
      {"129 characters", id_of_length(129), false},
      {"with a dot", "race.0123456789abcdef", false},
      {"with a slash", "race/0123456789abcdef", false},
      {"non-ASCII letter", "race_0123456789abcdé", false},
      {"a number", 12345678901234567, false},
  };
  fake_.set_analysis({"complete"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied so that the size checked below counts this round's receipt alone.
    accepted_.clear();
    fake_.set_upload_id(c.id);
    if (c.valid) {
      // The status request that follows the upload asks for this id, so the service has to know it
      // as a race.
      fake_.add_race(c.id.get<std::string>());
      EXPECT_EQ(upload(), "/races/" + c.id.get<std::string>() + "/race.html");
      ASSERT_EQ(accepted_.size(), 1u);
      EXPECT_EQ(accepted_[0].id, c.id.get<std::string>());
    } else {
      expect_error<common::ValidationError>([&] { upload(); }, "Ogiltig uppladdningskvittens.");
      EXPECT_TRUE(accepted_.empty());
    }
  }
}

TEST_F(UploadTest, ValidateJobTakesTheAddressNormalised) {
  UploadJob job{id_of_length(16), "https://a.vantor.test/api/recorder/v1", kEmail};
  EXPECT_NO_THROW(validate_job(job, job.base, " RIDER@example.com "));
  expect_error<common::ValidationError>([&] { validate_job(job, job.base, "other@example.com"); },
                                        "Ogiltig uppladdningskvittens.");
}

TEST_F(UploadTest, FirstStatusCompleteReturnsAtOnce) {
  fake_.set_analysis({"complete"});
  // A full second between polls would make a needless second request visible as delay; "complete"
  // returns before the wait is reached.
  options_.poll_interval = kPollInterval;
  upload();
  EXPECT_EQ(fake_.count("/api/races"), 1u);
  EXPECT_EQ(fake_.received().size(), 2u);
}

TEST_F(UploadTest, ZeroTimeoutUploadsButSendsNoStatusRequest) {
  // The deadline equals the moment the upload ended, so the loop condition is false at its first
  // test.
  options_.timeout = 0ms;
  expect_error<common::TimedOut>([&] { upload(); }, "Analysen är inte klar ännu. Försök igen.");
  EXPECT_EQ(accepted_.size(), 1u);
  auto received = fake_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/api/races");

  options_.job = accepted_[0];
  expect_error<common::TimedOut>([&] { upload(); }, "Analysen är inte klar ännu. Försök igen.");
  EXPECT_EQ(fake_.received().size(), 1u) << "with a job, nothing at all is sent";
}

TEST_F(UploadTest, AnalysisThatNeverFinishesTimesOut) {
  fake_.set_analysis({"processing"});
  options_.timeout = 50ms;
  expect_error<common::TimedOut>([&] { upload(); }, "Analysen är inte klar ännu. Försök igen.");
  ASSERT_EQ(accepted_.size(), 1u) << "the job is kept for the next attempt";
  // One upload and at least one poll. How many polls fit into 50 ms depends on the machine, so
  // there is no upper limit here.
  EXPECT_GE(fake_.received().size(), 2u);
}

TEST_F(UploadTest, FailedAnalysisStatus) {
  // Another word, another letter case, empty, absent (null here) or not a text.
  for (Json status : {Json("failed"), Json("Complete"), Json(""), Json(nullptr), Json(1)}) {
    SCOPED_TRACE(status.dump());
    // "queued" comes first so that the bad status is met on a later poll, after the loop has
    // already gone round once.
    fake_.set_analysis({"queued", status});
    expect_error<common::ValidationError>([&] { upload(); },
                                          "Analysen misslyckades. Den lokala filen finns kvar.");
  }
}

TEST_F(UploadTest, CancelDuringTheWaitInterrupts) {
  fake_.set_analysis({"processing"});
  options_.poll_interval = kPollInterval;
  options_.timeout = 60s;
  // Cancel as soon as the first status reply is in: the wait notices it.
  options_.opener = [this](const HttpRequest& request) {
    HttpReply reply = send_request(request);
    // Set after the reply has arrived, so this request is complete and the flag is next looked at
    // by wait_for.
    if (request.method == "GET") cancel_.set();
    return reply;
  };
  expect_error<common::Interrupted>([&] { upload(); }, "Avbruten väntan");
  EXPECT_EQ(fake_.received().size(), 2u);
}

TEST_F(UploadTest, CancelDuringARequestAbandonsIt) {
  // The reply is held back, which leaves time for the flag to be set while the request is still
  // open.
  fake_.set_fault(Fake::Endpoint::Upload, Fake::Fault::SlowReply);
  // Waits until the service has counted the upload, because a flag set earlier would stop send()
  // before the request and test another path.
  std::thread canceller([this] {
    while (fake_.count("/api/races") == 0) std::this_thread::sleep_for(5ms);
    cancel_.set();
  });
  expect_error<common::Interrupted>([&] { upload(); }, "Avbruten väntan");
  // A std::thread that is still joinable when destroyed ends the program, so it is joined before
  // the test returns.
  canceller.join();
  EXPECT_TRUE(accepted_.empty());
}

TEST_F(UploadTest, FailedStatusesAndRedirectsAreHttpErrors) {
  using F = Fake::Fault;
  for (auto [fault, status] : {std::pair{F::Redirect, 302}, std::pair{F::RateLimited, 429},
                               std::pair{F::NonJsonError, 500}}) {
    SCOPED_TRACE(status);
    fake_.set_fault(Fake::Endpoint::Upload, fault);
    try {
      upload();
      ADD_FAILURE() << "no error";
    } catch (const HttpError& error) {
      EXPECT_EQ(error.status(), status);
    }
  }
  EXPECT_TRUE(accepted_.empty());
  EXPECT_EQ(fake_.count("/moved"), 0u) << "a redirect is never followed";

  // Lifted so that the next refusal can only come from the session. "expired-session" is plain
  // printable text and passes usable_session, so it is the service that turns it down.
  fake_.set_fault(Fake::Endpoint::Upload, F::None);
  access_->write(Json{{"email", kEmail}, {"session", "expired-session"}});
  EXPECT_THROW(upload(), HttpError);
}

TEST_F(UploadTest, RepliesAreNotCheckedForContentTypeOrStatus201) {
  fake_.set_fault(Fake::Endpoint::Upload, Fake::Fault::WrongContentType);
  fake_.set_fault(Fake::Endpoint::Status, Fake::Fault::Created);
  EXPECT_NO_THROW(upload());
}

TEST_F(UploadTest, ReplyBodyMustBeAJsonObjectOfAtMost1MiB) {
  fake_.set_fault(Fake::Endpoint::Upload, Fake::Fault::NonJsonBody);
  EXPECT_THROW(upload(), common::ParseError);
  fake_.set_fault(Fake::Endpoint::Upload, Fake::Fault::None);

  fake_.set_reply_size(Fake::Endpoint::Status, kUploadReplyLimit);
  EXPECT_NO_THROW(upload());
  // One byte over the limit: the reply is cut there, its JSON loses the end and the parser refuses
  // it.
  fake_.set_reply_size(Fake::Endpoint::Status, kUploadReplyLimit + 1);
  EXPECT_THROW(upload(), common::ParseError);
}

TEST_F(UploadTest, ReplyThatIsNotAnObjectIsRefused) {
  fake_.set_upload_id(nullptr);
  // Swaps in a body that is valid JSON but an array, so the parser accepts it and the object check
  // in send() has to refuse it.
  options_.opener = [](const HttpRequest& request) {
    HttpReply reply = send_request(request);
    reply.body = "[\"race_0123456789abcdef\"]";
    return reply;
  };
  EXPECT_THROW(upload(), common::ParseError);
  EXPECT_TRUE(accepted_.empty());
}

TEST_F(UploadTest, StalledReplyIsANetworkError) {
  fake_.set_fault(Fake::Endpoint::Status, Fake::Fault::SlowReply);
  // Only the status polls get the short stall limit: a loaded machine may
  // take longer than that over the upload itself, which is not what is tested.
  options_.opener = [](const HttpRequest& request) {
    HttpRequest quick = request;
    if (quick.method == "GET") quick.stall_timeout = 100ms;
    return send_request(quick);
  };
  EXPECT_THROW(upload(), NetworkError);
  // The upload had been taken before the poll stalled, so the caller holds a receipt to resume
  // with.
  EXPECT_EQ(accepted_.size(), 1u);
}

TEST_F(UploadTest, RequestsCarryTheRacesApiLimits) {
  std::vector<HttpRequest> seen;
  fake_.set_analysis({"complete"});
  options_.opener = [&](const HttpRequest& request) {
    seen.push_back(request);
    return send_request(request);
  };
  upload();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.stall_timeout, kUploadRequestTimeout);
    EXPECT_EQ(request.body_limit, kUploadReplyLimit);
    EXPECT_EQ(request.cancel, &cancel_);
  }
  // Only plain values are read from the stored POST: its body_file points to an object inside
  // send() that no longer exists.
  EXPECT_EQ(seen[0].body_size, file_size_);
  EXPECT_EQ(seen[1].body_file, nullptr);
}

TEST_F(UploadTest, UntrustedCertificateIsRefusedBeforeAnythingIsSent) {
  if (!Fake::tls_available()) {
    GTEST_SKIP() << "this build's test service cannot serve TLS (no OpenSSL on Windows)";
  }
  Fake tls(Fake::Transport::UntrustedTls);
  Access access(tls.base_url());
  // The session is opened by this same service, so account and state fit and only the certificate
  // is left to fail.
  access.write(Json{{"email", kEmail}, {"session", tls.open_session(kEmail)}});
  options_.access = &access;
  EXPECT_THROW(upload(), NetworkError);
  EXPECT_TRUE(tls.received().empty());
  EXPECT_TRUE(accepted_.empty());
}

TEST_F(UploadTest, ReportsTheBytesSentRisingToTheFileSizeBeforeAcceptance) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
  std::size_t sent_when_accepted = 0;
  options_.sent = [&](std::uint64_t done, std::uint64_t total) { sent.emplace_back(done, total); };
  options_.accepted = [&](const UploadJob& job) {
    accepted_.push_back(job);
    // Notes how many reports had come by then; equal to the final number, it proves that none came
    // after acceptance.
    sent_when_accepted = sent.size();
  };
  upload();

  ASSERT_GE(sent.size(), 2u) << "a 300 kB file is sent in several pieces";
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].second, file_size_);
    // Strictly greater, so a report that repeats the previous count fails too.
    if (i > 0) { EXPECT_GT(sent[i].first, sent[i - 1].first); }
  }
  EXPECT_EQ(sent.back().first, file_size_);
  EXPECT_EQ(sent_when_accepted, sent.size()) << "the whole file was sent before the service accepted it";

  // Resuming with the accepted job sends nothing, so reports nothing.
  sent.clear();
  options_.job = accepted_.at(0);
  upload();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(fake_.count("/api/races"), 1u);
}

}  // namespace
}  // namespace vantor::account
