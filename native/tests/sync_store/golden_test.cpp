// Every answer of the five collection routes for a recorded mixed workload (golden/workload.jsonl:
// pushes with conflicts and every kind of member, malformed bodies and queries, pulls in every
// mode, digests, counts, change streams, clock moves and a demotion) against the answers recorded
// in golden/answers.jsonl: status, headers and the exact body bytes (by SHA-256 and length), and
// the exact events each open change stream received. The routes run as the hub mounts them,
// behind the inputs they read, on a store with a fixed clock.
//
// To record the answers of the current code instead of comparing:
//   MORVID_GOLDEN_RECORD=<file> <build>/native/tests/sync_store/sync_store_tests --gtest_filter='Golden*'
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>

#include "common/crypto.h"
#include "common/hex.h"
#include "device_auth/replay_guard.h"
#include "device_auth/request_verification.h"
#include "sync_server/store_routes.h"
#include "sync_store/store_support.h"

namespace morvid::sync_store_test {
namespace {

using nlohmann::json;

// The test replays the workload line by line against one GoldenHub and turns each request or poll
// into one line of JSON. Clock and primary steps just change the hub and add no answer. State
// carries over from step to step: documents, the clock and the opened streams all shape later
// answers, so the order of the workload lines matters. At the end the answers are either written
// to a file or compared with the recorded ones by position.
std::string golden_dir() { return std::string(MORVID_GOLDEN_DIR); }

struct GoldenHub {
  TestClock clock;
  SyncAppState state;
  CollectionHandlers handlers = store_collection_handlers();
  boost::asio::io_context io;
  std::vector<std::shared_ptr<http::EventSource>> streams;

  GoldenHub() {
    state.store = make_store(clock);
    state.changes = std::make_shared<ChangeSender>(kChangeBroadcastCapacity);
    state.stream_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    state.device_counts = std::make_shared<DeviceCountSender>(kDeviceCountBroadcastCapacity);
    // Ids here and below are fixed literals: one that varied between runs and reached an answer
    // would change its hash.
    state.clinic_id = "mv-GOLD-0000-0001";
    state.push_limiter = std::make_shared<GcraLimiter>(std::chrono::hours(1), 1'000'000);
    state.migrating = std::make_shared<std::atomic<bool>>(false);
    // Workload steps with a primary member overwrite this flag in the middle of the run.
    state.primary = std::make_shared<std::atomic<bool>>(true);
    state.device_id = "golden-hub";
    state.primary_hint = std::make_shared<shell::Locked<std::optional<mdns::PrimaryHint>>>();
    state.clinic_keys = std::make_shared<ClinicKeysSlot>();
    state.schema_versions = std::make_shared<const SchemaVersions>(SchemaVersions{{"patients", 3}, {"visits", 2}});
    state.schema_versions_declared = true;
    state.replay_guard = std::make_shared<device_auth::ReplayGuard>("golden-epoch");
    state.refusals = std::make_shared<std::atomic<std::uint64_t>>(0);
  }

  // Any POST goes to push whatever its path, and a path that matches no suffix falls through to
  // digest. A new route in the workload therefore needs its own branch here.
  const CollectionHandler& handler_for(const std::string& method, std::string_view path) {
    auto ends = [&](std::string_view suffix) {
      return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    };
    if (method == "POST") return handlers.push;
    if (ends("/pull/stream")) return handlers.stream;
    if (ends("/pull")) return handlers.pull;
    if (ends("/count")) return handlers.count;
    return handlers.digest;
  }

