// The pure parts of the change watcher: reading an event stream cut into pieces anywhere, the
// coalescing of one collection's hints, the pauses before a stream is opened again, the stream's
// signed path, and the collections argument.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "sync_client/change_watch_commands.h"
#include "sync_client/change_watcher.h"
#include "sync_client/event_stream_reader.h"
#include "sync_client/hub_query.h"

namespace morvid::sync_client {
namespace {

using namespace std::chrono_literals;

// What the hub writes: the opening count, a change, a keep-alive, a lag notice, another change.
const std::string kHubStream =
    "event: device_count\ndata: {\"count\":1}\n\n"
    "data: {\"_deleted\":false,\"id\":\"p1\",\"name\":\"A\",\"seq\":7,\"updatedAt\":1234}\n\n"
    ":\n\n"
    "event: lagged\ndata: 44\n\n"
    "data: {\"id\":\"p2\"}\n\n";

std::vector<SseEvent> read_in_pieces(const std::string& text, const std::vector<std::size_t>& cuts) {
  SseReader reader;
  std::vector<SseEvent> out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    for (auto& e : reader.feed(std::string_view(text).substr(at, cut - at))) out.push_back(std::move(e));
    at = cut;
  }
  for (auto& e : reader.feed(std::string_view(text).substr(at))) out.push_back(std::move(e));
  return out;
}

std::string describe(const std::vector<SseEvent>& events) {
  std::string out;
  for (const auto& e : events) out += "[" + e.name + (e.has_data ? "+data" : "") + "]";
  return out;
}

TEST(SseReader, TheHubsEventsWhereverThePiecesAreCut) {
  const std::string expected = "[device_count+data][+data][lagged+data][+data]";
  EXPECT_EQ(describe(read_in_pieces(kHubStream, {})), expected);
  // Every single cut, then random sets of cuts (fixed seed; MORVID_SEED for another).
  for (std::size_t cut = 1; cut < kHubStream.size(); ++cut) {
    EXPECT_EQ(describe(read_in_pieces(kHubStream, {cut})), expected) << "cut at " << cut;
  }
  const char* seed_text = std::getenv("MORVID_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20250611u;
  std::mt19937 rng(seed);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < kHubStream.size(); ++i) {
      if (rng() % 4 == 0) cuts.push_back(i);
    }
    ASSERT_EQ(describe(read_in_pieces(kHubStream, cuts)), expected) << "seed " << seed << " round " << round;
  }
}

TEST(SseReader, LineEndsCommentsAndOtherFields) {
  struct Case {
    std::string text;
    std::string events;
  };
  const std::vector<Case> cases = {
      {"data: x\r\n\r\n", "[+data]"},
      {"data: x\r\rdata: y\n\n", "[+data][+data]"},
      {"data\n\n", "[+data]"},                       // a field without a colon
      {"event:lagged\ndata:3\n\n", "[lagged+data]"},  // no space after the colon
      {": keep-alive\n\n", ""},
      {"id: 5\nretry: 100\n\n", ""},                 // fields the watcher does not look at
      {"event: device_count\n\n", "[device_count]"},  // a name without data
      {"data: a\ndata: b\n\n", "[+data]"},           // two data lines, one event
      {"data: unfinished\n", ""},                    // no empty line yet
  };
  for (const Case& c : cases) EXPECT_EQ(describe(read_in_pieces(c.text, {})), c.events) << c.text;
}

TEST(SseReader, ALargeDocumentIsNotKept) {
  SseReader reader;
  const std::string big(8u << 20, 'x');
  EXPECT_TRUE(reader.feed("data: {\"name\":\"").empty());
  EXPECT_TRUE(reader.feed(big).empty());
  EXPECT_EQ(describe(reader.feed("\"}\n\n")), "[+data]");
  // An event name longer than any the hub sends is cut, not grown without end.
  const auto named = reader.feed("event: " + big + "\ndata: 1\n\n");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_LE(named[0].name.size(), 64u);
}

TEST(HintThrottle, FirstChangeAtOnceTheRestOnceAtTheEndOfTheWindow) {
  using Step = HintThrottle::Step;
  HintThrottle throttle(250ms);
  const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  EXPECT_EQ(throttle.on_change(t0), Step::TellNow);
  EXPECT_EQ(throttle.on_change(t0 + 10ms), Step::TellAtDue);
  EXPECT_EQ(throttle.due(), t0 + 250ms);
  EXPECT_EQ(throttle.on_change(t0 + 100ms), Step::AlreadyDue);
  EXPECT_EQ(throttle.on_change(t0 + 240ms), Step::AlreadyDue);
  throttle.told_due(t0 + 250ms);
  // The told hint starts a window of its own.
  EXPECT_EQ(throttle.on_change(t0 + 300ms), Step::TellAtDue);
  EXPECT_EQ(throttle.due(), t0 + 500ms);
  throttle.told_due(t0 + 500ms);
  EXPECT_EQ(throttle.on_change(t0 + 750ms), Step::TellNow);
  EXPECT_EQ(throttle.on_change(t0 + 2s), Step::TellNow);
}

TEST(ReopenPauses, DoubleWithJitterUpToTheLongestAndStartShortAgain) {
  ReopenPauses pauses(500ms, 15s, 7);
  std::chrono::milliseconds step = 500ms;
  for (int i = 0; i < 10; ++i) {
    const auto pause = pauses.next();
    EXPECT_GE(pause, step / 2) << i;
    EXPECT_LE(pause, step) << i;
    step = std::min<std::chrono::milliseconds>(15s, step * 2);
  }
  pauses.reset();
  EXPECT_LE(pauses.next(), 500ms);
}

TEST(StreamPath, CollectionAndQueryValuesAsTheHubSignsThem) {
  EXPECT_EQ(stream_path_and_query("visits", "mv-AB12-CD34-EF56", std::string("dev-1")),
            "/visits/pull/stream?clinicId=mv-AB12-CD34-EF56&deviceId=dev-1");
  EXPECT_EQ(stream_path_and_query("patients", "clinic 1&x", std::nullopt), "/patients/pull/stream?clinicId=clinic%201%26x");
  EXPECT_EQ(stream_path_and_query("staff", "c", std::string("a/b")), "/staff/pull/stream?clinicId=c&deviceId=a%2Fb");
}

TEST(WatchCollections, AbsentMeansTheTwelveAndEachNameIsKeptOnce) {
  auto all = watch_collections(nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 12u);
  for (const auto& name : *all) EXPECT_TRUE(is_replicated_collection(name)) << name;
  const nlohmann::json some = {"visits", "patients", "visits"};
  EXPECT_EQ(*watch_collections(&some), (std::vector<std::string>{"visits", "patients"}));
  const nlohmann::json none = nlohmann::json::array();
  EXPECT_TRUE(watch_collections(&none)->empty());
  for (const nlohmann::json& bad : {nlohmann::json("visits"), nlohmann::json({"Visits"}), nlohmann::json({"visits", nullptr}),
                                    nlohmann::json({"pendingConflicts"}), nlohmann::json({{"a", 1}})}) {
    EXPECT_FALSE(watch_collections(&bad)) << bad.dump();
  }
}

}  // namespace
}  // namespace morvid::sync_client
