// Saving, uploading and the local-file actions through the window's real
// controls, with the real save pipeline on its worker and the real upload
// over HTTP to the fake account service.
#include "app/gui/save_upload_window.h"

#include <QAction>
#ifdef VANTOR_HAVE_QTDBUS
#include <QDBusConnection>
#endif
#include <QProcess>
#include <QDesktopServices>
#include <QMenu>
#include <QObject>
#include <QProgressBar>
#include <QUrl>

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/mount.h>
#endif

#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include "account/access.h"
#include "account/testing/fake_account_service.h"
#include "app/base/path_text.h"
#include "app/gui/gui_testing.h"
#include "app/gui/recorder_window.h"
#include "app/session/pending_upload.h"
#include "app/testing/app_env.h"
#include "app/testing/scripted_interaction.h"
#include "capture/test_captures.h"
#include "common/files.h"
#include "settings/settings.h"

namespace vantor::app::gui {

// Catches the URLs that the window hands to the desktop (browser, folders).
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  std::vector<QUrl> urls;
 public slots:
  // QDesktopServices calls this slot by its name, "open", as registered in SetUp(), so renaming it
  // means changing those registrations too.
  void open(const QUrl& url) { urls.push_back(url); }
};

// The desktop's file manager on the session bus: keeps what it is asked to
// show. (Defined in every build, so that moc's output is the same with or
// without Qt's D-Bus module.)
class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  QStringList shown;
  QString startup_id;
 public slots:
  // The bus calls this by its slot name, so the spelling is part of the interface. URIs are
  // appended rather than replaced, which makes a repeated request show up as an extra entry in
  // `shown`.
  void ShowItems(const QStringList& uris, const QString& id) {
    shown += uris;
    startup_id = id;
  }
};

namespace {

namespace fs = std::filesystem;
using app::testing::Box;
using testing::process_until;
using nlohmann::ordered_json;

// The window's state, the fake service, the stored session and the profile key of a pending upload
// all use this one address; they have to agree for an upload to count as this account's.
constexpr const char* kEmail = "rider@example.com";

// A four-line capture whose end record gives `reason`, or keeps "user_stop" when `reason` is null.
// The sample has to contain that exact text: if find() came back empty-handed, replace() would
// throw std::out_of_range.
std::string capture_with_end(const char* reason) {
  std::string text = capture::testing::four_line_capture();
  if (reason) {
    const std::string from = "\"reason\":\"user_stop\"";
    text.replace(text.find(from), from.size(), std::string("\"reason\":\"") + reason + "\"");
  }
  return text;
}

// One window against a fake account service and scripted dialogs. The window gets pointers to `ui`
// and `diagnostics`, so TearDown() deletes it while those members still exist. Tests set the
// recorder's state directly through s(), call refresh() where the widgets must follow, and then
// press the real controls.
class SaveUploadWindowTest : public ::testing::Test {
 protected:
  app::testing::AppEnv env;
  app::testing::ScriptedInteraction ui;
  std::unique_ptr<Diagnostics> diagnostics = std::make_unique<Diagnostics>(env.root / "Logs", "test");
  account::testing::FakeAccountService fake;
  UrlCatcher catcher;
  // Turns null when the window is deleted, so a test may delete it and make another, and
  // TearDown() deletes whichever is left.
  QPointer<RecorderWindow> window;
  // The values the bar has taken, in order. valueChanged is not emitted for a repeated value, so
  // equal neighbours do not appear.
  std::vector<int> bar_values;

  void SetUp() override {
    env.set_env("VANTOR_ACCOUNT_API", fake.base_url());
    env.set_env("VANTOR_PLATFORM_ORIGIN", std::nullopt);
    // Nothing listens at this path, so no file manager can be reached over D-Bus and a test does
    // not open windows on the developer's own desktop.
    env.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (env.root / "no-bus").string());
    // With these handlers QDesktopServices passes the URLs to `catcher` instead of starting a
    // browser or a file manager. They are global to the process, which is why TearDown() takes
    // them away again before `catcher` is destroyed.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    // Made last, so that the window already finds the fake service's address in the environment
    // when it is constructed.
    window = make_window(diagnostics.get());
  }
  void TearDown() override {
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    delete window;
  }
  RecorderWindow* make_window(Diagnostics* log) {
    auto* w = new RecorderWindow(log, AppPaths{env.root / "install", env.store}, &ui);
    // Empty hooks keep the window from opening these dialogs, which no test here would answer.
    w->dialog_hooks.vantor = [] {};
    w->dialog_hooks.account = [] {};
    // Analysis status is asked for every 20 ms, so an upload with several status answers still
    // ends quickly.
    save_upload_of(*w)->actions().set_poll_interval(std::chrono::milliseconds(20));
    QObject::connect(save_upload_of(*w)->progress_bar(), &QProgressBar::valueChanged,
                     [this](int v) { bar_values.push_back(v); });
    return w;
  }
  RecorderState& s() { return window->state(); }
  QProgressBar* bar() { return save_upload_of(*window)->progress_bar(); }

