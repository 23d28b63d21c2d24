// The setup hook and the tray on the headless shell with a recording tray backend.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/log.h"
#include "lib/dispatcher.h"
#include "lib/setup_app.h"
#include "shell/headless/headless_app.h"
#include "shell/tray.h"
#include "tray/tray.h"
#include "tray/tray_records.h"

using namespace morvid;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A menu item whose entry doubles as its live state: set_text overwrites entry.text, so tests read
// the current label from there. With fail set, the call reports an error and leaves the text as it
// was.
struct FakeItem : shell::TrayMenuItem {
  explicit FakeItem(shell::TrayMenuEntry e) : entry(std::move(e)) {}
  std::string id() const override { return entry.id; }
  Status set_text(std::string_view t) override {
    if (fail) return make_error("menu item is gone");
    entry.text = std::string(t);
    return {};
  }
  shell::TrayMenuEntry entry;
  bool fail = false;
};

// Keeps the creation values in spec and the current tooltip apart, so a test can check what the
// icon was built with even after updates.
struct FakeIcon : shell::TrayIcon {
  std::string id() const override { return spec.id; }
  Status set_tooltip(std::string_view t) override {
    if (fail) return make_error("tray icon is gone");
    tooltip = std::string(t);
    return {};
  }
  shell::TrayIconSpec spec;
  std::string tooltip;
  bool fail = false;
};

// Hands out fakes and keeps a shared pointer to each, so tests can inspect them, make them fail or
// fire their callbacks after set-up.
struct FakeTray : shell::TrayBackend {
  Result<std::shared_ptr<shell::TrayMenuItem>> create_menu_item(const shell::TrayMenuEntry& e) override {
    auto item = std::make_shared<FakeItem>(e);
    // Items are stored in creation order, which the tests use as the menu position: items[2] is
    // the status line.
    items.push_back(item);
    return std::shared_ptr<shell::TrayMenuItem>(item);
  }
  Result<std::shared_ptr<shell::TrayIcon>> create_icon(const shell::TrayIconSpec& spec) override {
    // Failing before the assignment leaves icon null, so a later icon_by_id finds nothing either.
    if (fail_icon) return make_error("no status notifier host");
    icon = std::make_shared<FakeIcon>();
    icon->spec = spec;
    icon->tooltip = spec.tooltip;
    return std::shared_ptr<shell::TrayIcon>(icon);
  }
  std::shared_ptr<shell::TrayIcon> icon_by_id(std::string_view id) override {
    // icon_removed hides the icon from lookups only. The object stays alive, and so does any
    // handle the application has stored.
    if (icon && icon->spec.id == id && !icon_removed) return icon;
    return nullptr;
  }
  std::vector<std::shared_ptr<FakeItem>> items;
  std::shared_ptr<FakeIcon> icon;
  bool fail_icon = false;
  bool icon_removed = false;
};

