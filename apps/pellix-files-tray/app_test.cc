// The application object over a real engine (never started: what is tested
// here never reaches the server) with recording notifier, log and openers.
#include "app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <regex>

#include "autostart/autostart.h"
#include "autostart/autostart_internal.h"
#include "engine/real_parts.h"
#include "fsx/testing/launch_file_reader.h"
#include "secret/secret.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace pellix::trayapp {
namespace {

using namespace std::chrono_literals;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::Config c;
    c.server_base = "http://127.0.0.1:9";
    c.config_dir = dir_.Join("config");
    c.root = dir_.Join("root");
    c.secrets = secret::NewFileStore(c.config_dir);
    // A browser sign-in that waits until it is called off.
    c.sign_in = [this](const Context& ctx, const std::string&, const std::string&,
                       const engine::LogFunc&) -> Result<api::SignInResult> {
      ++sign_ins_;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> l(m);
      ctx.Wait(l, cv, [] { return false; });
      return ctx.Err();
    };
    engine::UseRealParts(c);
    auto eng = engine::Engine::New(std::move(c));
    ASSERT_TRUE(eng.ok()) << eng.error().Text();
    eng_ = std::move(*eng);
    auto log = logx::Logger::New("", 0, 0, [this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
    });
    ASSERT_TRUE(log.ok());
    AppParts p;
    p.engine = eng_.get();
    p.log = *log;
    p.notifier = std::make_shared<notify::Notifier>(
        nullptr, [this](const Context&, const std::string& t, const std::string& b) {
          std::lock_guard<std::mutex> g(mu_);
          shown_.push_back(t + " / " + b);
          return Error();
        });
    p.config_dir = dir_.Join("config");
    p.log_path = dir_.Join("tray.log");
    p.server = "http://127.0.0.1:9";
    p.refresh_tray = [this] { ++refreshes_; };
    p.open_url = [this](const std::string& u) {
      std::lock_guard<std::mutex> g(mu_);
      opened_.push_back(u);
      return Error();
    };
    parts_ = p;
    app_ = std::make_unique<App>(std::move(p));
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
    app_.reset();
  }
  bool logged(const std::string& part) {
    std::lock_guard<std::mutex> g(mu_);
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  bool shown(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    return std::find(shown_.begin(), shown_.end(), text) != shown_.end();
  }

  testsupport::TempDir dir_;
  AppParts parts_;
  std::unique_ptr<engine::Engine> eng_;
  std::unique_ptr<App> app_;
  std::atomic<int> sign_ins_{0}, refreshes_{0};
  std::mutex mu_;
  std::vector<std::string> lines_, shown_, opened_;
};

TEST_F(AppTest, OneSignInAtATimeAndCancellingIsQuiet) {
  app_->SignIn();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sign_ins_ == 1; }, 20s));
  EXPECT_TRUE(app_->UIState().signing_in);
  EXPECT_GE(refreshes_.load(), 1) << "the menu offers to stop waiting";
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return shown("Finish signing in in your browser / Pellix Files is waiting for the browser "
                     "window it just opened.");
      },
      20s));

  app_->Do("sign_in");
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return shown("Pellix Files / Signing in is already waiting for your browser."); }, 20s));
  EXPECT_EQ(sign_ins_.load(), 1);

  app_->Do("cancel_sign_in");
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return logged("signing in was stopped before it finished") && !app_->SigningIn(); },
      20s));
  EXPECT_FALSE(logged("signing in did not finish"));
  std::lock_guard<std::mutex> g(mu_);
  for (const std::string& s : shown_) EXPECT_EQ(s.find("did not finish"), std::string::npos) << s;
}

TEST_F(AppTest, WithoutTheWindowSectionsNameTheLog) {
  for (const char* action : {"problems", "folders", "activity", "settings", "explain",
                             "review_deletes"}) {
    SCOPED_TRACE(action);
    std::string want = "Pellix Files / The Pellix Files window could not start on this "
                       "computer. The log is at " + dir_.Join("tray.log");
    {
      std::lock_guard<std::mutex> g(mu_);
      shown_.clear();
    }
    app_->Do(action);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return shown(want); }, 20s));
  }
}

