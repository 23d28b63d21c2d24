// Ending the program while the hub runs with a clinic password (so its PIN rotation is pending on
// the shared runtime), a change stream is open and requests are in flight. What the runtime's
// workers and the hub's thread use must outlive them: under ASan/TSan a use after free or a race
// fails these tests; in the plain build they check that the end is prompt and frees the port.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>
#include <thread>

#include "common/http/server.h"
#include "common/log.h"
#include "http/test_support.h"
#include "lib/dispatcher.h"
#include "lib/run.h"
#include "lib/shared_state.h"
#include "shell/desktop_shell.h"
#include "shell/headless/headless_app.h"
#include "shell/runtime.h"
#include "sync_client/child_process.h"

using namespace morvid;
using namespace std::chrono_literals;

namespace {

const std::string kClinic = "mv-7K3M-Q9XW-2HJD";

std::string temp_dir(const char* stem) {
  std::string templ = std::string("/tmp/") + stem + "-XXXXXX";
  return ::mkdtemp(templ.data());
}

bool port_free(std::uint16_t port) { return http::ListenSocket::bind("127.0.0.1", port).ok(); }

bool wait_port_free(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (port_free(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string pair_start_request() {
  return "POST /pair/start HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\nx-morvid-clinicid: " + kClinic +
         "\r\ncontent-length: 200\r\n\r\n{\"msg_a\":\"53";  // the rest of the body never comes
}

// Holds connections to the hub open across the end: one idle keep-alive and, when asked, one
// half-sent body (an exchange in progress: the end then waits for the bounded drain).
struct OpenConnections {
  OpenConnections(std::uint16_t port, bool with_half_body) {
    idle = test::connect_raw(port);
    test::send_all(idle, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    (void)test::read_raw(idle, 2s, "Ready");
    if (!with_half_body) return;
    half = test::connect_raw(port);
    test::send_all(half, pair_start_request());
  }
  ~OpenConnections() {
    for (int fd : {idle, half}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int idle = -1;
  int half = -1;
};

// A hub that takes connections (the kernel's backlog) and never answers: a sync request to it
// is still in progress when the end comes.
struct SilentHub {
  SilentHub() : socket(http::ListenSocket::bind("127.0.0.1", 0).value()) {}
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(socket.local_port()); }
  http::ListenSocket socket;
};

nlohmann::json digest_args(const SilentHub& silent) {
  return {{"hubBaseUrl", silent.base_url()}, {"clinicId", kClinic}, {"collection", "patients"}};
}

// A sanitizer's report, if the text holds one.
bool sanitizer_report(const std::string& text) {
  return text.find("ERROR: AddressSanitizer") != std::string::npos ||
         text.find("WARNING: ThreadSanitizer") != std::string::npos ||
         text.find("runtime error:") != std::string::npos ||
         text.find("ERROR: LeakSanitizer") != std::string::npos;
}

TEST(Exit, TheApplicationHandleGoesWithARunningHub) {
  ::setenv("MORVID_TEST", "1", 1);
  ::setenv("XDG_DATA_HOME", temp_dir("morvid-exit").c_str(), 1);
  auto previous = log::set_stream_sink([](bool, std::string_view) {});
  const std::uint16_t port = 4251;
  for (int round = 0; round < 4; ++round) {
    // Even rounds end as the programs do (stop_for_exit, then the handle), with a sync request in
    // progress; odd rounds drop the handle alone, and the hub's record ends the hub itself.
    const bool orderly = round % 2 == 0;
    {
      SilentHub silent;
      // Made before the application, so that it outlives the runtime whose calls still use it,
      // as in the programs.
      const lib::Dispatcher dispatcher = lib::make_dispatcher();
      shell::HeadlessApp app;
      lib::register_shared_state(app.states());
      std::promise<lib::CommandOutput> done;
      lib::Invocation start;
      start.name = "start_sync_hub";
      start.payload = nlohmann::json{{"port", port}, {"clinicId", kClinic}, {"dbPassword", "pw"}, {"deviceId", "hub"}};
      start.respond = [&done](lib::CommandOutput out) { done.set_value(std::move(out)); };
      dispatcher.invoke(app, std::move(start));
      auto started = done.get_future().get();
      ASSERT_TRUE(started.ok()) << started.error();
      OpenConnections open(port, round < 2);
      if (orderly) {
        lib::Invocation waiting;
        waiting.name = "lan_sync_digest";
        waiting.payload = digest_args(silent);
        waiting.respond = [](lib::CommandOutput) {};
        dispatcher.invoke(app, std::move(waiting));
        std::this_thread::sleep_for(100ms);  // sent, and waiting for the answer
      }
      // Calls still running on the shared runtime when the end comes.
      for (int i = 0; i < 4; ++i) {
        lib::Invocation status;
        status.name = i % 2 ? "get_pairing_pin" : "get_hub_status";
        status.respond = [](lib::CommandOutput) {};
        dispatcher.invoke(app, std::move(status));
      }
      if (orderly) lib::stop_for_exit(app);
    }
    EXPECT_TRUE(port_free(port)) << "round " << round;
  }
  log::set_stream_sink(previous);
}

TEST(Exit, MorvidNodeServeEndsCleanlyWhileItsHubRuns) {
  const char* node = std::getenv("MORVID_NODE");
  ASSERT_NE(node, nullptr);
  const std::uint16_t port = 4252;
  for (int round = 0; round < 3; ++round) {
    const std::string home = temp_dir("morvid-exit-node");
    sync_client_test::ChildProcess child({node, "serve", "--bridge"}, {"XDG_DATA_HOME=" + home, "MORVID_TEST=1"},
                                         /*capture_stderr=*/true);
    child.write_line(R"({"id":1,"cmd":"start_sync_hub","args":{"port":)" + std::to_string(port) + R"(,"clinicId":")" +
                     kClinic + R"(","dbPassword":"pw","deviceId":"hub"}})");
    std::optional<std::string> line;
    while ((line = child.read_line()) && line->find(R"("id":1)") == std::string::npos) {
    }
    ASSERT_TRUE(line.has_value());
    ASSERT_NE(line->find(R"("ok":{"running":true)"), std::string::npos) << *line;
    OpenConnections open(port, round == 0);
    SilentHub silent;
    child.write_line(nlohmann::json{{"id", 2}, {"cmd", "lan_sync_digest"}, {"args", digest_args(silent)}}.dump());
    std::this_thread::sleep_for(100ms);
    // A call still running when the input ends, and the end itself.
    child.write_line(R"({"id":3,"cmd":"get_hub_status"})");
    child.close_stdin();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.wait_exit(20s)) << child.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(child.exit_code(), std::optional<int>(0)) << child.stderr_text();
    EXPECT_TRUE(wait_port_free(port, 5s));
    const std::string stderr_text = child.stderr_to_end();
    EXPECT_FALSE(sanitizer_report(stderr_text)) << stderr_text;
  }
}

// The desktop program's start-up and end on a shell that ends as the GTK shell does: its loop
// returns, then the Exit event is passed while the application and its windows still exist, and
// run_app returns. The program then ends without unwinding (lib::run), so the shell is kept, as
// there, to the end of the process (its discovery heartbeat thread is never joined).
class EndingShell final : public shell::DesktopShell {
 public:
  shell::AppHandle& app() override { return app_; }
  void plugin(shell::Plugin p) override { plugins_.push_back(std::move(p)); }
  void invoke_handler(shell::InvokeHandler h) override { invoke_ = std::move(h); }
  void setup(shell::SetupHook h) override { setup_ = std::move(h); }
  Status build(const config::AppContext& context) override {
    for (auto& p : plugins_) {
      if (p.on_build) {
        if (auto s = p.on_build(app_); !s) return s;
      }
    }
    return app_.create_window(shell::WindowSpec{.label = context.window.label}).ok() ? Status{}
                                                                                       : make_error("no window");
  }
  int run(shell::RunEventHandler on_event) override {
    if (setup_) setup_(app_);
    shell::RunEvent ready;
    on_event(app_, ready);
    if (while_running) while_running();
    const int code = app_.run_loop();
    shell::RunEvent exit;
    exit.kind = shell::RunEvent::Kind::Exit;
    exit.exit_code = code;
    on_event(app_, exit);
    return code;
  }

  // A call as the page makes it, through the invoke handler the start-up installed.
  void call(std::string name, nlohmann::json args, std::function<void(Result<nlohmann::ordered_json>)> respond) {
    invoke_(app_, shell::InvokeRequest{std::move(name), std::move(args), nullptr, std::move(respond)});
  }

  std::function<void()> while_running;
  shell::HeadlessApp app_;

 private:
  std::vector<shell::Plugin> plugins_;
  shell::InvokeHandler invoke_;
  shell::SetupHook setup_;
};

TEST(Exit, TheDesktopProgramEndsItsRuntimeAndHubAtTheExitEvent) {
  ::setenv("MORVID_TEST", "1", 1);
  const std::string home = temp_dir("morvid-exit-desktop");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  auto previous = log::set_stream_sink([](bool, std::string_view) {});
  const std::uint16_t port = 4253;
  static EndingShell* const shell = new EndingShell();  // kept to the end, as the program keeps it
  SilentHub silent;
  std::optional<OpenConnections> open;
  auto answered = std::make_shared<std::atomic<int>>(0);
  shell->while_running = [&] {
    std::promise<Result<nlohmann::ordered_json>> done;
    shell->call("start_sync_hub", {{"port", port}, {"clinicId", kClinic}, {"dbPassword", "pw"}, {"deviceId", "hub"}},
                [&done](Result<nlohmann::ordered_json> out) { done.set_value(std::move(out)); });
    auto started = done.get_future().get();
    if (!started.ok()) {
      ADD_FAILURE() << started.error();
      shell->app_.exit(1);
      return;
    }
    open.emplace(port, false);
    // Calls still running on the shared runtime when the end comes: one waiting on a hub that
    // never answers, and some on this hub's records.
    shell->call("lan_sync_digest", digest_args(silent), [answered](Result<nlohmann::ordered_json>) { ++*answered; });
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 4; ++i) {
      shell->call(i % 2 ? "get_pairing_pin" : "get_hub_status", nlohmann::json::object(),
                  [answered](Result<nlohmann::ordered_json>) { ++*answered; });
    }
    shell->app_.exit(0);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lib::run_app(*shell), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // At the Exit event the runtime's workers were joined and the hub's server thread ended: the
  // port is free and nothing of the runtime runs any more.
  EXPECT_TRUE(port_free(port));
  EXPECT_TRUE(shell->app_.runtime().io().stopped());
  const int seen = answered->load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(answered->load(), seen);
  open.reset();
  log::set_stream_sink(previous);
}

}  // namespace