// A headless application with a switchable tray and a record of the windows it was asked for.
class TrayApp : public shell::HeadlessApp {
 public:
  shell::TrayBackend* tray_backend() override { return with_tray ? &tray : nullptr; }
  Result<shell::Window*> create_window(const shell::WindowSpec& spec) override {
    // Recorded before the failure check, so specs counts attempts, not windows that exist.
    specs.push_back(spec);
    if (fail_windows) return make_error("cannot open a display");
    return HeadlessApp::create_window(spec);
  }
  FakeTray tray;
  bool with_tray = true;
  bool fail_windows = false;
  std::vector<shell::WindowSpec> specs;
};

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep parallel runs and the tests of one run apart.
    // A folder left by an earlier process with the same id is removed below.
    root = fs::temp_directory_path() / ("morvid-setup-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    // Only the parent exists at this point; creating the data folder itself is left to the code
    // under test.
    dir = root / "com.morvid.clinic";
    // Messages may come from other threads, hence the mutex here and in logged_containing.
    previous_sink = log::set_sink([this](log::Level, std::string_view, std::string_view m) {
      std::lock_guard lock(log_mutex);
      logged.emplace_back(m);
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it has to be replaced before the fixture is
    // destroyed.
    log::set_sink(previous_sink);
    fs::remove_all(root);
  }

  // The tests that wait for the notice depend on the 100 ms here: one polls for up to 200 x 10 ms,
  // the other sleeps 150 ms. A longer value needs longer waits there.
  lib::SetupOptions options() const { return lib::SetupOptions{"0.3.31", std::chrono::milliseconds(100)}; }
  // Bytes come back unchanged. A missing file reads as an empty string, just like an empty one.
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const fs::path& p, std::string_view content) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory iterator has no defined order, so the names are sorted before they are compared
    // with a list.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool logged_containing(std::string_view text) {
    std::lock_guard lock(log_mutex);
    for (const auto& l : logged) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Calls a command and pumps the event loop until it is answered.
  json invoke(const std::string& name, json args, bool* ok = nullptr) {
    std::optional<lib::CommandOutput> out;
    std::mutex m;
    lib::Invocation call;
    call.name = name;
    call.payload = std::move(args);
    // The answer may come from another thread, so out is written and polled under m. The callback
    // refers to locals of this call, so it must not run after the return.
    call.respond = [&](lib::CommandOutput o) {
      std::lock_guard lock(m);
      out.emplace(std::move(o));
    };
    dispatcher.invoke(app, std::move(call));
    // At most 1000 rounds of 5 ms, so about five seconds. The main queue is drained in each round
    // because a command may need work done there before it can answer.
    for (int i = 0; i < 1000; ++i) {
      app.drain_main();
      {
        // The lock is released before the sleep; holding it would keep respond from storing the
        // answer.
        std::lock_guard lock(m);
        if (out) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!out) return "no answer";
    if (ok) *ok = out->ok();
    return out->ok() ? json(out->value()) : json(out->error());
  }

  fs::path root, dir;
  TrayApp app;
  lib::Dispatcher dispatcher = lib::make_dispatcher();
  log::Sink previous_sink;
  std::mutex log_mutex;
  std::vector<std::string> logged;
};

TEST_F(SetupTest, BuildsTheTrayMenuAndIcon) {
  ASSERT_TRUE(lib::setup_app(app, options()));
  const auto& items = app.tray.items;
  ASSERT_EQ(items.size(), 7u);
  // The fields are id, text, enabled and separator. The status line is disabled because it only
  // informs, and separators carry neither id nor text.
  const std::vector<std::tuple<std::string, std::string, bool, bool>> expected = {
      {"open", "Open Morvid", true, false},    {"", "", true, true},  {"status", "No devices connected", false, false},
      {"backup", "Backup Now", true, false},   {"pair", "Pair Device...", true, false},
      {"", "", true, true},                    {"quit", "Quit", true, false}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& e = items[i]->entry;
    EXPECT_EQ(std::make_tuple(e.id, e.text, e.enabled, e.separator), expected[i]) << i;
  }
  ASSERT_TRUE(app.tray.icon);
  const auto& spec = app.tray.icon->spec;
  EXPECT_EQ(spec.id, "morvid-tray");
  EXPECT_EQ(spec.tooltip, "Morvid \u2014 No devices connected");
  EXPECT_FALSE(spec.show_menu_on_left_click);
  ASSERT_EQ(spec.menu.size(), 7u);
  // The pointers are compared, not the texts: the menu has to hold the very item that later
  // updates change, or a new status would not show.
  EXPECT_EQ(spec.menu[2].get(), items[2].get());
  // A 32 x 32 PNG image.
  ASSERT_GE(spec.png.size(), 24u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(spec.png.data()) + 1, 3), "PNG");
  // A PNG has an 8-byte signature with "PNG" at bytes 1 to 3, then 8 bytes of chunk length and
  // type, then width and height as 4-byte big-endian numbers at 16 and 20. Bytes 19 and 23 are
  // therefore their lowest bytes, and 32 appears there directly.
  EXPECT_EQ(spec.png[19], 32);
  EXPECT_EQ(spec.png[23], 32);
  // update_tray_state depends on this record, so it has to refer to the same item as the menu.
  EXPECT_EQ(app.states().get<tray::TrayStatusItem>().item.get(), items[2].get());
  EXPECT_EQ(app.states().get<tray::TrayIconHandle>().icon.get(), app.tray.icon.get());
}

