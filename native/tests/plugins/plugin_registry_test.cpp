// Plug-in calls of the bridge: grants by window, the log and app operations, and the texts of
// refusals and of operations not built yet.
#include <gtest/gtest.h>

#include <vector>

#include "common/log.h"
#include "plugins/plugin_fixture.h"

namespace morvid::shell::plugins {
namespace {

using nlohmann::json;

class PluginRegistryTest : public testing::PluginFixture {
 protected:
  // The log test's sink holds a reference to a vector local to the test body, which is gone once
  // teardown runs. The sink is replaced first, so that nothing logged by the fixture's own
  // teardown can reach it.
  void TearDown() override {
    log::set_sink(nullptr);
    PluginFixture::TearDown();
  }
};

TEST(PluginCommand, SplitsPluginAndOperation) {
  auto c = parse_plugin_command("plugin:log|log");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->plugin, "log");
  EXPECT_EQ(c->operation, "log");
  EXPECT_EQ(c->name(), "plugin:log|log");
  EXPECT_FALSE(parse_plugin_command("get_hostname").has_value());
  EXPECT_FALSE(parse_plugin_command("plugins:log|log").has_value());
  // A missing bar is no parse failure: the result has a value with an empty operation, so a parsed
  // command is not yet a complete one.
  EXPECT_EQ(parse_plugin_command("plugin:fs")->operation, "");
}

TEST_F(PluginRegistryTest, LogForwardsTheRecordToTheNativeLog) {
  std::vector<std::tuple<log::Level, std::string, std::string>> records;
  log::set_sink([&](log::Level l, std::string_view t, std::string_view m) { records.emplace_back(l, t, m); });
  auto r = call("plugin:log|log", {{"level", 3}, {"message", "[Morvid] {\"context\":\"boot\"}"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  ASSERT_TRUE(call("plugin:log|log", {{"level", 5}, {"message", "failed"}}).ok());
  // This call succeeds although its record is dropped: three calls are accepted and two records
  // arrive, so a page logging below the threshold sees no error.
  ASSERT_TRUE(call("plugin:log|log", {{"level", 1}, {"message", "trace is below info"}}).ok());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], std::make_tuple(log::Level::Info, std::string("webview"), std::string("[Morvid] {\"context\":\"boot\"}")));
  EXPECT_EQ(records[1], std::make_tuple(log::Level::Error, std::string("webview"), std::string("failed")));
}

TEST_F(PluginRegistryTest, LogRefusesBadArguments) {
  // A level outside 1 to 5 and an absent level give the same text. The last case passes a valid
  // level 3, so the absent message is what gets reported.
  EXPECT_EQ(error_of("plugin:log|log", {{"level", 9}, {"message", "x"}}),
            "invalid args for plugin:log|log: level must be a number from 1 to 5");
  EXPECT_EQ(error_of("plugin:log|log", {{"message", "x"}}),
            "invalid args for plugin:log|log: level must be a number from 1 to 5");
  EXPECT_EQ(error_of("plugin:log|log", {{"level", 3}}), "invalid args for plugin:log|log: message must be a text");
}

TEST_F(PluginRegistryTest, AppOperationsAnswerTheConfiguration) {
  EXPECT_EQ(*call("plugin:app|version"), json("0.3.31"));
  EXPECT_EQ(*call("plugin:app|name"), json("Morvid"));
  EXPECT_EQ(*call("plugin:app|identifier"), json("com.morvid.clinic"));
}

TEST_F(PluginRegistryTest, GrantedOperationsNotBuiltYetSaySo) {
  for (std::string_view c : {"plugin:app|bundle_type", "plugin:window|is_visible"}) {
    // Both commands get past the grant check for the window "main", so the refusal names the
    // operation and not a grant. An operation has to leave this list once it is built.
    EXPECT_EQ(error_of(c), "not implemented: " + std::string(c));
  }
}

TEST_F(PluginRegistryTest, UngrantedOperationsAreRefused) {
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
  PluginRegistry bare;
  add_standard_operations(bare, app_, context_);
  // The optional tells a callback that did not run from one that ran with an error. Nothing waits
  // after the call, so the answer must arrive before call returns.
  std::optional<Result<json>> out;
  bare.call(app_, "main", *parse_plugin_command("plugin:dialog|open"), json::object(),
            [&](Result<json> r) { out.emplace(std::move(r)); });
  ASSERT_TRUE(out && !out->ok());
  // A plug-in the registry does not know is refused with the same words as a missing grant.
  EXPECT_EQ(out->error(), "not allowed: plugin:dialog|open is not granted to the window \"main\"");
}

}  // namespace
}  // namespace morvid::shell::plugins
