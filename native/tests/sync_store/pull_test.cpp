// The pull route as a plain function: live pages and their checkpoints, the working set on an
// injected clock with its cache, backfill below the horizon, single-doc and by-patient.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sync_server/pull_route.h"
#include "sync_server/push_route.h"
#include "sync_server/route_reply.h"
#include "sync_server/working_set.h"
#include "sync_store/store_support.h"

namespace morvid::sync_store_test {
namespace {

// These tests drive the pull handler over a store that is filled mostly through the push handler,
// with a clock the test sets. PullHub joins the two: put and push write rows, pull returns the raw
// response, and ids reduces a page to its document ids in order. Live and working-set pages
// continue from a seq, backfill continues downwards from an updatedAt and id, and the two look-up
// modes answer in one reply. Times are milliseconds placed around kCutoff, so many cases differ by
// a single millisecond.
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kYear = 365 * kDay;
// Noon (UTC) of day 800.
constexpr std::uint64_t kToday = 800 * kDay;
// Day 800.5, which puts the cutoff at day 435.5. Noon keeps the start of today and the current
// time apart, so a test can tell which of them a rule uses.
constexpr std::uint64_t kNow = kToday + kDay / 2;
constexpr std::uint64_t kCutoff = kNow - kYear;

struct PullHub {
  TestClock clock;
  std::shared_ptr<HubDocumentStore> store;
  SchemaVersions versions;
  bool declared = false;
  // Shared by all pushes of one hub, so its allowance must cover the largest loop in these tests.
  GcraLimiter limiter{std::chrono::hours(1), 100000};

