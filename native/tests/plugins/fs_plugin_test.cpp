// The fs plug-in: a table of calls inside and outside each scope (with "..", symbolic links out
// of a scope, relative paths and NUL bytes), picked paths that persist, chunked reads and writes,
// and the durable whole-file operations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "common/hex.h"
#include "plugins/plugin_fixture.h"
#include "shell/plugins/fs_scope.h"

namespace morvid::shell::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sends file commands through the plug-in bridge and then looks at the disk directly, so that both
// the answer and its effect are checked. The fixture lays out two folders inside the scope and one
// outside it, with symbolic links leading from the inside out. A scope refusal is told from other
// failures by its "not allowed: " text, and the outside folder is inspected to show that nothing
// was touched. Open files are known by a rid that stays valid until it is closed through the
// resources plug-in. The last test calls the path resolution by itself.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Throws when the folder is missing, so a passing check also shows that the folder itself is still
// there.
bool folder_is_empty(const fs::path& p) { return fs::is_empty(p); }

class FsPluginTest : public testing::PluginFixture {
 protected:
  // The base SetUp has to run first: documents() and appdata() are built from home_, which is
  // empty until then.
  void SetUp() override {
    PluginFixture::SetUp();
    backups_ = documents() / "Morvid" / "backups";
    migration_ = appdata() / "migration-backups";
    other_ = documents() / "Other";
    for (const auto& d : {backups_, migration_, other_, backups_ / "x"}) fs::create_directories(d);
    // An existing folder outside the scope, reachable by a path that looks as if it were inside.
    fs::create_directory_symlink(other_, backups_ / "out");
    // The target does not exist, so a write that followed this link would create new.txt in the
    // outside folder.
    fs::create_symlink(other_ / "new.txt", backups_ / "dangling");
  }

  // The data is always "hi" in base64; the tests compare files with that text.
  json write_args(const std::string& path) { return {{"path", path}, {"data", crypto::base64_encode(crypto::as_bytes("hi"))}}; }

  // backups_ and migration_ are inside the scope from the start, while other_ stays outside until
  // a test picks it.
  fs::path backups_, migration_, other_;
};

TEST_F(FsPluginTest, WritesInsideTheScopesAndRefusesEverythingOutside) {
  const std::string b = backups_.string();
  const std::string m = migration_.string();
  const std::string d = documents().string();
  struct Case {
    std::string path;
    bool allowed;
    fs::path lands;  // where an allowed write ends up
  };
  // A ".." is fine after a folder that exists, so x/../back.morvid lands in backups. After a
  // missing folder it is refused, although missing/../escape.morvid would also land in backups if
  // it were shortened as text. The rows backups-evil and migration-backups-other share only their
  // first letters with an allowed folder. The NUL row is put together from pieces because a plain
  // literal would end at the NUL.
  const std::vector<Case> cases = {
      {b + "/a.morvid", true, backups_ / "a.morvid"},
      {b + "/x/nested.morvid", true, backups_ / "x" / "nested.morvid"},
      {b + "/x/../back.morvid", true, backups_ / "back.morvid"},
      {m + "/morvid-backup-2026-01-01-000000.morvid", true, migration_ / "morvid-backup-2026-01-01-000000.morvid"},
      {b + "//double//slash.morvid", true, backups_ / "double" / "slash.morvid"},
      {d + "/Other/a.morvid", false, {}},
      {b + "/../../Other/dots.morvid", false, {}},
      {b + "/../backups-sibling.morvid", false, {}},
      {d + "/Morvid/backups-evil/a.morvid", false, {}},
      {b + "/out/through-link.morvid", false, {}},
      {b + "/dangling", false, {}},
      {b + "/missing/../escape.morvid", false, {}},
      {"Documents/Morvid/backups/relative.morvid", false, {}},
      {"./relative.morvid", false, {}},
      {"", false, {}},
      {std::string(b + "/nul") + std::string(1, '\0') + ".morvid", false, {}},
      {appdata().string() + "/.persisted-scope", false, {}},
      {appdata().string() + "/migration-backups-other/a", false, {}},
      {"/etc/morvid.morvid", false, {}},
  };
  // Folders that an allowed write needs are made first (mkdir is in the scope too).
  ASSERT_TRUE(call("plugin:fs|mkdir", {{"path", b + "/double"}, {"options", {{"recursive", true}}}}).ok());
  for (const Case& c : cases) {
    auto r = call("plugin:fs|write_file", write_args(c.path));
    if (c.allowed) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_EQ(read_text(c.lands), "hi") << c.path;
    } else {
      // A wrongly allowed write stops the test here, before its answer is asked for an error text.
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_TRUE(r.error().starts_with("not allowed: ")) << r.error();
    }
  }
  // One check covers four rows: the direct path, the one with dots, the one through the link, and
  // the dangling link, whose target would have appeared here.
  EXPECT_TRUE(folder_is_empty(other_)) << "a refused write left a file outside the scope";
  EXPECT_FALSE(fs::exists(documents() / "Morvid" / "backups-evil"));
  EXPECT_FALSE(fs::exists(documents() / "Morvid" / "backups-sibling.morvid"));
  EXPECT_FALSE(fs::exists(appdata() / ".persisted-scope"));
  // A relative path would have been taken from the working folder of the test process.
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative.morvid"));
}

