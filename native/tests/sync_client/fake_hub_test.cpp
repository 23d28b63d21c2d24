// The sync client commands against an independent stand-in hub (fake_hub.py): request texts and
// headers as sent, the reply binding rule, failure texts, recovery and the push's refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "command_harness.h"

namespace morvid::sync_client_test {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kClinic = "mv-TEST-CLNC-0001";
// The code inside the brackets of a rejected reply's message. Tests that care about the kind of
// failure search for it; others compare the whole sentence.
constexpr const char* kInvalidCode = "morvid_response_signature_invalid";

// The stand-in hub, with its control lines.
class FakeHub : public PeerServer {
 public:
  // The base constructor waits for the port line and throws if it does not come, so a FakeHub that
  // exists is already listening.
  FakeHub() : PeerServer("fake_hub.py", {kPassword}) {}
  void script(json replies) { control({{"op", "script"}, {"replies", std::move(replies)}}); }
  void identity(const std::string& boot, const std::string& epoch) {
    control({{"op", "identity"}, {"bootNonce", boot}, {"requestEpoch", epoch}});
  }
};

// A missing header gives the text "<absent>", so a caller that passes the result to std::stoull
// gets an exception, not a zero.
std::string header(const json& request, const std::string& name) { return recorded_header(request, name); }
// Keeps the order and any repeats of the recorded headers, so comparing the result with a list
// checks the sending order as well as the set. The comparison of names is case-sensitive.
std::vector<std::string> morvid_header_names(const json& request) {
  std::vector<std::string> out;
  for (const auto& h : request["headers"]) {
    const std::string name = h[0].get<std::string>();
    if (name.rfind("X-Morvid-", 0) == 0 || name == "Content-Type") out.push_back(name);
  }
  return out;
}

class FakeHubTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The certificate stays with the shared
  // application, and signed requests later carry it in X-Morvid-Cert.
  static void SetUpTestSuite() {
    auto& h = CommandHarness::get();
    auto cert = h.call("device_auth_ensure_certificate",
                       {{"dbPassword", kPassword}, {"clinicId", kClinic}, {"deviceId", "device-one"}});
    ASSERT_TRUE(cert.ok()) << cert.error();
  }
  CommandHarness& h = CommandHarness::get();

  lib::CommandOutput get(const std::string& base, const std::string& path) {
    return h.call("lan_sync_get", {{"hubBaseUrl", base}, {"path", path}, {"clinicId", kClinic}});
  }
  // Entries of extra replace a default of the same name and add the rest: {"limit", 1} turns the
  // limit of 10 into 1, while "docId" becomes a new argument.
  lib::CommandOutput pull(const std::string& base, json extra = json::object()) {
    json args = {{"hubBaseUrl", base},        {"clinicId", kClinic}, {"collection", "patients"},
                 {"checkpointId", ""},        {"checkpointUpdatedAt", 0}, {"limit", 10}};
    args.update(extra);
    return h.call("lan_sync_pull", args);
  }
  // Sends no bounds by default; minUpdatedAt and maxUpdatedAt come in through extra.
  lib::CommandOutput digest(const std::string& base, json extra = json::object()) {
    json args = {{"hubBaseUrl", base}, {"clinicId", kClinic}, {"collection", "patients"}};
    args.update(extra);
    return h.call("lan_sync_digest", args);
  }
  // rows is taken as any JSON value, not just an array, so that tests can also send null or an
  // object.
  lib::CommandOutput push(const std::string& base, json rows) {
    return h.call("lan_sync_push",
                  {{"hubBaseUrl", base}, {"clinicId", kClinic}, {"collection", "visits"}, {"rows", std::move(rows)}});
  }
  // The unsigned /status reply gives the client the hub's instance id and epoch, and from then on
  // requests to this base URL are signed. It does not yet prove that the hub holds the clinic key.
  // A failed assertion here leaves this helper, not the calling test.
  void prime(FakeHub& hub) {
    auto status = get(hub.base_url(), "/status");
    ASSERT_TRUE(status.ok()) << status.error();
  }
};

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST_F(FakeHubTest, UnsignedSuccessRepliesAreRejected) {
  FakeHub hub;
  // No /status yet: the requests go unsigned and the stand-in answers 200 anyway.
  hub.script(json::array({{{"status", 200}, {"json", {{"documents", json::array()}}}, {"sign", "none"}},
                          {{"status", 200}, {"json", {{"count", 5}}}, {"sign", "none"}},
                          {{"status", 200}, {"json", {{"digest", "00"}}}, {"sign", "none"}}}));
  auto p = pull(hub.base_url());
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(contains(p.error(), kInvalidCode)) << p.error();
  auto c = get(hub.base_url(), "/patients/count");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(contains(c.error(), kInvalidCode)) << c.error();
  auto d = digest(hub.base_url());
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(contains(d.error(), kInvalidCode)) << d.error();
  for (const auto& r : hub.requests()) {
    EXPECT_EQ(header(r, "X-Morvid-Sig"), "<absent>");
    EXPECT_EQ(header(r, "X-Morvid-ClinicId"), kClinic);
  }
  // /health is taken unsigned.
  auto health = get(hub.base_url(), "/health");
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(*health, json({{"status", "Ready"}}));
}

