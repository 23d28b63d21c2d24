#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "lib/log_facility.h"

using namespace morvid;
namespace fs = std::filesystem;

namespace {
fs::path fresh_dir(const char* name) {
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
  log::set_sink(nullptr);
  std::ifstream in(dir / "Morvid.log");
  std::string l1, l2, l3;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_FALSE(std::getline(in, l3));
  EXPECT_TRUE(std::regex_match(l1, std::regex(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[morvid_lib::sync_server\]\[INFO\] \[Morvid\] hello)")))
      << l1;
  EXPECT_NE(l2.find("[mdns_sd][ERROR] written"), std::string::npos) << l2;
  fs::remove_all(dir);
}

TEST(LogFacility, SetsAsideFullFilesAndKeepsTheThreeNewest) {
  auto dir = fresh_dir("rotate");
  lib::LogFacilityOptions o{.dir = dir, .max_file_size = 200};
  lib::LogFile file(o);
  ASSERT_TRUE(file.open().ok());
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
