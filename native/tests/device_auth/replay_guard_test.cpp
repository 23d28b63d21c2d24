// The replay guard: counter windows, sessions per device, epoch acceptance and rotation.
#include "device_auth/replay_guard.h"

#include <gtest/gtest.h>

#include <thread>

namespace morvid::device_auth {
namespace {

constexpr const char* kHub = "hub-instance";
using enum ReplayCheck;

TEST(ReplayGuard, GeneratedEpochsAreRandomHex) {
  const std::string a = generate_request_epoch();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, generate_request_epoch());
  ReplayGuard g;
  EXPECT_EQ(g.read_request_epoch().size(), 32u);
  EXPECT_FALSE(g.previous_epoch().has_value());
}

TEST(ReplayGuard, EpochRotationOnNewSessions) {
  ReplayGuard g("E0");
  EXPECT_EQ(g.check_replay("d1", kHub, "s1", "E0", 10), Ok);
  const std::string e1 = g.read_request_epoch();
  EXPECT_NE(e1, "E0");
  EXPECT_EQ(g.previous_epoch(), "E0");
  // The previous epoch is still accepted once rotated...
  EXPECT_EQ(g.check_replay("d1", kHub, "s2", "E0", 10), Ok);
  EXPECT_EQ(g.previous_epoch(), e1);
  // ...and so is every epoch of the window: sessions that all read E0 at one moment register
  // one after another, each rotating once.
  for (int i = 3; i <= static_cast<int>(kEpochWindow); ++i) {
    EXPECT_EQ(g.check_replay("d" + std::to_string(i), kHub, "s", "E0", 10), Ok) << i;
  }
  EXPECT_EQ(g.accepted_epoch_count(), kEpochWindow);
  // After 64 rotations E0 has left the window; e1 is the oldest epoch still accepted.
  EXPECT_EQ(g.check_replay("late", kHub, "s", "E0", 10), StaleEpoch);
  EXPECT_EQ(g.check_replay("late", kHub, "s", e1, 10), Ok);
  // A refused registration does not rotate.
  const std::string current = g.read_request_epoch();
  EXPECT_EQ(g.check_replay("d2", kHub, "s3", "nonsense", 10), StaleEpoch);
  EXPECT_EQ(g.read_request_epoch(), current);
  EXPECT_EQ(g.check_replay("d2", kHub, "s3", current, 10), Ok);
}

TEST(ReplayGuard, AnEvictedSessionCannotRegisterAgainWithItsEpoch) {
  ReplayGuard g("E0");
  // s1's first request, signed with E0, as an eavesdropper would keep it.
  ASSERT_EQ(g.check_replay("d1", kHub, "s1", "E0", 7), Ok);
  EXPECT_EQ(g.check_replay("d1", kHub, "s1", "E0", 7), ReplayedCounter);
  // Four newer sessions of the device evict s1's window; E0 is still among the recent epochs.
  for (const char* s : {"s2", "s3", "s4", "s5"}) ASSERT_EQ(g.check_replay("d1", kHub, s, "E0", 1), Ok);
  EXPECT_EQ(g.sessions("d1", kHub), (std::vector<std::string>{"s2", "s3", "s4", "s5"}));
  // The replayed first request, and any request of s1 under E0, are refused as stale...
  const std::string current = g.read_request_epoch();
  EXPECT_EQ(g.check_replay("d1", kHub, "s1", "E0", 7), StaleEpoch);
  EXPECT_EQ(g.check_replay("d1", kHub, "s1", "E0", 9), StaleEpoch);
  EXPECT_EQ(g.read_request_epoch(), current);
  // ...while the same session signing with a newer epoch registers again, and another device's
  // session of the same name is its own.
  EXPECT_EQ(g.check_replay("d2", kHub, "s1", "E0", 7), Ok);
  EXPECT_EQ(g.check_replay("d1", kHub, "s1", current, 9), Ok);
}

TEST(ReplayGuard, RefusedFirstRequestStillCreatesTheDeviceEntry) {
  ReplayGuard g("E0");
  EXPECT_EQ(g.check_replay("d1", kHub, "s1", "wrong", 1), StaleEpoch);
  EXPECT_TRUE(g.has_device("d1", kHub));
  EXPECT_TRUE(g.sessions("d1", kHub).empty());
  EXPECT_EQ(g.read_request_epoch(), "E0");
}

TEST(ReplayGuard, KnownSessionIgnoresTheEpochAndKnownSessionsNeverRotate) {
  ReplayGuard g("E0");
  ASSERT_EQ(g.check_replay("d1", kHub, "s1", "E0", 1), Ok);
  const std::string e = g.read_request_epoch();
  EXPECT_EQ(g.check_replay("d1", kHub, "s1", "anything at all", 2), Ok);
  EXPECT_EQ(g.check_replay("d1", kHub, "s1", "", 3), Ok);
  EXPECT_EQ(g.read_request_epoch(), e);
}

TEST(ReplayGuard, WindowAroundMax5000) {
  ReplayGuard g("E0");
  ASSERT_EQ(g.check_replay("d", kHub, "s", "E0", 5000), Ok);
  struct Row {
    std::uint64_t counter;
    ReplayCheck want;
  };
  const Row rows[] = {
      {5000, ReplayedCounter}, {3976, ReplayedCounter}, {3977, Ok},   {3977, ReplayedCounter},
      {4999, Ok},              {9000, Ok},              {7976, ReplayedCounter}, {7977, Ok},
      {5000, ReplayedCounter}, {8999, Ok},              {0, ReplayedCounter},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(g.check_replay("d", kHub, "s", "x", row.counter), row.want) << row.counter;
  }
  EXPECT_EQ(g.window_max("d", kHub, "s"), 9000u);
}

TEST(ReplayGuard, MaxStaysWhenAnOlderCounterArrives) {
  ReplayGuard g("E0");
  ASSERT_EQ(g.check_replay("d", kHub, "s", "E0", 5000), Ok);
  ASSERT_EQ(g.check_replay("d", kHub, "s", "x", 3977), Ok);
  EXPECT_EQ(g.window_max("d", kHub, "s"), 5000u);
}

TEST(ReplayGuard, WindowBelow1024) {
  ReplayGuard g("E0");
  ASSERT_EQ(g.check_replay("d", kHub, "s", "E0", 700), Ok);
  EXPECT_EQ(g.check_replay("d", kHub, "s", "x", 0), ReplayedCounter);
  EXPECT_EQ(g.check_replay("d", kHub, "s", "x", 1), Ok);
  EXPECT_EQ(g.check_replay("d", kHub, "s", "x", 699), Ok);
  EXPECT_EQ(g.check_replay("d", kHub, "s", "x", 700), ReplayedCounter);
  EXPECT_EQ(g.check_replay("d", kHub, "s", "x", 1), ReplayedCounter);
}

TEST(ReplayGuard, WindowAtTheTopOfTheCounterRange) {
  ReplayGuard g("E0");
  const std::uint64_t top = 0xffffffffffffffffULL;
  ASSERT_EQ(g.check_replay("d", kHub, "s", "E0", top), Ok);
  EXPECT_EQ(g.check_replay("d", kHub, "s", "x", top), ReplayedCounter);
  EXPECT_EQ(g.check_replay("d", kHub, "s", "x", top - 1024), ReplayedCounter);
  EXPECT_EQ(g.check_replay("d", kHub, "s", "x", top - 1023), Ok);
}

TEST(ReplayGuard, SessionsAndDevicesAreIndependent) {
  ReplayGuard g("E0");
  ASSERT_EQ(g.check_replay("d1", kHub, "s1", g.read_request_epoch(), 100000), Ok);
  // A new session may start far below the device's other sessions.
  ASSERT_EQ(g.check_replay("d1", kHub, "s2", g.read_request_epoch(), 3), Ok);
  ASSERT_EQ(g.check_replay("d2", kHub, "s1", g.read_request_epoch(), 100000), Ok);
  EXPECT_EQ(g.check_replay("d1", kHub, "s2", "x", 4), Ok);
  EXPECT_EQ(g.check_replay("d1", kHub, "s1", "x", 99999), Ok);
  EXPECT_EQ(g.check_replay("d2", kHub, "s1", "x", 99999), Ok);
  EXPECT_EQ(g.check_replay("d1", kHub, "s2", "x", 3), ReplayedCounter);
  // The same device under another hub instance id is a separate entry.
  EXPECT_EQ(g.check_replay("d1", "another instance", "s1", "x", 100000), StaleEpoch);
}

TEST(ReplayGuard, FifthSessionEvictsTheOldest) {
  ReplayGuard g("E0");
  for (const char* s : {"s1", "s2", "s3", "s4"}) ASSERT_EQ(g.check_replay("d", kHub, s, g.read_request_epoch(), 1), Ok);
  ASSERT_EQ(g.check_replay("other", kHub, "o1", g.read_request_epoch(), 1), Ok);
  EXPECT_EQ(g.sessions("d", kHub), (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
  ASSERT_EQ(g.check_replay("d", kHub, "s5", g.read_request_epoch(), 1), Ok);
  EXPECT_EQ(g.sessions("d", kHub), (std::vector<std::string>{"s2", "s3", "s4", "s5"}));
  EXPECT_EQ(g.sessions("other", kHub), (std::vector<std::string>{"o1"}));
  // The evicted session is new again: it needs an acceptable epoch, then any counter is its first.
  EXPECT_EQ(g.check_replay("d", kHub, "s1", "stale", 2), StaleEpoch);
  EXPECT_EQ(g.check_replay("d", kHub, "s1", g.read_request_epoch(), 1), Ok);
  EXPECT_EQ(g.sessions("d", kHub), (std::vector<std::string>{"s3", "s4", "s5", "s1"}));
}

TEST(ReplayGuard, ANewGuardKnowsNoSession) {
  ReplayGuard before("E0");
  ASSERT_EQ(before.check_replay("d", kHub, "s", "E0", 1), Ok);
  ReplayGuard after("F0");
  EXPECT_EQ(after.check_replay("d", kHub, "s", before.read_request_epoch(), 2), StaleEpoch);
  EXPECT_EQ(after.check_replay("d", kHub, "s", "F0", 2), Ok);
}

TEST(ReplayGuard, ConcurrentChecksAcceptEachCounterOnce) {
  ReplayGuard g("E0");
  ASSERT_EQ(g.check_replay("d", kHub, "s", "E0", 0), Ok);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (std::uint64_t c = 1; c <= 500; ++c) {
        if (g.check_replay("d", kHub, "s", "x", c) == Ok) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 500);
}

}  // namespace
}  // namespace morvid::device_auth
