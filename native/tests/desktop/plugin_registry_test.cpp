// Plug-in calls of the bridge: grants by window, fs and opener scopes, the log and app
// operations, and the texts of refusals and of operations not built yet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/log.h"
#include "config/app_config.h"
#include "shell/desktop_shell.h"
#include "shell/gtk/plugin_registry.h"
#include "shell/headless/headless_app.h"

namespace morvid::shell::gtk {
namespace {

using nlohmann::json;

// Sends textual plug-in commands through the parser and a registry filled with the built-in
// operations, and catches each answer from the callback. Every test gets a new fixture whose home
// and XDG folders lie in a temporary directory, and most compare the full text of the answer.
// Those texts show how far a call got: a missing grant or a path or URL out of scope gives "not
// allowed", while "not implemented" means the call passed those checks. The environment has to be
// set and the plug-ins registered before a test makes its calls.
class PluginRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's folder. Tests
    // within one process reuse the name, which works because TearDown removes the folder in
    // between.
    home_ = std::filesystem::temp_directory_path() / ("morvid-plugins-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    // The final 1 overwrites values already set. The scope tests build their paths from home_, so
    // these variables must name the same folder.
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    for (auto name : {kPluginSingleInstance, kPluginOpener, kPluginFs, kPluginPersistedScope, kPluginDialog,
                      kPluginAutostart, kPluginNotification, kPluginUpdater, kPluginLog}) {
      registry_.add_plugin(std::string(name));
    }
    add_builtin_operations(registry_, context_);
  }
  void TearDown() override {
    // A test's sink may hold a reference to a local vector that is gone by now, so it must be
    // dropped before anything else is logged.
    log::set_sink(nullptr);
    std::filesystem::remove_all(home_);
  }

  // Turns the callback interface into a return value. The callback writes to a local by reference,
  // so the registry must answer before its call returns; if it does not, the test fails and gets a
  // "no answer" error in place of a result. The command has to be one the parser accepts, since
  // the parsed value is used either way.
  Result<json> call(std::string_view command, const json& args = json::object(), std::string_view window = "main") {
    std::optional<Result<json>> out;
    auto parsed = parse_plugin_command(command);
    EXPECT_TRUE(parsed.has_value()) << command;
    registry_.call(app_, window, *parsed, args, [&](Result<json> r) { out.emplace(std::move(r)); });
    EXPECT_TRUE(out.has_value()) << command << " was not answered";
    return out ? std::move(*out) : Result<json>(make_error("no answer"));
  }

  // For calls expected to fail. An unexpected success is recorded as a failure and gives an empty
  // text, so the caller's comparison with a message fails as well.
  std::string error_of(std::string_view command, const json& args = json::object(), std::string_view window = "main") {
    auto r = call(command, args, window);
    EXPECT_FALSE(r.ok()) << command;
    return r.ok() ? "" : r.error();
  }

  std::filesystem::path home_;
  // Built with the fixture object, thus before SetUp changes the environment. registry_ is
  // declared after context_ and app_, so it is destroyed while both still exist.
  config::AppContext context_ = config::build_app_context();
  HeadlessApp app_;
  PluginRegistry registry_;
};

TEST(PluginCommand, SplitsPluginAndOperation) {
  auto c = parse_plugin_command("plugin:log|log");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->plugin, "log");
  EXPECT_EQ(c->operation, "log");
  EXPECT_EQ(c->name(), "plugin:log|log");
  EXPECT_FALSE(parse_plugin_command("get_hostname").has_value());
  EXPECT_FALSE(parse_plugin_command("plugins:log|log").has_value());
  // A missing bar is not a parse error: the command comes back with an empty operation.
  EXPECT_EQ(parse_plugin_command("plugin:fs")->operation, "");
}

