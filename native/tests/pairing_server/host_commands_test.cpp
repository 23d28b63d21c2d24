/*
 * Tests the host's approve and deny commands on a session table that the fixture fills directly,
 * with a manual clock in place of waiting. Approval needs a known id, a proven joiner, a session
 * not yet denied and a time before the deadline; denial needs just the known id. Both set flags on
 * the session and leave it in the table, and the captured log lines show that successes are logged
 * and refusals are not.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "common/log.h"
#include "manual_clock.h"
#include "pairing_server/host_commands.h"

using namespace morvid;
using namespace morvid::pairing_server;
using namespace std::chrono_literals;

class HostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this, so TearDown has to remove it before the fixture is destroyed; a
    // later log line would otherwise write into a dead vector.
    log::set_stream_sink([this](bool, std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { log::set_stream_sink(nullptr); }

  void add_session(const std::string& id, bool proven = true) {
    HostPairingSession s;
    s.device_id = "dev-1";
    s.proven = proven;  // the joiner's key proof checked (POST /pair/prove)
    // The deadline is fixed when the session is added, so a test that advances the clock moves
    // towards it.
    s.expires_at = clock.now() + kHostSessionLifetime;
    pairing.value.sessions.emplace(id, std::move(s));
  }
  // Reads the table without taking the lock, which works because these tests run on one thread. An
  // unknown id throws.
  const HostPairingSession& session(const std::string& id) { return pairing.value.sessions.at(id); }
  static std::string line(std::string_view action, std::string_view id) {
    return "[Morvid] {\"context\":\"pairing_server\",\"action\":\"" + std::string(action) + "\",\"session_id\":\"" +
           std::string(id) + "\"}";
  }

  pairing_test::ManualClock clock;
  shell::Locked<PairingInner> pairing;
  std::vector<std::string> lines;
};

TEST_F(HostCommands, UnknownIdsAreNotFound) {
  EXPECT_EQ(pairing_approve(pairing, "abc").error(), "session abc not found");
  EXPECT_EQ(pairing_deny(pairing, "").error(), "session  not found");
  add_session("0123abcd");
  // Ids are matched exactly, with no case folding and no trimming, and the error repeats the id as
  // it was given.
  EXPECT_EQ(pairing_approve(pairing, "0123ABCD").error(), "session 0123ABCD not found");
  EXPECT_EQ(pairing_deny(pairing, " 0123abcd").error(), "session  0123abcd not found");
  EXPECT_TRUE(lines.empty());
}

TEST_F(HostCommands, ASessionWhoseJoinerHasNotProvenThePinIsNotApproved) {
  add_session("s1", false);
  EXPECT_EQ(pairing_approve(pairing, "s1").error(), kNotProvenText);
  EXPECT_FALSE(session("s1").approved);
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(pairing_deny(pairing, "s1").ok());  // denying it is always possible
  EXPECT_TRUE(session("s1").denied);
}

TEST_F(HostCommands, ApproveTwiceWithinTheLifetimeLogsTwice) {
  add_session("s1");
  ASSERT_TRUE(pairing_approve(pairing, "s1").ok());
  // One second short of the 60-second lifetime, so the second approval still counts.
  clock.advance(59s);
  auto again = pairing_approve(pairing, "s1");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->is_null());
  EXPECT_TRUE(session("s1").approved);
  EXPECT_EQ(lines, (std::vector<std::string>{line("session_approved", "s1"), line("session_approved", "s1")}));
}

TEST_F(HostCommands, ApprovingAtTheDeadlineOrLaterFails) {
  add_session("s1");
  add_session("s2");
  ASSERT_TRUE(pairing_approve(pairing, "s1").ok());
  clock.advance(60s);  // exactly expires_at
  // The deadline itself is already too late: approval needs a time strictly before expires_at.
  EXPECT_EQ(pairing_approve(pairing, "s1").error(), kExpiredOrDeniedText);
  EXPECT_EQ(pairing_approve(pairing, "s2").error(), kExpiredOrDeniedText);
  EXPECT_TRUE(session("s1").approved);  // an earlier approval stays recorded
  EXPECT_FALSE(session("s2").approved);
  clock.advance(1s);
  // Denying an expired session still succeeds and logs.
  lines.clear();
  ASSERT_TRUE(pairing_deny(pairing, "s2").ok());
  EXPECT_TRUE(session("s2").denied);
  EXPECT_EQ(lines, std::vector<std::string>{line("session_denied", "s2")});
  EXPECT_EQ(pairing.value.sessions.size(), 2u);
}

TEST_F(HostCommands, DenyAndApproveInEitherOrder) {
  add_session("a");
  add_session("b");
  ASSERT_TRUE(pairing_deny(pairing, "a").ok());
  // A denied session reports the same text as an expired one.
  EXPECT_EQ(pairing_approve(pairing, "a").error(), kExpiredOrDeniedText);
  EXPECT_FALSE(session("a").approved);
  ASSERT_TRUE(pairing_deny(pairing, "a").ok());  // twice is fine

  ASSERT_TRUE(pairing_approve(pairing, "b").ok());
  ASSERT_TRUE(pairing_deny(pairing, "b").ok());
  // Denying does not clear an earlier approval, so both flags can be set and code that reads
  // approved has to look at denied too.
  EXPECT_TRUE(session("b").approved);
  EXPECT_TRUE(session("b").denied);
  // Neither command changes the lifetime.
  EXPECT_EQ(session("b").expires_at, clock.now() + kHostSessionLifetime);
}