// Tells two rejections apart: a signature that is present but does not verify, and a reply with no
// signature header. Both come with status 200, so the status alone must not let a reply through.
TEST_F(FakeHubTest, WronglySignedSuccessRepliesAreRejected) {
  FakeHub hub;
  prime(hub);
  hub.script(json::array({{{"status", 200}, {"json", {{"count", 1}}}, {"sign", "wrong"}},
                          {{"status", 200}, {"json", {{"count", 1}}}, {"sign", "none"}},
                          {{"status", 200}, {"json", {{"documents", json::array()}}}, {"sign", "wrong"}}}));
  auto wrong = get(hub.base_url(), "/patients/count");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(),
            "Hub response rejected (morvid_response_signature_invalid): response signature verification failed");
  auto missing = get(hub.base_url(), "/patients/count");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "Hub response rejected (morvid_response_signature_invalid): missing response-signature header");
  auto p = pull(hub.base_url());
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(contains(p.error(), kInvalidCode)) << p.error();
  // The log was not cleared in this test, so records of earlier tests may match too; that is why
  // the last record is examined and no count is expected.
  auto lines = h.logs("\"context\":\"response_verification\"");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().target, "morvid_lib::device_auth");
  // A correctly signed reply goes through, and the stand-in saw a valid request signature.
  auto ok = get(hub.base_url(), "/patients/count");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, json({{"path", "/patients/count"}}));
}

TEST_F(FakeHubTest, StatusPrimesCachesAndStatusPathsStayUnsigned) {
  FakeHub hub;
  prime(hub);
  auto health = get(hub.base_url(), "/health");
  ASSERT_TRUE(health.ok());
  // The query makes the path differ from the plain "/status", which is enough for the request to
  // be signed.
  auto query_status = get(hub.base_url(), "/status?x=1");
  ASSERT_TRUE(query_status.ok()) << query_status.error();
  auto reqs = hub.requests();
  // The three are the /status from prime, /health and the /status with a query, in that order.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(header(reqs[0], "X-Morvid-Sig"), "<absent>");
  EXPECT_EQ(header(reqs[1], "X-Morvid-Sig"), "<absent>");
  EXPECT_NE(header(reqs[2], "X-Morvid-Sig"), "<absent>");  // not a status path: signed
  EXPECT_EQ(header(reqs[2], "X-Morvid-Epoch"), std::string(32, 'b'));
  // A trailing "/" is another hub: no cache entries, "//" in front of the path.
  auto slash = get(hub.base_url() + "/", "/patients/count");
  ASSERT_FALSE(slash.ok());
  reqs = hub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Base URL and path are joined as they stand: a base ending in "/" followed by "/patients/count"
  // gives two slashes, and they are not folded into one.
  EXPECT_EQ(reqs[0]["target"], "//patients/count");
  EXPECT_EQ(header(reqs[0], "X-Morvid-Sig"), "<absent>");
}

