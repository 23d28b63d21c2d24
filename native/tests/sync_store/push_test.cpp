// The push route as a plain function: the early refusals, the row decision table with the skew
// bound and the stamp order, the reply of refused rows, the change messages and the push log.
#include <gtest/gtest.h>

#include "sync_server/demotion.h"
#include "sync_server/push_route.h"
#include "sync_server/route_reply.h"
#include "sync_store/store_support.h"

namespace morvid::sync_store_test {
namespace {

// Hub clock in milliseconds. With the 60,000 ms bound, 1,060,000 is the newest stamp time a row
// may bring over a held document, and 1,060,001 is the first one refused.
constexpr std::uint64_t kNow = 1'000'000;

struct PrimaryHint {
  std::string device_id;
  std::string ip;
  std::uint16_t port = 0;
};

// One hub: its store on a fixed clock, the push limiter, the primary flag and hint, the change
// broadcast with one listening receiver.
struct PushHub {
  TestClock clock;
  std::shared_ptr<HubDocumentStore> store;
  // Shared by all pushes to this hub, so a test can drain it by hand and the next push finds it
  // empty.
  GcraLimiter limiter{std::chrono::hours(1), 1000};
  std::atomic<bool> primary{true};
  std::optional<PrimaryHint> hint;
  ChangeSender changes{kChangeBroadcastCapacity};
  // Must stay below changes, which it subscribes to while the members are initialised. It then
  // listens before the first push, so no change message is missed.
  ChangeReceiver listener = changes.subscribe();

  PushHub() {
    clock.set(kNow);
    store = make_store(clock);
  }
  // Built anew for a push, yet it reaches the hub's own limiter, store and sender, and the lambda
  // reads primary and hint when it is called. A test can therefore change these between two
  // pushes.
  PushRouteCells cells() {
    return PushRouteCells{"clinic-1", limiter,
                          [this] { return refuse_if_demoted(primary, [this] { return hint; }); }, *store, &changes};
  }
  http::Response push(std::vector<PushRequest> rows, const std::string& clinic = "clinic-1",
                      const std::string& collection = "patients") {
    return handle_push(cells(), collection, clinic_headers(clinic), "dev-a", std::move(rows));
  }
  std::vector<std::uint64_t> streamed_seqs() {
    std::vector<std::uint64_t> seqs;
    while (true) {
      // Takes what is queued without waiting, and a result that holds no ChangeMessage ends the
      // drain. A later call thus returns just what was sent since this one.
      auto polled = listener.try_recv();
      auto* message = std::get_if<ChangeMessage>(&polled);
      if (!message) return seqs;
      seqs.push_back(message->document.seq);
    }
  }
};

// The members after the first three are already in byte order, so the hub writes a document back
// exactly as this text.
std::string doc(const std::string& id, std::uint64_t updated_at, const std::string& hlc = "") {
  // The name repeats updatedAt, so two versions of one id differ visibly in a reply: doc("p1", 10)
  // ends in "name":"n10".
  std::string text = R"({"id":")" + id + R"(","_deleted":false,"updatedAt":)" + std::to_string(updated_at);
  // Without a stamp the key is left out altogether, which the steps about documents without a
  // stamp rely on.
  if (!hlc.empty()) text += R"(,"hlc":")" + hlc + "\"";
  return text + R"(,"name":"n)" + std::to_string(updated_at) + "\"}";
}

