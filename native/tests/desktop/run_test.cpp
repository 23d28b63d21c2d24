// Start-up on a fake shell: the plug-ins and shared records in their order, the dispatcher behind
// the invoke handler, the setup hook when the loop is ready, hide-on-close of "main", the exit
// code, the context thread, and the fatal start-up paths.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/log.h"
#include "lib/run.h"
#include "mdns/mdns_state.h"
#include "pairing_server/pairing_state.h"
#include "shell/headless/headless_app.h"
#include "sync_server/hub_state.h"

namespace morvid::lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands in for the desktop shell that run_app drives. The registration calls just store what they
// get, and build and run play it back in the order a real start needs: plug-ins, window, setup
// hook, ready event, the test's own script, then the headless loop.
class FakeShell final : public shell::DesktopShell {
 public:
  shell::AppHandle& app() override { return app_; }
  void plugin(shell::Plugin p) override { plugins.push_back(std::move(p)); }
  void invoke_handler(shell::InvokeHandler h) override { invoke = std::move(h); }
  void setup(shell::SetupHook h) override { setup_hook = std::move(h); }
  // The context is stored before the error check, so a test can tell that build was reached even
  // when it fails. A set build_error ends it before a plug-in hook runs or the window exists.
  Status build(const config::AppContext& context) override {
    built = context;
    if (build_error) return make_error(*build_error);
    // Hooks run in registration order, and the first failing one ends the build with its own
    // error, so the window is not created.
    for (auto& p : plugins) {
      if (p.on_build) {
        if (auto s = p.on_build(app_); !s) return s;
      }
    }
    (void)app_.create_window(shell::WindowSpec{.label = context.window.label});
    return {};
  }
  // The setup hook runs before the ready event, and while_running comes after both, so a script
  // finds the application fully started. The script runs before run_loop, whose return value
  // becomes the exit code, so a script can set that code with exit.
  int run(shell::RunEventHandler on_event) override {
    if (setup_hook) setup_hook(app_);
    shell::RunEvent ready;
    on_event(app_, ready);
    if (while_running) while_running(on_event);
    return app_.run_loop();
  }

  shell::HeadlessApp app_;
  std::vector<shell::Plugin> plugins;
  shell::InvokeHandler invoke;
  shell::SetupHook setup_hook;
  // Stays empty until build is called.
  std::optional<config::AppContext> built;
  std::optional<std::string> build_error;
  std::function<void(shell::RunEventHandler&)> while_running;
};

// Points HOME and XDG_DATA_HOME at a folder named after the process id, so that the log and
// version files of a start-up land there and not in the user's own data.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child of a death test starts the test binary afresh instead of going on
    // from a fork, which matters because start-up creates threads. The child therefore runs SetUp
    // again, with its own process id and folder.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    root_ = fs::temp_directory_path() / ("morvid-run-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    // The sink goes first because the log file opened during start-up lies under root_.
    log::set_sink(nullptr);
    fs::remove_all(root_);
  }

  // Sends one command through the stored handler and returns its answer. The callback writes to a
  // local, so this suits only commands that answer before the handler returns; otherwise the
  // result is "no answer" and the test fails. Answers are turned from ordered_json into plain
  // json, where key order plays no part in comparisons.
  Result<json> invoke(FakeShell& shell, std::string command, json args = json::object()) {
    std::optional<Result<json>> out;
    shell.invoke(shell.app_, shell::InvokeRequest{std::move(command), std::move(args), nullptr,
                                                   [&](Result<nlohmann::ordered_json> r) {
                                                     if (r) out.emplace(json(*r));
                                                     else out.emplace(std::move(r).take_error());
                                                   }});
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : Result<json>(make_error("no answer"));
  }

  fs::path root_;
};