  // A capture in hand, as after a run that ended.
  fs::path have_capture(const std::string& text, const std::string& name = "Kvällslopp") {
    fs::create_directories(env.store / "Original");
    // The random part lets one test make several captures in the same folder without their names
    // meeting.
    const fs::path path = env.store / "Original" / ("c-" + common::random_uuid_hex().substr(0, 8) + ".jsonl");
    common::write_new_file(path, text);
    // The fields are set as a finished run would leave them; refresh() then brings the widgets in
    // line, without which save() could find its button still disabled.
    s().source = path;
    s().unsaved = true;
    s().name = name;
    window->recorder().refresh();
    return path;
  }
  void sign_in() {
    // Being signed in takes three things that must match: the address in the state, an account at
    // the fake service, and a session opened there and written to the store that Access reads. The
    // account is added before its session is opened.
    s().user_email = kEmail;
    fake.add_account(kEmail, "pw");
    account::Access(fake.base_url()).write(ordered_json{{"email", kEmail}, {"session", fake.open_session(kEmail)}});
    window->recorder().refresh();
  }
  // Clicks "Spara" and waits until the save has ended.
  void save() {
    // A failed ASSERT in a helper leaves the helper and not the test, so callers go on to check
    // the resulting state themselves.
    ASSERT_TRUE(window->save->isEnabled());
    window->save->click();
    // Waits for the end of the save alone. With automatic upload on, an upload may still be
    // running afterwards, which is what wait_upload() is for.
    ASSERT_TRUE(process_until([&] { return !s().busy; }, std::chrono::seconds(60)));
  }
  bool wait_upload() {
    // True as soon as no upload runs, and so also at once when none was started. Tests therefore
    // check upload_status or the request count as well.
    return process_until([&] { return !s().uploading; }, std::chrono::seconds(30));
  }
  std::set<std::string> folders() {
    std::set<std::string> out;
    // "Original" holds the raw captures; what remains in the store are the package folders, so an
    // empty set means that no save left anything behind.
    for (const auto& e : fs::directory_iterator(env.store))
      if (e.path().filename() != "Original") out.insert(e.path().filename().string());
    return out;
  }
  // Finds an entry by its exact text, the ellipsis character included, and returns null when there
  // is none.
  QAction* menu_entry(const QString& text) {
    for (QAction* a : window->menu->actions())
      if (a->text() == text) return a;
    return nullptr;
  }
};

TEST_F(SaveUploadWindowTest, ANameOfOnlySpacesIsRefusedAndNothingStarts) {
  // Three spaces are not an empty string, so this passes just when the name is trimmed before it
  // is judged. The checks follow the click without waiting: the refusal has to come within the
  // click itself, before any worker starts.
  have_capture(capture_with_end(nullptr), "   ");
  window->save->click();
  EXPECT_EQ(ui.boxes, (std::vector<Box>{{"error", "Namn saknas", "Ange ett inspelningsnamn."}}));
  EXPECT_FALSE(s().busy);
  EXPECT_TRUE(window->save->isEnabled());
  EXPECT_TRUE(folders().empty());
  EXPECT_FALSE(bar()->isVisible());
}

TEST_F(SaveUploadWindowTest, ANameOfOnlyDotsPackagesAsInspelningWithTheProgressBarRising) {
  sign_in();
  // Keeps the status, the detail text and the bar's values those of the save alone, with no upload
  // following it.
  s().auto_upload = false;
  const fs::path source = have_capture(capture_with_end(nullptr), "...");
  const std::string before = common::read_file(source);
  // isVisible() is false for any widget in a window that is not shown, so the window is shown for
  // the last check to be about the bar itself.
  window->show();
  save();
  ASSERT_TRUE(ui.boxes.empty()) << ui.boxes[0].text;

  const auto made = folders();
  ASSERT_EQ(made.size(), 1u);
  // The name "..." leaves nothing usable, so "Inspelning" takes its place. After it come the date
  // in eight digits, the time in six and a random part of six hexadecimal digits. The file inside
  // carries the name without these additions.
  EXPECT_TRUE(std::regex_match(*made.begin(), std::regex(R"(Inspelning \d{8}-\d{6}-[0-9a-f]{6})"))) << *made.begin();
  const fs::path file = env.store / *made.begin() / "Inspelning.jsonl.zst";
  EXPECT_TRUE(fs::exists(file));
  // saved_file holds the resolved path while saved_folder holds the path as built from the store,
  // so the two are compared in different ways. They can differ in text when the store lies behind
  // a symbolic link.
  EXPECT_EQ(s().saved_file, common::resolved_path(file));
  EXPECT_EQ(s().saved_folder, env.store / *made.begin());
  EXPECT_FALSE(s().unsaved);
  EXPECT_EQ(s().status, STATUS_SAVED);
  EXPECT_EQ(window->status_label->text().toStdString(), STATUS_SAVED);
  EXPECT_EQ(s().detail, "Sparad lokalt: " + common::resolved_path(file).string());
  EXPECT_EQ(common::read_file(source), before) << "the capture is never changed";
  EXPECT_TRUE(window->folder->isEnabled());

  // The bar was shown from 0, rose to the end, and is hidden again.
  ASSERT_FALSE(bar_values.empty());
  // A new progress bar stands below its minimum, so the first setValue(0) is already a change and
  // is recorded.
  EXPECT_EQ(bar_values.front(), 0);
  EXPECT_EQ(bar_values.back(), 1000);
  // Starts at 1 because each value is compared with the one before it. A fall back to a lower
  // value anywhere in the save would fail here.
  for (std::size_t i = 1; i < bar_values.size(); ++i) EXPECT_GE(bar_values[i], bar_values[i - 1]);
  EXPECT_FALSE(bar()->isVisible());
}