TEST_F(FakeHubTest, ExactRequestUrls) {
  FakeHub hub;
  prime(hub);
  // Drops the /status request of prime, so that record i below belongs to expected entry i.
  hub.requests();
  // Every request below is signed over its exact text, which the stand-in checks before it answers.
  ASSERT_TRUE(pull(hub.base_url()).ok());
  // A checkpoint id with a plus must leave as a%2Bb, since a bare plus in a query is often read as
  // a space. The sequence number becomes the last parameter, seq=42.
  ASSERT_TRUE(h.call("lan_sync_pull", {{"hubBaseUrl", hub.base_url()},
                                       {"clinicId", kClinic},
                                       {"collection", "visits"},
                                       {"checkpointId", "a+b"},
                                       {"checkpointUpdatedAt", 250},
                                       {"limit", 10},
                                       {"checkpointSeq", 42}})
                  .ok());
  // The slash in the document id is escaped to %2F, and filterMode travels under the name mode.
  ASSERT_TRUE(pull(hub.base_url(), {{"limit", 1}, {"filterMode", "single-doc"}, {"docId", "p/1"}}).ok());
  // Three edge cases in one call: a negative checkpoint time is sent as it is, an empty filterMode
  // still yields "mode=" where an absent one yields nothing, and the patient id is escaped byte by
  // byte, the two bytes C3 A9 becoming %C3%A9 and the space %20.
  ASSERT_TRUE(pull(hub.base_url(), {{"checkpointUpdatedAt", -5}, {"patientId", "\xC3\xA9 x"}, {"filterMode", ""}}).ok());
  // The first back-fill page has no cursor, so neither beforeUpdatedAt nor beforeId appears in its
  // target.
  ASSERT_TRUE(h.call("lan_sync_backfill_pull",
                     {{"hubBaseUrl", hub.base_url()}, {"clinicId", kClinic}, {"collection", "patients"}, {"limit", 50}})
                  .ok());
  ASSERT_TRUE(h.call("lan_sync_backfill_pull", {{"hubBaseUrl", hub.base_url()},
                                                {"clinicId", kClinic},
                                                {"collection", "visits"},
                                                {"beforeUpdatedAt", 250},
                                                {"beforeId", "v+1"},
                                                {"limit", 50}})
                  .ok());
  // With no bounds the target still ends in a bare "?", and the expected text keeps it because the
  // signature covers the exact text.
  ASSERT_TRUE(digest(hub.base_url()).ok());
  ASSERT_TRUE(digest(hub.base_url(), {{"minUpdatedAt", 100}, {"maxUpdatedAt", 250}}).ok());
  // A null bound counts as one left out, so just maxUpdatedAt is sent.
  ASSERT_TRUE(digest(hub.base_url(), {{"maxUpdatedAt", 250}, {"minUpdatedAt", nullptr}}).ok());
  // One target for each call above, in the order of the calls; a call added in between needs its
  // entry at the same place.
  const std::vector<std::string> expected = {
      "/patients/pull?id=&updatedAt=0&limit=10",
      "/visits/pull?id=a%2Bb&updatedAt=250&limit=10&seq=42",
      "/patients/pull?id=&updatedAt=0&limit=1&mode=single-doc&docId=p%2F1",
      "/patients/pull?id=&updatedAt=-5&limit=10&mode=&patientId=%C3%A9%20x",
      "/patients/pull?mode=backfill&limit=50",
      "/visits/pull?mode=backfill&limit=50&beforeUpdatedAt=250&beforeId=v%2B1",
      "/patients/digest?",
      "/patients/digest?minUpdatedAt=100&maxUpdatedAt=250",
      "/patients/digest?maxUpdatedAt=250",
  };
  auto reqs = hub.requests();
  // Must stop the test on a mismatch, because the loop and the connection check index up to record
  // 8.
  ASSERT_EQ(reqs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(reqs[i]["target"], expected[i]);
    EXPECT_EQ(reqs[i]["method"], "GET");
    // The six names must come in this order, and a GET carries no Content-Type, which the helper
    // would have listed.
    EXPECT_EQ(morvid_header_names(reqs[i]),
              (std::vector<std::string>{"X-Morvid-ClinicId", "X-Morvid-Cert", "X-Morvid-Counter", "X-Morvid-Sig",
                                        "X-Morvid-Session", "X-Morvid-Epoch"}));
  }
  // The shared client kept one connection alive for the pulls, back-fills and digests.
  EXPECT_EQ(reqs[0]["peerPort"], reqs[8]["peerPort"]);
  // Arguments the dispatcher refuses, and a collection outside the twelve: nothing is sent.
  EXPECT_FALSE(digest(hub.base_url(), {{"minUpdatedAt", 1.5}}).ok());
  // A digest bound below zero is refused, unlike the checkpoint time of a pull, which went out as
  // -5 above.
  EXPECT_FALSE(digest(hub.base_url(), {{"minUpdatedAt", -1}}).ok());
  EXPECT_FALSE(pull(hub.base_url(), {{"checkpointUpdatedAt", 1.5}}).ok());
  auto bad = pull(hub.base_url(), {{"collection", "errorLogs"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid args `collection` for command `lan_sync_pull`: `errorLogs` is not a replicated collection");
  // The list was emptied when the nine targets were read, so a request sent by any of the four
  // refused calls would show up here.
  EXPECT_TRUE(hub.requests().empty());
}

// Covers the message of a failing status in three situations: an unsigned request to an unknown
// hub, a signed request with a verified reply, and a signed request whose reply has no signature.
TEST_F(FakeHubTest, FailingStatusTexts) {
  FakeHub hub;
  hub.script(json::array({{{"status", 500}, {"body", ""}, {"sign", "none"}},
                          {{"status", 599}, {"body", "odd"}, {"sign", "none"}},
                          {{"status", 404}, {"body", "nope"}, {"sign", "none"}}}));
  auto d = digest(hub.base_url());
  ASSERT_FALSE(d.ok());
  // The text is status, reason phrase, a space and the body. An empty body leaves the space at the
  // end, so trimming it would break the match.
  EXPECT_EQ(d.error(), "Hub digest failed: 500 Internal Server Error ");
  auto odd = digest(hub.base_url());
  ASSERT_FALSE(odd.ok());
  // 599 has no registered reason phrase, so the placeholder in angle brackets takes its place.
  EXPECT_EQ(odd.error(), "Hub digest failed: 599 <unknown status code> odd");
  auto nope = h.call("lan_sync_backfill_pull",
                     {{"hubBaseUrl", hub.base_url()}, {"clinicId", kClinic}, {"collection", "visits"}, {"limit", 50}});
  ASSERT_FALSE(nope.ok());
  EXPECT_EQ(nope.error(), "Hub backfill pull failed: 404 Not Found nope");
  // An unsigned request refused: the general form with the reason phrase.
  auto refused = pull(hub.base_url());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Hub pull failed: 401 Unauthorized {\"error\":\"unauthorized\",\"hubInstanceId\":\"" +
                                 std::string(32, 'a') + "\",\"requestEpoch\":\"" + std::string(32, 'b') + "\"}");

  // Signed now: a failing reply is passed on only when its signature verifies.
  prime(hub);
  hub.script(json::array({{{"status", 500}, {"body", ""}, {"sign", "valid"}},
                          {{"status", 500}, {"body", ""}, {"sign", "none"}}}));
  auto signed_500 = digest(hub.base_url());
  ASSERT_FALSE(signed_500.ok());
  EXPECT_EQ(signed_500.error(), "Hub digest failed: 500 Internal Server Error ");
  // The same bare 500 that was passed on before prime is now replaced by the signature error, so
  // its status and body no longer reach the caller.
  auto bare_500 = digest(hub.base_url());
  ASSERT_FALSE(bare_500.ok());
  EXPECT_EQ(bare_500.error(),
            "Hub response rejected (morvid_response_signature_invalid): missing response-signature header");
  // A signed reply that verifies but is not JSON: the reader's message.
  hub.script(json::array({{{"status", 200}, {"body", "not json"}, {"sign", "valid"}}}));
  auto not_json = digest(hub.base_url());
  ASSERT_FALSE(not_json.ok());
  // The signature is checked before the body is parsed. The parser takes the "n" of "not json" as
  // the start of null and stops at the "o", hence column 2.
  EXPECT_EQ(not_json.error(), "expected ident at line 1 column 2");
}

TEST_F(FakeHubTest, SignedGetTimesOutAfterThreeSeconds) {
  FakeHub hub;
  // The delay of 4 seconds lies beyond the 3 second limit, so the reply cannot arrive in time.
  hub.script(json::array({{{"status", 200}, {"json", {{"status", "Ready"}}}, {"sign", "none"}, {"delay", 4}}}));
  const auto start = std::chrono::steady_clock::now();
  auto slow = get(hub.base_url(), "/health");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error(), "operation timed out");
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  // The upper bound stays below the 4 second delay: a client that waited for the reply instead of
  // giving up would fail here. The lower bound leaves 100 ms of slack for timers.
  EXPECT_LT(took, std::chrono::milliseconds(3900));
}

TEST_F(FakeHubTest, RecoveryAdoptsANewInstanceAndRetriesOnce) {
  FakeHub hub;
  prime(hub);
  hub.requests();
  // Cleared after prime so that the exact record counts below speak for this recovery alone.
  h.clear_logs();
  const std::string fresh_id(32, 'c'), fresh_epoch(32, 'd');
  // The hub "restarted": its identity moved; the first signed pull is refused with the new pair.
  hub.identity(fresh_id, fresh_epoch);
  auto p = pull(hub.base_url());
  ASSERT_TRUE(p.ok()) << p.error();
  auto reqs = hub.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["target"], reqs[1]["target"]);
  // The retry is signed afresh with a higher counter, not sent again as it was. The values are
  // compared as numbers because as text "10" would sort before "9".
  EXPECT_GT(std::stoull(header(reqs[1], "X-Morvid-Counter")), std::stoull(header(reqs[0], "X-Morvid-Counter")));
  EXPECT_EQ(header(reqs[1], "X-Morvid-Epoch"), fresh_epoch);
  auto adopt = h.logs("\"action\":\"adopt\"");
  ASSERT_EQ(adopt.size(), 1u);
  EXPECT_EQ(adopt[0].target, "morvid_lib::sync_server");
  EXPECT_EQ(adopt[0].message, "[Morvid] {\"context\":\"stale_instance_recovery\",\"action\":\"adopt\",\"staleId\":\"" +
                                  std::string(32, 'a') + "\",\"freshId\":\"" + fresh_id + "\"}");
  auto outcome = h.logs("\"action\":\"outcome\"");
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0].message,
            "[Morvid] {\"context\":\"stale_instance_recovery\",\"action\":\"outcome\",\"outcome\":\"success\","
            "\"detail\":\"200\"}");
  // The instance id moved along with the epoch, so this does not count as drift of the epoch
  // alone.
  EXPECT_TRUE(h.logs("epoch_only_drift").empty());
  // Later requests are signed for the adopted pair at once.
  ASSERT_TRUE(pull(hub.base_url()).ok());
  // One request for one pull shows that the adopted pair was kept; with the old pair there would
  // have been a refusal and a retry, making two.
  EXPECT_EQ(hub.requests().size(), 1u);

  // Only the epoch moved: epoch_only_drift, then adopt with equal ids.
  h.clear_logs();
  hub.identity(fresh_id, std::string(32, 'e'));
  ASSERT_TRUE(digest(hub.base_url()).ok());
  auto drift = h.logs("epoch_only_drift");
  ASSERT_EQ(drift.size(), 1u);
  // signedEpoch is the epoch the refused request was signed with, freshEpoch the one named in the
  // refusal.
  EXPECT_EQ(drift[0].message,
            "[Morvid] {\"context\":\"stale_instance_recovery\",\"action\":\"epoch_only_drift\",\"hubInstanceId\":\"" +
                fresh_id + "\",\"signedEpoch\":\"" + fresh_epoch + "\",\"freshEpoch\":\"" + std::string(32, 'e') +
                "\"}");
  ASSERT_EQ(h.logs("\"action\":\"adopt\"").size(), 1u);
  // The refused digest and its retry; recovery works for digests as it does for pulls.
  EXPECT_EQ(hub.requests().size(), 2u);
}