TEST_F(FsPluginTest, RefusalTextsNameThePath) {
  const std::string outside = (other_ / "a.morvid").string();
  EXPECT_EQ(error_of("plugin:fs|write_file", write_args(outside)),
            "not allowed: the path \"" + outside + "\" is outside the allowed folders");
  EXPECT_EQ(error_of("plugin:fs|read_file", {{"path", "backups/a"}}), "not allowed: the path \"backups/a\" is not absolute");
  // The explicit length of 4 keeps the NUL and the b after it. This refusal does not quote the
  // path, unlike the two above.
  EXPECT_EQ(error_of("plugin:fs|exists", {{"path", std::string("/a\0b", 4)}}), "not allowed: the path contains a NUL byte");
  // A missing argument is reported as invalid arguments and not as a scope refusal, so callers can
  // tell the two apart.
  EXPECT_EQ(error_of("plugin:fs|read_file", json::object()), "invalid args for plugin:fs|read_file: path must be a text");
}

TEST_F(FsPluginTest, EveryPathOperationChecksEveryPathBeforeTouchingAnything) {
  const std::string inside = (backups_ / "keep.morvid").string();
  ASSERT_TRUE(call("plugin:fs|write_file", write_args(inside)).ok());
  const std::string outside = (other_ / "stolen.morvid").string();
  // Rename and copy take two paths, and one good path must not carry the other. The four calls put
  // the outside path once on each side of each operation.
  EXPECT_FALSE(call("plugin:fs|rename", {{"oldPath", inside}, {"newPath", outside}}).ok());
  EXPECT_FALSE(call("plugin:fs|copy_file", {{"fromPath", inside}, {"toPath", outside}}).ok());
  EXPECT_FALSE(call("plugin:fs|copy_file", {{"fromPath", "/etc/hostname"}, {"toPath", inside + "2"}}).ok());
  EXPECT_FALSE(call("plugin:fs|rename", {{"oldPath", (other_ / "x").string()}, {"newPath", inside + "3"}}).ok());
  // A rename carried out before its second path was checked would have taken this file away.
  EXPECT_EQ(read_text(inside), "hi");
  EXPECT_TRUE(folder_is_empty(other_));
  EXPECT_FALSE(fs::exists(inside + "2"));

  // Each operation is tried on the outside folder by its own path and again through the link, so
  // the decision must rest on the resolved path. Even exists is refused, so it does not tell what
  // lies outside.
  for (std::string_view op : {"read_file", "read_text_file", "stat", "exists", "read_dir", "remove", "mkdir"}) {
    const std::string command = "plugin:fs|" + std::string(op);
    EXPECT_TRUE(error_of(command, {{"path", other_.string()}}).starts_with("not allowed: ")) << op;
    EXPECT_TRUE(error_of(command, {{"path", (backups_ / "out").string()}}).starts_with("not allowed: ")) << op;
  }
  // The loop included remove on this folder, by both paths.
  EXPECT_TRUE(fs::exists(other_));
  // Open is checked apart from the loop because its options could create the file; the empty
  // folder below shows that it did not.
  EXPECT_FALSE(call("plugin:fs|open", {{"path", (backups_ / "out" / "f").string()},
                                       {"options", {{"write", true}, {"create", true}}}})
                   .ok());
  EXPECT_TRUE(folder_is_empty(other_));
}