TEST_F(SaveUploadWindowTest, TwoSavesInOneSecondGetFoldersThatDifferInTheRandomPart) {
  // Both calls get the same moment, which leaves the random part as the sole difference. Six
  // hexadecimal digits give 16,777,216 values, so an accidental match is very unlikely.
  const auto now = std::chrono::system_clock::now();
  const fs::path a = package_folder_path(env.store, "Lopp", now);
  const fs::path b = package_folder_path(env.store, "Lopp", now);
  EXPECT_NE(a, b);
  // Cutting off the last six characters removes exactly the random part; name, date and time must
  // then be the same.
  EXPECT_EQ(a.string().substr(0, a.string().size() - 6), b.string().substr(0, b.string().size() - 6));
  // The outer spaces go and the slash becomes a hyphen, since a slash would otherwise split the
  // name into a folder and a file.
  EXPECT_EQ(package_file_name(" a/b "), "a-b.jsonl.zst");

  // Through the button: two saves of one capture, one right after the other.
  s().auto_upload = false;
  const std::string text = capture_with_end(nullptr);
  have_capture(text, "Lopp");
  save();
  // A new capture with the same content sets `unsaved` again, which makes the second press of
  // "Spara" possible.
  have_capture(text, "Lopp");
  save();
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(folders().size(), 2u);
}

TEST_F(SaveUploadWindowTest, ACaptureWithoutAValidEndShowsThePipelinesMessageAndSparaStaysEnabled) {
  std::string text = capture_with_end(nullptr);
  // erase() with a single position cuts to the end of the text. rfind() takes the last match, so
  // the records before the end record stay whole.
  text.erase(text.rfind("{\"kind\":\"end\""));  // no end record
  // Signed in, so that the disabled upload button further down comes from the missing package and
  // not from a missing account.
  sign_in();
  const fs::path source = have_capture(text);
  save();
  EXPECT_EQ(ui.boxes,
            (std::vector<Box>{{"error", "Sparandet misslyckades",
                               "Inspelningen saknar giltigt avslut eller innehåller trasiga rader. Originalet finns "
                               "kvar."}}));
  EXPECT_EQ(s().status, STATUS_SAVE_FAILED);
  EXPECT_EQ(window->status_label->text().toStdString(), STATUS_SAVE_FAILED);
  // A failed save leaves the capture in hand: `unsaved` and `source` are as before, and "Spara"
  // can be pressed again on the same file.
  EXPECT_TRUE(s().unsaved);
  EXPECT_EQ(s().source, source);
  EXPECT_TRUE(window->save->isEnabled());
  EXPECT_FALSE(window->upload_button->isEnabled());
  EXPECT_FALSE(bar()->isVisible());
  EXPECT_NE(common::read_file(diagnostics->log_path()).find("save_failed"), std::string::npos);
}

