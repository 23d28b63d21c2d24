// The hub's building blocks: the GCRA limiter, the broadcast channel, the stop notice, and the
// push decision over the state a row assumed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "sync_server/broadcast.h"
#include "sync_server/json/body_readers.h"
#include "sync_server/notice.h"
#include "sync_server/push_route.h"
#include "sync_server/rate_limiter.h"
#include "sync_server/unverified_bodies.h"

namespace morvid::sync_server {
namespace {

using namespace std::chrono_literals;

TEST(GcraLimiter, BurstThenOneCellPerPeriod) {
  GcraLimiter push(10ms, 1000);
  GcraLimiter pair_start(200ms, 10);
  const auto t0 = GcraLimiter::Clock::now();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(push.try_acquire_at(t0)) << i;
  EXPECT_FALSE(push.try_acquire_at(t0));
  EXPECT_FALSE(push.try_acquire_at(t0 + 9ms));
  EXPECT_TRUE(push.try_acquire_at(t0 + 10ms));
  EXPECT_FALSE(push.try_acquire_at(t0 + 10ms));

  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pair_start.try_acquire_at(t0));
  EXPECT_FALSE(pair_start.try_acquire_at(t0));
  EXPECT_TRUE(pair_start.try_acquire_at(t0 + 200ms));
}

TEST(GcraLimiter, ConcurrentCallersShareOneBudget) {
  GcraLimiter limiter(1s, 1000);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) passed += limiter.try_acquire() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1000);
}

TEST(KeyedGcraLimiter, EachKeyHasItsOwnBudgetAndAFullTableSharesOne) {
  KeyedGcraLimiter limiter(10ms, 100, /*max_keys=*/3);
  const auto t0 = KeyedGcraLimiter::Clock::now();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.try_acquire_at("dev-a", t0)) << i;
  EXPECT_FALSE(limiter.try_acquire_at("dev-a", t0));
  // Another key is untouched by the first one's spending.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.try_acquire_at("dev-b", t0)) << i;
  EXPECT_FALSE(limiter.try_acquire_at("dev-b", t0));
  EXPECT_TRUE(limiter.try_acquire_at("dev-a", t0 + 10ms));
  EXPECT_FALSE(limiter.try_acquire_at("dev-a", t0 + 10ms));
  // A full table of keys still spending: newcomers share one budget.
  ASSERT_TRUE(limiter.try_acquire_at("dev-c", t0 + 10ms));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.try_acquire_at("dev-" + std::to_string(i + 10), t0 + 10ms)) << i;
  EXPECT_FALSE(limiter.try_acquire_at("dev-x", t0 + 10ms));
  EXPECT_EQ(limiter.size(), 3u);
  // Once the held keys' budgets are whole again, their entries make room.
  EXPECT_TRUE(limiter.try_acquire_at("dev-x", t0 + 2s));
  EXPECT_LE(limiter.size(), 3u);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.try_acquire_at("dev-y", t0 + 2s)) << i;
}

TEST(UnverifiedBodyBudget, EachAddressHasAShareAndAllTogetherATotal) {
  auto budget = std::make_shared<UnverifiedBodyBudget>(/*per_address=*/100, /*total=*/250);
  auto a1 = budget->reserve("10.0.0.1", 60);
  ASSERT_TRUE(a1);
  EXPECT_FALSE(budget->reserve("10.0.0.1", 41));  // past the address's share
  auto a2 = budget->reserve("10.0.0.1", 40);
  ASSERT_TRUE(a2);
  auto b = budget->reserve("10.0.0.2", 100);
  ASSERT_TRUE(b);
  EXPECT_FALSE(budget->reserve("10.0.0.3", 51));  // past the total
  EXPECT_TRUE(budget->reserve("10.0.0.3", 0));    // nothing to hold always fits
  auto c = budget->reserve("10.0.0.3", 50);
  ASSERT_TRUE(c);
  EXPECT_EQ(budget->held(), 250u);
  a1->release();
  EXPECT_EQ(budget->held("10.0.0.1"), 40u);
  { auto moved = std::move(*a2); }  // a hold given back as it goes
  EXPECT_EQ(budget->held("10.0.0.1"), 0u);
  EXPECT_TRUE(budget->reserve("10.0.0.1", 100));
  EXPECT_EQ(budget->held(), 150u);  // the hold just made went as it was dropped
}

TEST(UnverifiedBodyBudget, WhatABodyMayTakeComesFromItsAnnouncedLength) {
  // A body still to be read (never read here).
  struct Unread : http::BodySource {
    boost::asio::awaitable<http::BodyRead> read(std::string&, std::size_t) override { co_return http::BodyRead{}; }
  } unread;
  const auto with = [&unread](std::vector<std::pair<std::string, std::string>> headers) {
    http::Request r;
    for (auto& [name, value] : headers) r.headers.add(name, value);
    r.set_body_source(&unread);
    return unverified_body_bytes(r, 1000);
  };
  EXPECT_EQ(with({{"Content-Length", "300"}}), 300u);
  EXPECT_EQ(with({{"content-length", "1001"}}), 0u);  // refused from the length, never read
  EXPECT_EQ(with({{"transfer-encoding", "chunked"}}), 1000u);
  EXPECT_EQ(with({}), 0u);
  EXPECT_EQ(unverified_body_bytes(http::Request{}, 1000), 0u);  // nothing more to read
}

