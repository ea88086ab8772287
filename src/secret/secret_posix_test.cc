#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "secret/secret.h"
#include "secret/secret_internal.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace pellix::secret {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr const char* kKey = "http://127.0.0.1:1|a@b.example";

TEST(FileStorePosix, FilesAreOwnerOnly) {
  TempDir dir;
  std::string settings = (fs::path(dir.Path()) / "settings").string();
  auto store = NewFileStore(settings);
  ASSERT_TRUE(store->Set(kKey, "secret").ok());
  struct stat st{};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string file = (fs::path(settings) / detail::tokenFileName(kKey)).string();
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileStorePosix, ALinkInPlaceOfTheFileIsRefused) {
  TempDir dir;
  auto store = NewFileStore(dir.Path());
  fs::path target = fs::path(dir.Path()) / "elsewhere";
  std::ofstream(target) << "stolen\n";
  fs::create_symlink(target, fs::path(dir.Path()) / detail::tokenFileName(kKey));
  Result<std::string> got = store->Get(kKey);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(Is(got.error(), kErrNoSavedSignIn));
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NewPosix, NoSessionBusOrNoKeyringMeansTheFileStore) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* bus;
    const char* no_keyring;
  } cases[] = {
      {"no session bus", nullptr, nullptr},
      {"PELLIX_NO_KEYRING=yes", "unix:path=/nonexistent", "Yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.bus);
    ScopedEnv nk("PELLIX_NO_KEYRING", c.no_keyring);
    EXPECT_EQ(New(dir.Path())->Where(), "a protected file in " + dir.Path());
  }
}