// A small file system of its own that is full (Linux, when the test may
// mount one): writes in it fail with "no space left on device".
class FullFileSystem {
 public:
  explicit FullFileSystem(const fs::path& at) : at_(at) {
#ifdef __linux__
    fs::create_directories(at_);
    // When the mount is refused, mounted_ stays false: the caller can then skip its case, and the
    // destructor does not unmount something it did not mount.
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k") != 0) return;
    mounted_ = true;
    // Filled up to the last block.
    std::ofstream fill(at_ / "fill", std::ios::binary);
    const std::string block(4096, 'x');
    // The flush matters: without it a write could end in the stream's buffer and seem to succeed.
    // At 64 KB the file system takes at most 16 blocks of 4096 bytes, so the loop soon ends on a
    // failed write.
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
    }
#endif
  }
  ~FullFileSystem() {
#ifdef __linux__
    // MNT_DETACH takes the mount away from the path even if a file in it is still open, so the
    // test's temporary folder can be removed afterwards.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
#endif
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The common file-system failures through the real "Spara": a Swedish
// sentence with the path in the box, the status line true to what is left.
TEST_F(SaveUploadWindowTest, FileSystemFailuresAreToldInSwedishWithThePath) {
  struct Case {
    const char* what;
    // Prepares the failure; returns the path the sentence must name first,
    // or nothing to skip the case (with the reason in `skipped`).
    std::function<std::optional<std::string>(const fs::path& source)> prepare;
    // The box text must begin with this and continue directly with the path that prepare()
    // returned. sentence_end must close the text; when it is empty, any ending passes.
    std::string sentence_start;
    std::string sentence_end;
    const char* status;
  };
  std::string skipped;
  // Declared before `cases` because the lambdas refer to it and to `skipped`. It must stay alive
  // from prepare() until the save has ended, or the disk would no longer be full when the save
  // writes.
  std::unique_ptr<FullFileSystem> full;
  const std::vector<Case> cases = {
      {"the capture is gone",
       [](const fs::path& source) -> std::optional<std::string> {
         // Removed after have_capture() has put it in the state, so the window still believes in a
         // file that is gone. The path's text can be made without the file.
         fs::remove(source);
         return utf8_text(source);
       },
       "Filen eller mappen finns inte:\n", "", STATUS_SAVE_FAILED_ORIGINAL_GONE},
      {"no permission in the recordings folder",
       [&](const fs::path&) -> std::optional<std::string> {
         // Refused even for the superuser.
         s().store = fs::path("/sys") / "vantor-recordings";
         return utf8_text(s().store);
       },
       "Du saknar behörighet till:\n", "", STATUS_SAVE_FAILED},
      {"the disk is full",
       [&](const fs::path&) -> std::optional<std::string> {
         full = std::make_unique<FullFileSystem>(env.root / "full");
         if (!full->mounted()) {
           skipped = "a small full file system could not be mounted (needs root on Linux)";
           return std::nullopt;
         }
         s().store = env.root / "full";
         return utf8_text(s().store);
       },
       "Disken är full. Det gick inte att skriva:\n", "\nFrigör utrymme och försök igen.", STATUS_SAVE_FAILED},
  };
  sign_in();
  s().auto_upload = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui.boxes.clear();
    // The case before may have pointed the store elsewhere. The capture itself is written under
    // env.store, and prepare() moves the store after that, so the second and third cases fail on
    // the destination and not on the source.
    s().store = env.store;
    const fs::path source = have_capture(capture_with_end(nullptr));
    const auto path = c.prepare(source);
    if (!path) continue;
    save();
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].kind, "error");
    EXPECT_EQ(ui.boxes[0].title, "Sparandet misslyckades");
    const std::string& text = ui.boxes[0].text;
    // rfind() with position 0 looks at the start of the text alone, so a result of 0 means "begins
    // with".
    EXPECT_EQ(text.rfind(c.sentence_start + *path, 0), 0u) << text;
    // The length is compared first because the subtraction is unsigned: a text shorter than the
    // ending would wrap round to a huge position and make compare() throw.
    EXPECT_TRUE(text.size() >= c.sentence_end.size() &&
                text.compare(text.size() - c.sentence_end.size(), c.sentence_end.size(), c.sentence_end) == 0)
        << text;
    EXPECT_EQ(text.find("Errno"), std::string::npos) << text;
    EXPECT_EQ(s().status, c.status);
    EXPECT_EQ(window->status_label->text().toStdString(), c.status);
    EXPECT_TRUE(window->save->isEnabled());
    // Unmounts the full file system, if this case made one, before the next case runs.
    full.reset();
  }
  // Reported after the loop because GTEST_SKIP() returns from the test: inside the loop it would
  // also drop the cases still to come.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(SaveUploadWindowTest, AResultWithConcernsSaysSoAndNamesQualityJson) {
  sign_in();
  s().auto_upload = false;
  // The end record is present and well formed, so packaging succeeds. Its reason "crashed" in
  // place of "user_stop" is what turns the plain saved status into the one with concerns.
  have_capture(capture_with_end("crashed"));
  save();
  ASSERT_TRUE(ui.boxes.empty());
  EXPECT_EQ(s().status, STATUS_SAVED_WITH_CONCERNS);
  EXPECT_EQ(s().detail,
            "Sparad lokalt: " + s().saved_file->string() + "\nSe quality.json för datavarningar.");
  EXPECT_EQ(window->detail_label->text().toStdString(), s().detail);
}