TEST_F(FsPluginTest, APickedFolderJoinsTheScopeAndIsRememberedAcrossRuns) {
  const std::string target = (other_ / "picked.morvid").string();
  // The same write is refused first, which shows that the pick below is what admits it.
  EXPECT_FALSE(call("plugin:fs|write_file", write_args(target)).ok());
  ASSERT_TRUE(services_->scope->allow(other_, /*folder=*/true).ok());
  ASSERT_TRUE(call("plugin:fs|write_file", write_args(target)).ok()) << "picked folder not in scope";
  // The pick admits the folder itself and not just the files in it.
  ASSERT_TRUE(call("plugin:fs|exists", {{"path", other_.string()}}).ok());

  // A picked file admits that file only.
  const fs::path lone = documents() / "lone.morvid";
  // The unnamed stream closes at the end of the statement, so the text is on disk before it is
  // read back.
  std::ofstream(lone) << "restore me";
  ASSERT_TRUE(services_->scope->allow(lone, /*folder=*/false).ok());
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", lone.string()}}).value(), json("restore me"));
  EXPECT_FALSE(call("plugin:fs|write_file", write_args((documents() / "lone2.morvid").string())).ok());

  // The next run (a fresh scope over the same folders) reads the persisted picks.
  auto next_run = make_app_scope(app_);
  EXPECT_TRUE(next_run->check(target).ok());
  EXPECT_TRUE(next_run->check(lone.string()).ok());
  EXPECT_FALSE(next_run->check((documents() / "lone2.morvid").string()).ok());
  struct stat st {};
  // Only the presence of the file is checked.
  ASSERT_EQ(::stat((appdata() / kPersistedScopeFile).c_str(), &st), 0);
}