// The status page's one-time link reaches the browser only inside a private
// launch file: the app window is given the file, whose path holds no link,
// and the file goes once the browser has used the link.
TEST_F(AppTest, StatusPageOpensThroughAPrivateLaunchFile) {
  app_->Shutdown();
  std::vector<std::string> given;
  AppParts p = parts_;
  p.open_app_window = [&](const std::string& path) {
    given.push_back(path);
    return Error();
  };
  app_ = std::make_unique<App>(std::move(p));
  auto ui = trayui::Server::New(app_.get(), nullptr);
  ASSERT_TRUE(ui.ok()) << ui.error().Text();
  app_->SetServer(ui->get());

  app_->OpenSection("problems");
  app_->OpenSection("activity");
  ASSERT_EQ(given.size(), 2u);
  EXPECT_NE(given[0], given[1]);
  const std::string& file = given[0];
  fsx::testing::ExpectPrivateLaunchFile(file);
  std::string link = fsx::testing::LaunchFileAddress(file);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(link, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?o=([A-Za-z0-9_-]+))")))
      << link;
  EXPECT_EQ(file.find(m[2].str()), std::string::npos) << file;
  EXPECT_EQ(file.find("127.0.0.1"), std::string::npos) << file;

  // The browser's visit: the link is traded for the page, and the file goes.
  httplib::Client browser("127.0.0.1", std::stoi(m[1].str()));
  auto res = browser.Get(("/?o=" + m[2].str()).c_str(), {{"Sec-Fetch-Site", "none"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_FALSE(fsx::testing::LaunchFileExists(file));
  EXPECT_TRUE(fsx::testing::LaunchFileExists(given[1]));
  // The other, never used, goes with the tray.
  ASSERT_TRUE((*ui)->Close().ok());
  app_->Shutdown();
  app_.reset();
  EXPECT_FALSE(fsx::testing::LaunchFileExists(given[1]));
}

TEST_F(AppTest, LinksAndUnknownWords) {
  app_->Do("open_download");  // no update address: the server's download page
  app_->Do("open_website");
  app_->Do("open_billing");
  app_->Do("no_such_action");
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_EQ(opened_, (std::vector<std::string>{"http://127.0.0.1:9/download", "http://127.0.0.1:9",
                                               LinksFor("").billing}));
  EXPECT_EQ(LinksFor("https://x.example/").website, "https://x.example");
  EXPECT_EQ(LinksFor("").website, "https://files.pellix.example");
}

TEST_F(AppTest, DamagedSettingsStartFromDefaultsAndAreRewritten) {
  dir_.WriteFile("config/tray.json", "{nope");
  app_->LoadSettings();
  EXPECT_TRUE(logged("the tray settings file could not be read; starting from defaults"));
  EXPECT_EQ(app_->Settings(), traySettings{});
  app_->SaveWelcomeShown();
  auto back = DecodeSettings(testsupport::ReadFile(dir_.Join("config/tray.json")));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->welcome_shown);
  EXPECT_FALSE(back->first_sync_notified);
}

// Without a usable system store the sign-in goes to a file: the user hears
// so once per settings folder, and never when they asked for the file.
TEST_F(AppTest, TheSignInKeptInAFileIsToldOnce) {
  const std::string told =
      "Your sign-in is kept in a file / This computer has no login keyring for Pellix Files to "
      "use, so your sign-in is kept in a protected file in " + dir_.Join("config") + ".";
  auto start = [&](bool asked_for_file) {
    AppParts p = parts_;
    p.secrets = secret::NewFileStore(dir_.Join("config"));
    auto app = std::make_unique<App>(std::move(p));
    app->LoadSettings();
    app->TellWhereTheSignInIsKept(asked_for_file);
    // Gone, its notification sent: the next start reads the file.
  };
  start(/*asked_for_file=*/true);
  {
    std::lock_guard<std::mutex> g(mu_);
    EXPECT_TRUE(shown_.empty());
  }
  start(false);
  ASSERT_TRUE(shown(told));
  start(false);  // the next start, from the file written
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_EQ(std::count(shown_.begin(), shown_.end(), told), 1);
}

TEST_F(AppTest, AutostartNeedsTheProgramFile) {
  EXPECT_EQ(app_->SetAutostart(true).Text(),
            "this copy of Pellix Files does not know where its own program file is, so it "
            "cannot be started automatically");
  EXPECT_TRUE(app_->AutostartSupported());
  EXPECT_EQ(app_->Info().autostart.back(), '.');
}

// The start at sign-in follows the copy that runs and the options it was
// started with, so that the next sign-in comes up the same way; a settings
// folder that never decided leaves someone else's entry alone. Linux: a
// private autostart folder; Windows: the current user's Run key.
TEST_F(AppTest, StartAtSignInCarriesThisStartsProgramAndOptions) {
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", dir_.Join("xdg"));
  AppParts p = parts_;
  p.exe = dir_.Join("new copy/pellix-files-tray");
  p.autostart_args = {"-server", "http://127.0.0.1:9", "-config-dir", dir_.Join("config")};
  const std::string want = autostart::detail::commandFor(p.exe, p.autostart_args);
  App app(p);
  app.LoadSettings();
  ASSERT_TRUE(autostart::Disable().ok());

  app.RefreshAutostart();
  auto on = autostart::Enabled();
  ASSERT_TRUE(on.ok());
  EXPECT_FALSE(*on) << "off stays off";

  ASSERT_TRUE(autostart::Enable(dir_.Join("old copy/pellix-files-tray"), {}).ok());
  const std::string old = autostart::detail::commandFor(dir_.Join("old copy/pellix-files-tray"), {});
  app.RefreshAutostart();
  EXPECT_EQ(autostart::detail::storedCommand().value_or("?"), old)
      << "this settings folder never decided";

  ASSERT_TRUE(app.SetAutostart(true).ok());
  EXPECT_EQ(autostart::detail::storedCommand().value_or("?"), want);
  EXPECT_TRUE(app.Settings().autostart_decided);

  // An earlier copy's entry is taken over at the next start.
  ASSERT_TRUE(autostart::Enable(dir_.Join("old copy/pellix-files-tray"), {}).ok());
  app.RefreshAutostart();
  EXPECT_EQ(autostart::detail::storedCommand().value_or("?"), want);

  ASSERT_TRUE(app.SetAutostart(false).ok());
  EXPECT_EQ(autostart::detail::storedCommand().value_or("?"), "");
  app.RefreshAutostart();
  EXPECT_EQ(autostart::detail::storedCommand().value_or("?"), "") << "turned off stays off";
}

}  // namespace
}  // namespace pellix::trayapp