std::string findProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string full = dirs.substr(start, end - start) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return "";
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The output of a shell command, or "" when it could not run.
std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A D-Bus session bus and a GNOME Keyring of this test's own, in a
// temporary folder, so the user's real keyring is never touched.
class KeyringSession {
 public:
  // Empty when both came up; else why not. Without `login` the keyring
  // starts as on a desktop that never made a login keyring: no default
  // collection.
  std::string Start(bool login = true) {
    std::string dbus = findProgram("dbus-daemon");
    std::string keyring = findProgram("gnome-keyring-daemon");
    if (dbus.empty() || keyring.empty()) return "dbus-daemon or gnome-keyring-daemon is not installed";
    fs::create_directories(fs::path(dir_.Path()) / "data");
    fs::create_directories(fs::path(dir_.Path()) / "run");
    fs::permissions(fs::path(dir_.Path()) / "run", fs::perms::owner_all);
    // A bus of our own configuration, with no service folders: the
    // standard session configuration would start a second, locked keyring
    // by itself when a request beats ours to the bus, and every write would
    // then fail on a collection that never exists.
    const std::string conf = dir_.Path() + "/bus.conf";
    {
      std::ofstream c(conf);
      c << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    std::string out = run(shellQuote(dbus) + " --config-file=" + shellQuote(conf) +
                          " --fork --print-address=1 --print-pid=1");
    std::istringstream lines(out);
    std::string pid;
    std::getline(lines, address_);
    std::getline(lines, pid);
    if (address_.empty() || pid.empty()) return "the private session bus did not start";
    dbus_pid_ = std::atoi(pid.c_str());
    std::string env = "DBUS_SESSION_BUS_ADDRESS=" + shellQuote(address_) +
                      " HOME=" + shellQuote(dir_.Path()) +
                      " XDG_DATA_HOME=" + shellQuote(dir_.Path() + "/data") +
                      " XDG_RUNTIME_DIR=" + shellQuote(dir_.Path() + "/run");
    std::string started =
        run("env " + env + " sh -c " +
            shellQuote((login ? "printf test-password | " : "") + shellQuote(keyring) +
                       " --foreground " + (login ? "--unlock " : "") + "--components=secrets >" +
                       shellQuote(dir_.Path() + "/keyring.log") + " 2>&1 & echo $!"));
    keyring_pid_ = std::atoi(started.c_str());
    if (keyring_pid_ <= 0) return "gnome-keyring-daemon did not start";
    return "";
  }
  ~KeyringSession() {
    if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGTERM);
    if (dbus_pid_ > 0) ::kill(dbus_pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }
  // The keyring files the daemon keeps.
  std::string keyrings() const { return dir_.Path() + "/data/keyrings"; }
  // Waits for the daemon to own its name on the bus; false when it never
  // does.
  bool WaitForService() const {
    std::string gdbus = findProgram("gdbus");
    if (gdbus.empty()) return false;
    return run(shellQuote(gdbus) + " wait --address " + shellQuote(address_) +
               " --timeout 20 org.freedesktop.secrets >/dev/null 2>&1 && echo up") == "up\n";
  }

 private:
  TempDir dir_;
  std::string address_;
  int dbus_pid_ = 0;
  int keyring_pid_ = 0;
};

TEST(KeyringPosix, SecretServiceRoundTrip) {
  KeyringSession session;
  std::string why = session.Start();
  if (!why.empty()) GTEST_SKIP() << why;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address().c_str());
  ScopedEnv nk("PELLIX_NO_KEYRING", nullptr);
  auto store = NewKeyringStore();
  // The daemon takes a moment to claim its name on the bus.
  Error last;
  (void)testsupport::WaitUntil(
      [&] {
        last = store->Set("probe", "x");
        return last.ok();
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(last.ok()) << last.Text();

  TempDir settings;
  std::shared_ptr<Store> chosen = New(settings.Path());
  EXPECT_EQ(chosen->Where(), "the operating system's credential store");

  EXPECT_TRUE(Is(chosen->Get(kKey).error(), kErrNoSavedSignIn));
  ASSERT_TRUE(chosen->Set(kKey, "pfx_first").ok());
  ASSERT_TRUE(chosen->Set(kKey, "pfx_second").ok());
  Result<std::string> got = chosen->Get(kKey);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "pfx_second");
  // Another key is another entry.
  EXPECT_TRUE(Is(chosen->Get(std::string(kKey) + "x").error(), kErrNoSavedSignIn));
  ASSERT_TRUE(chosen->Delete(kKey).ok());
  EXPECT_TRUE(Is(chosen->Get(kKey).error(), kErrNoSavedSignIn));
  EXPECT_TRUE(chosen->Delete(kKey).ok());
  // Nothing went to the settings folder.
  EXPECT_TRUE(fs::is_empty(settings.Path()));
}

// A desktop without a login keyring: nothing may make one (that would ask
// the user at every start); the sign-in goes to the protected file.
TEST(KeyringPosix, NoDefaultKeyringMeansTheFileAndNoNewKeyring) {
  KeyringSession session;
  std::string why = session.Start(/*login=*/false);
  if (!why.empty()) GTEST_SKIP() << why;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address().c_str());
  ScopedEnv nk("PELLIX_NO_KEYRING", nullptr);
  if (!session.WaitForService()) GTEST_SKIP() << "gdbus is missing or the keyring never came up";

  Error direct = NewKeyringStore()->Set(kKey, "pfx_token");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.Text(), "the desktop has no default keyring");

  TempDir settings;
  std::shared_ptr<Store> chosen = New(settings.Path());
  EXPECT_EQ(chosen->Where(), "a protected file in " + settings.Path());
  ASSERT_TRUE(chosen->Set(kKey, "pfx_token").ok());
  EXPECT_TRUE(fs::exists(fs::path(settings.Path()) / detail::tokenFileName(kKey)));
  // No keyring was made, on disk or on the bus.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(session.keyrings(), ec)) {
    ADD_FAILURE() << "a keyring file appeared: " << e.path();
  }
  EXPECT_TRUE(Is(NewKeyringStore()->Get(kKey).error(), kErrNoSavedSignIn));
}

}  // namespace
}  // namespace pellix::secret
