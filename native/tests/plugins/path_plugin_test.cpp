// The path plug-in: POSIX joins and names, and the platform folders.
#include <gtest/gtest.h>

#include "plugins/plugin_fixture.h"
#include "shell/plugins/path_plugin.h"

namespace morvid::shell::plugins {
namespace {

using nlohmann::json;

// Checks path handling at two levels: first the text functions directly, with no disk involved,
// then the same kind of work through plug-in commands with JSON arguments and answers. The second
// level also looks up named folders, which must follow the temporary home and data folders set by
// the fixture.
TEST(PathText, JoinsAndNamesLikePosix) {
  EXPECT_EQ(join_paths({"/home/u/Documents", "Morvid/backups"}), "/home/u/Documents/Morvid/backups");
  // A later piece with a leading slash does not start over from the root, and a trailing slash is
  // dropped.
  EXPECT_EQ(join_paths({"/a/", "/b/", "c/"}), "/a/b/c");
  EXPECT_EQ(join_paths({"/a", "..", "b"}), "/b");
  EXPECT_EQ(join_paths({"", ""}), ".");
  EXPECT_EQ(dirname_of("/a/b/c.morvid"), "/a/b");
  EXPECT_EQ(dirname_of("/a/b/"), "/a");
  EXPECT_EQ(dirname_of("/a"), "/");
  EXPECT_EQ(dirname_of("a"), ".");
  EXPECT_EQ(normalize_path("/a//b/./c/.."), "/a/b");
}

class PathPluginTest : public testing::PluginFixture {};

TEST_F(PathPluginTest, OperationsThroughTheBridge) {
  EXPECT_EQ(call("plugin:path|join", {{"paths", {"/x", "y.morvid"}}}).value(), json("/x/y.morvid"));
  EXPECT_EQ(call("plugin:path|dirname", {{"path", "/x/y.morvid"}}).value(), json("/x"));
  EXPECT_EQ(call("plugin:path|basename", {{"path", "/x/y.morvid"}, {"ext", ".morvid"}}).value(), json("y"));
  // Only the last extension counts, and it comes without its dot.
  EXPECT_EQ(call("plugin:path|extname", {{"path", "/x/y.tar.gz"}}).value(), json("gz"));
  EXPECT_EQ(call("plugin:path|is_absolute", {{"path", "x/y"}}).value(), json(false));
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "Document"}}).value(), json(documents().string()));
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "AppData"}, {"path", "migration-backups"}}).value(),
            json((appdata() / "migration-backups").string()));
  // An unknown folder name is an error and does not fall back to another folder.
  EXPECT_EQ(error_of("plugin:path|resolve_directory", {{"directory", "Music"}}), "unknown folder: Music");
  EXPECT_EQ(error_of("plugin:path|join", {{"paths", "/x"}}), "invalid args for plugin:path|join: paths must be a list of texts");
}

}  // namespace
}  // namespace morvid::shell::plugins
