// The collection routes through a running hub over HTTP, every request signed by a certified
// device and every reply checked against the hub's response signature: the push decision table
// with the early refusals, live pull pages, digest and count, parallel pushes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "mdns/mdns_state.h"
#include "sync_client/child_process.h"
#include "sync_routes/signed_hub.h"

namespace morvid::sync_routes_test {
namespace {

using nlohmann::json;

// Sends signed requests to the push, pull, digest and count routes of a running hub and compares
// statuses, headers and often whole bodies. Rows are pairs of a document and its assumed state,
// with an empty string for none. The steps of a test share one hub, so later expectations rest on
// the documents, sequence numbers and limiter cells that earlier steps left behind. Reads of a
// whole collection pass each page's checkpoint to the next request until a page comes back empty.
// The system clock in milliseconds is used for stamps ahead of the hub and for bounds on its
// cutoff.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Expected bodies are built from the same text, so field order and the missing spaces matter. An
// empty hlc leaves the field out, and ids go in unescaped.
std::string doc(const std::string& id, std::uint64_t updated_at, const std::string& hlc = "") {
  std::string text = R"({"id":")" + id + R"(","_deleted":false,"updatedAt":)" + std::to_string(updated_at);
  if (!hlc.empty()) text += R"(,"hlc":")" + hlc + "\"";
  return text + "}";
}

void expect_encrypted_and_signed(const Reply& reply) {
  // In a helper this ASSERT leaves only the helper: it protects the dereference below, but the
  // calling test goes on.
  ASSERT_NE(reply.header("x-morvid-encrypted"), nullptr);
  EXPECT_EQ(*reply.header("x-morvid-encrypted"), "true");
  EXPECT_TRUE(reply.signature_valid);
}

TEST(PushRoute, DecisionTableThroughTheHub) {
  SignedHub hub;
  hub.start();
  Device device("dev-a");
  // The pushes below need a primary hub; a demoted one answers 409, as shown further down.
  ASSERT_EQ(hub.status_json()["primary"], true);
  auto push = [&](const std::vector<std::pair<std::string, std::string>>& rows,
                  std::optional<std::string> clinic = std::nullopt) {
    return hub.send(device, "POST", "/patients/push", push_body(rows), clinic);
  };
  // Twice the allowed 60,000 ms, so the stamp is still too far ahead when its step runs, unless
  // the test takes a minute to get there.
  const std::string ahead = std::to_string(wall_ms() + 120'000) + ":0:a";

  struct Step {
    const char* what;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string body;
  };
  // The order matters, as each step builds on the documents stored before it. An assumed state is
  // matched without its hlc: doc("p1", 10) fits the stored p1 that carries one. In the fifth step
  // both rows travel in one push, and the second assumes what the first has just stored. There
  // "100:10:a" wins because the counters compare as numbers, 10 over 2; compared as text,
  // "100:2:b" would be greater.
  const std::vector<Step> steps = {
      {"a new document is applied", {{doc("p1", 10, "100:0:a"), ""}}, "[]"},
      {"the same row again returns the hub's document", {{doc("p1", 10, "100:0:a"), ""}},
       "[" + doc("p1", 10, "100:0:a") + "]"},
      {"a matching assumed state with an equal stamp is applied", {{doc("p1", 10, "100:0:a"), doc("p1", 10)}}, "[]"},
      {"a stamp more than 60,000 ms ahead is refused", {{doc("p1", 11, ahead), doc("p1", 10)}},
       "[" + doc("p1", 10, "100:0:a") + "]"},
      {"\"100:10:a\" beats \"100:2:b\"", {{doc("p2", 7, "100:2:b"), ""}, {doc("p2", 8, "100:10:a"), doc("p2", 7)}},
       "[]"},
      {"and not the other way round", {{doc("p2", 9, "100:2:b"), doc("p2", 8)}}, "[" + doc("p2", 8, "100:10:a") + "]"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    Reply reply = push(step.rows);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, step.body);
    EXPECT_EQ(*reply.header("content-type"), "application/json");
    expect_encrypted_and_signed(reply);
  }

  // The refusal is signed like a normal reply but does not carry the encrypted header.
  Reply wrong_clinic = push({{doc("p3", 1), ""}}, std::string("mv-test-0000-0001"));
  EXPECT_EQ(wrong_clinic.status, 403u);
  EXPECT_EQ(wrong_clinic.body, "null");
  EXPECT_EQ(wrong_clinic.header("x-morvid-encrypted"), nullptr);
  EXPECT_TRUE(wrong_clinic.signature_valid);

  // Demoted by the election: the hint names the hub that replaced this one.
  auto& discovery = mdns::mdns_state(hub.app);
  mdns::SharedFlag primary;
  mdns::SharedPrimaryHint hint;
  {
    // Both handles are copied out under the discovery mutex, which is released before the hint's
    // own mutex is taken, so the two are not held together here.
    std::lock_guard lock(discovery.mutex);
    primary = discovery.value.primary;
    hint = discovery.value.primary_hint;
  }
  // Clears the flag directly, in place of a real election; the hint set next supplies the
  // deviceId, ip and port of the 409 body.
  primary->store(false);
  {
    std::lock_guard lock(hint->mutex);
    hint->value = mdns::PrimaryHint{"dev-b", "192.168.1.20", 4242};
  }
  Reply demoted = push({{doc("p3", 1), ""}});
  EXPECT_EQ(demoted.status, 409u);
  EXPECT_EQ(demoted.body, R"({"deviceId":"dev-b","error":"demoted","ip":"192.168.1.20","port":4242})");
  EXPECT_EQ(demoted.header("x-morvid-encrypted"), nullptr);
  EXPECT_TRUE(demoted.signature_valid);
  // Makes the hub primary again, so that the limiter loop and the final count do not run against a
  // demoted one.
  primary->store(true);

  // Over the push limiter (burst 1000, then one per 10 ms): 429, even with a wrong clinic header.
  http::Client client(hub.io.io.get_executor());
  int accepted = 0;
  Reply limited;
  // The wrong clinic header makes each push that passes the limiter end in 403, so nothing is
  // stored and the first other status ends the loop. Refill cannot hide the limit: 4000 requests
  // without a 429 would need 3000 refilled cells, which take 30 seconds at one per 10 ms.
  for (int i = 0; i < 4000; ++i) {
    limited = hub.send(device, "POST", "/visits/push", "[]", std::string("another clinic"), &client);
    if (limited.status != 403) break;
    ++accepted;
  }
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body, R"({"error":"rate limited"})");
  EXPECT_EQ(limited.header("x-morvid-encrypted"), nullptr);
  EXPECT_TRUE(limited.signature_valid);
  // A lower bound, since cells refilled while the loop runs let more than the burst through.
  EXPECT_GE(accepted + 9, 1000);  // the nine pushes above took their cells too

  // Nothing of the refused pushes was stored.
  Reply count = hub.send(device, "GET", "/patients/count");
  // Only p1 and p2 exist; p3 was sent twice and refused both times.
  EXPECT_EQ(count.body, R"({"count":2})");
}

TEST(PullRoute, LivePagesThroughTheHub) {
  SignedHub hub;
  hub.start();
  Device device("dev-a");
  // Stores p1 to p250 with updatedAt 1001 to 1250, in an order that gives document n the seq n.
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 1; i <= 50; ++i) {
      const int n = batch * 50 + i;
      rows.emplace_back(doc("p" + std::to_string(n), 1000 + n), "");
    }
    ASSERT_EQ(hub.send(device, "POST", "/patients/push", push_body(rows)).body, "[]");
  }

  std::string id;
  std::uint64_t updated_at = 0, seq = 0;
  std::vector<std::uint64_t> checkpoints;
  std::set<std::string> seen;
  // 250 documents at 100 a page give pages of 100, 100 and 50, and then an empty one.
  for (int page = 0; page < 4; ++page) {
    const std::string target = "/patients/pull?limit=100&id=" + id + "&updatedAt=" + std::to_string(updated_at) +
                               "&seq=" + std::to_string(seq);
    Reply reply = hub.send(device, "GET", target);
    ASSERT_EQ(reply.status, 200u);
    expect_encrypted_and_signed(reply);
    json body = reply.json();
    for (const auto& d : body["documents"]) seen.insert(d["id"].get<std::string>());
    id = body["checkpoint"]["id"];
    updated_at = body["checkpoint"]["updatedAt"];
    seq = body["checkpoint"]["seq"];
    checkpoints.push_back(seq);
    // An empty page repeats the checkpoint it was asked with instead of resetting it, so a client
    // can go on polling from the same place.
    if (page == 3) {
      EXPECT_EQ(reply.body, R"({"documents":[],"checkpoint":{"id":"p250","updatedAt":1250,"seq":250},)"
                            R"("schema_versions":{},"schema_versions_declared":false,"cutoff":null})");
    }
  }
  EXPECT_EQ(checkpoints, (std::vector<std::uint64_t>{100, 200, 250, 250}));
  // The set drops repeats, so 250 entries mean that no document was skipped between pages.
  EXPECT_EQ(seen.size(), 250u);

  // The working-set mode reports the cutoff of the hub's clock.
  const std::uint64_t before = wall_ms();
  json ws = hub.send(device, "GET", "/patients/pull?mode=working-set&limit=1").json();
  const std::uint64_t cutoff = ws["cutoff"];
  // The hub reads its clock between the two readings here, so cutoff plus 365 days must lie
  // between them.
  EXPECT_GE(cutoff + 31'536'000'000ULL, before);
  EXPECT_LE(cutoff + 31'536'000'000ULL, wall_ms());

  Reply wrong_clinic = hub.send(device, "GET", "/patients/pull", "", std::string("Mv-TEST-0000-0001"));
  EXPECT_EQ(wrong_clinic.status, 403u);
  EXPECT_EQ(wrong_clinic.body, "null");
  EXPECT_EQ(wrong_clinic.header("x-morvid-encrypted"), nullptr);
  // An unreadable query is refused before the clinic check.
  Reply bad_query = hub.send(device, "GET", "/patients/pull?limit=", "", std::string("other"));
  EXPECT_EQ(bad_query.status, 400u);
  EXPECT_EQ(bad_query.body, "Failed to deserialize query string: cannot parse integer from empty string");
}

TEST(DigestRoute, TheWorkedExampleAndTheEmptyRange) {
  SignedHub hub;
  hub.start();
  Device device("dev-a");
  ASSERT_EQ(hub.send(device, "POST", "/patients/push",
                     push_body({{doc("b", 5), ""}, {doc("a", 7), ""}, {doc("c", 5), ""}}))
                .body,
            "[]");
  // The documents have updatedAt 5, 7 and 5, so a count of 3 shows that both bounds are inclusive.
  Reply digest = hub.send(device, "GET", "/patients/digest?minUpdatedAt=5&maxUpdatedAt=7");
  EXPECT_EQ(digest.status, 200u);
  EXPECT_EQ(digest.body,
            R"({"digest":"16092f31c0e5fc7526e99465a21eec304c7c3bd58bfa9ac322efcee87c5ab5f5","count":3,)"
            R"("range":{"minUpdatedAt":5,"maxUpdatedAt":7}})");
  EXPECT_TRUE(digest.signature_valid);
  EXPECT_EQ(digest.header("x-morvid-encrypted"), nullptr);
  // A range that matches nothing still answers with a digest and count 0, and a missing upper
  // bound is reported as 2^64 - 1.
  EXPECT_EQ(hub.send(device, "GET", "/patients/digest?minUpdatedAt=8").body,
            R"({"digest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","count":0,)"
            R"("range":{"minUpdatedAt":8,"maxUpdatedAt":18446744073709551615}})");
  EXPECT_EQ(hub.send(device, "GET", "/patients/digest", "", std::string("x")).body, "null");

  // Count answers in spite of the foreign clinic header, whereas the digest request above got
  // null.
  Reply count = hub.send(device, "GET", "/patients/count", "", std::string("another clinic"));
  EXPECT_EQ(count.body, R"({"count":3})");
  EXPECT_TRUE(count.signature_valid);
  // The name is percent-decoded, and a collection without documents counts 0 instead of being an
  // error.
  EXPECT_EQ(hub.send(device, "GET", "/%E2%82%AC/count").body, R"({"count":0})");
}

TEST(DigestRoute, ALargeCollectionMatchesADigestComputedFromAFullPull) {
  SignedHub hub;
  hub.start();
  Device device("dev-a");
  constexpr int kDocs = 6000;
  for (int batch = 0; batch < kDocs / 200; ++batch) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < 200; ++i) {
      // The id suffix n * 7919 % 10007 differs for each n below the prime 10007, so the 6000 ids
      // are distinct while their order is mixed.
      const int n = batch * 200 + i;
      // Ids of several lengths and scripts, many updatedAt ties, a few tombstones.
      std::string id = (n % 3 == 0 ? "\xD9\x85\xD8\xB1\xD9\x8A\xD8\xB6-" : n % 3 == 1 ? "P" : "p") + std::to_string(n * 7919 % 10007);
      // 6000 documents share 997 updatedAt values, so six or seven tie on each. The 353 tombstones
      // are expected in the pull and in the digest count like other documents.
      std::string text = R"({"id":")" + id + R"(","_deleted":)" + (n % 17 == 0 ? "true" : "false") +
                         R"(,"updatedAt":)" + std::to_string(1'700'000'000'000ULL + static_cast<std::uint64_t>(n % 997)) + "}";
      rows.emplace_back(text, "");
    }
    ASSERT_EQ(hub.send(device, "POST", "/visits/push", push_body(rows)).status, 200u);
  }

  // The peer is sent one [id, updatedAt] line per pulled document and then two range lines, and it
  // answers each range with "digest count".
  sync_client_test::ChildProcess python({"/usr/bin/python3", script_path("digest_peer.py")});
  std::uint64_t seq = 0;
  std::size_t pulled = 0;
  while (true) {
    Reply page = hub.send(device, "GET", "/visits/pull?limit=500&seq=" + std::to_string(seq));
    ASSERT_TRUE(page.signature_valid);
    json body = page.json();
    if (body["documents"].empty()) break;
    for (const auto& d : body["documents"]) {
      python.write_line(json::array({d["id"], d["updatedAt"]}).dump());
      ++pulled;
    }
    seq = body["checkpoint"]["seq"];
  }
  // The pushes above checked only the status, so a row that was not applied would show up here.
  ASSERT_EQ(pulled, static_cast<std::size_t>(kDocs));
  // The offsets 100 to 400 cover 301 of the 997 values with six documents each, 1806 in all, so
  // the partial digest must leave out documents on both sides.
  const std::uint64_t lo = 1'700'000'000'100ULL, hi = 1'700'000'000'400ULL;
  // The full range goes first because the answers are read in the order of the questions. It
  // equals the hub's defaults when neither bound is given.
  python.write_line("0 18446744073709551615");
  python.write_line(std::to_string(lo) + " " + std::to_string(hi));
  python.close_stdin();
  auto full_line = python.read_line(std::chrono::seconds(30));
  auto part_line = python.read_line(std::chrono::seconds(30));
  // A read that times out leaves nothing to dereference in the comparisons below.
  ASSERT_TRUE(full_line && part_line);

  json full = hub.send(device, "GET", "/visits/digest").json();
  json part = hub.send(device, "GET", "/visits/digest?minUpdatedAt=" + std::to_string(lo) +
                                          "&maxUpdatedAt=" + std::to_string(hi))
                  .json();
  EXPECT_EQ(full["digest"].get<std::string>() + " " + std::to_string(full["count"].get<int>()), *full_line);
  EXPECT_EQ(part["digest"].get<std::string>() + " " + std::to_string(part["count"].get<int>()), *part_line);
  EXPECT_EQ(full["count"], kDocs);
}