  PullHub() {
    clock.set(kNow);
    store = make_store(clock);
  }
  // Pushes one row that the hub must apply.
  void push(const std::string& collection, PushRequest row) {
    PushRouteCells cells{"c", limiter, {}, *store, nullptr};
    std::vector<PushRequest> rows;
    rows.push_back(std::move(row));
    auto reply = handle_push(cells, collection, clinic_headers("c"), "dev", std::move(rows));
    // A fatal assertion leaves just this helper; the calling test goes on, with the failure
    // recorded.
    ASSERT_EQ(reply.body, "[]");
  }
  // For a document the hub does not hold yet. To change a stored one, tests call push with
  // row_over, which also carries the state the sender assumes the hub has.
  void put(const std::string& collection, const std::string& text) { push(collection, new_row(text)); }
  http::Response pull(const std::string& collection, const PullQuery& query, const std::string& clinic = "c") {
    PullRouteCells cells{"c", *store, versions, declared};
    return handle_pull(cells, collection, query, clinic_headers(clinic));
  }
  // The ids of a 200 page, in page order.
  std::vector<std::string> ids(const std::string& collection, const PullQuery& query) {
    auto reply = pull(collection, query);
    // ASSERT_EQ cannot be used here, because it needs a function that returns void.
    EXPECT_EQ(reply.status, 200u);
    auto body = nlohmann::json::parse(reply.body);
    std::vector<std::string> out;
    for (const auto& d : body["documents"]) out.push_back(d["id"]);
    return out;
  }
};

// The text is joined without escaping. extra must therefore start with a comma, and JSON escapes
// in id pass through as written.
std::string doc(const std::string& id, std::uint64_t updated_at, const std::string& extra = "",
                bool deleted = false) {
  return R"({"id":")" + id + R"(","_deleted":)" + (deleted ? "true" : "false") +
         R"(,"updatedAt":)" + std::to_string(updated_at) + extra + "}";
}

// seq is exclusive: after 3, the first candidate is the document numbered 4. Leaving mode unset
// selects live pages.
PullQuery live_after(std::uint64_t seq, std::uint64_t limit) {
  PullQuery q;
  q.seq = seq;
  q.limit = limit;
  return q;
}

TEST(PullRoute, LivePagesEndAtTheirLastSeqThenAnEmptyPageEchoesTheCheckpoint) {
  PullHub hub;
  for (int i = 1; i <= 250; ++i) hub.put("patients", doc("p" + std::to_string(i), 1000 + i));
  // If the numbering were shared between collections, this write would still leave the patients
  // checkpoints below at 100, 200 and 250, as it comes after all of them.
  hub.put("visits", doc("v1", 1));  // another collection numbers its own changes

  PullQuery query;
  query.limit = 100;
  std::vector<std::uint64_t> checkpoints;
  std::size_t received = 0;
  for (int page = 0; page < 4; ++page) {
    auto reply = hub.pull("patients", query);
    ASSERT_EQ(reply.status, 200u);
    ASSERT_NE(reply.headers.find("x-morvid-encrypted"), nullptr);
    EXPECT_EQ(*reply.headers.find("x-morvid-encrypted"), "true");
    EXPECT_EQ(*reply.headers.find("content-type"), "application/json");
    auto body = nlohmann::json::parse(reply.body);
    received += body["documents"].size();
    checkpoints.push_back(body["checkpoint"]["seq"]);
    // The whole checkpoint goes back into the query, because an empty page has no document to take
    // one from and repeats what it was sent. Page 3 thus still shows p250, 1250 and 250.
    query.id = body["checkpoint"]["id"].get<std::string>();
    query.updatedAt = body["checkpoint"]["updatedAt"].get<std::uint64_t>();
    query.seq = body["checkpoint"]["seq"].get<std::uint64_t>();
    if (page == 3) {
      EXPECT_EQ(reply.body,
                R"({"documents":[],"checkpoint":{"id":"p250","updatedAt":1250,"seq":250},)"
                R"("schema_versions":{},"schema_versions_declared":false,"cutoff":null})");
    }
  }
  EXPECT_EQ(checkpoints, (std::vector<std::uint64_t>{100, 200, 250, 250}));
  EXPECT_EQ(received, 250u);

  // The first page's first document in its wire form; no seq member.
  auto first = hub.pull("patients", live_after(0, 1));
  EXPECT_EQ(first.body,
            R"({"documents":[{"id":"p1","_deleted":false,"updatedAt":1001}],)"
            R"("checkpoint":{"id":"p1","updatedAt":1001,"seq":1},)"
            R"("schema_versions":{},"schema_versions_declared":false,"cutoff":null})");
}

TEST(PullRoute, EmptyAndEdgePagesOfTheLiveMode) {
  PullHub hub;
  hub.versions = {{"patients", 3}};
  hub.declared = true;
  PullQuery missing;
  missing.id = "a";
  missing.updatedAt = 7;
  missing.seq = 5;
  // Pulling from a collection that was never written is a normal empty page, not an error.
  EXPECT_EQ(hub.pull("nothing", missing).body,
            R"({"documents":[],"checkpoint":{"id":"a","updatedAt":7,"seq":5},)"
            R"("schema_versions":{"patients":3},"schema_versions_declared":true,"cutoff":null})");

  for (int i = 1; i <= 3; ++i) hub.put("doctors", doc("d" + std::to_string(i), i));
  EXPECT_EQ(hub.ids("doctors", PullQuery{}), (std::vector<std::string>{"d1", "d2", "d3"}));
  EXPECT_TRUE(hub.ids("doctors", live_after(3, 100)).empty());
  // The largest seq must not wrap: adding one to it would give 0 and start again from the first
  // document.
  EXPECT_TRUE(hub.ids("doctors", live_after(UINT64_MAX, 100)).empty());
  // A limit of zero means no documents, not the default page size.
  EXPECT_TRUE(hub.ids("doctors", live_after(0, 0)).empty());
  // A document changed again moves to the end; its old seq is a gap.
  hub.push("doctors", row_over(doc("d1", 9, R"(,"hlc":"1:0:x")"), doc("d1", 1)));
  // The three inserts took seq 1 to 3, and the change gives d1 seq 4. A limit of 2 from 0
  // therefore returns d2 and d3, and d1 is the one left after 3.
  EXPECT_EQ(hub.ids("doctors", live_after(0, 2)), (std::vector<std::string>{"d2", "d3"}));
  EXPECT_EQ(hub.ids("doctors", live_after(3, 100)), (std::vector<std::string>{"d1"}));

  PullQuery other_case;
  // Mode names match exactly. This spelling is answered as a live page: the cutoff is null and all
  // three documents come back, though they are far older than the backfill horizon.
  other_case.mode = "Backfill";
  auto reply = nlohmann::json::parse(hub.pull("doctors", other_case).body);
  EXPECT_TRUE(reply["cutoff"].is_null());
  EXPECT_EQ(reply["documents"].size(), 3u);
}

TEST(PullRoute, AWrongClinicHeaderIsRefusedBeforeTheStore) {
  PullHub hub;
  hub.put("patients", doc("p", 1));
  for (const std::string clinic : {"C", "c ", ""}) {
    auto reply = hub.pull("patients", PullQuery{}, clinic);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, "null");
    // The encryption marker belongs to page replies; a refusal goes out without it.
    EXPECT_EQ(reply.headers.find("x-morvid-encrypted"), nullptr);
  }
  PullRouteCells cells{"c", *hub.store, hub.versions, false};
  EXPECT_EQ(handle_pull(cells, "patients", PullQuery{}, http::Headers{}).status, 403u);
}

TEST(WorkingSet, TimeValuesFollowTheClock) {
  EXPECT_EQ(pull_cutoff(kNow), kNow - 31'536'000'000ULL);
  // One millisecond short of a year, the subtraction would wrap to a huge unsigned value; the
  // cutoff stops at 0 instead.
  EXPECT_EQ(pull_cutoff(kYear - 1), 0u);
  EXPECT_EQ(utc_day_start(kNow), kToday);
  // The day number is that of the cutoff, not of now: 800.5 - 365 = 435.5, which gives 435.
  EXPECT_EQ(working_set_day_number(kNow), (kNow - kYear) / kDay);
  // The number steps exactly at UTC midnight, from 434 to 435, even though the cutoff itself moves
  // with every millisecond.
  EXPECT_EQ(working_set_day_number(kToday - 1) + 1, working_set_day_number(kToday));
  EXPECT_EQ(working_set_day_number(0), 0u);
}

TEST(WorkingSet, SelectsRecentRecordsDeletionsCurrentAppointmentsAndActivePatients) {
  PullHub hub;
  // One millisecond below the cutoff, the nearest value that no longer counts as recent.
  const std::uint64_t old = kCutoff - 1;
  const std::uint64_t two_years_ago = kNow - 2 * kYear;
  hub.put("visits", doc("v-recent", kCutoff + 1000, R"(,"patientId":"pA")"));
  hub.put("visits", doc("v-at-cutoff", kCutoff, R"(,"patientId":"pD")"));
  hub.put("visits", doc("v-old", old, R"(,"patientId":"pB")"));
  hub.put("visits", doc("v-old-deleted", old, R"(,"patientId":"pC")", true));
  // Recent enough to be served itself, but a patientId that is not a string makes no patient
  // active.
  hub.put("visits", doc("v-number-patient", kNow, R"(,"patientId":5)"));
  hub.put("appointments", doc("a-today", two_years_ago, ",\"patientId\":\"pE\",\"startTime\":" + std::to_string(kToday)));
  // One millisecond before today began. Appointments are judged from the start of the UTC day, so
  // one from earlier today would still count.
  hub.put("appointments", doc("a-yesterday", two_years_ago, ",\"patientId\":\"pI\",\"startTime\":" + std::to_string(kToday - 1)));
  hub.put("appointments", doc("a-tomorrow", two_years_ago, ",\"patientId\":\"pG\",\"startTime\":" + std::to_string(kToday + kDay)));
  hub.put("appointments", doc("a-text-start", two_years_ago, R"(,"patientId":"pF","startTime":"tomorrow")"));
  hub.put("appointments", doc("a-negative-start", two_years_ago, R"(,"patientId":"pJ","startTime":-5)"));
  hub.put("appointments", doc("a-old-deleted", two_years_ago, R"(,"patientId":"pH")", true));
  // All ten are too old to qualify by themselves, so each that is returned got there through a
  // visit or an appointment.
  for (const char* id : {"pA", "pB", "pC", "pD", "pE", "pF", "pG", "pH", "pI", "pJ"}) {
    hub.put("patients", doc(id, two_years_ago));
  }
  hub.put("patients", doc("p-recent", kNow));
  hub.put("patients", doc("p-old-deleted", two_years_ago, "", true));
  hub.put("doctors", doc("d-ancient", 1));

  PullQuery ws;
  ws.mode = "working-set";
  // The cutoff is inclusive, and a tombstone is served at any age so that clients learn of the
  // deletion. Order is that of the pushes.
  EXPECT_EQ(hub.ids("visits", ws), (std::vector<std::string>{"v-recent", "v-at-cutoff", "v-old-deleted", "v-number-patient"}));
  EXPECT_EQ(hub.ids("appointments", ws), (std::vector<std::string>{"a-today", "a-tomorrow", "a-old-deleted"}));
  // pA and pD come from recent visits, pE and pG from appointments today or later. pC and pH are
  // named just by old tombstones, which are served themselves but keep no patient active.
  EXPECT_EQ(hub.ids("patients", ws), (std::vector<std::string>{"pA", "pD", "pE", "pG", "p-recent", "p-old-deleted"}));
  auto doctors = nlohmann::json::parse(hub.pull("doctors", ws).body);
  // Collections without a rule of their own are served whole, however old, and the reply still
  // reports the cutoff.
  EXPECT_EQ(doctors["documents"].size(), 1u);
  EXPECT_EQ(doctors["cutoff"], kCutoff);

  // A push to visits makes the next working-set pull rebuild the set.
  hub.put("visits", doc("v-new", kNow, R"(,"patientId":"pB")"));
  EXPECT_EQ(hub.ids("patients", ws), (std::vector<std::string>{"pA", "pB", "pD", "pE", "pG", "p-recent", "p-old-deleted"}));
  // Deleting that visit takes pB out again.
  hub.push("visits", row_over(doc("v-new", kNow, R"(,"patientId":"pB")", true), doc("v-new", kNow)));
  EXPECT_EQ(hub.ids("patients", ws), (std::vector<std::string>{"pA", "pD", "pE", "pG", "p-recent", "p-old-deleted"}));

  // A change that bypasses the push route is not seen until the day moves on: the set is cached.
  {
    // The inner block ends the lock before the next pull runs.
    auto held = hub.store->lock();
    held->collection("visits").store_accepted(doc_from(doc("v-quiet", kNow, R"(,"patientId":"pF")")));
  }
  const auto same_day = hub.ids("patients", ws);
  EXPECT_EQ(std::find(same_day.begin(), same_day.end(), "pF"), same_day.end());
  // Past UTC midnight the set is rebuilt: pF appears, and pA's visit (1 s past the cutoff of
  // day 800) has fallen below the new cutoff.
  hub.clock.set(kToday + kDay + 1);
  const auto next_day = hub.ids("patients", ws);
  EXPECT_NE(std::find(next_day.begin(), next_day.end(), "pF"), next_day.end());
  // The new cutoff is one millisecond into day 436, half a day later than before, while pA's visit
  // lies one second after the middle of day 435.
  EXPECT_EQ(std::find(next_day.begin(), next_day.end(), "pA"), next_day.end());
}

TEST(WorkingSet, OnlyMatchingDocumentsCountTowardsTheLimit) {
  PullHub hub;
  // These take seq 1 to 50 and the recent ones 51 to 65. Ten matches therefore end at seq 60, and
  // five remain after it.
  for (int i = 0; i < 50; ++i) hub.put("visits", doc("old" + std::to_string(i), kCutoff - 10));
  for (int i = 0; i < 15; ++i) hub.put("visits", doc("new" + std::to_string(i), kNow));
  PullQuery ws;
  ws.mode = "working-set";
  ws.limit = 10;
  auto reply = nlohmann::json::parse(hub.pull("visits", ws).body);
  ASSERT_EQ(reply["documents"].size(), 10u);
  // The scan passes over the 50 old visits without using up the limit; otherwise the first page
  // would be empty and look like the end.
  EXPECT_EQ(reply["documents"][0]["id"], "new0");
  EXPECT_EQ(reply["checkpoint"]["seq"], 60u);
  ws.seq = 60;
  EXPECT_EQ(hub.ids("visits", ws).size(), 5u);
  ws.limit = 0;
  ws.seq = 3;
  // With no document to point at, the checkpoint repeats the seq it was given, so the client keeps
  // its place.
  EXPECT_EQ(hub.pull("visits", ws).body,
            R"({"documents":[],"checkpoint":{"id":"","updatedAt":0,"seq":3},)"
            R"("schema_versions":{},"schema_versions_declared":false,"cutoff":)" +
                std::to_string(kCutoff) + "}");
}

TEST(Backfill, WalksHistoryBelowTheHorizonNewestFirst) {
  PullHub hub;
  // Three documents share this time, which leaves the id to decide their order.
  const std::uint64_t t = kCutoff - 100;
  hub.put("visits", doc("yesterday", kNow - kDay));
  hub.put("visits", doc("at-cutoff", kCutoff));
  hub.put("visits", doc("m", t));
  hub.put("visits", doc("a", t));
  hub.put("visits", doc("z", t));
  hub.put("visits", doc("older", t - 1, "", true));
  hub.put("visits", doc("oldest", 1));

  PullQuery q;
  q.mode = "backfill";
  // Equal times are ordered by id, descending: z, m, a. The document exactly at the cutoff is left
  // out, since the working set already includes it; the two modes meet there without overlap.
  EXPECT_EQ(hub.ids("visits", q), (std::vector<std::string>{"z", "m", "a", "older", "oldest"}));
  q.limit = 2;
  auto page = nlohmann::json::parse(hub.pull("visits", q).body);
  EXPECT_EQ(page["documents"].size(), 2u);
  EXPECT_EQ(page["checkpoint"]["id"], "m");
  EXPECT_EQ(page["checkpoint"]["updatedAt"], t);
  EXPECT_EQ(page["cutoff"], kCutoff);
  // The checkpoint is the next cursor.
  q.beforeUpdatedAt = t;
  q.beforeId = "m";
  // The cursor is the pair of time and id. Among the documents at t just a sorts below m, and then
  // the walk moves on to earlier times.
  EXPECT_EQ(hub.ids("visits", q), (std::vector<std::string>{"a", "older"}));
  // A bound of updatedAt alone admits only older documents.
  q.beforeId.reset();
  q.limit = 100;
  EXPECT_EQ(hub.ids("visits", q), (std::vector<std::string>{"older", "oldest"}));
  // A cursor above the cutoff still never yields recent documents.
  q.beforeUpdatedAt = kNow;
  EXPECT_EQ(hub.ids("visits", q).front(), "z");
  q.beforeUpdatedAt = 1;
  // The bound is strict, so the document at time 1 is not before 1.
  EXPECT_TRUE(hub.ids("visits", q).empty());
  q.limit = 0;
  q.beforeUpdatedAt.reset();
  EXPECT_TRUE(hub.ids("visits", q).empty());
}

TEST(SingleDocAndByPatient, SelectByIdAndByPatient) {
  PullHub hub;
  hub.put("patients", doc("p", 5, "", true));
  hub.put("patients", doc("q", 6, R"(,"patientId":"p")"));
  hub.put("patients", doc("r", 7, R"(,"patientId":"x")"));
  hub.put("visits", doc("v1", 8, R"(,"patientId":"p")", true));
  hub.put("visits", doc("v2", 9, R"(,"patientId":"p")"));
  hub.put("visits", doc("v3", 9, R"(,"patientId":"")"));
  hub.put("visits", doc("p", 9));

  PullQuery single;
  single.mode = "single-doc";
  single.docId = "p";
  // A look-up by id ignores the limit, and it returns a tombstone like any other document.
  single.limit = 0;
  auto reply = nlohmann::json::parse(hub.pull("patients", single).body);
  ASSERT_EQ(reply["documents"].size(), 1u);
  EXPECT_EQ(reply["documents"][0]["_deleted"], true);
  EXPECT_EQ(reply["checkpoint"], nlohmann::json::parse(R"({"id":"p","updatedAt":5,"seq":1})"));
  EXPECT_TRUE(reply["cutoff"].is_null());
  single.docId = "missing";
  single.seq = 4;
  // A missing document is an empty 200 page that repeats the caller's seq.
  EXPECT_EQ(nlohmann::json::parse(hub.pull("patients", single).body)["checkpoint"]["seq"], 4);

  PullQuery by;
  by.mode = "by-patient";
  by.patientId = "p";
  by.limit = 0;
  // The test fixes which documents match, not their order.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // In patients both the document's own id and its patientId can match, which gives p and q.
  EXPECT_EQ(sorted(hub.ids("patients", by)), (std::vector<std::string>{"p", "q"}));
  // In visits just patientId counts: the visit whose id is p is not returned.
  EXPECT_EQ(sorted(hub.ids("visits", by)), (std::vector<std::string>{"v1", "v2"}));
  by.patientId.reset();
  // An unset patientId does not mean every document: the visits of p stay out, and so does the
  // visit that has no patientId member.
  EXPECT_EQ(hub.ids("visits", by), (std::vector<std::string>{"v3"}));
}

}  // namespace
}  // namespace morvid::sync_store_test