TEST_F(FsPluginTest, ChunkedWritesAndReadsRoundTripWithSeekAndStat) {
  const std::string path = (backups_ / "big.morvid.tmp").string();
  auto rid = call("plugin:fs|open", {{"path", path}, {"options", {{"write", true}, {"create", true}, {"truncate", true}}}});
  ASSERT_TRUE(rid.ok()) << rid.error();
  std::vector<std::uint8_t> all;
  crypto::Sha256 written;
  for (int i = 0; i < 9; ++i) {
    // Each chunk is 17 bytes longer than the one before, from 1,048,576 to 1,048,712 bytes, so the
    // boundaries do not stay on round offsets. The total is 9,437,796 bytes.
    std::vector<std::uint8_t> chunk((1 << 20) + 17 * i);
    // Adding i shifts the pattern for each chunk, so swapped or repeated chunks would change the
    // hash.
    for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<std::uint8_t>((k * 31 + i) & 0xff);
    written.update(chunk);
    auto n = call("plugin:fs|write", {{"rid", *rid}, {"data", crypto::base64_encode(chunk)}});
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(n->get<std::size_t>(), chunk.size());
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
  ASSERT_TRUE(call("plugin:resources|close", {{"rid", *rid}}).ok());
  // A closed rid is refused by name and does not reach another file.
  EXPECT_EQ(error_of("plugin:fs|write", {{"rid", *rid}, {"data", ""}}), "no open file with rid " + rid->dump());

  auto info = call("plugin:fs|stat", {{"path", path}});
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["size"].get<std::size_t>(), all.size());
  EXPECT_TRUE((*info)["isFile"].get<bool>());
  EXPECT_TRUE((*info)["mtime"].is_number());

  auto in = call("plugin:fs|open", {{"path", path}, {"options", {{"read", true}}}});
  ASSERT_TRUE(in.ok());
  // The footer: seek from the end, as the restore reads it.
  auto at = call("plugin:fs|seek", {{"rid", *in}, {"offset", -5}, {"whence", 2}});
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->get<std::size_t>(), all.size() - 5);
  // Asks for 64 bytes where 5 are left: a short read at the end is a normal answer, and nread
  // tells how much came.
  auto tail = call("plugin:fs|read", {{"rid", *in}, {"len", 64}});
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ((*tail)["nread"], 5);
  EXPECT_EQ(*crypto::base64_decode((*tail)["data"].get<std::string>()),
            std::vector<std::uint8_t>(all.end() - 5, all.end()));
  // The tail read left the position at the end, so without this the loop would stop at once with
  // nothing read.
  ASSERT_TRUE(call("plugin:fs|seek", {{"rid", *in}, {"offset", 0}, {"whence", 0}}).ok());
  crypto::Sha256 read_back;
  std::size_t total = 0;
  for (;;) {
    // Up to 3 MiB at a time, a size unlike the written chunks, so the data must join up across
    // their boundaries. Full reads would give three of 3,145,728 bytes, then 612, then 0.
    auto part = call("plugin:fs|read", {{"rid", *in}, {"len", 3 << 20}});
    ASSERT_TRUE(part.ok()) << part.error();
    // An nread of 0 is the only sign of the end of the file; a short read is not.
    if ((*part)["nread"] == 0) break;
    auto bytes = crypto::base64_decode((*part)["data"].get<std::string>());
    ASSERT_TRUE(bytes.has_value());
    total += bytes->size();
    read_back.update(*bytes);
  }
  EXPECT_EQ(total, all.size());
  EXPECT_EQ(read_back.finish(), written.finish());
  auto fstat = call("plugin:fs|fstat", {{"rid", *in}});
  ASSERT_TRUE(fstat.ok());
  EXPECT_EQ((*fstat)["size"].get<std::size_t>(), all.size());
  ASSERT_TRUE(call("plugin:resources|close", {{"rid", *in}}).ok());
  // Both rids were closed, so no open file may remain in the table.
  EXPECT_EQ(services_->resources->size(), 0u);

  // The finished backup is moved into place and read whole.
  const std::string final_path = (backups_ / "big.morvid").string();
  ASSERT_TRUE(call("plugin:fs|rename", {{"oldPath", path}, {"newPath", final_path}}).ok());
  auto whole = call("plugin:fs|read_file", {{"path", final_path}});
  ASSERT_TRUE(whole.ok());
  // A whole-file read answers with the base64 text itself, while a chunked read answers with an
  // object holding nread and data.
  EXPECT_EQ(*crypto::base64_decode(whole->get<std::string>()), all);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FsPluginTest, OpenRefusesBadModesAndMissingFiles) {
  const std::string path = (backups_ / "m.morvid").string();
  EXPECT_EQ(error_of("plugin:fs|open", {{"path", path}, {"options", json::object()}}),
            "invalid args for plugin:fs|open: open needs read, write or append");
  EXPECT_EQ(error_of("plugin:fs|open", {{"path", path}, {"options", {{"read", true}, {"create", true}}}}),
            "invalid args for plugin:fs|open: create and truncate need write");
  // The path is inside the scope, so the failure comes from the system: error 2 is a missing file.
  EXPECT_TRUE(error_of("plugin:fs|open", {{"path", path}, {"options", {{"read", true}}}}).ends_with("(os error 2)"));
  // The data is not valid base64 either, yet the answer names the rid: the open file is looked up
  // before the data is decoded.
  EXPECT_EQ(error_of("plugin:fs|write", {{"rid", 9}, {"data", "@@"}}), "no open file with rid 9");
  // A number written as text is not converted.
  EXPECT_EQ(error_of("plugin:fs|read", {{"rid", "1"}, {"len", 1}}), "invalid args for plugin:fs|read: rid must be an integer");
}

TEST_F(FsPluginTest, BytesCrossAsBase64Only) {
  const std::string path = (backups_ / "b.bin").string();
  // A list of numbers is refused although its values would fit in bytes.
  EXPECT_EQ(error_of("plugin:fs|write_file", {{"path", path}, {"data", json::array({1, 2, 3})}}),
            "invalid args for plugin:fs|write_file: data must be a text");
  EXPECT_EQ(error_of("plugin:fs|write_file", {{"path", path}, {"data", "not base64!"}}),
            "invalid args for plugin:fs|write_file: data must be base64 text");
  // The data has to be checked before the file is opened, or a bad call would leave an empty file
  // behind.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FsPluginTest, BytesCarriedRawWriteWhatTheirBase64Writes) {
  // The length of 13 takes in the literal's closing NUL, so the data begins and ends with a zero
  // byte. Together with 0xfe and 0xff, which no UTF-8 text contains, this shows that nothing is
  // cut at a NUL or treated as text.
  const std::string bytes("\0\x01\xfe\xff bytes \x80", 13);
  const auto raw = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  ASSERT_TRUE(call("plugin:fs|write_file", {{"path", (backups_ / "b64").string()}, {"data", crypto::base64_encode(raw)}}).ok());
  // The same argument may hold a JSON binary value, which needs no decoding; both forms must give
  // the same file.
  ASSERT_TRUE(call("plugin:fs|write_file", {{"path", (backups_ / "raw").string()}, {"data", json::binary(raw)}}).ok());
  EXPECT_EQ(read_text(backups_ / "raw"), bytes);
  EXPECT_EQ(read_text(backups_ / "b64"), bytes);
  EXPECT_FALSE(call("plugin:fs|write_file", {{"path", (backups_ / "n").string()}, {"data", 5}}).ok());
}