TEST_F(SaveUploadWindowTest, WithAutomaticUploadOffNothingIsSentUntilTheButtonIsPressed) {
  sign_in();
  window->auto_upload_check->click();  // off, and stored
  EXPECT_FALSE(s().auto_upload);
  // The fallback is true, so a setting that was not written would read as true and fail; false
  // proves that the click reached the settings file.
  EXPECT_EQ(settings::read_settings().value("auto_upload", true), false);
  have_capture(capture_with_end(nullptr));
  save();
  // Events run for 200 ms so that an upload started by mistake would have time to reach the fake
  // service before the count is taken.
  gui::testing::process_for(std::chrono::milliseconds(200));
  EXPECT_EQ(fake.received().size(), 0u);
  EXPECT_TRUE(window->upload_button->isEnabled());
  // The button has this text although no upload has been tried: it belongs to a saved package that
  // still has to be sent.
  EXPECT_EQ(window->upload_button->text().toStdString(), TEXT_UPLOAD_RETRY);

  // The save ended at 1000 too. Without this, the last check on the bar could pass on the save's
  // value with no upload progress at all.
  bar_values.clear();
  window->upload_button->click();
  // Checked straight after the click, before events run again: the state has to change within the
  // click, so that a second press finds the button disabled.
  EXPECT_EQ(s().upload_status, UPLOAD_SENDING);
  EXPECT_FALSE(window->upload_button->isEnabled());
  ASSERT_TRUE(wait_upload());
  EXPECT_EQ(fake.count("/api/races"), 1u);
  EXPECT_EQ(s().upload_status, UPLOAD_DONE);
  EXPECT_EQ(window->upload_button->text().toStdString(), TEXT_OPEN_ANALYSIS);
  EXPECT_TRUE(window->upload_button->isEnabled());
  // The bar showed the bytes sent up to the whole file.
  ASSERT_FALSE(bar_values.empty());
  EXPECT_EQ(bar_values.back(), 1000);
  EXPECT_FALSE(bar()->isVisible());
}

TEST_F(SaveUploadWindowTest, AnUploadThatFailsAfterAcceptanceResumesWithoutSendingAgain) {
  sign_in();
  // The service answers "queued" first and "failed" after it, so the package is accepted and the
  // failure comes during the analysis.
  fake.set_analysis({"queued", "failed"});
  have_capture(capture_with_end(nullptr));
  save();  // automatic upload is on
  // process_until() can miss an upload that starts and fails between two looks at the flag. The
  // second condition accepts that outcome instead of failing the test.
  ASSERT_TRUE(process_until([&] { return s().uploading; }) || s().upload_status == UPLOAD_FAILED);
  ASSERT_TRUE(wait_upload());
  EXPECT_EQ(s().upload_status, UPLOAD_FAILED);
  EXPECT_EQ(window->upload_status_label->text().toStdString(), UPLOAD_FAILED);
  EXPECT_EQ(window->upload_button->text().toStdString(), TEXT_UPLOAD_RETRY);
  EXPECT_TRUE(window->upload_button->isEnabled());
  // The job survives the failure. Its id tells the retry that the package was accepted, so the
  // next click asks for the analysis instead of sending the file.
  ASSERT_TRUE(s().upload_job.has_value());
  const std::string id = (*s().upload_job)["id"];
  EXPECT_EQ(fake.count("/api/races"), 1u);

  fake.set_analysis({"complete"});
  window->upload_button->click();
  ASSERT_TRUE(wait_upload());
  EXPECT_EQ(fake.count("/api/races"), 1u) << "the package is not sent again";
  EXPECT_EQ(s().analysis_url, "/races/" + id + "/race.html");
  EXPECT_EQ(window->upload_button->text().toStdString(), TEXT_OPEN_ANALYSIS);
  EXPECT_NE(common::read_file(diagnostics->log_path()).find("upload_failed"), std::string::npos);
}

// A server that answers that it cannot serve for now (its database down) is
// met as one that cannot be reached: the upload fails with the window's one
// upload text, the package stays pending, and it goes on once the server
// serves again: sent again when it was refused, only waited for once it was
// accepted.
TEST_F(SaveUploadWindowTest, AnUploadWhileTheServerCannotServeStaysPendingAndGoesOnLater) {
  sign_in();
  fake.set_fault(account::testing::FakeAccountService::Endpoint::Upload,
                 account::testing::FakeAccountService::Fault::Unavailable);
  have_capture(capture_with_end(nullptr));
  save();  // automatic upload is on
  ASSERT_TRUE(wait_upload());
  EXPECT_EQ(s().upload_status, UPLOAD_FAILED);
  EXPECT_EQ(window->upload_status_label->text().toStdString(), UPLOAD_FAILED);
  EXPECT_EQ(window->upload_button->text().toStdString(), TEXT_UPLOAD_RETRY);
  EXPECT_TRUE(window->upload_button->isEnabled());
  // A refused package has no job, and the pending record says the same with an empty job id. That
  // empty id is what makes the next attempt send the file.
  EXPECT_FALSE(s().upload_job.has_value());
  ASSERT_TRUE(s().saved_file);
  const fs::path package = *s().saved_file;
  std::optional<PendingUpload> pending = read_pending_upload();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->file, package);
  EXPECT_EQ(pending->job, "");

  // Accepted, then the status requests meet the same answer.
  fake.set_fault(account::testing::FakeAccountService::Endpoint::Upload,
                 account::testing::FakeAccountService::Fault::None);
  // The fault moves from the upload to the status requests: the next click gets its package
  // accepted and then fails while waiting.
  fake.set_fault(account::testing::FakeAccountService::Endpoint::Status,
                 account::testing::FakeAccountService::Fault::UnavailableNoBody);
  window->upload_button->click();
  ASSERT_TRUE(wait_upload());
  EXPECT_EQ(s().upload_status, UPLOAD_FAILED);
  ASSERT_TRUE(s().upload_job.has_value());
  const std::string id = (*s().upload_job)["id"];
  pending = read_pending_upload();
  ASSERT_TRUE(pending);
  // The id is now on disk as well as in memory, so the accepted job can be found again after a
  // restart.
  EXPECT_EQ(pending->job, id);
  // The refused attempt counts too: one refused and one accepted request make 2, and the number
  // must stay there for the rest of the test.
  EXPECT_EQ(fake.count("/api/races"), 2u);

  // The next run, with the server back: only the wait for the same job.
  fake.set_fault(account::testing::FakeAccountService::Endpoint::Status,
                 account::testing::FakeAccountService::Fault::None);
  // Clearing these three imitates a restart: what was in memory is gone, and the pending record on
  // disk is the one thing left to resume from.
  s().saved_folder.reset();
  s().saved_file.reset();
  s().upload_job.reset();
  ASSERT_TRUE(save_upload_of(*window)->actions().resume_pending_upload());
  ASSERT_TRUE(wait_upload());
  EXPECT_EQ(s().upload_status, UPLOAD_DONE);
  EXPECT_EQ(s().analysis_url, "/races/" + id + "/race.html");
  EXPECT_EQ(fake.count("/api/races"), 2u) << "the accepted package is not sent again";
  // The record is removed once the analysis is ready, or the next start would take up a finished
  // upload again.
  EXPECT_FALSE(read_pending_upload());
}

