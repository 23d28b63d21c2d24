/*
 * Checks the file hash command against the system's sha256sum tool, on files whose sizes lie
 * around the chunk the hash reads at a time. Each file is hashed by direct call and through the
 * dispatcher, and both must agree with the tool. The remaining tests pin the error texts for open
 * failures, read failures and bad calls.
 */
#include <cstdio>
#include <fstream>
#include <random>

#include "commands/backup_hash.h"
#include "command_runner.h"

using namespace morvid;
using morvid::testing::CommandTest;

namespace {

// Returns the first 64 characters the tool prints, which are the hex digest; the file name after
// it is left unread. If the tool cannot be started the result is empty or short, and the
// comparison fails.
std::string sha256sum(const std::filesystem::path& file) {
  std::string cmd = "sha256sum '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[65] = {};
  const std::size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

void write_file(const std::filesystem::path& file, std::size_t size) {
  // Seeding with the size gives the same content on each run, so a failure can be repeated.
  std::mt19937 gen(static_cast<unsigned>(size));
  std::string content(size, '\0');
  for (auto& c : content) c = static_cast<char>(gen());
  std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

class Sha256FileTest : public CommandTest {};

TEST_F(Sha256FileTest, EqualsSha256sumAroundTheChunkSize) {
  // Covers an empty file, one byte, one below, at and above a chunk, a whole multiple, and many
  // chunks with a remainder of 7.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, commands::kHashChunkSize - 1, commands::kHashChunkSize,
                           commands::kHashChunkSize + 1, 3 * commands::kHashChunkSize, 40 * commands::kHashChunkSize + 7}) {
    const auto file = root / ("file-" + std::to_string(size));
    write_file(file, size);
    auto direct = commands::sha256_file(file.string());
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(*direct, sha256sum(file)) << size;
    auto answer = invoke("sha256_file", {{"path", file.string()}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, *direct);
  }
  // The published digest of empty input, a check that does not rely on the tool.
  EXPECT_EQ(*commands::sha256_file((root / "file-0").string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Sha256FileTest, ReportsOpenAndReadFailuresWithTheOsCode) {
  auto answer = invoke("sha256_file", {{"path", (root / "missing").string()}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "open failed: No such file or directory (os error 2)");
  // Linux lets a directory be opened for reading and fails only at the read, hence the other
  // prefix.
  answer = invoke("sha256_file", {{"path", root.string()}});
  EXPECT_EQ(answer.value, "read failed: Is a directory (os error 21)");
  // The explicit length 3 keeps the NUL inside the string; a path cut there would name the file
  // "a".
  EXPECT_EQ(commands::sha256_file(std::string("a\0b", 3)).error(), "open failed: file name contained an unexpected NUL byte");
}

TEST_F(Sha256FileTest, AMissingPathTouchesNoFile) {
  auto answer = invoke("sha256_file");
  EXPECT_EQ(answer.value, "invalid args `path` for command `sha256_file`: command sha256_file missing required key path");
  // Command names are case-sensitive.
  answer = invoke("SHA256_FILE", {{"path", "/etc/hostname"}});
  EXPECT_EQ(answer.value, "Command SHA256_FILE not found");
}

}  // namespace