TEST_F(FakeHubTest, RefusalsThatAreNotRetried) {
  FakeHub hub;
  prime(hub);
  hub.requests();
  h.clear_logs();
  // Names the very pair the client already holds, so there is nothing new to adopt and a retry
  // would be signed for the same pair again.
  const std::string same = "{\"error\":\"unauthorized\",\"hostKeyless\":true,\"hubInstanceId\":\"" +
                           std::string(32, 'a') + "\",\"requestEpoch\":\"" + std::string(32, 'b') + "\"}";
  // Three refusals that give no usable new pair: the known one, none at all, and an id that is a
  // number instead of text.
  hub.script(json::array({{{"status", 401}, {"body", same}, {"sign", "none"}},
                          {{"status", 401}, {"body", "{\"error\":\"unauthorized\"}"}, {"sign", "none"}},
                          {{"status", 401}, {"body", "{\"error\":\"unauthorized\",\"hubInstanceId\":5,\"requestEpoch\":\"x\"}"},
                           {"sign", "none"}}}));
  auto named_pair = pull(hub.base_url());
  ASSERT_FALSE(named_pair.ok());
  // A signed request refused without a retry gives "401" directly followed by the body, with no
  // reason phrase; the general form further down has "Unauthorized" in between.
  EXPECT_EQ(named_pair.error(), "Hub pull failed: 401 " + same);
  auto bare = pull(hub.base_url());
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error(), "Hub pull failed: 401 {\"error\":\"unauthorized\"}");
  auto numeric = get(hub.base_url(), "/patients/count");
  ASSERT_FALSE(numeric.ok());
  EXPECT_EQ(numeric.error(), "Hub GET failed: 401 {\"error\":\"unauthorized\",\"hubInstanceId\":5,\"requestEpoch\":\"x\"}");
  // Three commands made three requests, so none was repeated.
  EXPECT_EQ(hub.requests().size(), 3u);
  EXPECT_TRUE(h.logs("stale_instance_recovery").empty());

  // A retry refused again: outcome failed with 401, then the general form, no second recovery.
  const std::string moved = "{\"error\":\"unauthorized\",\"hubInstanceId\":\"" + std::string(32, 'f') +
                            "\",\"requestEpoch\":\"" + std::string(32, 'b') + "\"}";
  // The id in this refusal is new, so the first reply starts a recovery; the second answers the
  // retry and must end it.
  hub.script(json::array({{{"status", 401}, {"body", moved}, {"sign", "none"}},
                          {{"status", 401}, {"body", moved}, {"sign", "none"}}}));
  auto twice = pull(hub.base_url());
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "Hub pull failed: 401 Unauthorized " + moved);
  // The first try and one retry. A client that recovered again after the second refusal would send
  // a third request.
  EXPECT_EQ(hub.requests().size(), 2u);
  auto outcome = h.logs("\"action\":\"outcome\"");
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_TRUE(contains(outcome[0].message, "\"outcome\":\"failed\",\"detail\":\"401\""));
}