TEST_F(SaveUploadWindowTest, AnUploadLeftByTheLastRunGoesOnOnlyForItsAccountServerAndPackage) {
  sign_in();
  // The save below must leave a package without sending it, so that the request count is still 0
  // when the resumed uploads begin.
  window->auto_upload_check->click();  // off
  have_capture(capture_with_end(nullptr));
  save();
  ASSERT_TRUE(s().saved_file);
  const fs::path package = *s().saved_file;
  const std::string key = settings::profile_key(kEmail);
  SaveUpload& actions = save_upload_of(*window)->actions();
  // As at the start of a new run: no package in hand.
  const auto fresh_run = [&] {
    s().saved_folder.reset();
    s().saved_file.reset();
    s().upload_job.reset();
  };

  // Another account's, another server's: not taken up, and kept.
  for (const PendingUpload& other : {PendingUpload{package, std::string(64, 'b'), fake.base_url(), ""},
                                     PendingUpload{package, key, "local-library", ""}}) {
    fresh_run();
    save_pending_upload(other);
    EXPECT_FALSE(actions.resume_pending_upload());
    EXPECT_FALSE(s().saved_file);
    EXPECT_EQ(read_pending_upload(), other);
  }
  // A package that is gone: forgotten.
  fresh_run();
  // Account and server match here, so the missing file alone decides. Nothing could be sent from
  // this record later, and it is removed instead of kept.
  save_pending_upload(PendingUpload{package.parent_path() / "gone.jsonl.zst", key, fake.base_url(), ""});
  EXPECT_FALSE(actions.resume_pending_upload());
  EXPECT_FALSE(read_pending_upload());
  EXPECT_EQ(fake.count("/api/races"), 0u);

  // Accepted in the last run: only the wait for its analysis.
  fresh_run();
  // The race is put into the fake service directly, without a request to the upload address. The
  // count therefore stays 0 unless the window sends the package.
  const std::string id = fake.add_race("race_from_the_last_run_01");
  // "processing" forces at least one more status request before "complete", so the resumed upload
  // has to keep asking.
  fake.set_analysis({"processing", "complete"});
  save_pending_upload(PendingUpload{package, key, fake.base_url(), id});
  ASSERT_TRUE(actions.resume_pending_upload());
  EXPECT_EQ(s().status, STATUS_UPLOAD_RESUMED);
  EXPECT_EQ(s().saved_file, package);
  ASSERT_TRUE(wait_upload());
  EXPECT_EQ(s().upload_status, UPLOAD_DONE);
  EXPECT_EQ(s().analysis_url, "/races/" + id + "/race.html");
  EXPECT_EQ(fake.count("/api/races"), 0u) << "the package is not sent again";
  EXPECT_FALSE(read_pending_upload());

  // Not accepted: sent again, and pending from its start until its analysis.
  fresh_run();
  // The step before left its address here. Cleared, so that this upload does not begin with a
  // finished analysis in the state.
  s().analysis_url.reset();
  fake.set_analysis({"complete"});
  save_pending_upload(PendingUpload{package, key, fake.base_url(), ""});
  ASSERT_TRUE(actions.resume_pending_upload());
  // Read right after the resume, before the test lets events run: the record has to be in place
  // while the upload is under way, or a crash at this point would lose it.
  const std::optional<PendingUpload> running = read_pending_upload();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->file, package);
  ASSERT_TRUE(wait_upload());
  // The first request of the whole test: the four resumes before this one sent nothing.
  EXPECT_EQ(fake.count("/api/races"), 1u);
  EXPECT_EQ(s().upload_status, UPLOAD_DONE);
  EXPECT_FALSE(read_pending_upload());
}

