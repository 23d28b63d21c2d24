// The rate limit of repeated log lines: so many lines per group and interval, one summary of the
// held-back lines when the interval is over (before the group's next line, or on flush), and a
// bounded number of groups.
#include "common/log_rate_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvid::log {
namespace {

using namespace std::chrono_literals;
using Clock = LineRateLimiter::Clock;

struct Summary {
  std::string key;
  std::uint64_t suppressed;
  bool operator==(const Summary&) const = default;
};

class LineRateLimiterTest : public ::testing::Test {
 protected:
  LineRateLimiter make(unsigned lines, std::size_t keys = 64) {
    return LineRateLimiter({10s, lines, keys}, [this](std::string_view key, std::uint64_t n, std::chrono::milliseconds i) {
      EXPECT_EQ(i, 10s);
      summaries.push_back({std::string(key), n});
    });
  }
  std::vector<Summary> summaries;
  Clock::time_point t0 = Clock::now();
};

TEST_F(LineRateLimiterTest, WritesSoManyLinesPerIntervalThenOneSummary) {
  auto limiter = make(3);
  int written = 0;
  for (int i = 0; i < 1000; ++i) written += limiter.admit("rejected", t0 + std::chrono::milliseconds(i)) ? 1 : 0;
  EXPECT_EQ(written, 3);
  EXPECT_TRUE(summaries.empty());  // the interval is not over yet
  // The group's next line after the interval: the summary first, then the line itself.
  EXPECT_TRUE(limiter.admit("rejected", t0 + 10s));
  EXPECT_EQ(summaries, (std::vector<Summary>{{"rejected", 997}}));
  // A quiet interval writes no summary.
  EXPECT_TRUE(limiter.admit("rejected", t0 + 25s));
  EXPECT_EQ(summaries.size(), 1u);
}

TEST_F(LineRateLimiterTest, GroupsAreCountedApart) {
  auto limiter = make(1);
  EXPECT_TRUE(limiter.admit("a", t0));
  EXPECT_TRUE(limiter.admit("b", t0));
  EXPECT_FALSE(limiter.admit("a", t0 + 1s));
  EXPECT_FALSE(limiter.admit("a", t0 + 2s));
  EXPECT_FALSE(limiter.admit("b", t0 + 2s));
  limiter.flush(t0 + 11s);
  EXPECT_EQ(summaries, (std::vector<Summary>{{"a", 2}, {"b", 1}}));
  // Flushing again writes nothing: the counts were told.
  limiter.flush(t0 + 30s);
  EXPECT_EQ(summaries.size(), 2u);
}

TEST_F(LineRateLimiterTest, FlushBeforeTheIntervalEndsWaits) {
  auto limiter = make(1);
  EXPECT_TRUE(limiter.admit("a", t0));
  EXPECT_FALSE(limiter.admit("a", t0 + 1s));
  limiter.flush(t0 + 5s);
  EXPECT_TRUE(summaries.empty());
  limiter.flush(t0 + 10s);
  EXPECT_EQ(summaries, (std::vector<Summary>{{"a", 1}}));
}

TEST_F(LineRateLimiterTest, KeysBeyondTheBoundShareOneGroup) {
  auto limiter = make(2, 2);
  EXPECT_TRUE(limiter.admit("a", t0));
  EXPECT_TRUE(limiter.admit("b", t0));
  // Every further key lands in the overflow group, which has the same allowance.
  EXPECT_TRUE(limiter.admit("c", t0));
  EXPECT_TRUE(limiter.admit("d", t0));
  EXPECT_FALSE(limiter.admit("e", t0));
  limiter.flush(t0 + 10s);
  EXPECT_EQ(summaries, (std::vector<Summary>{{std::string(LineRateLimiter::kOverflowKey), 1}}));
}

TEST_F(LineRateLimiterTest, ResetForgetsWithoutSummary) {
  auto limiter = make(1);
  EXPECT_TRUE(limiter.admit("a", t0));
  EXPECT_FALSE(limiter.admit("a", t0));
  limiter.reset();
  EXPECT_TRUE(limiter.admit("a", t0));
  limiter.flush(t0 + 1h);
  EXPECT_TRUE(summaries.empty());
}

}  // namespace
}  // namespace morvid::log