TEST_F(PluginRegistryTest, LogForwardsTheRecordToTheNativeLog) {
  std::vector<std::tuple<log::Level, std::string, std::string>> records;
  // The sink receives views, so the record stores them as strings that outlast the logging call.
  log::set_sink([&](log::Level l, std::string_view t, std::string_view m) { records.emplace_back(l, t, m); });
  auto r = call("plugin:log|log", {{"level", 3}, {"message", "[Morvid] {\"context\":\"boot\"}"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  ASSERT_TRUE(call("plugin:log|log", {{"level", 5}, {"message", "failed"}}).ok());
  // Level 1 is valid and gets a successful answer, but leaves no record: three calls, two records.
  ASSERT_TRUE(call("plugin:log|log", {{"level", 1}, {"message", "trace is below info"}}).ok());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], std::make_tuple(log::Level::Info, std::string("webview"), std::string("[Morvid] {\"context\":\"boot\"}")));
  EXPECT_EQ(records[1], std::make_tuple(log::Level::Error, std::string("webview"), std::string("failed")));
}

TEST_F(PluginRegistryTest, LogRefusesBadArguments) {
  EXPECT_EQ(error_of("plugin:log|log", {{"level", 9}, {"message", "x"}}),
            "invalid args for plugin:log|log: level must be a number from 1 to 5");
  EXPECT_EQ(error_of("plugin:log|log", {{"message", "x"}}),
            "invalid args for plugin:log|log: level must be a number from 1 to 5");
  // The level is valid here, so the refusal can only come from the missing message.
  EXPECT_EQ(error_of("plugin:log|log", {{"level", 3}}), "invalid args for plugin:log|log: message must be a text");
}

TEST_F(PluginRegistryTest, AppOperationsAnswerTheConfiguration) {
  EXPECT_EQ(*call("plugin:app|version"), json("0.3.31"));
  EXPECT_EQ(*call("plugin:app|name"), json("Morvid"));
  EXPECT_EQ(*call("plugin:app|identifier"), json("com.morvid.clinic"));
}

TEST_F(PluginRegistryTest, GrantedOperationsNotBuiltYetSaySo) {
  for (std::string_view c : {"plugin:notification|notify", "plugin:dialog|open", "plugin:updater|check",
                             "plugin:autostart|is_enabled", "plugin:app|bundle_type", "plugin:window|is_visible"}) {
    // No arguments are passed, so this answer must come before any complaint about them.
    EXPECT_EQ(error_of(c), "not implemented: " + std::string(c));
  }
}

TEST_F(PluginRegistryTest, UngrantedOperationsAreRefused) {
  // The refusal speaks of the grant and not of the path, so grants are checked before scopes.
  EXPECT_EQ(error_of("plugin:fs|truncate", {{"path", "/tmp/x"}}),
            "not allowed: plugin:fs|truncate is not granted to the window \"main\"");
  EXPECT_EQ(error_of("plugin:window|set_size"), "not allowed: plugin:window|set_size is not granted to the window \"main\"");
  EXPECT_EQ(error_of("plugin:shell|execute"), "not allowed: plugin:shell|execute is not granted to the window \"main\"");
  // A second window has no grants at all.
  EXPECT_EQ(error_of("plugin:log|log", {{"level", 3}, {"message", "x"}}, "installer-progress"),
            "not allowed: plugin:log|log is not granted to the window \"installer-progress\"");
  EXPECT_EQ(error_of("plugin:app|version", json::object(), "installer-progress"),
            "not allowed: plugin:app|version is not granted to the window \"installer-progress\"");
}

TEST_F(PluginRegistryTest, UnregisteredPluginIsRefused) {
  // Has the operations but no add_plugin calls. With the fixture's registry the same command gets
  // "not implemented", so the lack of registration alone turns it into a refusal, worded like a
  // missing grant.
  PluginRegistry bare;
  add_builtin_operations(bare, context_);
  std::optional<Result<json>> out;
  bare.call(app_, "main", *parse_plugin_command("plugin:dialog|open"), json::object(),
            [&](Result<json> r) { out.emplace(std::move(r)); });
  ASSERT_TRUE(out && !out->ok());
  EXPECT_EQ(out->error(), "not allowed: plugin:dialog|open is not granted to the window \"main\"");
}

TEST_F(PluginRegistryTest, FsPathsAreCheckedAgainstTheScope) {
  const std::string backups = (home_ / "Documents" / "Morvid" / "backups").string();
  // The test creates neither folder nor file, so the check has to accept paths that do not exist
  // yet, at deeper levels too.
  EXPECT_EQ(error_of("plugin:fs|write_file", {{"path", backups + "/2025/a.mvb"}}),
            "not implemented: plugin:fs|write_file");
  // "data" is the XDG_DATA_HOME set in SetUp, and the folder below it is the application
  // identifier.
  const std::string migration = (home_ / "data" / "com.morvid.clinic" / "migration-backups" / "m.json").string();
  EXPECT_EQ(error_of("plugin:fs|read_file", {{"path", migration}}), "not implemented: plugin:fs|read_file");

  // Shares the Documents folder with the allowed one, which must not be enough.
  const std::string sibling = (home_ / "Documents" / "Other" / "a.mvb").string();
  EXPECT_EQ(error_of("plugin:fs|write_file", {{"path", sibling}}),
            "not allowed: the path \"" + sibling + "\" is outside the allowed folders");
  // Both paths of a rename are checked. The old one is inside the scope, so the text names the new
  // one.
  EXPECT_EQ(error_of("plugin:fs|rename", {{"oldPath", backups + "/a.mvb"}, {"newPath", "/etc/a.mvb"}}),
            "not allowed: the path \"/etc/a.mvb\" is outside the allowed folders");
}

TEST_F(PluginRegistryTest, OpenerUrlsAreCheckedAgainstTheScope) {
  EXPECT_EQ(error_of("plugin:opener|open_url", {{"url", "tel:+963111234567"}}), "not implemented: plugin:opener|open_url");
  EXPECT_EQ(error_of("plugin:opener|open_url", {{"url", "mailto:a@example.org"}}), "not implemented: plugin:opener|open_url");
  // Unlike the tel and mailto addresses above, a file URL is stopped by the scope before the
  // operation is reached.
  EXPECT_EQ(error_of("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            "not allowed: the URL \"file:///etc/passwd\" may not be opened");
}

}  // namespace
}  // namespace morvid::shell::gtk