TEST_F(SaveUploadWindowTest, OpenAnalysisOpensTheBrowserAtTheOriginOrThePlatformOriginUnchanged) {
  sign_in();
  have_capture(capture_with_end(nullptr));
  save();
  ASSERT_TRUE(wait_upload());
  ASSERT_TRUE(s().analysis_url.has_value());
  // A path on the server, starting with a slash, and not a full address. The origin is put before
  // it when the analysis is opened.
  const std::string path = *s().analysis_url;
  window->upload_button->click();
  ASSERT_EQ(catcher.urls.size(), 1u);
  EXPECT_EQ(catcher.urls[0].toString().toStdString(), fake.origin() + path);

  // Set while the window is already open, so the second click shows that the value is read at the
  // time of opening and not kept from the start. The "/app" in it must stay in front of the
  // analysis path.
  env.set_env("VANTOR_PLATFORM_ORIGIN", "https://platform.example.test:8443/app");
  window->upload_button->click();
  ASSERT_EQ(catcher.urls.size(), 2u);
  EXPECT_EQ(catcher.urls[1].toString().toStdString(), "https://platform.example.test:8443/app" + path)
      << "used as it is, path included";
  // Handed on exactly as set (the browser's URL parser lower-cases the host).
  env.set_env("VANTOR_PLATFORM_ORIGIN", "https://Platform.Example.test:8443/app/");
  EXPECT_EQ(platform_origin(), "https://Platform.Example.test:8443/app/");
  env.set_env("VANTOR_PLATFORM_ORIGIN", "");
  EXPECT_EQ(platform_origin(), fake.origin()) << "an empty value counts as not set";
  // The one request is the automatic upload after the save; the two clicks in between added none.
  EXPECT_EQ(fake.count("/api/races"), 1u) << "opening the analysis sends nothing";
}

TEST_F(SaveUploadWindowTest, ShowSavedFolderFallsBackToTheFolderWithoutAFileManagerService) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file manager service: explorer.exe /select, shows the file there";
#endif
  s().auto_upload = false;
  have_capture(capture_with_end(nullptr));
  save();
  window->folder->click();
  // The folder is opened after the attempt to reach a file manager has failed, which may come
  // later than the click. Hence the wait of up to 10 seconds.
  ASSERT_TRUE(process_until([&] { return !catcher.urls.empty(); }, std::chrono::seconds(10)));
  // The URL names the folder that holds the package and not the file, since opening the file
  // itself would hand it to some program for its type.
  EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(QString::fromStdString(s().saved_file->parent_path().string())));
}