// The steps share one hub and build on each other: sequence numbers run on, and an assumed state
// has to match what earlier steps left behind. Moving or dropping a step changes what later ones
// expect.
TEST(PushRoute, DecisionTable) {
  PushHub hub;
  struct Step {
    const char* what;
    std::vector<PushRequest> rows;
    std::string clinic = "clinic-1";
    unsigned status = 200;
    // The hub's documents for the refused rows, as a JSON array in row order. "[]" means that no
    // row was refused.
    std::string body;
    std::vector<std::uint64_t> seqs;  // change messages sent, in order
  };
  const std::string bound_ms = std::to_string(kNow + kPushSkewBoundMs);
  const std::string past_bound_ms = std::to_string(kNow + kPushSkewBoundMs + 1);
  std::vector<Step> steps;
  steps.push_back({"a new document is applied", {new_row(doc("p1", 10, "100:0:a"))}, "clinic-1", 200, "[]", {1}});
  // The row assumes no document but the hub has one, so it is refused even with identical content.
  // No sequence number is spent: the next applied row gets 2.
  steps.push_back({"the same row again returns the hub's document",
                   {new_row(doc("p1", 10, "100:0:a"))}, "clinic-1", 200, "[" + doc("p1", 10, "100:0:a") + "]", {}});
  // The assumed text lacks the stamp the hub's document has, so it is updatedAt, 10 on both sides,
  // that has to match. An equal stamp passes; a lower one does not.
  steps.push_back({"a matching assumed state with an equal stamp is applied",
                   {row_over(doc("p1", 10, "100:0:a"), doc("p1", 10))}, "clinic-1", 200, "[]", {2}});
  // 1,060,001 is one past the bound. The document stays at updatedAt 10, which is why the next
  // step can assume 10 again.
  steps.push_back({"a stamp more than 60,000 ms ahead of the hub clock is refused",
                   {row_over(doc("p1", 11, past_bound_ms + ":0:a"), doc("p1", 10))}, "clinic-1", 200,
                   "[" + doc("p1", 10, "100:0:a") + "]", {}});
  steps.push_back({"a stamp exactly 60,000 ms ahead is within the bound",
                   {row_over(doc("p1", 12, bound_ms + ":0:a"), doc("p1", 10))}, "clinic-1", 200, "[]", {3}});
  // The first row shows that a document new to the hub is taken even with a stamp past the bound.
  // Were that stamp then compared as usual, 1:0:a would lose to it and p2 would be stuck.
  steps.push_back({"a current stamp beyond the bound is overwritten by any stamp within it",
                   {new_row(doc("p2", 5, past_bound_ms + ":9:z")), row_over(doc("p2", 6, "1:0:a"), doc("p2", 5))},
                   "clinic-1", 200, "[]", {4, 5}});
  // Counters compare as numbers, 10 over 2. Compared as text, "100:10:a" would sort below
  // "100:2:b" and the second row would be refused.
  steps.push_back({"\"100:10:a\" beats \"100:2:b\"",
                   {new_row(doc("p3", 7, "100:2:b")), row_over(doc("p3", 7, "100:10:a"), doc("p3", 7))}, "clinic-1",
                   200, "[]", {6, 7}});
  steps.push_back({"and \"100:2:b\" does not beat \"100:10:a\"", {row_over(doc("p3", 8, "100:2:b"), doc("p3", 7))},
                   "clinic-1", 200, "[" + doc("p3", 7, "100:10:a") + "]", {}});
  // The stamp 200 is newer than 100, but the assumed 6 does not match the held 7, and a newer
  // stamp does not make up for that.
  steps.push_back({"an assumed updatedAt that differs is refused", {row_over(doc("p3", 9, "200:0:a"), doc("p3", 6))},
                   "clinic-1", 200, "[" + doc("p3", 7, "100:10:a") + "]", {}});
  // With nothing held under p4 there is nothing to compare, so the assumed 99 has no effect.
  steps.push_back({"an assumed state for a document the hub lacks is applied",
                   {row_over(doc("p4", 1), doc("p4", 99))}, "clinic-1", 200, "[]", {8}});
  steps.push_back({"a current document without a stamp lets the row through",
                   {row_over(doc("p4", 2, "1:0:a"), doc("p4", 1))}, "clinic-1", 200, "[]", {9}});
  // The row with the empty id takes no sequence number and adds nothing to the reply. The first p5
  // row gets 10, and the second is refused against that fresh document.
  steps.push_back({"empty ids are skipped; a second row for one id sees the first",
                   {new_row(doc("", 1)), new_row(doc("p5", 1)), new_row(doc("p5", 2))}, "clinic-1", 200,
                   "[" + doc("p5", 1) + "]", {10}});
  // Row one is refused against updatedAt 7, row two replaces it with 21, and row three is refused
  // against 21. Looking the documents up after the last row would show 21 twice.
  steps.push_back({"a refused row shows the state it was checked against, though a later row replaces it",
                   {new_row(doc("p3", 20)), row_over(doc("p3", 21, "200:0:a"), doc("p3", 7)), new_row(doc("p3", 22))},
                   "clinic-1", 200, "[" + doc("p3", 7, "100:10:a") + "," + doc("p3", 21, "200:0:a") + "]", {11}});
  // The clinic id is compared with case: CLINIC-1 is not clinic-1.
  steps.push_back({"a wrong clinic header is refused with 403 null", {new_row(doc("p6", 1))}, "CLINIC-1", 403, "null",
                   {}});

  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The rows are moved out of the step, so a step can be pushed just once.
    http::Response reply = hub.push(std::move(step.rows), step.clinic);
    EXPECT_EQ(reply.status, step.status);
    EXPECT_EQ(reply.body, step.body);
    // Asserted rather than expected, because the next line dereferences the pointer.
    ASSERT_NE(reply.headers.find("content-type"), nullptr);
    EXPECT_EQ(*reply.headers.find("content-type"), "application/json");
    const std::string* encrypted = reply.headers.find("x-morvid-encrypted");
    if (step.status == 200) {
      ASSERT_NE(encrypted, nullptr);
      EXPECT_EQ(*encrypted, "true");
    } else {
      EXPECT_EQ(encrypted, nullptr);
    }
    // Drained after each step, so that a message too many is reported under the step that sent it.
    EXPECT_EQ(hub.streamed_seqs(), step.seqs);
  }

  // Demoted: with the hint of the hub that replaced this one, and without.
  hub.primary = false;
  hub.hint = PrimaryHint{"dev-b", "192.168.1.20", 4242};
  http::Response demoted = hub.push({new_row(doc("p7", 1))});
  EXPECT_EQ(demoted.status, 409u);
  EXPECT_EQ(demoted.body, R"({"deviceId":"dev-b","error":"demoted","ip":"192.168.1.20","port":4242})");
  EXPECT_EQ(demoted.headers.find("x-morvid-encrypted"), nullptr);
  hub.hint.reset();
  EXPECT_EQ(hub.push({new_row(doc("p7", 1))}).body, R"({"error":"demoted"})");
  // Primary again, so that the next refusal cannot come from the demotion check.
  hub.primary = true;

  // Over the push limiter: 429 before the clinic is even looked at.
  while (hub.limiter.try_acquire()) {
  }
  // This clinic would earn a 403 by itself, so the 429 proves which check comes first.
  http::Response limited = hub.push({new_row(doc("p8", 1))}, "another clinic");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body, R"({"error":"rate limited"})");
  EXPECT_EQ(*limited.headers.find("content-type"), "application/json");
  EXPECT_EQ(limited.headers.find("x-morvid-encrypted"), nullptr);

  // Nothing refused early reached the store.
  auto held = hub.store->lock();
  const CollectionStore* patients = held->find_collection("patients");
  ASSERT_NE(patients, nullptr);
  EXPECT_EQ(patients->find("p6"), nullptr);
  EXPECT_EQ(patients->find("p7"), nullptr);
  EXPECT_EQ(patients->find("p8"), nullptr);
  // Eleven applied rows used eleven numbers; refused and skipped rows left no gaps.
  EXPECT_EQ(patients->last_seq, 11u);
  // One log entry per push that reached the rows, counting every row of its body.
  ASSERT_EQ(held->activity.size(), 13u);
  // The last logged push is the one with three p3 rows, of which a single one was applied.
  EXPECT_EQ(held->activity.back().count, 3u);
  EXPECT_EQ(held->activity.back().device_id, "dev-a");
  EXPECT_EQ(held->activity.back().at, kNow);
}