TEST_F(FsPluginTest, WholeFileWritesReplaceAtomicallyAndKeepNoTemporaryFile) {
  const fs::path path = backups_ / "w.json";
  ASSERT_TRUE(call("plugin:fs|write_file", write_args(path.string())).ok());
  ASSERT_TRUE(call("plugin:fs|write_file", {{"path", path.string()}, {"data", crypto::base64_encode(crypto::as_bytes("second"))}}).ok());
  EXPECT_EQ(read_text(path), "second");
  // Append keeps the old content, so "second" becomes "second+more", where a plain write would
  // have left "+more".
  ASSERT_TRUE(call("plugin:fs|write_file",
                   {{"path", path.string()}, {"data", crypto::base64_encode(crypto::as_bytes("+more"))}, {"options", {{"append", true}}}})
                  .ok());
  EXPECT_EQ(read_text(path), "second+more");
  // With create turned off, a write to a missing file fails and does not make it.
  EXPECT_FALSE(call("plugin:fs|write_file", {{"path", (backups_ / "none").string()}, {"data", ""}, {"options", {{"create", false}}}}).ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(backups_)) names.push_back(e.path().filename().string());
  // Looks for leftovers after a new file, a replacement, an append and a failed write together.
  for (const auto& n : names) EXPECT_FALSE(n.ends_with(".tmp")) << n;

  ASSERT_TRUE(call("plugin:fs|copy_file", {{"fromPath", path.string()}, {"toPath", (migration_ / "copy.json").string()}}).ok());
  EXPECT_EQ(read_text(migration_ / "copy.json"), "second+more");
}

TEST_F(FsPluginTest, FoldersAreListedMadeAndRemoved) {
  ASSERT_TRUE(call("plugin:fs|mkdir", {{"path", (backups_ / "a" / "b" / "c").string()}, {"options", {{"recursive", true}}}}).ok());
  // Without recursive the parent must exist, and p does not.
  EXPECT_FALSE(call("plugin:fs|mkdir", {{"path", (backups_ / "p" / "q").string()}}).ok());
  ASSERT_TRUE(call("plugin:fs|write_file", write_args((backups_ / "a" / "f.morvid").string())).ok());
  auto listing = call("plugin:fs|read_dir", {{"path", (backups_ / "a").string()}});
  ASSERT_TRUE(listing.ok());
  std::map<std::string, json> by_name;
  for (const json& e : *listing) by_name[e["name"].get<std::string>()] = e;
  // Only direct children are listed: b and f.morvid, but not c, which lies inside b.
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_TRUE(by_name["b"]["isDirectory"].get<bool>());
  EXPECT_TRUE(by_name["f.morvid"]["isFile"].get<bool>());
  auto root = call("plugin:fs|read_dir", {{"path", backups_.string()}});
  ASSERT_TRUE(root.ok());
  bool saw_link = false;
  // A link is reported as a link even though its target is a folder outside the scope.
  for (const json& e : *root) saw_link = saw_link || (e["name"] == "out" && e["isSymlink"].get<bool>());
  EXPECT_TRUE(saw_link);

  EXPECT_EQ(call("plugin:fs|exists", {{"path", (backups_ / "a" / "f.morvid").string()}}).value(), json(true));
  // A missing file inside the scope is a successful answer of false, not an error.
  EXPECT_EQ(call("plugin:fs|exists", {{"path", (backups_ / "a" / "g.morvid").string()}}).value(), json(false));
  EXPECT_FALSE(call("plugin:fs|remove", {{"path", (backups_ / "a").string()}}).ok()) << "a full folder needs recursive";
  ASSERT_TRUE(call("plugin:fs|remove", {{"path", (backups_ / "a").string()}, {"options", {{"recursive", true}}}}).ok());
  EXPECT_FALSE(fs::exists(backups_ / "a"));
  // Removing the link inside the scope resolves to its target outside it: refused, target kept.
  EXPECT_FALSE(call("plugin:fs|remove", {{"path", (backups_ / "out").string()}, {"options", {{"recursive", true}}}}).ok());
  EXPECT_TRUE(fs::exists(other_));
}

