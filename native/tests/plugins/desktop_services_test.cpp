// Launch at login (the XDG autostart entry), desktop notifications through libnotify on a
// private session bus with a recording notification service, and the opener's refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "plugins/plugin_fixture.h"
#include "shell/plugins/autostart_plugin.h"
#include "shell/plugins/notification_plugin.h"

namespace morvid::shell::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks the desktop services by what they leave behind: the autostart entry file, the opener's
// refusal texts, and the notifications that a separate Python service records. The fixture tests
// send commands through the plug-in bridge, while the others call the C++ functions directly. The
// notification test needs a fixed start order: the bus comes up, its address goes into the
// environment, the service joins, and only then is something shown. Those processes run on their
// own time, so their output files are read repeatedly until the expected content appears or a
// deadline passes.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last try after the deadline, so that a condition which came true during the final sleep
  // still counts.
  return pred();
}

class DesktopServicesTest : public testing::PluginFixture {};

TEST_F(DesktopServicesTest, AutostartLeavesAndRemovesItsDesktopEntry) {
  // The fixture points XDG_CONFIG_HOME at home_/config, so the entry lands in the temporary folder
  // and not in the real user's autostart folder.
  const fs::path entry = home_ / "config" / "autostart" / kAutostartFileName;
  EXPECT_EQ(call("plugin:autostart|is_enabled").value(), json(false));
  ASSERT_TRUE(call("plugin:autostart|enable").ok());
  ASSERT_TRUE(fs::exists(entry));
  const std::string text = read_file(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  EXPECT_NE(text.find("\nName=Morvid\n"), std::string::npos) << text;
  // The quote followed by a slash shows that the program is written as a quoted absolute path,
  // without fixing where the test binary lives.
  EXPECT_NE(text.find("\nExec=\"/"), std::string::npos) << text;
  EXPECT_EQ(call("plugin:autostart|is_enabled").value(), json(true));
  ASSERT_TRUE(call("plugin:autostart|enable").ok()) << "enabling twice is harmless";
  ASSERT_TRUE(call("plugin:autostart|disable").ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call("plugin:autostart|is_enabled").value(), json(false));
  ASSERT_TRUE(call("plugin:autostart|disable").ok()) << "disabling twice is harmless";
}

TEST(AutostartEntry, QuotesTheProgramPath) {
  const std::string text = autostart_entry("/opt/My $App/100%/morvid", "Clinic");
  // Inside the quotes of Exec a dollar sign needs a backslash, and a percent sign is doubled
  // because a single one starts a field code. So 100% becomes 100%% here, while TryExec below
  // holds the plain path with neither change.
  EXPECT_NE(text.find("Exec=\"/opt/My \\$App/100%%/morvid\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTryExec=/opt/My $App/100%/morvid\n"), std::string::npos)
      << "the desktop skips the entry once the program is gone: " << text;
}

// An installed program's login entry starts the package's launcher, which chooses between the
// package's program and the user's newer update at each login; a build folder's program starts
// itself. The layout is a fake package in a temporary folder.
TEST(AutostartEntry, AnInstalledProgramStartsThroughThePackagesLauncher) {
  const fs::path dir = testing::fresh_temp_folder("packaged");
  const PackagedLayout layout{dir / "usr/lib/morvid/morvid", dir / "usr/bin/morvid"};
  const fs::path updates = dir / "home/.local/share/com.morvid.clinic/app";
  // Only the launcher is created. The program and the updates folder never exist on disk, so the
  // cases below must be decided from the paths alone.
  fs::create_directories(layout.launcher.parent_path());
  { std::ofstream(layout.launcher) << "#!/bin/sh\n"; }
  fs::permissions(layout.launcher, fs::perms(0755));
  const std::string launcher = layout.launcher.string();
  struct Case {
    const char* what;
    std::string executable;
    std::string starts;
  };
  // The last two rows guard the comparison with the updates folder: app2 begins with the same
  // letters as app but is another folder, and app/../elsewhere begins inside it but leads out.
  // Both must start themselves, so neither a plain text prefix nor an unresolved path is enough.
  const std::vector<Case> cases = {
      {"the package's program", layout.program.string(), launcher},
      {"the package's program, spelt with ./", (dir / "usr/lib/morvid/./morvid").string(), launcher},
      {"the update in use", (updates / "current/morvid").string(), launcher},
      {"an update's version folder", (updates / "versions/0.3.32/morvid").string(), launcher},
      {"a build folder", "/work/build/native/src/app/morvid", "/work/build/native/src/app/morvid"},
      {"a folder whose name only begins like the updates'", (dir / "home/.local/share/com.morvid.clinic/app2/morvid").string(),
       (dir / "home/.local/share/com.morvid.clinic/app2/morvid").string()},
      {"a path that climbs out of the updates", (updates / "../elsewhere/morvid").string(),
       (updates / "../elsewhere/morvid").string()},
  };
  for (const Case& c : cases) EXPECT_EQ(login_program(c.executable, layout, updates), c.starts) << c.what;

  EXPECT_EQ(login_program(layout.program.string(), PackagedLayout{}, updates), layout.program.string())
      << "a build without the package's layout";
  EXPECT_EQ(login_program((updates / "current/morvid").string(), layout, std::nullopt), (updates / "current/morvid").string())
      << "no application folder";
  // From here the launcher is made worse step by step, first not executable and then absent. This
  // has to follow the table, whose launcher rows need it to be runnable.
  fs::permissions(layout.launcher, fs::perms(0644));
  EXPECT_EQ(login_program(layout.program.string(), layout, updates), layout.program.string()) << "a launcher that cannot run";
  fs::remove(layout.launcher);
  EXPECT_EQ(login_program(layout.program.string(), layout, updates), layout.program.string()) << "the package was removed";
  fs::remove_all(dir);
}

TEST_F(DesktopServicesTest, OpenerRefusesWhatItsScopesDoNotAdmit) {
  // The expected text repeats each URL exactly as it was passed, including the one with a space.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "https://x y", "ftp://a"}) {
    EXPECT_EQ(error_of("plugin:opener|open_url", {{"url", url}}), "not allowed: the URL \"" + std::string(url) + "\" may not be opened");
  }
  EXPECT_TRUE(error_of("plugin:opener|reveal_item_in_dir", {{"path", "/etc/passwd"}}).starts_with("not allowed: "));
}

