// The single-instance guard: the first launch holds the lock and listens, a later launch hands
// over its command line and is told to end, and the lock is free again once released.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <thread>

#include "shell/gtk/single_instance.h"

namespace morvid::shell::gtk {
namespace {

namespace fs = std::filesystem;

// Each test process gets its own folder for the lock and socket, so a test run cannot meet a
// running application or another run.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("morvid-instance-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits for one connection on the first instance's socket and reads it.
  static std::optional<LaunchRequest> accept_within(SingleInstance& first, int timeout_ms) {
    // Polling first bounds the wait, so a launch that does not connect fails the test after
    // timeout_ms. A timeout (0) and a poll error (-1) both give an empty result.
    pollfd p{first.listen_fd(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    return first.accept_launch();
  }

  fs::path dir_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverToTheFirst) {
  SingleInstance first;
  auto role = first.acquire(dir_, LaunchRequest{{"morvid"}, "/"});
  ASSERT_TRUE(role.ok()) << role.error();
  EXPECT_EQ(*role, SingleInstance::Role::First);
  EXPECT_GE(first.listen_fd(), 0);
  EXPECT_TRUE(fs::exists(dir_ / "com.morvid.clinic.lock"));
  EXPECT_TRUE(fs::exists(dir_ / "com.morvid.clinic.sock"));

  std::optional<Result<SingleInstance::Role>> second_role;
  // The second launch gets a thread of its own so that this one is free to take the connection
  // while acquire is handing over.
  std::thread second([&] {
    SingleInstance s;
    second_role.emplace(s.acquire(dir_, LaunchRequest{{"morvid", "--ignored"}, "/home/someone"}));
    EXPECT_EQ(s.listen_fd(), -1);
  });
  auto launch = accept_within(first, 3000);
  // Joining comes before the checks for two reasons: second_role is written by that thread, and a
  // fatal check that left the function with the thread unjoined would end the process.
  second.join();

  ASSERT_TRUE(second_role && second_role->ok());
  // The first star opens the optional, the second the Result.
  EXPECT_EQ(**second_role, SingleInstance::Role::Second);
  ASSERT_TRUE(launch.has_value());
  // The whole command line arrives in order, program name included, together with the second
  // launch's working directory.
  EXPECT_EQ(launch->args, (std::vector<std::string>{"morvid", "--ignored"}));
  EXPECT_EQ(launch->cwd, "/home/someone");
}

TEST_F(SingleInstanceTest, ReleasedLockAndLeftoverSocketLetTheNextLaunchBeFirst) {
  {
    SingleInstance first;
    ASSERT_EQ(*first.acquire(dir_, {}), SingleInstance::Role::First);
    first.release();
    EXPECT_FALSE(fs::exists(dir_ / "com.morvid.clinic.sock"));
    // The same object can acquire again after release. Leaving the block then destroys it, which
    // has to free the lock, or the launch below could not become first.
    EXPECT_EQ(*first.acquire(dir_, {}), SingleInstance::Role::First);
  }
  // An instance that ended without clean-up leaves its socket file; the lock decides.
  fs::path stale = dir_ / "com.morvid.clinic.sock";
  { std::ofstream(stale.string()) << "left over"; }
  SingleInstance next;
  auto role = next.acquire(dir_, {});
  ASSERT_TRUE(role.ok()) << role.error();
  EXPECT_EQ(*role, SingleInstance::Role::First);
  struct stat st {};
  // lstat does not follow a symbolic link, so the check is about the entry at this path itself.
  ASSERT_EQ(::lstat(stale.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 077 picks the group and other bits: mode 0700 gives 0, while 0755 would give 055.
  // Only the owner may have access.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(SingleInstanceTest, GarbageOnTheSocketIsIgnored) {
  SingleInstance first;
  ASSERT_EQ(*first.acquire(dir_, {}), SingleInstance::Role::First);
  std::thread writer([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = (dir_ / "com.morvid.clinic.sock").string();
    // The extra byte copies the terminator. The path has to fit sun_path, which holds 108 bytes on
    // Linux.
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nine bytes are the eight characters and the newline, without the terminator.
    ASSERT_EQ(::write(fd, "not json\n", 9), 9);
    ::close(fd);
  });
  auto launch = accept_within(first, 3000);
  writer.join();
  EXPECT_FALSE(launch.has_value());
}

TEST(RuntimeDir, XdgRuntimeDirOrAPrivateFolderInTmp) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because setenv may invalidate the pointer from getenv. After this, saved
  // only tells whether the variable was set at all.
  const std::string restore = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  EXPECT_EQ(*SingleInstance::runtime_dir(), fs::path("/run/user/1234"));
  unsetenv("XDG_RUNTIME_DIR");
  auto fallback = SingleInstance::runtime_dir();
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  // The user id in the name keeps the folders of different users apart in the shared /tmp.
  EXPECT_EQ(*fallback, fs::path("/tmp") / ("morvid-" + std::to_string(::getuid())));
  struct stat st {};
  ASSERT_EQ(::lstat(fallback->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  // If the variable was not set before, the unsetenv above has already restored that state.
  if (saved) setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
}

}  // namespace
}  // namespace morvid::shell::gtk