TEST(PushRoute, EmptyBodyCreatesTheCollectionAndMarksTheWorkingSetForVisitsOnly) {
  PushHub hub;
  {
    auto held = hub.store->lock();
    // Cleared by hand, so that a set flag further down can only come from a push. The block also
    // gives the lock back before the push needs the store.
    held->working_set_dirty = false;
  }
  EXPECT_EQ(hub.push({}, "clinic-1", "doctors").body, "[]");
  {
    auto held = hub.store->lock();
    ASSERT_NE(held->find_collection("doctors"), nullptr);
    EXPECT_EQ(held->find_collection("doctors")->size(), 0u);
    EXPECT_FALSE(held->working_set_dirty);
    // A push without rows is logged too, with a count of zero.
    EXPECT_EQ(held->activity.back().count, 0u);
  }
  // The name of the collection is enough to set the flag: this push has no rows. The appointments
  // push below sets it as well.
  EXPECT_EQ(hub.push({}, "clinic-1", "visits").body, "[]");
  EXPECT_TRUE(hub.store->lock()->working_set_dirty);
  hub.store->lock()->working_set_dirty = false;
  EXPECT_EQ(hub.push({new_row(doc("a1", 1))}, "clinic-1", "appointments").status, 200u);
  EXPECT_TRUE(hub.store->lock()->working_set_dirty);
}