// A session bus of its own with the recording service on it.
class NotificationBus : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_temp_folder("notify");
    const std::string out = (dir_ / "bus").string();
    ASSERT_EQ(std::system(("dbus-daemon --session --fork --print-address=1 --print-pid=1 > " + out).c_str()), 0);
    // Two line ends mean that both the address and the process number are complete. Before the
    // file has content read_file returns an empty text, which counts as zero lines, and the wait
    // goes on.
    ASSERT_TRUE(eventually([&] {
      const std::string text = read_file(out);
      return std::count(text.begin(), text.end(), '\n') >= 2;
    }));
    std::istringstream lines(read_file(out));
    std::string address, pid;
    std::getline(lines, address);
    std::getline(lines, pid);
    bus_pid_ = std::stoi(pid);
    // Set before the service is started, because the child inherits the environment; libnotify in
    // this process finds the same bus through it.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    const std::string script = std::string(std::getenv("MORVID_SOURCE_DIR")) + "/native/tests/plugins/notification_server.py";
    // With exec the shell is replaced by Python, so pclose later waits for the service itself. The
    // pipe is opened for writing to hold the service's standard input open; its standard output
    // goes to the ready file polled below.
    server_ = ::popen(("exec /usr/bin/python3 " + script + " " + (dir_ / "shown.jsonl").string() + " --until-stdin-closes > " +
                       (dir_ / "ready").string())
                          .c_str(),
                      "w");
    ASSERT_TRUE(eventually([&] { return read_file(dir_ / "ready").find("ready") != std::string::npos; }))
        << "the notification service did not start";
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, so the service may never have been started.
    if (server_ != nullptr) {
      ::pclose(server_);  // the server ends with the bus below
    }
    // The daemon forked away and is known only by its number. The guard matters because kill with
    // 0 would signal the test's own process group.
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    fs::remove_all(dir_);
  }
  // Reads the whole record again on each call, one JSON object per line, so an index is the order
  // of arrival.
  std::vector<json> shown() {
    std::vector<json> out;
    std::istringstream lines(read_file(dir_ / "shown.jsonl"));
    std::string line;
    while (std::getline(lines, line)) out.push_back(json::parse(line));
    return out;
  }

  fs::path dir_;
  int bus_pid_ = 0;
  FILE* server_ = nullptr;
};

TEST_F(NotificationBus, ShowsThroughLibnotifyAndReplacesByTag) {
  ASSERT_TRUE(show_desktop_notification({"Upcoming Appointment", "Rana - 10:30", "appt-1"}).ok());
  // The first notification must be recorded before the next is sent, since its id is what the
  // replacement is compared with.
  ASSERT_TRUE(eventually([&] { return shown().size() == 1; }));
  auto first = shown()[0];
  EXPECT_EQ(first["app"], "Morvid");
  EXPECT_EQ(first["summary"], "Upcoming Appointment");
  EXPECT_EQ(first["body"], "Rana - 10:30");
  ASSERT_TRUE(show_desktop_notification({"Upcoming Appointment", "Rana - 10:35", "appt-1"}).ok());
  ASSERT_TRUE(show_desktop_notification({"Backup", "", ""}).ok());
  // The record counts calls and not visible notifications, so the replacement adds a line of its
  // own and the total is three.
  ASSERT_TRUE(eventually([&] { return shown().size() == 3; }));
  EXPECT_EQ(shown()[1]["replaces"], first["id"]) << "the same tag updates the same notification";
  // In the notification protocol a replaced id of 0 asks for a new notification.
  EXPECT_EQ(shown()[2]["replaces"], 0);
}

}  // namespace
}  // namespace morvid::shell::plugins