  http::Response run(const json& step) {
    http::Request request;
    request.method = step["method"];
    request.target = step["target"];
    for (const auto& h : step["headers"]) request.headers.add(h[0], h[1]);
    // No router runs here to take the collection out of the path, so the step names it separately
    // and it is set by hand.
    request.set_params({{"collection", step["collection"].get<std::string>()}});
    // body_hex carries bodies that a JSON string cannot hold, such as invalid UTF-8. It must be
    // valid hex, as the decoded result is used directly.
    if (step.contains("body_hex")) {
      auto bytes = hex_decode(step["body_hex"].get<std::string>());
      request.set_body(std::string(bytes->begin(), bytes->end()));
    } else {
      request.set_body(step["body"]);
    }
    // The handler is called without a verification step before it, so the device identity is
    // attached here.
    request.extensions.insert(device_auth::VerifiedDevice{"golden-device"});
    const CollectionHandler& handler = handler_for(request.method, request.path());
    auto future = boost::asio::co_spawn(io, handler(request, state), boost::asio::use_future);
    // Once run() has drained its work the io_context counts as stopped, and a further run() would
    // return at once. Without the restart the second request would never execute and future.get()
    // would block. Running to completion here also keeps the local request alive for as long as
    // the coroutine uses it.
    io.restart();
    io.run();
    // An exception thrown inside the handler's coroutine is rethrown here and fails the test.
    return future.get();
  }
};

std::string sha256_hex(std::string_view text) {
  const auto digest = crypto::sha256(text);
  return hex_encode(crypto::ByteView(digest.data(), digest.size()));
}

// What one step answered, in a form that shows every byte that matters.
json answer_of(const http::Response& response, const std::string& events) {
  json headers = json::array();
  // Name and value pairs in an array keep header order and repeated names; a JSON object would
  // lose both.
  for (const auto& h : response.headers) headers.push_back({h.name, h.value});
  json out = {{"status", response.status},
              {"headers", headers},
              {"length", response.body.size()},
              {"sha256", sha256_hex(response.body)},
              {"head", response.body.substr(0, 160)}};
  // The hashes detect a change anywhere in the text, while the 160-byte heads make a mismatch
  // readable in the failure output.
  if (response.events) {
    out["events_sha256"] = sha256_hex(events);
    out["events_head"] = events.substr(0, 160);
  }
  return out;
}

json events_answer(const std::string& events) {
  return {{"events_length", events.size()}, {"events_sha256", sha256_hex(events)}, {"events_head", events.substr(0, 160)}};
}

// A head cut at 160 bytes can split a multi-byte character, and a body may not be UTF-8 at all.
// The default strict handler would throw on such bytes; replace writes the replacement character,
// and the hash still covers the original bytes.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

TEST(GoldenAnswers, EveryAnswerOfTheRecordedWorkloadIsUnchanged) {
  std::ifstream workload(golden_dir() + "/workload.jsonl");
  ASSERT_TRUE(workload) << golden_dir();
  GoldenHub hub;
  std::vector<std::string> answers;
  std::string line;
  while (std::getline(workload, line)) {
    const json step = json::parse(line);
    if (step.contains("clock")) {
      hub.clock.set(step["clock"]);
      continue;
    }
    if (step.contains("primary")) {
      hub.state.primary->store(step["primary"]);
      continue;
    }
    if (step.contains("poll")) {
      std::string events;
      // One poll step covers every stream opened so far, joined in opening order, and yields a
      // single answer.
      for (auto& source : hub.streams) events += source->poll().text;
      answers.push_back(dump(events_answer(events)));
      continue;
    }
    http::Response response = hub.run(step);
    std::string events;
    if (response.events) {
      // The callback does nothing because the test fetches events by calling poll itself.
      response.events->start([] {});
      events = response.events->poll().text;
      // Keeping the pointer holds the stream open after the response goes out of scope, so that
      // later poll steps can read it.
      hub.streams.push_back(response.events);
    }
    answers.push_back(dump(answer_of(response, events)));
  }

  // Recording happens after the whole workload has run, and GTEST_SKIP leaves the test before
  // answers.jsonl is opened, so a first recording needs no earlier one.
  if (const char* record = std::getenv("MORVID_GOLDEN_RECORD")) {
    std::ofstream out(record);
    for (const auto& a : answers) out << a << "\n";
    GTEST_SKIP() << "recorded " << answers.size() << " answers to " << record;
  }

  std::ifstream recorded(golden_dir() + "/answers.jsonl");
  ASSERT_TRUE(recorded);
  std::vector<std::string> expected;
  while (std::getline(recorded, line)) expected.push_back(line);
  // This has to be fatal: the loop below uses one index for both vectors.
  ASSERT_EQ(answers.size(), expected.size());
  int shown = 0;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i] == expected[i]) continue;
    ++differing;
    // At most ten mismatches are printed in full; differing still counts all of them for the final
    // check.
    if (shown++ < 10) ADD_FAILURE() << "answer " << i << "\n  recorded: " << expected[i] << "\n  now:      " << answers[i];
  }
  EXPECT_EQ(differing, 0u) << "of " << answers.size() << " answers";
}

}  // namespace
}  // namespace morvid::sync_store_test
