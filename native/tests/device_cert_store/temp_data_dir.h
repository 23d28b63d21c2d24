// A fresh application data root per test: XDG_DATA_HOME points at an empty temporary directory
// and the device-identity log lines are captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/log.h"
#include "device_auth/client_state.h"

namespace morvid::testing {

// Gives each test its own data root and undoes its process-wide changes to the log sink and client
// state afterwards. SetUp points the environment at a new directory, resets the client signing
// state and diverts log messages into lines; TearDown puts the old sink back, resets again and
// deletes the tree. A subclass that overrides SetUp must call this one first.
class TempDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the counter keeps tests within one run apart.
    // Leftovers under the same name are removed next, since process ids are reused.
    static int n = 0;
    root = std::filesystem::temp_directory_path() /
           ("morvid-identity-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    // Only the path is set. The directory itself is not created, so code under test meets a first
    // start.
    data_dir = root / "com.morvid.clinic";
    device_auth::reset_client_state_for_tests();
    // The sink captures this, so TearDown must restore the previous one before the fixture is
    // destroyed.
    previous_sink = log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
      lines.push_back(std::string(log::level_name(level)) + " " + std::string(target) + " " + std::string(message));
    });
  }
  void TearDown() override {
    log::set_sink(previous_sink);
    device_auth::reset_client_state_for_tests();
    // Gives the owner access to the root again in case a test took it away, since the removal
    // below needs it.
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    std::filesystem::remove_all(root);
  }

  // A file that cannot be opened reads as an empty string, so tests that care check existence
  // separately.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const std::filesystem::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type and keeps the permission bits together with set-id and sticky.
    return st.st_mode & 07777;
  }

  std::filesystem::path key_file() const { return data_dir / ".device-cert-key"; }
  std::filesystem::path cert_file() const { return data_dir / ".device-cert"; }

  std::filesystem::path root;
  std::filesystem::path data_dir;
  std::vector<std::string> lines;
  log::Sink previous_sink;
};

inline const std::string kKeyGeneratedLine =
    R"(INFO morvid_lib::device_cert_store [Morvid] {"context":"device_cert_store","action":"device_key_generated"})";
// The argument must already be JSON text with its quotes, such as "device-1" in quotation marks;
// it is inserted unchanged.
inline std::string self_mint_line(const std::string& device_id_json) {
  return R"(INFO morvid_lib::device_cert_store [Morvid] {"action":"self-mint","context":"device_cert_store","deviceId":)" +
         device_id_json + R"(,"trigger":"already-paired-device-upgrade"})";
}

}  // namespace morvid::testing