TEST_F(SetupTest, MenuAndIconEventsActOnTheApplication) {
  ASSERT_TRUE(lib::setup_app(app, options()));
  auto created = app.create_window({.label = "main"});
  ASSERT_TRUE(created);
  shell::Window* main = *created;
  const auto& spec = app.tray.icon->spec;

  main->hide();
  spec.on_menu_event("open");
  EXPECT_TRUE(main->is_visible());
  main->hide();
  // None of the next five calls may act: the status line, an unknown id, a right click, a left
  // press and a pointer entering. The window was hidden first, so a wrong reaction would show.
  spec.on_menu_event("status");
  spec.on_menu_event("unknown");
  spec.on_icon_event({shell::TrayIconEvent::Kind::Click, shell::TrayMouseButton::Right, shell::TrayButtonState::Released});
  spec.on_icon_event({shell::TrayIconEvent::Kind::Click, shell::TrayMouseButton::Left, shell::TrayButtonState::Pressed});
  spec.on_icon_event({shell::TrayIconEvent::Kind::Enter, shell::TrayMouseButton::Left, shell::TrayButtonState::Released});
  EXPECT_FALSE(main->is_visible());
  EXPECT_TRUE(app.events().empty());
  // Only the release of the left button counts, so one click with its press and release acts once.
  spec.on_icon_event({shell::TrayIconEvent::Kind::Click, shell::TrayMouseButton::Left, shell::TrayButtonState::Released});
  EXPECT_TRUE(main->is_visible());

  spec.on_menu_event("backup");
  spec.on_menu_event("pair");
  const auto events = app.events();
  // Exactly two events also proves that showing the window, from the menu or the icon, emits
  // nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(std::string("tray-backup-now"), nlohmann::ordered_json(nullptr)));
  EXPECT_EQ(events[1], std::make_pair(std::string("tray-pair-device"), nlohmann::ordered_json(nullptr)));
  EXPECT_FALSE(app.exit_code());
  spec.on_menu_event("quit");
  // exit_code is an optional and was empty just above. An empty one does not equal 0, so this
  // proves that exit was called.
  EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(SetupTest, ClosingMainOnlyHidesIt) {
  shell::Window* main = *app.create_window({.label = "main"});
  // True tells the caller to prevent the close, false to let it go on. Set-up has not run here, so
  // neither this nor the second-launch path needs a tray.
  EXPECT_TRUE(tray::on_close_requested(app, "main"));
  EXPECT_FALSE(main->is_visible());
  EXPECT_FALSE(tray::on_close_requested(app, "installer-progress"));
  tray::on_second_instance(app);
  EXPECT_TRUE(main->is_visible());
}

TEST_F(SetupTest, UpdateTrayStateSetsTooltipAndStatusText) {
  ASSERT_TRUE(lib::setup_app(app, options()));
  // A reference into the fake item, so each later check sees its current text.
  auto& status = app.tray.items[2]->entry.text;
  bool ok = false;
  // Success is answered with null, which json compares equal to nullptr.
  EXPECT_EQ(invoke("update_tray_state", {{"trayState", "conflict"}}, &ok), nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(status, "Sync conflict");
  EXPECT_EQ(app.tray.icon->tooltip, "Morvid \u2014 Sync conflict");

  // State names are case-sensitive, so "Conflict" is refused just like an unknown word. The
  // refusal has to come before any change, as the checks after the loop confirm.
  for (const char* bad : {"Conflict", "offline"}) {
    EXPECT_EQ(invoke("update_tray_state", {{"trayState", bad}}, &ok),
              "invalid args `trayState` for command `update_tray_state`: unknown variant `" + std::string(bad) +
                  "`, expected one of `synced`, `syncing`, `noDevices`, `disabled`, `conflict`, `backupOverdue`");
    EXPECT_FALSE(ok);
  }
  EXPECT_EQ(status, "Sync conflict");
  EXPECT_EQ(app.tray.icon->tooltip, "Morvid \u2014 Sync conflict");

  // Together with "conflict" above, these cover the six accepted states. "backupOverdue" comes
  // last, and the failure checks below expect its text to be still in place.
  const std::pair<const char*, const char*> texts[] = {{"synced", "Synced"},
                                                       {"syncing", "Syncing..."},
                                                       {"noDevices", "No devices connected"},
                                                       {"disabled", "Sync disabled"},
                                                       {"backupOverdue", "Backup overdue"}};
  for (auto [state, text] : texts) {
    EXPECT_EQ(invoke("update_tray_state", {{"trayState", state}}), nullptr);
    EXPECT_EQ(status, text);
    EXPECT_EQ(app.tray.icon->tooltip, std::string("Morvid \u2014 ") + text);
  }

  // A failing tooltip leaves the status text alone; a missing icon is no failure.
  app.tray.icon->fail = true;
  // The tooltip is set before the status text, so its error ends the command early and the text of
  // the last loop round remains.
  EXPECT_EQ(invoke("update_tray_state", {{"trayState", "conflict"}}, &ok), "tray icon is gone");
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, "Backup overdue");
  // The icon still has fail set, so the success below shows that the update looks the icon up by
  // id and does not use the stored handle.
  app.tray.icon_removed = true;
  EXPECT_EQ(invoke("update_tray_state", {{"trayState", "syncing"}}, &ok), nullptr);
  EXPECT_EQ(status, "Syncing...");
  app.tray.items[2]->fail = true;
  EXPECT_EQ(invoke("update_tray_state", {{"trayState", "synced"}}), "menu item is gone");
}

TEST_F(SetupTest, UpdateTrayStateWithoutTheRecordIsRefused) {
  // Set-up has not run, so the status record is absent, and the command has to answer with an
  // error.
  EXPECT_EQ(invoke("update_tray_state", {{"trayState", "synced"}}),
            "state not managed for field `state` on command `update_tray_state`. You must call `.manage()` before using "
            "this command");
}

TEST_F(SetupTest, ATrayThatCannotBeBuiltIsLoggedAndStartUpGoesOn) {
  app.tray.fail_icon = true;
  ASSERT_TRUE(lib::setup_app(app, options()));
  EXPECT_TRUE(logged_containing(R"("action":"tray-failed","error":"no status notifier host")"));
  // The version file is written by the update check, which proves that set-up went on past the
  // failed tray.
  EXPECT_EQ(read(dir / ".last-seen-version"), "0.3.31");
  // The menu items exist before the icon is tried, so the status record is in place and the
  // command succeeds without an icon.
  EXPECT_EQ(invoke("update_tray_state", {{"trayState", "synced"}}), nullptr);

  TrayApp bare;
  bare.with_tray = false;
  // Without a tray backend the status record is still registered. This application shares the data
  // folder, where the current version is already recorded, so no notice is opened.
  ASSERT_TRUE(lib::setup_app(bare, options()));
  EXPECT_NE(bare.states().try_get<tray::TrayStatusItem>(), nullptr);
}

TEST_F(SetupTest, FirstStartRecordsTheVersionOnly) {
  // With no recorded version there is nothing to update from, so neither a marker nor a window
  // appears.
  ASSERT_TRUE(lib::post_update_check(app, options()));
  EXPECT_EQ(files(), std::vector<std::string>{".last-seen-version"});
  EXPECT_EQ(read(dir / ".last-seen-version"), "0.3.31");
  EXPECT_TRUE(app.specs.empty());
}

TEST_F(SetupTest, AnUpdateLeavesTheMarkerAndShowsTheNoticeBriefly) {
  write(dir / ".last-seen-version", "0.3.30\n");
  ASSERT_TRUE(lib::post_update_check(app, options()));
  // The marker's name carries the old version with the newline trimmed, and its content is the new
  // one: 0.3.30 in the name, 0.3.31 inside.
  EXPECT_EQ(files(), (std::vector<std::string>{".last-seen-version", ".pending-migration-0.3.30"}));
  EXPECT_EQ(read(dir / ".pending-migration-0.3.30"), "0.3.31");
  EXPECT_EQ(read(dir / ".last-seen-version"), "0.3.31");
  ASSERT_EQ(app.specs.size(), 1u);
  const auto& w = app.specs[0];
  EXPECT_EQ(w.label, "installer-progress");
  EXPECT_EQ(w.url, "installer-progress.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(420, 180));
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.visible);
  shell::Window* notice = app.window("installer-progress");
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->is_visible());
  // The notice hides from the main queue after its delay, so the queue has to be drained while
  // waiting. The loop gives up after about two seconds.
  for (int i = 0; i < 200 && notice->is_visible(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app.drain_main();
  }
  EXPECT_FALSE(notice->is_visible());

  // The next start finds the versions in agreement: nothing more.
  TrayApp next;
  // A second application on the same folder acts as a restart. The marker stays, as this check
  // does not remove it.
  ASSERT_TRUE(lib::post_update_check(next, options()));
  EXPECT_TRUE(next.specs.empty());
  EXPECT_EQ(files(), (std::vector<std::string>{".last-seen-version", ".pending-migration-0.3.30"}));
}

TEST_F(SetupTest, MarkersAreNamedOnlyAfterAWellFormedVersion) {
  struct Case {
    std::string recorded;
    std::vector<std::string> files;
    bool notice;
  };
  // The recorded text is trimmed first, so "  0.3.31 \r\n" equals the running version and nothing
  // happens. Text that is not a full version must not get into a file name: "../../0.3.30" would
  // lead out of the folder, and "0.3" lacks a part.
  const Case cases[] = {
      {"0.4.0", {".last-seen-version", ".pending-migration-0.4.0"}, true},  // a downgrade is handled alike
      {"  0.3.31 \r\n", {".last-seen-version"}, false},
      {"", {".last-seen-version"}, false},
      {" \n", {".last-seen-version"}, false},
      {"../../0.3.30", {".last-seen-version"}, false},
      {"0.3", {".last-seen-version"}, false},
      {"\xFF\xFE", {".last-seen-version"}, false},  // not UTF-8: counts as a first start
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    write(dir / ".last-seen-version", c.recorded);
    TrayApp fresh;
    ASSERT_TRUE(lib::post_update_check(fresh, options()));
    EXPECT_EQ(files(), c.files) << c.recorded;
    EXPECT_EQ(fresh.specs.size(), c.notice ? 1u : 0u) << c.recorded;
    // Whatever was recorded, the file ends up with the running version, so a malformed entry
    // affects a single start.
    EXPECT_EQ(read(dir / ".last-seen-version"), "0.3.31");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // let the closer finish with fresh
    fresh.drain_main();
  }
}

TEST_F(SetupTest, AnExistingMarkerIsReplacedAndANoticeFailureIsOnlyLogged) {
  write(dir / ".last-seen-version", "0.3.30");
  write(dir / ".pending-migration-0.3.30", "old");
  app.fail_windows = true;
  ASSERT_TRUE(lib::post_update_check(app, options()));
  // The old marker is overwritten, not kept or appended to. The recorded version moves on as well,
  // although the notice window could not be opened.
  EXPECT_EQ(read(dir / ".pending-migration-0.3.30"), "0.3.31");
  EXPECT_EQ(read(dir / ".last-seen-version"), "0.3.31");
  EXPECT_TRUE(logged_containing(R"("action":"notice-window-failed","error":"cannot open a display")"));
}

TEST_F(SetupTest, AnUnwritableDirectoryIsFatal) {
  // A plain file at the folder's path makes creation fail whatever the user's rights, so the test
  // also works as root. Unlike a tray or notice failure, this one is returned to the caller.
  write(root / "com.morvid.clinic", "a file where the directory belongs");
  auto s = lib::setup_app(app, options());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "failed to create " + dir.string() + ": Not a directory (os error 20)");
}

}  // namespace
