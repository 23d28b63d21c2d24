/*
 * Tests how the free space of the data directory's volume is found: the mount table is parsed into
 * mount points, the longest one containing the directory is chosen, and its free bytes are
 * queried. The first tests feed in fixed mounts and a fake query; the last runs the real command.
 * A failure at any of the tested steps is reported as -1, not as an error.
 */
#include "commands/disk.h"

#include "command_runner.h"

using namespace morvid;
using morvid::testing::CommandTest;

namespace {

TEST(ChooseMount, TakesTheLongestComponentWisePrefix) {
  const std::filesystem::path dir = "/home/ana/.local/share/com.morvid.clinic";
  struct Case {
    std::vector<std::string> mounts;
    std::optional<std::size_t> chosen;
  };
  // chosen is an index into mounts. In the second case "/home/an" is a text prefix of "/home/ana"
  // but not a whole component, so "/" at index 0 wins.
  const Case cases[] = {
      {{"/", "/home", "/boot"}, 1},
      {{"/", "/home/an", "/ho"}, 0},                             // text prefixes that are not whole components
      {{"/home/ana/.local/share/com.morvid.clinic-2", "/"}, 1},  // a longer sibling name
      {{"/home/ana/.local/share/com.morvid.clinic", "/home", "/"}, 0},
      {{"/home", "/home", "/"}, 0},     // equal lengths: the earlier one
      {{"/", "/home", "/home"}, 1},     // a later one wins only when strictly longer
      {{"/home", "/home/", "/"}, 1},    // the same components, but the longer text
      {{"/srv", "/mnt/data"}, std::nullopt},
      {{}, std::nullopt},
      {{"relative/home", "/"}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::choose_mount(c.mounts, dir), c.chosen) << ::testing::PrintToString(c.mounts);
  }
  // A relative directory lies under no mount, not even "/".
  EXPECT_EQ(commands::choose_mount({"/"}, "relative/dir"), std::nullopt);
}

// The second field is the mount point; \040 is the octal escape for a blank, and an empty line is
// skipped.
TEST(MountTable, ReadsMountPointsWithEscapes) {
  const auto mounts = commands::parse_mount_table(
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /media/My\\040Disk vfat rw 0 0\n"
      "\n");
  EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/run", "/media/My Disk"}));
}

TEST(FreeDiskSpace, ReportsTheChosenVolumesFreeBytesOrMinusOne) {
  const std::vector<std::string> mounts = {"/", "/data", "/data/clinic"};
  // Records the queried mounts, to show that just the chosen one is asked and no shorter one is
  // tried first.
  std::vector<std::string> asked;
  auto query = [&](const std::string& m) -> std::optional<std::uint64_t> {
    asked.push_back(m);
    if (m == "/data/clinic") return 12345;
    if (m == "/") return std::nullopt;
    return 1;
  };
  EXPECT_EQ(commands::free_disk_space(std::filesystem::path("/data/clinic/com.morvid.clinic"), mounts, query), 12345);
  EXPECT_EQ(asked, (std::vector<std::string>{"/data/clinic"}));
  EXPECT_EQ(commands::free_disk_space(std::filesystem::path("/data/x"), mounts, query), 1);
  // "/" is chosen here, and the fake query has no figures for it.
  EXPECT_EQ(commands::free_disk_space(std::filesystem::path("/home"), mounts, query), -1);  // figures unknown
  // The directory argument may itself be an error, which also ends in -1.
  EXPECT_EQ(commands::free_disk_space(make_error("no home"), mounts, query), -1);
  EXPECT_EQ(commands::free_disk_space(std::filesystem::path("/data"), {}, query), -1);
}

class FreeDiskSpaceCommand : public CommandTest {};

TEST_F(FreeDiskSpaceCommand, AnswersTheVolumesFreeBytes) {
  // An argument the command does not know is ignored rather than refused.
  auto answer = invoke("get_free_disk_space", {{"ignored", true}});
  ASSERT_TRUE(answer.ok) << answer.value;
  ASSERT_TRUE(answer.value.is_number_integer());
  const auto expected = commands::statvfs_free_bytes("/");
  ASSERT_TRUE(expected);
  // The amount depends on the machine, so the test asks for a positive number, which rules out the
  // -1 of a failed lookup.
  EXPECT_GT(answer.value.get<std::int64_t>(), 0);
}

}  // namespace
