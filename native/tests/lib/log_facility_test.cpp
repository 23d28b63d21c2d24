/*
 * Exercises the log facility end to end against real files in a temporary directory. Two tests
 * install it, send lines through the logging and print calls, detach both sinks and read
 * Morvid.log back. The other two bypass the installed sinks: one checks the level chosen for a raw
 * stream line, the other drives a log file directly until it rotates. The sinks are shared by the
 * whole process, so each test that installs them resets them before it ends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/log_facility.h"

using namespace morvid;
namespace fs = std::filesystem;

namespace {
fs::path fresh_dir(const char* name) {
  // The process id keeps test runs that overlap from sharing a directory. The path is returned
  // without being created, so the code under test has to create it.
  fs::path d = fs::temp_directory_path() / ("morvid-log-" + std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  return d;
}
std::vector<std::string> set_aside(const fs::path& d) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(d)) {
    auto n = e.path().filename().string();
    if (n != "Morvid.log") out.push_back(n);
  }
  // Directory iteration order is unspecified, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(LogFacility, WritesMorvidLogLinesInTheSpecifiedForm) {
  auto dir = fresh_dir("form");
  auto file = lib::install_log_facility({.dir = dir});
  ASSERT_TRUE(file.ok()) << file.error();
  log::info("morvid_lib::sync_server", "[Morvid] hello");
  log::info(log::kMdnsLibraryTarget, "not written");
  log::error(log::kMdnsLibraryTarget, "written");
  // Detach both sinks before reading, so that nothing logged later reaches this test's file.
  log::set_sink(nullptr);
  log::set_stream_sink(nullptr);
  std::ifstream in(dir / "Morvid.log");
  std::string l1, l2, l3;
  std::getline(in, l1);
  std::getline(in, l2);
  // Three records were sent but only two lines may exist: the info record for the mDNS target is
  // dropped, while its error record is kept as the second line.
  EXPECT_FALSE(std::getline(in, l3));
  EXPECT_TRUE(std::regex_match(l1, std::regex(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[morvid_lib::sync_server\]\[INFO\] \[Morvid\] hello)")))
      << l1;
  EXPECT_NE(l2.find("[mdns_sd][ERROR] written"), std::string::npos) << l2;
  fs::remove_all(dir);
}

// What the hub and discovery print straight to a stream reaches the file as well, at a level that
// lets a person reading it find the faults.
TEST(LogFacility, StreamLinesAreFiledWithTheirLevel) {
  auto dir = fresh_dir("streams");
  auto file = lib::install_log_facility({.dir = dir});
  ASSERT_TRUE(file.ok()) << file.error();
  log::print_stdout("[Morvid] Sync hub started on 10.0.0.5:4242");
  log::print_stdout("[Morvid] LAN IP detection failed, falling back to 127.0.0.1");
  log::print_stderr("[Morvid] Failed to bind sync server on 10.0.0.5:4242: Address in use (os error 98)");
  log::set_sink(nullptr);
  log::set_stream_sink(nullptr);
  std::ifstream in(dir / "Morvid.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Must be an ASSERT, because the checks below index lines[0] to lines[2].
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[morvid_lib::stdout][INFO] [Morvid] Sync hub started on 10.0.0.5:4242"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("[morvid_lib::stdout][WARN] [Morvid] LAN IP detection failed"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("[morvid_lib::stderr][ERROR] [Morvid] Failed to bind sync server"), std::string::npos)
      << lines[2];
  fs::remove_all(dir);
}

TEST(LogFacility, StreamLineLevels) {
  using log::Level;
  // On stdout the wording decides: "failed" and "Refused" give Warn, the latter despite its
  // capital. The stderr row holds no such word and is still Error.
  const std::vector<std::tuple<bool, std::string, Level>> table = {
      {false, R"([Morvid] {"context":"mdns","action":"demote_to_secondary"})", Level::Info},
      {false, "[Morvid] Sync hub shutting down", Level::Info},
      {false, "[Morvid] LAN IP detection failed, falling back to 127.0.0.1", Level::Warn},
      {false, "[Morvid] connection Refused by peer", Level::Warn},
      {true, "[Morvid] a sync request did not end in time at exit", Level::Error},
  };
  for (const auto& [is_stderr, line, level] : table) EXPECT_EQ(lib::stream_line_level(is_stderr, line), level) << line;
}

TEST(LogFacility, SetsAsideFullFilesAndKeepsTheThreeNewest) {
  auto dir = fresh_dir("rotate");
  lib::LogFacilityOptions o{.dir = dir, .max_file_size = 200};
  lib::LogFile file(o);
  ASSERT_TRUE(file.open().ok());
  // Two 100-character messages plus their prefixes exceed the 200-byte limit, so a file holds one
  // record. Twelve writes therefore set files aside repeatedly, well past the three that may
  // remain.
  const std::string msg(100, 'x');
  for (int i = 0; i < 12; ++i) {
    file.write_record(log::Level::Info, "t", msg);
    // distinct modification times so "newest" is well defined
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  file.flush();
  auto names = set_aside(dir);
  ASSERT_EQ(names.size(), 3u);
  for (auto& n : names) EXPECT_TRUE(std::regex_match(n, std::regex(R"(Morvid_.+\.log)"))) << n;
  EXPECT_LE(fs::file_size(dir / "Morvid.log"), 200u);
  fs::remove_all(dir);
}