TEST(PushRoute, AClientSeqKeyStaysInTheDocument) {
  PushHub hub;
  ASSERT_EQ(hub.push({new_row(R"({"seq":77,"id":"s","_deleted":false,"updatedAt":3})")}).body, "[]");
  auto held = hub.store->lock();
  const ReplicationDoc* stored = held->find_collection("patients")->find("s");
  ASSERT_NE(stored, nullptr);
  // The hub's own number lives in the seq field, while the client's 77 stays among the remaining
  // members, so neither overwrites the other.
  EXPECT_EQ(stored->seq, 1u);
  EXPECT_EQ(stored->rest.to_json().at("seq"), 77);
}

// 2^26 - 1 = 8191 * 8193: 8193 refused copies of an 8190-byte document, with their 8192 commas
// and the brackets, make a reply of exactly 67,108,864 bytes, the most the hub signs.
std::string document_of_size(std::size_t size) {
  const std::string head = R"({"id":"big","_deleted":false,"updatedAt":1,"blob":")";
  // The 2 stands for the closing quote and brace. The head is 51 bytes, so size 8190 takes 8137
  // x's; a size below 53 would wrap around.
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST(PushRoute, AReplyOfRefusedRowsIsBuiltUpToTheSigningLimitAndNoFurther) {
  for (std::size_t size : {8190, 8191}) {
    SCOPED_TRACE(size);
    PushHub hub;
    ASSERT_EQ(hub.push({new_row(document_of_size(size))}).body, "[]");
    // Discards the message of the big document itself, so that the final check sees the second
    // push alone.
    hub.streamed_seqs();
    std::vector<PushRequest> rows;
    // Without an assumed state each of these small rows is refused and answered with the whole
    // stored document.
    for (int i = 0; i < 8193; ++i) rows.push_back(new_row(R"({"id":"big","_deleted":false,"updatedAt":2})"));
    rows.push_back(new_row(doc("after", 1)));  // still applied when the reply is refused
    http::Response reply = hub.push(std::move(rows));
    if (size == 8190) {
      EXPECT_EQ(reply.status, 200u);
      EXPECT_EQ(reply.body.size(), kMaxReplyBody);
      // The two extra characters are the opening bracket and the first comma.
      EXPECT_EQ(reply.body.substr(0, 2 + size), "[" + document_of_size(size) + ",");
    } else {
      // One byte more per copy: the bare 500 a reply over the limit gets, without building it.
      EXPECT_EQ(reply.status, 500u);
      EXPECT_TRUE(reply.body.empty());
      EXPECT_TRUE(reply.headers.empty());
      EXPECT_TRUE(is_oversized_reply(reply));
    }
    // The refused copies took no numbers, so the row for "after" gets 2 whether or not the reply
    // could be built.
    EXPECT_EQ(hub.streamed_seqs(), (std::vector<std::uint64_t>{2}));
    auto held = hub.store->lock();
    EXPECT_NE(held->find_collection("patients")->find("after"), nullptr);
    EXPECT_EQ(held->activity.back().count, 8194u);
  }
}