TEST_F(FsPluginTest, RemovingALinkRemovesTheLinkNeverWhatItPointsAt) {
  ASSERT_TRUE(call("plugin:fs|write_file", write_args((backups_ / "real.morvid").string())).ok());
  // The plug-in may not write there, so the file is made directly afterwards.
  EXPECT_FALSE(call("plugin:fs|write_file", write_args((other_ / "outside.txt").string())).ok()) << "outside the scope";
  { std::ofstream(other_ / "outside.txt") << "keep"; }
  fs::create_symlink(backups_ / "real.morvid", backups_ / "to-real.morvid.tmp");
  fs::create_symlink(other_ / "outside.txt", backups_ / "to-outside.morvid.tmp");
  struct Case {
    std::string name;
    bool recursive;
    bool removed;     // a link leading outside the scope (or nowhere) is refused, as any path there
    fs::path target;  // must still be there afterwards
  };
  // The order matters: the first row removes the link and the second asks again for the same name,
  // which must now fail. The remaining rows are refused and keep their links. A link is therefore
  // judged by where it leads, but when it is removed, only the link goes.
  const std::vector<Case> cases = {
      {"to-real.morvid.tmp", false, true, backups_ / "real.morvid"},
      {"to-real.morvid.tmp", false, false, backups_ / "real.morvid"},  // already gone
      {"to-outside.morvid.tmp", false, false, other_ / "outside.txt"},
      {"dangling", false, false, {}},
      {"out", true, false, other_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = {{"path", (backups_ / c.name).string()}};
    if (c.recursive) args["options"] = {{"recursive", true}};
    EXPECT_EQ(call("plugin:fs|remove", args).ok(), c.removed);
    // symlink_status looks at the link itself, so a dangling link still counts as present. After
    // the first row to-real.morvid.tmp is gone, and it stays gone in the second, though that call
    // removed nothing; each other name must remain.
    EXPECT_EQ(fs::exists(fs::symlink_status(backups_ / c.name)), c.removed ? false : c.name != "to-real.morvid.tmp");
    if (!c.target.empty()) {
      EXPECT_TRUE(fs::exists(c.target));
    }
  }
  EXPECT_EQ(read_text(other_ / "outside.txt"), "keep");
  EXPECT_EQ(read_text(backups_ / "real.morvid"), "hi");
  EXPECT_FALSE(call("plugin:fs|remove", {{"path", (backups_ / "gone").string()}}).ok());
  // The ".." resolves to the parent of backups, which is outside the scope.
  EXPECT_FALSE(call("plugin:fs|remove", {{"path", (backups_ / "..").string()}}).ok());
  EXPECT_FALSE(call("plugin:fs|remove", {{"path", (other_ / "outside.txt").string()}}).ok());
}

TEST(CanonicalPath, ResolvesTheExistingPartAndKeepsNewNames) {
  // The helper returns a resolved path, so the comparisons hold even where the system's temporary
  // folder is itself reached through a link.
  auto root = testing::fresh_temp_folder("canonical");
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  // The part that exists is resolved through the link to real, and the two missing names are added
  // unchanged. This is how a file that is yet to be created can be checked against a scope.
  EXPECT_EQ(canonical_path((root / "link" / "new" / "deeper").string()).value(), root / "real" / "new" / "deeper");
  EXPECT_EQ(canonical_path((root / "real" / ".." / "real" / "f").string()).value(), root / "real" / "f");
  EXPECT_EQ(canonical_path((root / "link/").string()).value(), root / "real");
  // What ".." means after a name that does not exist cannot be known, so it is an error and not a
  // textual shortening.
  EXPECT_FALSE(canonical_path((root / "new" / ".." / "x").string()).ok());
  fs::remove_all(root);
}

}  // namespace
}  // namespace morvid::shell::plugins