TEST_F(FakeHubTest, PushRefusesBeforeSending) {
  FakeHub hub;
  h.clear_logs();
  // The second row is an empty object: it still counts as a document, which makes the timing line
  // below say 2.
  auto early = push(hub.base_url(), json::array({{{"newDocumentState", {{"id", "a"}}}}, json::object()}));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "lan_sync_push_inner: no cached hub instance id \u2014 GET /status before pushing");
  EXPECT_TRUE(hub.requests().empty());
  // The timing line is written for a push that was refused before anything was sent, too.
  auto perf = h.logs("\"context\":\"sync-perf\"");
  ASSERT_EQ(perf.size(), 1u);
  EXPECT_EQ(perf[0].target, "morvid_lib::sync_perf");
  // The needle stops after "ms": because the duration changes from run to run.
  EXPECT_TRUE(contains(perf[0].message, "\"label\":\"lan_sync_push_inner\",\"collection\":\"visits\",\"mode\":\"live\",\"docs\":2,\"ms\":"));

  // Identity known from the unsigned /status, but the hub has not yet proved the clinic key: its
  // signed answers do not verify.
  prime(hub);
  hub.script(json::array({{{"status", 200}, {"json", {{"count", 1}}}, {"sign", "none"}},
                          {{"status", 200}, {"json", {{"count", 1}}}, {"sign", "none"}}}));
  // The unsigned reply is rejected, so the hub stays unproved although its identity is known.
  EXPECT_FALSE(get(hub.base_url(), "/visits/count").ok());
  hub.requests();
  auto unproved = push(hub.base_url(), json::array());
  ASSERT_FALSE(unproved.ok());
  EXPECT_EQ(unproved.error(), "lan_sync_push_inner: this hub has not yet answered a signed request with a verified "
                              "response signature \u2014 refusing to push");
  EXPECT_TRUE(hub.requests().empty());
  // The refusal took no value of the request counter: the next signed request has the next one.
  const auto counter_of_next_get = [&] {
    // This get has to fail: a verified reply would prove the hub, and the push between the two
    // calls would then no longer be refused.
    EXPECT_FALSE(get(hub.base_url(), "/visits/count").ok());
    auto reqs = hub.requests();
    return reqs.empty() ? 0ULL : std::stoull(header(reqs.back(), "X-Morvid-Counter"));
  };
  hub.script(json::array({{{"status", 200}, {"json", {{"count", 1}}}, {"sign", "none"}}}));
  const auto before = counter_of_next_get();
  ASSERT_FALSE(push(hub.base_url(), json::array()).ok());
  hub.script(json::array({{{"status", 200}, {"json", {{"count", 1}}}, {"sign", "none"}}}));
  // The counter is shared by the whole process, so just the difference is fixed. If the first get
  // used 7, the second must use 8; a push that had taken a value would make it 9.
  EXPECT_EQ(counter_of_next_get(), before + 1);
}

