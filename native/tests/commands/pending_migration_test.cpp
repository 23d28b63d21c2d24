/*
 * Tests the marker files that record a pending migration, whose version is carried in the file
 * name, and the atomic file writer. Reading lists the data directory and answers valid, malformed
 * or none; deleting checks the version's form first, then removes the one file with that name. The
 * marker tests build the directory's contents through the fixture and go through the dispatcher,
 * while the name rule and the writer are called directly.
 */
#include "commands/pending_migration.h"

#include <fstream>

#include "command_runner.h"
#include "commands/atomic_file.h"

using namespace morvid;
using morvid::testing::CommandTest;
using nlohmann::json;

namespace {

class MarkerTest : public CommandTest {
 protected:
  // Creates the data directory and one entry per name; a trailing slash asks for a folder instead
  // of a file. Names must not be empty, because back() is read. An empty list still creates the
  // directory, which tells "empty" apart from "missing".
  void make(const std::vector<std::string>& names) {
    std::filesystem::create_directories(data_dir);
    for (const auto& n : names) {
      if (n.back() == '/') {
        std::filesystem::create_directories(data_dir / n.substr(0, n.size() - 1));
      } else {
        // The content is the same for each file and differs from the versions in the names, so an
        // answer of 0.3.30 can only have come from the name.
        std::ofstream(data_dir / n) << "0.3.31";
      }
    }
  }
};

// The rule is three dot-separated runs of digits and nothing else. Leading zeros are kept as
// written: 007.0010.3 comes back unchanged, not as 7.10.3.
TEST(MarkerName, FollowsTheVersionRule) {
  EXPECT_EQ(commands::parse_pending_migration_marker(".pending-migration-0.3.30"), "0.3.30");
  EXPECT_EQ(commands::parse_pending_migration_marker(".pending-migration-007.0010.3"), "007.0010.3");
  // Covers a missing, short, long or empty part, a suffix, a sign, a blank, non-ASCII bytes and a
  // damaged prefix.
  for (const char* bad : {".pending-migration-", ".pending-migration-0.3", ".pending-migration-1.2.3.4", ".pending-migration-1..3",
                          ".pending-migration-1.2.3-beta", ".pending-migration-+1.2.3", ".pending-migration- 1.2.3",
                          ".pending-migration-\xD9\xA1.2.3", ".pending-migratio", "pending-migration-1.2.3"}) {
    EXPECT_EQ(commands::parse_pending_migration_marker(bad), std::nullopt) << bad;
  }
}

TEST_F(MarkerTest, ReadAnswersValidMalformedOrNone) {
  struct Case {
    std::vector<std::string> files;
    json expected;
  };
  // Versions compare by number, part by part: of 0.10.0, 0.9.5 and 0.9.12 the oldest is 0.9.5,
  // although as text 0.10.0 would sort first. With malformed names alone, the first by name is
  // reported, so b comes before x whatever order they were created in.
  const Case cases[] = {
      {{".pending-migration-0.3.30", "other"}, {{"status", "valid"}, {"fromVersion", "0.3.30"}}},
      {{".pending-migration-0.3"}, {{"status", "malformed"}, {"file", ".pending-migration-0.3"}}},
      {{".pending-migration-"}, {{"status", "malformed"}, {"file", ".pending-migration-"}}},
      {{".pending-migration-1.2.3-beta"}, {{"status", "malformed"}, {"file", ".pending-migration-1.2.3-beta"}}},
      {{".pending-migration-007.0010.3"}, {{"status", "valid"}, {"fromVersion", "007.0010.3"}}},
      {{".pending-migratio", ".last-seen-version"}, {{"status", "none"}}},
      {{}, {{"status", "none"}}},
      // an interrupted write's temporary file is no marker
      {{".pending-migration-0.3.tmp"}, {{"status", "none"}}},
      {{".pending-migration-0.3.tmp", ".pending-migration-0.3.30"}, {{"status", "valid"}, {"fromVersion", "0.3.30"}}},
      // a valid marker is preferred, and among several the oldest version is the one to migrate from
      {{".pending-migration-0.3", ".pending-migration-0.3.30"}, {{"status", "valid"}, {"fromVersion", "0.3.30"}}},
      {{".pending-migration-0.10.0", ".pending-migration-0.9.5", ".pending-migration-0.9.12"},
       {{"status", "valid"}, {"fromVersion", "0.9.5"}}},
      {{".pending-migration-x", ".pending-migration-b"}, {{"status", "malformed"}, {"file", ".pending-migration-b"}}},
      // directories count as entries
      {{".pending-migration-1.0.0/"}, {{"status", "valid"}, {"fromVersion", "1.0.0"}}},
  };
  for (const auto& c : cases) {
    // Each case starts from nothing, or markers of the case before would be picked up.
    std::filesystem::remove_all(data_dir);
    make(c.files);
    auto answer = invoke("read_pending_migration_marker", {{"unused", 1}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, c.expected) << ::testing::PrintToString(c.files);
  }
}

TEST_F(MarkerTest, ReadWithoutTheDirectoryIsNone) {
  // The fixture sets the path without creating the folder; this guards that assumption.
  ASSERT_FALSE(std::filesystem::exists(data_dir));
  auto answer = invoke("read_pending_migration_marker");
  EXPECT_EQ(answer.value, json({{"status", "none"}}));
}

TEST_F(MarkerTest, ReadOfAFileInPlaceOfTheDirectoryFailsWithTheListingError) {
  // Puts a plain file where the directory belongs. Listing it fails with ENOTDIR, which must
  // surface as an error and not be mistaken for "none".
  std::ofstream(data_dir) << "x";
  auto answer = invoke("read_pending_migration_marker");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Not a directory (os error 20)");
}

TEST_F(MarkerTest, DeleteRefusesAnyOtherFormBeforeTouchingTheDisk) {
  make({".pending-migration-0.3.30"});
  // Without a home the data directory cannot be resolved, so any error but the name rule's
  // would show that it was looked up.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // The forms with "../" would reach outside the marker's name if they were joined to a path, so
  // they must fail on the rule alone.
  for (const char* v : {"0.3", "1.2.3.4", "1..3", "../0.3.30", "", "0.3.30/../../x", " 0.3.30"}) {
    auto answer = invoke("delete_pending_migration_marker", {{"fromVersion", v}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "invalid from_version: '" + std::string(v) + "' (must match \\d+\\.\\d+\\.\\d+)");
  }
  // A well-formed version passes the rule and then fails on the missing home, which proves that
  // the environment really was unusable during the loop.
  EXPECT_EQ(invoke("delete_pending_migration_marker", {{"fromVersion", "0.3.30"}}).value, "unknown path");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  EXPECT_TRUE(std::filesystem::exists(data_dir / ".pending-migration-0.3.30"));
  // With the directory resolvable again, the refusal reads the same.
  EXPECT_EQ(invoke("delete_pending_migration_marker", {{"fromVersion", "../0.3.30"}}).value,
            "invalid from_version: '../0.3.30' (must match \\d+\\.\\d+\\.\\d+)");
}

TEST_F(MarkerTest, DeleteRemovesTheMarkerAndToleratesAMissingOne) {
  make({".pending-migration-0.3.30", ".pending-migration-0.3.29"});
  // Only the named version goes; the neighbour 0.3.29 must survive.
  auto answer = invoke("delete_pending_migration_marker", {{"fromVersion", "0.3.30"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_FALSE(std::filesystem::exists(data_dir / ".pending-migration-0.3.30"));
  EXPECT_TRUE(std::filesystem::exists(data_dir / ".pending-migration-0.3.29"));
  // Deleting again succeeds with null as well, so a caller may repeat the command.
  answer = invoke("delete_pending_migration_marker", {{"fromVersion", "0.3.30"}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, nullptr);
}

TEST_F(MarkerTest, DeleteOfADirectoryFailsWithTheRemovalError) {
  // Reading accepts a folder as a marker, but deleting does not remove one: the removal fails with
  // EISDIR and the error is passed on.
  make({".pending-migration-0.3.30/"});
  auto answer = invoke("delete_pending_migration_marker", {{"fromVersion", "0.3.30"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Is a directory (os error 21)");
}

TEST(AtomicFile, WritesThroughTheTemporarySibling) {
  EXPECT_EQ(commands::temp_sibling("/d/.last-seen-version"), "/d/.last-seen-version.tmp");
  // The temporary name replaces the last extension, here ".30", rather than adding to it. A name
  // whose only dot is the leading one has no extension, so there ".tmp" is appended. This is why
  // reading has to ignore marker names ending in .tmp.
  EXPECT_EQ(commands::temp_sibling("/d/.pending-migration-0.3.30"), "/d/.pending-migration-0.3.tmp");
  EXPECT_EQ(commands::temp_sibling("/d/plain"), "/d/plain.tmp");
  const auto dir = std::filesystem::temp_directory_path() / ("morvid-atomic-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(commands::write_file_atomically(dir / ".last-seen-version", "0.3.30"));
  // The second write replaces an existing file; the checks below expect the new content and no
  // leftover temporary file.
  ASSERT_TRUE(commands::write_file_atomically(dir / ".last-seen-version", "0.3.31"));
  std::ifstream in(dir / ".last-seen-version");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0.3.31");
  EXPECT_FALSE(std::filesystem::exists(dir / ".last-seen-version.tmp"));
  // The parent folder is not created on demand, so opening the temporary file fails, and the
  // message names that file and not the target.
  auto failed = commands::write_file_atomically(dir / "missing" / "x", "y");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to create " + (dir / "missing" / "x.tmp").string() + ": No such file or directory (os error 2)");
  // A rename that fails (a folder holds the name) leaves no temporary file behind.
  std::filesystem::create_directories(dir / "taken" / "inside");
  // The temporary file can be written, but a file cannot be renamed over a directory.
  auto refused = commands::write_file_atomically(dir / "taken", "z");
  EXPECT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(dir / "taken.tmp"));
  std::filesystem::remove_all(dir);
}

}  // namespace