TEST(DocHlc, ReadsStampsByTheirRules) {
  struct Case {
    const char* text;
    std::optional<HlcStamp> stamp;
  };
  // Two numbers are required, and what follows the second colon, further colons included, is the
  // device part, which may be missing. One plus sign and leading zeros are accepted. A number past
  // 64 bits gives no stamp instead of wrapping.
  const std::vector<Case> cases = {
      {"17:3:dev-a", HlcStamp{17, 3, "dev-a"}},
      {"17:3", HlcStamp{17, 3, ""}},
      {"123:4:", HlcStamp{123, 4, ""}},
      {"5:0:a:b", HlcStamp{5, 0, "a:b"}},
      {"+5:+2:x", HlcStamp{5, 2, "x"}},
      {"007:1:x", HlcStamp{7, 1, "x"}},
      {"18446744073709551615:0:x", HlcStamp{UINT64_MAX, 0, "x"}},
      {"18446744073709551616:0:x", std::nullopt},
      {"-5:2:x", std::nullopt},
      {" 5:2:x", std::nullopt},
      {"5", std::nullopt},
      {"5:", std::nullopt},
      {"5::x", std::nullopt},
      {"++5:1:x", std::nullopt},
      {":1:x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hlc(c.text), c.stamp) << c.text;

  // A stamp that is not a string counts as no stamp, just like a missing one.
  EXPECT_EQ(doc_hlc(doc_from(R"({"id":"a","_deleted":false,"updatedAt":1,"hlc":5})")), std::nullopt);
  EXPECT_EQ(doc_hlc(doc_from(R"({"id":"a","_deleted":false,"updatedAt":1})")), std::nullopt);
  EXPECT_EQ(doc_hlc(doc_from(R"({"id":"a","_deleted":false,"updatedAt":1,"hlc":"9:8:n"})")), (HlcStamp{9, 8, "n"}));

  // Time decides first, then the counter as a number, then the device text, where a prefix sorts
  // before the longer text.
  EXPECT_LT((HlcStamp{100, 2, "b"}), (HlcStamp{100, 10, "a"}));
  EXPECT_LT((HlcStamp{100, 2, "a"}), (HlcStamp{100, 2, "ab"}));
  EXPECT_LT((HlcStamp{1, 2, "dev"}), (HlcStamp{1, 2, "dev-a"}));
  EXPECT_LT((HlcStamp{1, 2, "dev-a"}), (HlcStamp{1, 2, "dev-b"}));
  EXPECT_LT((HlcStamp{1, 9, "z"}), (HlcStamp{2, 0, ""}));
}

TEST(RefuseIfDemoted, PassesAPrimaryHubAndNamesTheReplacement) {
  std::atomic<bool> primary{true};
  // Counts calls of the hint function, to show that a primary hub is passed without asking for it.
  int hint_reads = 0;
  auto hint = [&] {
    ++hint_reads;
    return std::optional<PrimaryHint>(PrimaryHint{"dev-b", "192.168.1.20", 4242});
  };
  EXPECT_FALSE(refuse_if_demoted(primary, hint).has_value());
  EXPECT_EQ(hint_reads, 0);
  primary = false;
  auto reply = refuse_if_demoted(primary, hint);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 409u);
  EXPECT_EQ(*reply->headers.find("content-type"), "application/json");
  EXPECT_EQ(reply->body, R"({"deviceId":"dev-b","error":"demoted","ip":"192.168.1.20","port":4242})");
  auto bare = refuse_if_demoted(primary, [] { return std::optional<PrimaryHint>(); });
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->body, R"({"error":"demoted"})");
  // Texts are escaped as JSON.
  EXPECT_EQ(demoted_reply("d\"1", "1.2.3.4", 1).body, R"({"deviceId":"d\"1","error":"demoted","ip":"1.2.3.4","port":1})");
}

}  // namespace
}  // namespace morvid::sync_store_test