TEST_F(FakeHubTest, PushRowsOfAnyKindAreSentAsWritten) {
  FakeHub hub;
  prime(hub);
  ASSERT_TRUE(get(hub.base_url(), "/visits/count").ok());  // a verified signed answer
  hub.requests();
  h.clear_logs();
  hub.script(json::array({{{"status", 422}, {"body", "Failed to deserialize"}, {"sign", "valid"}},
                          {{"status", 422}, {"body", "Failed to deserialize"}, {"sign", "valid"}}}));
  // nullptr becomes JSON null, which is sent as the four letters null and counts as 0 documents.
  auto null_rows = push(hub.base_url(), nullptr);
  ASSERT_FALSE(null_rows.ok());
  EXPECT_EQ(null_rows.error(), "Hub push failed: 422 Unprocessable Entity Failed to deserialize");
  auto object_rows = push(hub.base_url(), json{{"b", 1}, {"a", 2}});
  ASSERT_FALSE(object_rows.ok());
  auto reqs = hub.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["body"], "null");
  // The JSON library keeps object keys sorted, so "b" before "a" in the source comes out with "a"
  // first.
  EXPECT_EQ(reqs[1]["body"], R"({"a":2,"b":1})");
  auto perf = h.logs("\"label\":\"lan_sync_push_inner\"");
  ASSERT_EQ(perf.size(), 2u);
  EXPECT_TRUE(contains(perf[0].message, "\"docs\":0,"));
}