namespace morvid::sync_store_test {
namespace {

// A document as large as a push body may carry: 2 MiB with its push row around it.
std::string largest_doc(const std::string& id, std::uint64_t updated_at, const std::string& extra = "") {
  const std::string head = R"({"newDocumentState":)";
  const std::string tail = R"(,"assumedMasterState":null})";
  // The same document with an empty blob measures everything except the filler.
  const std::string without_blob = doc(id, updated_at, extra + R"(,"blob":"")");
  // The 2 is for the array brackets around a single push row. Brackets, row wrapper, document and
  // filler then add up to exactly kMaxJsonBodyBytes.
  const std::size_t room = kMaxJsonBodyBytes - 2 - head.size() - tail.size() - without_blob.size();
  return doc(id, updated_at, extra + R"(,"blob":")" + std::string(room, 'x') + "\"");
}

TEST(PullRoute, PagesEndBeforeThePageTargetAndTheirCheckpointsReachEveryDocument) {
  PullHub hub;
  // 40 documents at the size limit: 80 MiB together, more than the 64 MiB a signed reply holds.
  for (int i = 0; i < 40; ++i) hub.put("visits", largest_doc("v" + std::to_string(i), 5 + i, R"(,"patientId":"p")"));
  hub.put("visits", doc("recent", kNow));

  PullQuery live;  // the default page of 100
  PullQuery backfill;
  backfill.mode = "backfill";
  // With no effective limit on the count, it is the size of the reply that has to end a page.
  backfill.limit = UINT64_MAX;
  PullQuery ws;
  ws.mode = "working-set";
  ws.limit = UINT64_MAX;
  struct Walk {
    PullQuery* query;
    std::size_t expected;
  };
  // The large visits have times 5 to 44, far below the cutoff. Live sees all 40 and the recent
  // one, backfill just the 40, and the working set just the recent one.
  for (const Walk& walk : {Walk{&live, 41}, Walk{&backfill, 40}, Walk{&ws, 1}}) {
    // The walk advances a copy, so live still starts at the beginning when it is used again below.
    PullQuery q = *walk.query;
    std::set<std::string> seen;
    int pages = 0;
    // The bound ends the loop if a checkpoint fails to advance. pages counts pages with documents,
    // as the empty one breaks out before the increment.
    for (; pages < 10; ++pages) {
      http::Response reply = hub.pull("visits", q);
      ASSERT_EQ(reply.status, 200u) << (q.mode ? *q.mode : "live") << " page " << pages;
      EXPECT_LE(reply.body.size(), kPageReplyTarget);
      const auto body = nlohmann::json::parse(reply.body);
      if (body["documents"].empty()) break;
      // insert reports false for an id already seen, which catches pages that overlap; the total
      // after the loop catches gaps.
      for (const auto& d : body["documents"]) EXPECT_TRUE(seen.insert(d["id"]).second) << d["id"];
      const auto& checkpoint = body["checkpoint"];
      EXPECT_EQ(checkpoint["id"], body["documents"].back()["id"]);
      // Both kinds of cursor are filled in from the same checkpoint: live and working-set pages go
      // by seq, backfill by the time and id.
      q.seq = checkpoint["seq"].get<std::uint64_t>();
      q.beforeUpdatedAt = checkpoint["updatedAt"].get<std::uint64_t>();
      q.beforeId = checkpoint["id"].get<std::string>();
    }
    EXPECT_EQ(seen.size(), walk.expected) << (q.mode ? *q.mode : "live") << " in " << pages << " pages";
    // Two or more pages show that size did end a page, since the limit could not.
    if (walk.expected == 40) {
      EXPECT_GE(pages, 2);
    }
  }

  // A page of one document at the size limit is served, id escapes and all.
  PullHub one;
  std::string control_id;
  // Each round adds the six characters of a JSON escape that stands for one control byte, 180
  // characters in all. The reply has to escape the id twice, in the document and in the
  // checkpoint, which makes it longer than the document alone.
  for (int i = 0; i < 30; ++i) control_id += "\\u0001";
  one.put("visits", largest_doc(control_id, 5));
  PullQuery first;
  first.limit = 1;
  EXPECT_EQ(one.ids("visits", first).size(), 1u);

  // The look-ups have no checkpoint to go on from: one that cannot be signed whole is refused.
  PullQuery by;
  by.mode = "by-patient";
  by.patientId = "p";
  EXPECT_TRUE(is_oversized_reply(hub.pull("visits", by)));
  // Pages within the page target are served whole: eight documents at the size limit (each a
  // little less than 2 MiB without its push row); a ninth would pass 16 MiB.
  live.limit = 8;
  EXPECT_EQ(hub.ids("visits", live).size(), 8u);
  live.limit = 9;
  EXPECT_EQ(hub.ids("visits", live).size(), 8u);
}

}  // namespace
}  // namespace morvid::sync_store_test
