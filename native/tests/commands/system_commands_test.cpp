/*
 * Tests the commands that deal with the computer and the application itself: host name, printing
 * and restart after an update. They run through the dispatcher against a headless app, with a fake
 * window for printing and a replaced log sink for the restart. The cleaning of text that is not
 * valid UTF-8 is tested directly.
 */
#include <unistd.h>

#include <chrono>
#include <climits>
#include <thread>

#include "command_runner.h"
#include "common/log.h"
#include "mdns/computer_name.h"

using namespace morvid;
using morvid::testing::CommandTest;
using nlohmann::json;

namespace {

class SystemCommands : public CommandTest {};

TEST_F(SystemCommands, HostnameIsTheComputersName) {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the zero fill leaves a terminator even for a name
  // of full length.
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  std::string expected(buf);
  // Keeps the part before the first dot; without a dot, find gives npos and the whole name stays.
  expected = expected.substr(0, expected.find('.'));
  auto answer = invoke("get_hostname", {{"anything", 1}});
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, expected);
}

TEST(LossyUtf8, KeepsValidTextAndReplacesTheRest) {
  EXPECT_EQ(mdns::lossy_utf8("clinic-\xD8\xB9\xD9\x8A\xD8\xA7\xD8\xAF\xD8\xA9"), "clinic-\xD8\xB9\xD9\x8A\xD8\xA7\xD8\xAF\xD8\xA9");
  // The literal is split because "b" would otherwise be read as part of the hex escape.
  EXPECT_EQ(mdns::lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // Neither byte can belong to a valid sequence, so each gets its own replacement character; the
  // three bytes of the surrogate below give three.
  EXPECT_EQ(mdns::lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
  EXPECT_EQ(mdns::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(mdns::lossy_utf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");  // a cut sequence is one replacement
  EXPECT_EQ(mdns::lossy_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

// A window whose print can be made to fail and which counts the attempts, failed ones included.
class PrintableWindow : public shell::Window {
 public:
  std::string label() const override { return "main"; }
  void show() override {}
  void hide() override {}
  void unminimize() override {}
  void set_focus() override {}
  void close() override {}
  bool is_visible() const override { return true; }
  Status print() override {
    ++prints;
    if (fail) return make_error("printing is not available");
    return {};
  }
  int prints = 0;
  bool fail = false;
};

TEST_F(SystemCommands, PrintWebviewPrintsTheCallingWindow) {
  // Called without a window, the command has nothing to print and answers with an error.
  auto answer = invoke("print_webview");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "current webview is not a WebviewWindow");
  PrintableWindow window;
  answer = invoke("print_webview", json::object(), &window);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_EQ(window.prints, 1);
  window.fail = true;
  answer = invoke("print_webview", json::object(), &window);
  EXPECT_EQ(answer.value, "printing is not available");
}

TEST_F(SystemCommands, RestartAfterUpdateLogsTheVersionBeingLeftAndRestarts) {
  std::vector<std::pair<std::string, std::string>> lines;
  // Keeps Info lines alone, so output at other levels cannot upset the count of one below.
  auto previous = log::set_sink([&](log::Level level, std::string_view target, std::string_view message) {
    if (level == log::Level::Info) lines.emplace_back(std::string(target), std::string(message));
  });
  auto answer = invoke("restart_after_update");
  // Restored before the checks, because the sink refers to the local lines and an ASSERT may leave
  // the test early.
  log::set_sink(previous);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "morvid_lib");
  EXPECT_EQ(lines[0].second,
            R"([Morvid] {"context":"updater","action":"restart-after-install","fromVersion":"0.3.31"})");
  // The headless shell's restart ends its loop, after the answer.
  for (int i = 0; i < 500 && !app.exit_code(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The loop above waits in 500 steps of 2 ms, about a second, since the exit code may be set only
  // after the answer has arrived.
  EXPECT_TRUE(app.exit_code().has_value());
}

}  // namespace
