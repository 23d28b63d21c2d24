// The sync client commands against the real hub: a morvid-node host in this test's own network
// namespace (MORVID_TEST=1, so the hub binds 127.0.0.1 only) serves the hub and runs the commands
// through its dispatcher, as the hosting device's web UI does over loopback. A recording proxy
// between the client and the hub shows the headers as sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>

#include "child_process.h"
#include "common/crypto.h"
#include "common/hex.h"

namespace morvid::sync_client_test {
namespace {

using nlohmann::json;

// Each test drives one morvid-node child process that plays both sides: start_sync_hub makes it
// serve the hub on loopback, and the lan_sync commands make the same process act as that hub's
// client. Commands go down its standard input as JSON lines and answers come back matched by id. A
// test first needs the device certificate from SetUp, then a running hub, then a signed request
// the hub has answered before it may push. Where the number of requests or their headers matter,
// the base URL points at Proxy instead of the hub, and the log on standard error shows what the
// client decided.
constexpr const char* kPassword = "clinic password 1";
constexpr const char* kClinic = "mv-REAL-HUBS-0001";
constexpr const char* kDevice = "device-real-1";

std::string node_path() {
  const char* p = std::getenv("MORVID_NODE");
  return p ? p : "morvid-node";
}

// Owns one child process and the data directory it runs in. Calls are strictly one at a time:
// call() drops every line that is not its own answer, so an answer to some other id would be lost.
class MorvidNode {
 public:
  // The process id and the counter together keep directories apart, both between test processes
  // and between nodes of one process: the first node of process 1234 gets morvid-sync-real-1234-0,
  // the next one ends in -1.
  MorvidNode()
      : dir_(std::filesystem::temp_directory_path() /
             ("morvid-sync-real-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++))),
        child_(start(dir_)) {}
  // The child is given the end of its input and up to ten seconds to exit before its directory is
  // removed, so that it is not still writing there. The error_code overload keeps a failed removal
  // from throwing out of the destructor.
  ~MorvidNode() {
    child_.close_stdin();
    child_.wait_exit(std::chrono::seconds(10));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The command's answer: {"ok": value} or {"error": text}.
  json call(const std::string& cmd, json args) {
    // Ids rise from 1 for the life of the node, so an answer that arrives after its call gave up
    // cannot be taken for the answer to a later one.
    const int id = next_id_++;
    child_.write_line(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    for (;;) {
      // The thirty seconds apply to each line, not to the whole call: every event or log line read
      // starts the wait afresh. A timeout gives an object with "error" and no "ok", so the
      // caller's assertion fails and prints which command went unanswered.
      auto line = child_.read_line(std::chrono::seconds(30));
      if (!line) return json{{"error", "no answer to " + cmd}};
      // Parsing with exceptions off turns a plain-text line into a discarded value, which
      // is_object() then rejects, so such a line is skipped instead of ending the test.
      json msg = json::parse(*line, nullptr, false);
      // Events and plain-text lines share standard output; only the answer carries the id.
      if (msg.is_object() && msg.contains("id") && msg["id"] == id) return msg;
    }
  }
  std::string log_text() { return child_.stderr_text(); }
  // Polls the log for needle (with a deadline): lines reach it through a pipe.
  bool wait_log(std::string_view needle) { return child_.wait_stderr(needle); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  // Static because it runs in the constructor's initializer list, before child_ exists. The
  // directory is created before the child starts with XDG_DATA_HOME pointing at it.
  static ChildProcess start(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return ChildProcess({node_path(), "serve"}, {"MORVID_TEST=1", "XDG_DATA_HOME=" + dir.string()},
                        /*capture_stderr=*/true);
  }
  // Must stay declared above child_: members are initialized in declaration order, and child_ is
  // started with this path.
  std::filesystem::path dir_;
  ChildProcess child_;
  int next_id_ = 1;
};

// The recording proxy in front of the hub's port.
class Proxy : public PeerServer {
 public:
  explicit Proxy(int upstream_port) : PeerServer("recording_proxy.py", {std::to_string(upstream_port)}) {}
};

std::string header(const json& request, const std::string& name) { return recorded_header(request, name); }

class RealHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests in one process take 4242, 4243 and so on, so none has to bind a port the previous
    // test's hub has just left. Within a test the port stays the same, which lets a restarted hub
    // be reached through the same proxy.
    port_ = next_port()++;
    auto cert = node.call("device_auth_ensure_certificate",
                          {{"dbPassword", kPassword}, {"clinicId", kClinic}, {"deviceId", kDevice}});
    ASSERT_TRUE(cert.contains("ok")) << cert.dump();
  }
  static int& next_port() {
    static int p = 4242;
    return p;
  }
  // Without a password the dbPassword member is left out altogether, which starts a hub that has
  // no clinic keys. With one that differs from kPassword, the hub refuses the certificate made in
  // SetUp.
  json start_hub(std::optional<std::string> password = std::string(kPassword)) {
    json args = {{"port", port_}, {"clinicId", kClinic}, {"deviceId", "hub-device"}};
    if (password) args["dbPassword"] = *password;
    return node.call("start_sync_hub", args);
  }
  std::string direct_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  json get(const std::string& base, const std::string& path) {
    return node.call("lan_sync_get", {{"hubBaseUrl", base}, {"path", path}, {"clinicId", kClinic}});
  }
  // Defaults ask for the first ten documents from the very beginning. Members of extra replace
  // defaults of the same name and add the rest: {"limit", 1} with {"docId", "v/2"} changes the
  // limit from 10 to 1 and appends docId.
  json pull(const std::string& base, const std::string& collection, json extra = json::object()) {
    json args = {{"hubBaseUrl", base},
                 {"clinicId", kClinic},
                 {"collection", collection},
                 {"checkpointId", ""},
                 {"checkpointUpdatedAt", 0},
                 {"limit", 10}};
    args.update(extra);
    return node.call("lan_sync_pull", args);
  }

  MorvidNode node;
  int port_ = 0;
};

json visit(const std::string& id, std::uint64_t updated_at) {
  return {{"id", id},
          {"updatedAt", updated_at},
          {"_deleted", false},
          {"hlc", std::to_string(updated_at) + ":0:" + kDevice},
          {"clinicId", kClinic},
          {"patientId", "p1"},
          {"createdAt", updated_at}};
}

// The collection digest, computed here: (updatedAt, id) order, id 0x00 updatedAt-LE64 0x00.
std::string expected_digest(std::vector<std::pair<std::string, std::uint64_t>> docs) {
  std::sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  std::string bytes;
  for (const auto& [id, at] : docs) {
    bytes += id;
    bytes.push_back('\0');
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((at >> (8 * i)) & 0xff));
    bytes.push_back('\0');
  }
  auto d = crypto::sha256(std::string_view(bytes));
  return hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

// Steps build on each other: the three rows pushed here are what the later pulls, backfills,
// digests and counts expect, and the conflicting push must leave them unchanged.
TEST_F(RealHubTest, PullBackfillDigestCountAndPushRoundTrip) {
  ASSERT_TRUE(start_hub().contains("ok"));
  const std::string base = direct_url();
  auto status = get(base, "/status");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  ASSERT_TRUE(status["ok"]["bootNonce"].is_string());

  // The hub has not answered a signed request yet: no push.
  auto early = node.call("lan_sync_push", {{"hubBaseUrl", base},
                                           {"clinicId", kClinic},
                                           {"collection", "visits"},
                                           {"rows", json::array()}});
  ASSERT_TRUE(early.contains("error"));
  EXPECT_NE(early["error"].get<std::string>().find("refusing to push"), std::string::npos);

  // Besides showing an empty collection, this is the signed request whose answer lifts the push
  // refusal seen above, so it has to stay ahead of the first real push.
  auto empty_count = get(base, "/visits/count");
  ASSERT_TRUE(empty_count.contains("ok")) << empty_count.dump();
  EXPECT_EQ(empty_count["ok"], json({{"count", 0}}));

  json rows = json::array();
  // Push order (v1, v/2, v3) differs on purpose from time order (v1, v3, v/2), so that the checks
  // below can tell paging by sequence from paging by updatedAt. The slash in "v/2" checks that an
  // id survives being sent as a request parameter.
  for (auto [id, at] : std::vector<std::pair<std::string, std::uint64_t>>{{"v1", 1000}, {"v/2", 2000}, {"v3", 1500}}) {
    rows.push_back({{"newDocumentState", visit(id, at)}, {"assumedMasterState", nullptr}, {"schemaVersion", 0}});
  }
  auto pushed = node.call("lan_sync_push",
                          {{"hubBaseUrl", base}, {"clinicId", kClinic}, {"collection", "visits"}, {"rows", rows}});
  ASSERT_TRUE(pushed.contains("ok")) << pushed.dump();
  // A push answers with the hub's copies of the rows that conflicted, so an empty array means all
  // three were taken.
  EXPECT_EQ(pushed["ok"], json::array());

  // A row that assumes no hub copy of an existing document conflicts: the hub's copy comes back.
  json again = json::array({{{"newDocumentState", visit("v1", 3000)}, {"assumedMasterState", nullptr}}});
  auto conflict = node.call("lan_sync_push",
                            {{"hubBaseUrl", base}, {"clinicId", kClinic}, {"collection", "visits"}, {"rows", again}});
  ASSERT_TRUE(conflict.contains("ok")) << conflict.dump();
  ASSERT_EQ(conflict["ok"].size(), 1u);
  EXPECT_EQ(conflict["ok"][0]["id"], "v1");
  // Still 1000, not the 3000 that was offered: a conflicting row is not stored.
  EXPECT_EQ(conflict["ok"][0]["updatedAt"], 1000);

  auto page = pull(base, "visits");
  ASSERT_TRUE(page.contains("ok")) << page.dump();
  ASSERT_EQ(page["ok"]["documents"].size(), 3u);
  EXPECT_EQ(page["ok"]["documents"][0]["id"], "v1");
  EXPECT_EQ(page["ok"]["checkpoint"]["seq"], 3);
  // The checkpoint names v3, the last row pushed, with sequence 3. Nothing follows it, although
  // v/2 has the later time 2000; a hub that continued by updatedAt from 1500 would return v/2
  // here.
  auto after = pull(base, "visits", {{"checkpointSeq", 3}, {"checkpointId", "v3"}, {"checkpointUpdatedAt", 1500}});
  ASSERT_TRUE(after.contains("ok")) << after.dump();
  EXPECT_TRUE(after["ok"]["documents"].empty());
  auto single = pull(base, "visits", {{"limit", 1}, {"filterMode", "single-doc"}, {"docId", "v/2"}});
  ASSERT_TRUE(single.contains("ok")) << single.dump();
  ASSERT_EQ(single["ok"]["documents"].size(), 1u);
  EXPECT_EQ(single["ok"]["documents"][0]["id"], "v/2");

  auto backfill = node.call("lan_sync_backfill_pull",
                            {{"hubBaseUrl", base}, {"clinicId", kClinic}, {"collection", "visits"}, {"limit", 2}});
  ASSERT_TRUE(backfill.contains("ok")) << backfill.dump();
  ASSERT_EQ(backfill["ok"]["documents"].size(), 2u);
  EXPECT_EQ(backfill["ok"]["documents"][0]["id"], "v/2");  // newest first
  EXPECT_EQ(backfill["ok"]["documents"][1]["id"], "v3");
  // The (beforeUpdatedAt, beforeId) cursor is exclusive: continuing from the last row of the
  // previous page, v3 at 1500, gives v1 alone and does not repeat v3.
  auto older = node.call("lan_sync_backfill_pull", {{"hubBaseUrl", base},
                                                    {"clinicId", kClinic},
                                                    {"collection", "visits"},
                                                    {"beforeUpdatedAt", 1500},
                                                    {"beforeId", "v3"},
                                                    {"limit", 50}});
  ASSERT_TRUE(older.contains("ok")) << older.dump();
  ASSERT_EQ(older["ok"]["documents"].size(), 1u);
  EXPECT_EQ(older["ok"]["documents"][0]["id"], "v1");

  auto all = node.call("lan_sync_digest", {{"hubBaseUrl", base}, {"clinicId", kClinic}, {"collection", "visits"}});
  ASSERT_TRUE(all.contains("ok")) << all.dump();
  EXPECT_EQ(all["ok"]["count"], 3);
  EXPECT_EQ(all["ok"]["digest"], expected_digest({{"v1", 1000}, {"v/2", 2000}, {"v3", 1500}}));
  // Both bounds are inclusive: 1000 and 1500 keep v1 and v3, which sit exactly on them, and leave
  // out v/2 at 2000.
  auto ranged = node.call("lan_sync_digest", {{"hubBaseUrl", base},
                                              {"clinicId", kClinic},
                                              {"collection", "visits"},
                                              {"minUpdatedAt", 1000},
                                              {"maxUpdatedAt", 1500}});
  ASSERT_TRUE(ranged.contains("ok")) << ranged.dump();
  EXPECT_EQ(ranged["ok"]["count"], 2);
  EXPECT_EQ(ranged["ok"]["digest"], expected_digest({{"v1", 1000}, {"v3", 1500}}));

  auto count = get(base, "/visits/count");
  ASSERT_TRUE(count.contains("ok")) << count.dump();
  EXPECT_EQ(count["ok"], json({{"count", 3}}));

  // Every sync-perf line of this run went to the facility's target.
  EXPECT_TRUE(node.wait_log("[morvid_lib::sync_perf][INFO] [Morvid] {\"context\":\"sync-perf\",\"label\":\"lan_sync_push_inner\","
                            "\"collection\":\"visits\",\"mode\":\"live\",\"docs\":3,\"ms\":"))
      << node.log_text();
  // The two documents are those of the first backfill page, limited to 2; the second page held
  // one. The expected text stops before the duration, which differs from run to run.
  EXPECT_TRUE(node.wait_log("\"label\":\"lan_sync_backfill_pull_inner\",\"collection\":\"visits\",\"mode\":\"backfill\",\"docs\":2,"))
      << node.log_text();
}

// The hub is stopped and started again on the same port behind the same proxy, so the client keeps
// its base URL and learns of the new boot nonce only from a refusal.
TEST_F(RealHubTest, HubRestartBetweenPullsIsRecovered) {
  ASSERT_TRUE(start_hub().contains("ok"));
  Proxy proxy(port_);
  const std::string base = proxy.base_url();
  auto first_status = get(base, "/status");
  ASSERT_TRUE(first_status.contains("ok")) << first_status.dump();
  const std::string old_id = first_status["ok"]["bootNonce"];
  auto first = pull(base, "patients");
  ASSERT_TRUE(first.contains("ok")) << first.dump();

  ASSERT_TRUE(node.call("stop_sync_hub", json::object()).contains("ok"));
  auto restarted = start_hub();
  ASSERT_TRUE(restarted.contains("ok")) << restarted.dump();
  const std::string new_id = restarted["ok"]["bootNonce"];
  ASSERT_NE(new_id, old_id);
  // Reading the requests also empties the record, so this discards what was sent before the
  // restart and the next read holds the second pull alone.
  proxy.requests();

  auto second = pull(base, "patients");
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  auto reqs = proxy.requests();
  // One pull, two requests: the first is signed for the old instance and refused, the second is
  // signed for the new one and accepted. The caller sees only the success.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["status"], 401);
  EXPECT_EQ(reqs[1]["status"], 200);
  EXPECT_EQ(reqs[0]["target"], reqs[1]["target"]);
  // A retry is signed with a fresh, higher counter instead of resending the old one. The values
  // are compared as numbers because as text "10" would sort before "9".
  EXPECT_GT(std::stoull(header(reqs[1], "X-Morvid-Counter")), std::stoull(header(reqs[0], "X-Morvid-Counter")));
  EXPECT_EQ(header(reqs[1], "X-Morvid-Epoch"), restarted["ok"]["requestEpoch"]);

  EXPECT_TRUE(node.wait_log("[morvid_lib::sync_server][INFO] [Morvid] {\"context\":\"stale_instance_recovery\",\"action\":"
                            "\"adopt\",\"staleId\":\"" +
                            old_id + "\",\"freshId\":\"" + new_id + "\"}"))
      << node.log_text();
  EXPECT_TRUE(node.wait_log("{\"context\":\"stale_instance_recovery\",\"action\":\"outcome\",\"outcome\":\"success\","
                            "\"detail\":\"200\"}"))
      << node.log_text();

  // The push goes to the restarted hub too, signed for what the recovery adopted.
  auto pushed = node.call("lan_sync_push", {{"hubBaseUrl", base},
                                            {"clinicId", kClinic},
                                            {"collection", "visits"},
                                            {"rows", json::array({{{"newDocumentState", visit("v9", 9)}}})}});
  ASSERT_TRUE(pushed.contains("ok")) << pushed.dump();
  reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["status"], 200);
}

// The counterpart of the restart test: a 401 from a hub whose instance has not changed must reach
// the caller as an error after a single request, with no recovery in the log.
TEST_F(RealHubTest, RefusalNamingTheSignedPairIsNotRetried) {
  // A hub of another clinic password: this device's certificate does not verify there.
  ASSERT_TRUE(start_hub(std::string("some other password")).contains("ok"));
  Proxy proxy(port_);
  const std::string base = proxy.base_url();
  ASSERT_TRUE(get(base, "/status").contains("ok"));
  proxy.requests();
  auto refused = pull(base, "patients");
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  const std::string text = refused["error"];
  // rfind with position 0 tests for a prefix. The error text carries the hub's JSON body after the
  // status, so parsing starts at the first brace.
  EXPECT_EQ(text.rfind("Hub pull failed: 401 {", 0), 0u) << text;
  json body = json::parse(text.substr(text.find('{')));
  EXPECT_EQ(body["error"], "unauthorized");
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(node.log_text().find("stale_instance_recovery"), std::string::npos);

  // A hub without clinic keys says so, and is not asked twice either.
  ASSERT_TRUE(node.call("stop_sync_hub", json::object()).contains("ok"));
  ASSERT_TRUE(start_hub(std::nullopt).contains("ok"));
  ASSERT_TRUE(get(base, "/status").contains("ok"));
  proxy.requests();
  // Uses a GET where the first half used a pull, which covers the other error prefix and shows
  // that this path does not retry either.
  auto keyless = get(base, "/patients/count");
  ASSERT_TRUE(keyless.contains("error")) << keyless.dump();
  const std::string keyless_text = keyless["error"];
  EXPECT_EQ(keyless_text.rfind("Hub GET failed: 401 {", 0), 0u) << keyless_text;
  EXPECT_EQ(json::parse(keyless_text.substr(keyless_text.find('{')))["hostKeyless"], true);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace morvid::sync_client_test
