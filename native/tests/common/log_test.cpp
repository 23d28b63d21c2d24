/*
 * Tests the layout of a log line and the level filter, capturing what passes through a replaced
 * sink.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/log.h"

using namespace morvid;

TEST(Log, LineFormIsDateTimeTargetLevelMessage) {
  auto line = log::format_line(std::chrono::system_clock::now(), log::Level::Warn, "morvid::hub", "hello");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[morvid::hub\]\[WARN\] hello)")))
      << line;
}

TEST(Log, MdnsLibraryTargetOnlyFromWarn) {
  std::vector<std::string> seen;
  auto prev = log::set_sink([&](log::Level, std::string_view target, std::string_view m) {
    seen.push_back(std::string(target) + ":" + std::string(m));
  });
  // This target is held to Warn and above, while the ordinary target passes Info and drops Debug.
  log::info(log::kMdnsLibraryTarget, "dropped");
  log::debug("morvid::x", "dropped too");
  log::warn(log::kMdnsLibraryTarget, "kept");
  log::info("morvid::x", "kept");
  // The sink refers to the local seen, so it must not outlive the test.
  log::set_sink(prev);
  EXPECT_EQ(seen, (std::vector<std::string>{"mdns_sd:kept", "morvid::x:kept"}));
}