TEST(PushRoute, EightDevicesPushingInParallelGetEverySeqOnce) {
  SignedHub hub;
  hub.start();
  // 100 pushes from each of eight clients make 800, which stays within the push limiter's burst of
  // 1000.
  constexpr int kClients = 8, kDocsEach = 1000, kBatch = 10;
  std::vector<std::unique_ptr<Device>> devices;
  for (int c = 0; c < kClients; ++c) {
    devices.push_back(std::make_unique<Device>("dev-" + std::to_string(c)));
    // Devices are registered here, before a thread starts, so the threads do nothing but push.
    hub.register_device(*devices.back());
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      // One client per thread, so no connection state is shared between them.
      http::Client client(hub.io.io.get_executor());
      for (int b = 0; b < kDocsEach / kBatch; ++b) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (int i = 0; i < kBatch; ++i) {
          // The client number and a running index make the id unique, so no push replaces
          // another's document and no sequence number is superseded.
          rows.emplace_back(doc("c" + std::to_string(c) + "-" + std::to_string(b * kBatch + i), 1), "");
        }
        Reply reply = hub.send(*devices[c], "POST", "/visits/push", push_body(rows), std::nullopt, &client);
        // Failures go into an atomic counter and are checked once after the join, which keeps
        // assertions out of the threads.
        if (reply.status != 200 || reply.body != "[]" || !reply.signature_valid) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  std::vector<std::uint64_t> seqs;
  std::set<std::string> ids;
  std::uint64_t after = 0;
  while (true) {
    json body = hub.send(*devices[0], "GET", "/visits/pull?limit=1000&seq=" + std::to_string(after)).json();
    if (body["documents"].empty()) break;
    for (const auto& d : body["documents"]) ids.insert(d["id"].get<std::string>());
    // Each page's checkpoint is the seq of its last document; a page of 1000 documents walked
    // exactly 1000 consecutive numbers when nothing was superseded.
    const std::uint64_t last = body["checkpoint"]["seq"];
    // Adds the whole span the checkpoint claims, not numbers read from documents. The check below,
    // that the page held as many documents as the span is long, is what shows there are no gaps.
    for (std::uint64_t s = after + 1; s <= last; ++s) seqs.push_back(s);
    EXPECT_EQ(last - after, body["documents"].size());
    after = last;
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients * kDocsEach));
  // Must be an ASSERT, since front() and back() are not allowed on an empty vector.
  ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kClients * kDocsEach));
  EXPECT_EQ(seqs.front(), 1u);
  EXPECT_EQ(seqs.back(), static_cast<std::uint64_t>(kClients * kDocsEach));
  EXPECT_EQ(hub.send(*devices[0], "GET", "/visits/count").body, R"({"count":8000})");
}

}  // namespace
}  // namespace morvid::sync_routes_test