TEST_F(RunTest, AssemblesTheApplicationInOrderAndRunsTheLoop) {
  FakeShell shell;
  std::vector<std::pair<std::string, bool>> closes;
  std::optional<Result<json>> unknown, hostname;
  // The script runs inside run_app, so it only collects results here; they are checked once
  // run_app has returned.
  shell.while_running = [&](shell::RunEventHandler& on_event) {
    unknown = invoke(shell, "no_such_command");
    hostname = invoke(shell, "get_hostname");
    for (const char* label : {"main", "installer-progress"}) {
      // The handler reports its decision through prevent_close in the event itself. A new event
      // for each label keeps the true set for "main" from carrying over to the next window.
      shell::RunEvent close;
      close.kind = shell::RunEvent::Kind::CloseRequested;
      close.window_label = label;
      on_event(shell.app_, close);
      closes.emplace_back(label, close.prevent_close);
    }
    // A code other than 0 shows that run_app passes on the loop's result and not a fixed success
    // value.
    shell.app_.exit(7);
  };

  EXPECT_EQ(run_app(shell), 7);

  std::vector<std::string> names;
  for (const auto& p : shell.plugins) names.push_back(p.name);
  // The comparison covers order as well as content. Other checks rely on it too, as they reach the
  // single-instance plug-in as plugins[0].
  EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "opener", "fs", "persisted-scope", "dialog",
                                             "autostart", "notification", "updater", "log"}));
  EXPECT_TRUE(shell.plugins[0].on_second_instance);

  auto& states = shell.app_.states();
  // try_get gives null for a type that was not registered, so each line proves that one record was
  // managed under exactly this wrapper type.
  EXPECT_NE(states.try_get<shell::Locked<sync_server::SyncHubState>>(), nullptr);
  EXPECT_NE(states.try_get<shell::Locked<mdns::MdnsState>>(), nullptr);
  EXPECT_NE(states.try_get<shell::Locked<pairing_server::PairingState>>(), nullptr);
  EXPECT_NE(states.try_get<shell::SharedLocked<pairing_server::PairingInner>>(), nullptr);
  EXPECT_NE(states.try_get<shell::SharedLocked<pairing_server::JoinerInner>>(), nullptr);

  ASSERT_TRUE(shell.built.has_value());
  EXPECT_EQ(shell.built->identity.version, "0.3.31");

  ASSERT_TRUE(unknown && !unknown->ok());
  EXPECT_EQ(unknown->error(), "Command no_such_command not found");
  ASSERT_TRUE(hostname.has_value());
  // Either outcome proves that the name reached a registered command: a real host name, or the
  // answer of a command without an implementation. An unregistered name would give the "not found"
  // text checked above.
  EXPECT_TRUE(hostname->ok() || hostname->error() == "not implemented: get_hostname");

  // Closing "main" hides it and keeps the process; other windows close.
  EXPECT_EQ(closes, (std::vector<std::pair<std::string, bool>>{{"main", true}, {"installer-progress", false}}));
  ASSERT_NE(shell.app_.window("main"), nullptr);
  EXPECT_FALSE(shell.app_.window("main")->is_visible());

  // The log plug-in opened Morvid.log in the logs folder; the setup hook ran.
  EXPECT_TRUE(fs::exists(root_ / "data" / "com.morvid.clinic" / "logs" / "Morvid.log"));
  EXPECT_TRUE(fs::exists(root_ / "data" / "com.morvid.clinic" / ".last-seen-version"));
}

TEST_F(RunTest, SecondLaunchShowsTheMainWindow) {
  FakeShell shell;
  shell.while_running = [&](shell::RunEventHandler&) {
    shell::Window* main = shell.app_.window("main");
    ASSERT_NE(main, nullptr);
    main->hide();
    // The window was hidden just before, so its being visible afterwards can only come from this
    // callback.
    shell.plugins[0].on_second_instance(shell.app_, {"morvid"}, "/");
    EXPECT_TRUE(main->is_visible());
    shell.app_.exit(0);
  };
  EXPECT_EQ(run_app(shell), 0);
}

TEST_F(RunTest, ContextThreadHasAnEightMebibyteStack) {
  std::size_t stack = 0;
  char name[16] = {};
  // The lambda runs on the thread that build_context_on_thread starts, so pthread_self describes
  // that thread and not the test's. The two locals are read only after the call has returned.
  auto context = build_context_on_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    // Linux limits a thread name to 16 bytes with its terminator; "morvid-context" takes 14 plus
    // one.
    pthread_getname_np(pthread_self(), name, sizeof name);
    return config::build_app_context();
  });
  ASSERT_TRUE(context.ok()) << context.error();
  // At least, not equal, because the system may provide a larger stack than the one asked for.
  EXPECT_GE(stack, kContextThreadStackSize);
  EXPECT_STREQ(name, "morvid-context");
  EXPECT_EQ(context->window.label, "main");
}

TEST_F(RunTest, FailingContextIsReported) {
  // An exception that left the thread's function would end the process, so it has to be caught
  // there and turned into an error. The caller gets a fixed text without the "bad" of the
  // exception.
  auto context = build_context_on_thread([]() -> config::AppContext { throw std::runtime_error("bad"); });
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error(), "the generated application context failed during creation");
}

TEST_F(RunTest, FatalStartUpErrorsExitWith101) {
  // The block runs in a child process, and run_app has to end that process itself: returning from
  // the block would fail the test. The last argument is a pattern searched for in the child's
  // stderr.
  EXPECT_EXIT(
      {
        FakeShell shell;
        run_app(shell, []() -> config::AppContext { throw std::runtime_error("bad"); });
      },
      ::testing::ExitedWithCode(101), "the generated application context failed during creation");
  EXPECT_EXIT(
      {
        FakeShell shell;
        shell.build_error = "cannot open the display";
        run_app(shell);
      },
      ::testing::ExitedWithCode(101), "failed to build the application: cannot open the display");
  EXPECT_EXIT(
      {
        FakeShell shell;
        shell.app_.states().manage<shell::Locked<mdns::MdnsState>>();
        run_app(shell);
      },
      ::testing::ExitedWithCode(101), "MdnsState.*already being managed");
}

}  // namespace
}  // namespace morvid::lib