TEST_F(FakeHubTest, PushIsSignedAndOnlyAVerifiedAcknowledgementCounts) {
  FakeHub hub;
  prime(hub);
  ASSERT_TRUE(get(hub.base_url(), "/visits/count").ok());  // a verified signed answer
  hub.requests();
  h.clear_logs();
  // In order: a verified acknowledgement, the same with a wrong signature, a signed 409 and a 409
  // without a signature. The pushes below must keep this order.
  hub.script(json::array({{{"status", 200}, {"json", json::array()}, {"sign", "valid"}},
                          {{"status", 200}, {"json", json::array()}, {"sign", "wrong"}},
                          {{"status", 409},
                           {"json", {{"deviceId", "d2"}, {"error", "demoted"}, {"ip", "10.0.0.2"}, {"port", 4242}}},
                           {"sign", "valid"}},
                          {{"status", 409}, {"json", {{"error", "demoted"}}}, {"sign", "none"}}}));
  json rows = json::array({{{"newDocumentState", {{"updatedAt", 5}, {"id", "a"}}}, {"assumedMasterState", nullptr}}});
  auto ok = push(hub.base_url(), rows);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, json::array());
  auto forged = push(hub.base_url(), rows);
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error(),
            "Hub response rejected (morvid_response_signature_invalid): response signature verification failed");
  auto demoted = push(hub.base_url(), rows);
  ASSERT_FALSE(demoted.ok());
  // A verified 409 hands its body on whole, so the caller can read where the hub's message points.
  EXPECT_EQ(demoted.error(),
            "Hub push failed: 409 Conflict {\"deviceId\":\"d2\",\"error\":\"demoted\",\"ip\":\"10.0.0.2\",\"port\":4242}");
  auto unverified_hint = push(hub.base_url(), rows);
  ASSERT_FALSE(unverified_hint.ok());
  EXPECT_TRUE(contains(unverified_hint.error(), kInvalidCode)) << unverified_hint.error();
  // The word from the unsigned body must not reach the caller, or a reply that was never verified
  // could steer it.
  EXPECT_FALSE(contains(unverified_hint.error(), "demoted"));

  auto reqs = hub.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["target"], "/visits/push");
  // Keys are written in sorted order at both levels, though the rows above were built with
  // updatedAt before id.
  EXPECT_EQ(reqs[0]["body"], "[{\"assumedMasterState\":null,\"newDocumentState\":{\"id\":\"a\",\"updatedAt\":5}}]");
  EXPECT_EQ(morvid_header_names(reqs[0]),
            (std::vector<std::string>{"Content-Type", "X-Morvid-ClinicId", "X-Morvid-Cert", "X-Morvid-Counter",
                                      "X-Morvid-Sig", "X-Morvid-Session", "X-Morvid-Epoch"}));
  EXPECT_EQ(header(reqs[0], "Content-Type"), "application/json");
  auto perf = h.logs("\"label\":\"lan_sync_push_inner\"");
  // All four pushes left a timing line, the three failed ones included.
  ASSERT_EQ(perf.size(), 4u);
  EXPECT_TRUE(contains(perf[0].message, "\"mode\":\"live\",\"docs\":1,"));

  // 50 rows count as a back-fill batch; a push refused after a restart goes again, same bytes.
  h.clear_logs();
  json fifty = json::array();
  // Exactly 50 rows, the smallest number this suite expects to be labelled as back-fill.
  for (int i = 0; i < 50; ++i) fifty.push_back({{"newDocumentState", {{"id", "r" + std::to_string(i)}}}});
  hub.identity(std::string(32, '1'), std::string(32, '2'));
  auto retried = push(hub.base_url(), fifty);
  ASSERT_TRUE(retried.ok()) << retried.error();
  reqs = hub.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The retry must carry the same body, while its counter, checked below, has moved on.
  EXPECT_EQ(reqs[0]["body"], reqs[1]["body"]);
  EXPECT_EQ(reqs[1]["method"], "POST");
  EXPECT_GT(std::stoull(header(reqs[1], "X-Morvid-Counter")), std::stoull(header(reqs[0], "X-Morvid-Counter")));
  // at(0) throws when no record matches, which fails the test instead of reading past the end.
  EXPECT_TRUE(contains(h.logs("\"label\":\"lan_sync_push_inner\"").at(0).message, "\"mode\":\"backfill\",\"docs\":50,"));
}