#ifdef VANTOR_HAVE_QTDBUS
// A session bus of our own with a file manager on it. The process keeps the
// first session bus it connects to, so this runs in a process of its own
// (as ctest runs each test).
TEST_F(SaveUploadWindowTest, ShowSavedFolderAsksTheFileManagerToSelectThePackageFile) {
  QProcess daemon;
  // --nofork keeps the daemon as this very child process, so kill() reaches it at the end.
  // --print-address=1 writes the address of the new bus to standard output, where the test reads
  // it.
  daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                               QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
  ASSERT_TRUE(daemon.waitForStarted(5000)) << "dbus-daemon is needed (package dbus-daemon)";
  ASSERT_TRUE(daemon.waitForReadyRead(5000));
  const QByteArray address = daemon.readLine().trimmed();
  ASSERT_FALSE(address.isEmpty());
  // Has to come before the first sessionBus() call, which is the moment when Qt chooses the bus to
  // connect to.
  env.set_env("DBUS_SESSION_BUS_ADDRESS", address.toStdString());
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    // GTEST_SKIP() returns from the test, so the daemon is ended and waited for first.
    daemon.kill();
    daemon.waitForFinished();
    GTEST_SKIP() << "this process connected to another session bus earlier; run the test on its own";
  }
  FakeFileManager manager;
  // The name and the object are both in place before the click; a request sent to a name without
  // an owner would fail and lead to the fallback.
  ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
  ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                 QDBusConnection::ExportAllSlots));

  s().auto_upload = false;
  // Spaces and the letters Å, å and ä in the name put the way from path to URI to the test as
  // well.
  have_capture(capture_with_end(nullptr), "Åsa på väg");
  save();
  window->folder->click();
  // EXPECT and not ASSERT: a failure must not leave the test before the bus and the daemon are
  // cleaned up below.
  EXPECT_TRUE(process_until([&] { return !manager.shown.isEmpty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(manager.shown,
            QStringList{QUrl::fromLocalFile(QString::fromStdString(s().saved_file->string())).toString()});
  EXPECT_EQ(manager.startup_id, QString());
  // The fallback could arrive after the file manager's answer, so events run a little longer
  // before `catcher` is checked for a second opening.
  testing::process_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(catcher.urls.empty()) << "the folder is not opened a second way";

  // The connection belongs to the process and outlives this test, while `manager` ends with it, so
  // the object is taken off the bus first.
  bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
  bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
  daemon.kill();
  daemon.waitForFinished();
}
#endif

TEST_F(SaveUploadWindowTest, PickingACaptureWhileUploadingDoesNothingAndAfterAnAnalysisClearsIt) {
  QAction* pick = menu_entry(QStringLiteral("Öppna osparad inspelning…"));
  ASSERT_NE(pick, nullptr);
  // Set by hand, with no upload behind it, to test the guard alone. It must be reset before the
  // rest, as wait_upload() waits for this flag to fall.
  s().uploading = true;
  pick->trigger();
  EXPECT_TRUE(ui.boxes.empty()) << "no dialog while uploading";
  s().uploading = false;

  sign_in();
  have_capture(capture_with_end(nullptr));
  save();
  ASSERT_TRUE(wait_upload());
  ASSERT_EQ(window->upload_button->text().toStdString(), TEXT_OPEN_ANALYSIS);

  const fs::path other = env.root / "other.jsonl";
  common::write_new_file(other, capture_with_end(nullptr));
  // The scripted answer is queued before the trigger because the dialog asks for it during the
  // trigger.
  ui.paths.push_back(other);
  pick->trigger();
  ASSERT_EQ(ui.of_kind("open_file").size(), 1u);
  EXPECT_EQ(ui.of_kind("open_file")[0].title, "Välj avslutad råinspelning");
  EXPECT_EQ(ui.of_kind("open_file")[0].text, "Inspelning (*.jsonl)");
  EXPECT_EQ(s().source, other);
  EXPECT_TRUE(s().unsaved);
  // The address, the job and the upload text belong to the capture before. Kept, they would let
  // the button open the old analysis for the newly picked capture.
  EXPECT_FALSE(s().analysis_url.has_value());
  EXPECT_FALSE(s().upload_job.has_value());
  EXPECT_EQ(s().upload_status, "");
  EXPECT_EQ(s().status, STATUS_CAPTURE_PICKED);
  EXPECT_EQ(s().detail, other.string());
  EXPECT_EQ(window->upload_button->text().toStdString(), TEXT_UPLOAD_RETRY);
  // The picked capture is still raw: it has no package to send until it has been saved, so "Spara"
  // is enabled and the upload is not.
  EXPECT_FALSE(window->upload_button->isEnabled());
  EXPECT_TRUE(window->save->isEnabled());
}

TEST_F(SaveUploadWindowTest, DiagnosticsExportWithoutALogCancelledAndSaved) {
  QAction* export_entry = menu_entry(QStringLiteral("Spara felsökningspaket…"));
  ASSERT_NE(export_entry, nullptr);

  // Cancelled: the dialog only.
  ui.paths.push_back(std::nullopt);
  export_entry->trigger();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0], (Box{"save_file", "Spara felsökningspaket", "Felsökningspaket (*.zip)"}));

  // Saved; a name without extension gets ".zip".
  ui.boxes.clear();
  ui.paths.push_back(env.root / "export");
  export_entry->trigger();
  EXPECT_TRUE(fs::exists(env.root / "export.zip"));
  // The save dialog comes first and the message second, which is why boxes[1] is looked at here
  // and in the failing case below.
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[1],
            (Box{"information", "Felsökningspaket sparat",
                 "Paketet är sparat lokalt. Inget har laddats upp.\nDet innehåller felloggar och versionsinformation, "
                 "inte inloggning eller inspelningar."}));

  // A place that cannot be written.
  ui.boxes.clear();
  // Neither parent folder exists, so the file cannot be created there. The user gets a plain
  // message instead of a system error text.
  ui.paths.push_back(env.root / "missing" / "folder" / "x.zip");
  export_entry->trigger();
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[1], (Box{"error", "Kunde inte spara", "Felsökningspaketet kunde inte sparas. Välj en annan plats."}));

  // Without a log: refused at once, no dialog.
  delete window;
  ui.boxes.clear();
  window = make_window(nullptr);
  menu_entry(QStringLiteral("Spara felsökningspaket…"))->trigger();
  EXPECT_EQ(ui.boxes, (std::vector<Box>{{"error", "Fellogg saknas", "Felloggen är inte tillgänglig i denna körning."}}));
}

TEST_F(SaveUploadWindowTest, SuggestedDiagnosticsNameHasTheLocalTime) {
  // regex_match() has to match the whole name, so extra text before or after would fail. The form
  // is checked, eight digits and then six, not the value of the time.
  EXPECT_TRUE(std::regex_match(diagnostics_file_name(std::chrono::system_clock::now()),
                               std::regex(R"(Vantor-felsokning-\d{8}-\d{6}\.zip)")));
}

}  // namespace
}  // namespace vantor::app::gui

#include "save_upload_window_test.moc"