TEST(Broadcast, LaggedReceiverGoesOnWithTheOldestHeld) {
  auto sender = std::make_shared<BroadcastSender<int>>(256);
  auto rx = sender->subscribe();
  EXPECT_TRUE(std::holds_alternative<BroadcastEmpty>(rx.try_recv()));
  int woken = 0;
  rx.set_waker([&] { ++woken; });
  for (int i = 0; i < 300; ++i) sender->send(i);
  EXPECT_EQ(woken, 300);
  auto first = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<BroadcastLagged>(first));
  EXPECT_EQ(std::get<BroadcastLagged>(first).missed, 44u);
  EXPECT_EQ(std::get<int>(rx.try_recv()), 44);
  // A receiver subscribed later sees only what comes after it.
  auto late = sender->subscribe();
  sender->send(1000);
  EXPECT_EQ(std::get<int>(late.try_recv()), 1000);
  // The channel closes with its last sending end, after the rest was read.
  sender.reset();
  EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(late.try_recv()));
}

TEST(Broadcast, SendWithoutReceiversIsDropped) {
  BroadcastSender<int> sender(4);
  EXPECT_EQ(sender.send(1), 0u);
  auto rx = sender.subscribe();
  EXPECT_EQ(sender.send(2), 1u);
  EXPECT_EQ(std::get<int>(rx.try_recv()), 2);
}

TEST(Notice, WaitsBeforeAndAfterTheRaise) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_oneshot();
  auto before = boost::asio::co_spawn(io, receiver.wait(), boost::asio::use_future);
  io.run_for(20ms);
  EXPECT_EQ(before.wait_for(0ms), std::future_status::timeout);
  {
    OneShotSender dropped = std::move(sender);  // dropping the sending end counts as the stop
  }
  io.restart();
  io.run_for(20ms);
  EXPECT_EQ(before.wait_for(0ms), std::future_status::ready);
  auto after = boost::asio::co_spawn(io, receiver.wait(), boost::asio::use_future);
  io.restart();
  io.run_for(20ms);
  EXPECT_EQ(after.wait_for(0ms), std::future_status::ready);
  EXPECT_TRUE(receiver.notice()->wait_blocking(0ms));
}

// A push row as a device sends it, read by the hub's body reader: the assumed state keeps what the
// decision reads of it.
PushDecision decide(const std::string& offered, const std::string& assumed, const std::string& held) {
  const std::string body = "[{\"newDocumentState\":" + offered + ",\"assumedMasterState\":" + assumed +
                           "},{\"newDocumentState\":" + held + ",\"assumedMasterState\":null}]";
  auto rows = read_push_body(std::string_view("application/json"), body);
  EXPECT_TRUE(rows.ok()) << body;
  if (!rows.ok()) return PushDecision::Apply;
  return decide_push_row(rows.value()[0], &rows.value()[1].newDocumentState, kPushSkewBoundMs + 10'000);
}

std::string state(std::uint64_t updated_at, const std::string& hlc, const std::string& extra = "") {
  std::string text = R"({"id":"v-1","_deleted":false,"updatedAt":)" + std::to_string(updated_at);
  if (!hlc.empty()) text += R"(,"hlc":")" + hlc + "\"";
  return text + extra + "}";
}

TEST(PushDecision, AStateOfTheSameMillisecondIsToldApartByItsStamp) {
  struct Case {
    const char* what;
    std::string assumed;
    std::string held;
    PushDecision expected;
  };
  const std::string offered = state(500, "500:0:dev-2");
  const std::vector<Case> cases = {
      {"the state assumed is the one held", state(500, "500:0:dev-0", R"(,"treatment":"a")"),
       state(500, "500:0:dev-0", R"(,"treatment":"a")"), PushDecision::Apply},
      {"another device's save of the same millisecond is held", state(500, "500:0:dev-0"), state(500, "500:0:dev-1"),
       PushDecision::Refuse},
      {"the same clock time, another counter", state(500, "500:0:dev-0"), state(500, "500:1:dev-0"),
       PushDecision::Refuse},
      {"the state held has no stamp", state(500, "500:0:dev-0"), state(500, ""), PushDecision::Refuse},
      {"an assumed state sent without a stamp is matched by updatedAt", state(500, ""), state(500, "500:0:dev-1"),
       PushDecision::Apply},
      {"neither has a stamp", state(500, ""), state(500, ""), PushDecision::Apply},
      {"another updatedAt is refused as before", state(499, "500:0:dev-1"), state(500, "500:0:dev-1"),
       PushDecision::Refuse},
      {"a stamp written with an escape is the same stamp", state(500, "500:0:dev\\u002d1"),
       state(500, "500:0:dev-1"), PushDecision::Apply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decide(offered, c.assumed, c.held), c.expected);
  }
}

}  // namespace
}  // namespace morvid::sync_server