// Pins the label, mode and document count in the timing lines. For a plain pull the limit decides
// the mode, with the border between 49 and 50; a back-fill pull reads backfill even with a limit
// of 10.
TEST_F(FakeHubTest, TimingLinesOfPulls) {
  FakeHub hub;
  prime(hub);
  h.clear_logs();
  ASSERT_TRUE(pull(hub.base_url(), {{"limit", 50}}).ok());
  ASSERT_TRUE(pull(hub.base_url(), {{"limit", 49}}).ok());
  ASSERT_TRUE(h.call("lan_sync_backfill_pull",
                     {{"hubBaseUrl", hub.base_url()}, {"clinicId", kClinic}, {"collection", "visits"}, {"limit", 10}})
                  .ok());
  ASSERT_TRUE(digest(hub.base_url()).ok());
  auto perf = h.logs("\"context\":\"sync-perf\"");
  ASSERT_EQ(perf.size(), 3u);  // none for the digest
  EXPECT_TRUE(contains(perf[0].message, "{\"context\":\"sync-perf\",\"label\":\"lan_sync_pull_inner\",\"collection\":"
                                        "\"patients\",\"mode\":\"backfill\",\"docs\":50,\"ms\":"));
  EXPECT_TRUE(contains(perf[1].message, "\"mode\":\"live\",\"docs\":49,"));
  EXPECT_TRUE(contains(perf[2].message, "\"label\":\"lan_sync_backfill_pull_inner\",\"collection\":\"visits\",\"mode\":"
                                        "\"backfill\",\"docs\":10,"));
}

}  // namespace
}  // namespace morvid::sync_client_test
