// The local library's child process with the real account service: started
// on the first need, its address handed to the account client, a sign-in
// kept across a restart of the service on another port, stopped with the
// window.
#include "app/desktop/local_library.h"

#include "account/access.h"
#include "account/access_error.h"
#include "app/testing/app_env.h"
#include "common/files.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace vantor::app {
namespace {

namespace fs = std::filesystem;

#ifdef VANTOR_TOOL_VANTOR_ACCOUNT_SERVICE
class LocalLibraryTest : public ::testing::Test {
 protected:
  LocalLibraryOptions options() {
    LocalLibraryOptions o;
    o.program = VANTOR_TOOL_VANTOR_ACCOUNT_SERVICE;
    o.data_folder = settings::settings_dir() / kLocalLibraryFolder;
    return o;
  }
  testing::AppEnv env_;
};

TEST_F(LocalLibraryTest, InstalledLayoutIsTheProgramBesideTheWindowAndBibliotekInTheSettingsFolder) {
  const LocalLibraryOptions o = installed_local_library("/opt/Vantor", "/home/u/AppData/Vantor/Recorder");
  EXPECT_EQ(o.program, fs::path("/opt/Vantor") / kLocalLibraryProgram);
  EXPECT_EQ(o.data_folder, fs::path("/home/u/AppData/Vantor/Recorder/Bibliotek"));
}

TEST_F(LocalLibraryTest, StartsOnFirstNeedAndTheAccountClientSignsInThroughIt) {
  auto library = std::make_shared<LocalLibrary>(options());
  EXPECT_FALSE(library->running());
  EXPECT_FALSE(fs::exists(options().data_folder));

  account::set_local_library(library);
  const account::Access access;
  ASSERT_TRUE(access.is_local());
  EXPECT_TRUE(access.library_is_empty());
  EXPECT_TRUE(library->running());
  EXPECT_TRUE(fs::is_directory(options().data_folder));
  const std::string url = library->base_url();
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  EXPECT_EQ(account::validate_base(url), url);

  access.create_account("Rider@Example.test", "first password");
  EXPECT_EQ(library->starts(), 1);
  EXPECT_EQ(library->base_url(), url);

  // The window closes: the service ends; the next run starts it again, on
  // whatever port is free, and the sign-in is still there.
  EXPECT_TRUE(library->stop().has_value());
  EXPECT_FALSE(library->running());
  EXPECT_FALSE(library->stop().has_value());
  const nlohmann::ordered_json state = account::Access().read();
  EXPECT_EQ(state["email"], "rider@example.test");
  EXPECT_FALSE(access.library_is_empty());
  EXPECT_EQ(library->starts(), 2);
  access.login("rider@example.test", "first password");
  try {
    access.login("rider@example.test", "wrong password");
    ADD_FAILURE() << "a wrong password signed in";
  } catch (const account::AccessError& e) {
    EXPECT_EQ(e.code(), "login_failed");
  }
  account::set_local_library(nullptr);
}

TEST_F(LocalLibraryTest, AProgramThatCannotBeStartedIsANetworkErrorWithItsReason) {
  LocalLibraryOptions o = options();
  o.program = env_.root / "missing" / kLocalLibraryProgram;
  LocalLibrary library(o);
  try {
    (void)library.base_url();
    ADD_FAILURE() << "a missing program started";
  } catch (const account::AccessError& e) {
    EXPECT_EQ(e.code(), "network");
  }
  EXPECT_NE(library.last_failure().find("cannot start"), std::string::npos) << library.last_failure();
  EXPECT_FALSE(library.running());
}

TEST_F(LocalLibraryTest, AServiceThatRefusesItsArgumentsEndsTheStartWithItsOutput) {
  LocalLibraryOptions o = options();
  o.extra_arguments = {"--no-such-option"};
  LocalLibrary library(o);
  EXPECT_THROW((void)library.base_url(), account::AccessError);
  const std::string reason = library.last_failure();
  EXPECT_NE(reason.find("ended before it gave its address"), std::string::npos) << reason;
  EXPECT_NE(reason.find("exit status 2"), std::string::npos) << reason;
  EXPECT_FALSE(library.running());
}

#endif  // the account service is built

}  // namespace
}  // namespace vantor::app
