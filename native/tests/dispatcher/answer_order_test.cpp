// The text of command answers and event payloads whose members stand in a fixed order: each
// case compares the JSON text as it leaves the native side (after the dispatcher, the event
// path, or morvid-node's output line), not parsed values. Runs in its own network namespace
// (it starts a hub).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "common/log.h"
#include "http/test_support.h"
#include "lib/dispatcher.h"
#include "lib/shared_state.h"
#include "mdns/hub_record.h"
#include "mdns/lan_test.h"
#include "mdns/mdns_events.h"
#include "shell/headless/headless_app.h"
#include "sync_client/child_process.h"

using namespace morvid;
using namespace std::chrono_literals;
using ordered = nlohmann::ordered_json;

namespace {

// Compares JSON as text, because parsing it into ordinary values would hide a change in member
// order. Node bundles an app, a dispatcher and a data directory, and its helpers run a command or
// wait for an event and return the dumped text. The cases go from commands without a hub, through
// a running hub with a full pairing, to discovery records built directly, and end with the lines a
// separate morvid-node process prints. Where values vary from run to run, only member names or a
// fixed prefix are compared.
const std::string kClinic = "mv-7K3M-Q9XW-2HJD";

// The member names of a JSON object text, in the order they stand in it (top level only).
std::vector<std::string> member_names(const std::string& text) {
  std::vector<std::string> names;
  // Parsed as ordered_json, which keeps the order of the text; the plain json type would sort the
  // names and make every order look alike.
  const ordered value = ordered::parse(text);
  for (auto it = value.begin(); it != value.end(); ++it) names.push_back(it.key());
  return names;
}

// Compared as a whole list, so a missing or additional member fails just as a moved one does.
const std::vector<std::string> kHubStatusOrder = {
    "running", "port",    "clientCount", "uptimeSeconds", "ip",           "bootNonce",             "causalityGuard",
    "serverTimeMs", "deviceId", "primary", "refusalTotal", "requestEpoch", "schemaVersionsDeclared"};

// One application instance for a test. Its environment settings and its log sink are process-wide,
// so two of them should not be alive at once.
class Node {
 public:
  Node() {
    ::setenv("MORVID_TEST", "1", 1);
    // Static, so every Node in the process shares one directory. Files a test leaves there are
    // seen by the next, which is why the marker test removes its own.
    static const std::string data_dir = [] {
      char templ[] = "/tmp/morvid-order-XXXXXX";
      return std::string(::mkdtemp(templ));
    }();
    data = data_dir;
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    // Discards stream output while the Node lives; the destructor puts the previous sink back.
    previous_sink_ = log::set_stream_sink([](bool, std::string_view) {});
    lib::register_shared_state(app.states());
  }
  // Also runs when a fatal assertion leaves a test early, so a hub started there does not outlive
  // it. The result is dropped because often no hub is running.
  ~Node() {
    (void)call("stop_sync_hub");
    log::set_stream_sink(previous_sink_);
  }

  // The answer's text, as a bridge writes it.
  std::string answer_text(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    // An error records a failure and gives an empty string, so the caller goes on and its own
    // comparison fails too.
    lib::CommandOutput out = call(name, std::move(args));
    EXPECT_TRUE(out.ok()) << name << ": " << (out.ok() ? "" : out.error());
    return out.ok() ? out->dump() : std::string();
  }
  lib::CommandOutput call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    // Shared with the callback, so an answer that arrives after the 20 second limit still finds a
    // living promise. The future may be taken after invoke because the promise keeps a value set
    // earlier.
    auto done = std::make_shared<std::promise<lib::CommandOutput>>();
    lib::Invocation invocation;
    invocation.name = name;
    invocation.payload = std::move(args);
    invocation.respond = [done](lib::CommandOutput out) { done->set_value(std::move(out)); };
    dispatcher.invoke(app, std::move(invocation));
    auto future = done->get_future();
    if (future.wait_for(20s) != std::future_status::ready) return make_error("no answer from " + name);
    return future.get();
  }
  // The payload text of the first event of that name (polled, with a deadline).
  std::string event_text(const std::string& name) {
    // 500 rounds of 10 ms wait about five seconds. Events can come from other threads after a
    // command has answered, so one look is not enough.
    for (int i = 0; i < 500; ++i) {
      for (const auto& [event, payload] : app.events()) {
        if (event == name) return payload.dump();
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no event " << name;
    return "{}";
  }

  std::string data;
  shell::HeadlessApp app;
  lib::Dispatcher dispatcher = lib::make_dispatcher();

 private:
  log::StreamSink previous_sink_;
};

TEST(AnswerOrder, HubStatusWithoutAHub) {
  Node node;
  // The whole text is compared, so this fixes the values given when no hub runs as well as their
  // order.
  EXPECT_EQ(node.answer_text("get_hub_status"),
            R"({"running":false,"port":0,"clientCount":0,"uptimeSeconds":0,"ip":"","bootNonce":"",)"
            R"("causalityGuard":false,"serverTimeMs":0,"deviceId":"","primary":false,"refusalTotal":0,)"
            R"("requestEpoch":"","schemaVersionsDeclared":false})");
}

TEST(AnswerOrder, RunningHubStatusItsStatusRouteAndItsEvents) {
  Node node;
  // Differs from the port that the morvid-node test uses, so the two hubs do not compete for one.
  const std::uint16_t port = 4245;
  const std::string started = node.answer_text(
      "start_sync_hub", {{"port", port}, {"clinicId", kClinic}, {"dbPassword", "pw"}, {"deviceId", "hub-1"}});
  EXPECT_EQ(member_names(started), kHubStatusOrder) << started;
  EXPECT_EQ(member_names(node.answer_text("get_hub_status")), kHubStatusOrder);
  EXPECT_EQ(node.event_text("hub-started"), R"({"message":"Sync hub started on port 4245"})");

  // lan_sync_get hands the hub's reply on with the hub's member order.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string status = node.answer_text("lan_sync_get", {{"hubBaseUrl", base}, {"path", "/status"}, {"clinicId", kClinic}});
  EXPECT_EQ(member_names(status), kHubStatusOrder) << status;

  // pairing-request (once the joiner proved the PIN): session_id, device_name, device_id.
  test::IoThreads client{1};
  // Goes to the hub's port over HTTP as a joining device would. The joiner's own steps run as
  // commands on the same Node, so this process plays both sides.
  const auto post = [&](const std::string& target, const nlohmann::json& body) {
    return test::fetch(client.io, port, test::json_post(target, body.dump(), kClinic));
  };
  // Pairing has a strict order: start the join with the hub's PIN, send msg_a, derive the session
  // from the returned msg_b, compute the proof for the session id, then post it. Each step needs a
  // value from an earlier one.
  const nlohmann::json joined =
      nlohmann::json::parse(node.answer_text("pairing_start_join", {{"pin", node.call("get_pairing_pin").value()}}));
  auto reply = post("/pair/start", {{"msg_a", joined["msg_a_hex"]},
                                    {"device_id", "dev-1"},
                                    {"device_name", "Tablet"},
                                    {"device_pubkey", std::string(64, 'b')}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_EQ(reply->status, 200u) << reply->body;
  const nlohmann::json started_reply = nlohmann::json::parse(reply->body);
  const std::string session_id = started_reply.at("session_id");
  // rfind with position 0 tests for a prefix, so this checks that msg_b comes first in the reply.
  EXPECT_EQ(reply->body.rfind(R"({"msg_b":")", 0), 0u) << reply->body;
  (void)node.answer_text("pairing_derive_session",
                         {{"sessionToken", joined["session_token"]}, {"msgBHex", started_reply["msg_b"]}});
  const nlohmann::json proof = nlohmann::json::parse(
      node.answer_text("pairing_session_proof", {{"sessionToken", joined["session_token"]}, {"sessionId", session_id}}));
  auto proven = post("/pair/prove", {{"session_id", session_id}, {"proof", proof["proof"]}});
  ASSERT_TRUE(proven.ok()) << proven.error();
  EXPECT_EQ(proven->body, R"({"proven":true})");
  EXPECT_EQ(node.event_text("pairing-request"),
            R"({"session_id":")" + session_id + R"(","device_name":"Tablet","device_id":"dev-1"})");

  (void)node.call("stop_sync_hub");
  // Stopped explicitly so that the event can be read; by the time the destructor stops a hub it is
  // too late to look.
  EXPECT_EQ(node.event_text("hub-stopped"), R"({"message":"Sync hub stopped"})");
}

TEST(AnswerOrder, PendingMigrationMarkerStartsWithItsStatus) {
  Node node;
  const auto dir = std::filesystem::path(node.data) / "com.morvid.clinic";
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the marker is fully written before
  // the command reads it.
  std::ofstream(dir / ".pending-migration-0.3.30") << "0.3.31";
  // The version comes from the file's name and not its content: the name says 0.3.30, the content
  // 0.3.31, and the answer gives 0.3.30.
  EXPECT_EQ(node.answer_text("read_pending_migration_marker"), R"({"status":"valid","fromVersion":"0.3.30"})");
  std::filesystem::remove(dir / ".pending-migration-0.3.30");
  // A two-part version in the name makes the marker malformed, and the answer then gives the file
  // name in place of a version. The valid marker was removed first so that only this one is found.
  std::ofstream(dir / ".pending-migration-0.3") << "x";
  EXPECT_EQ(node.answer_text("read_pending_migration_marker"), R"({"status":"malformed","file":".pending-migration-0.3"})");
  std::filesystem::remove(dir / ".pending-migration-0.3");
}

TEST(AnswerOrder, DiscoveryRecordsSelfTestAndEvents) {
  // Positional initialisation ties these values to the field order of HubRecord. The two
  // neighbouring trues at the end would hide a swap of is_primary and host_capable.
  const mdns::HubRecord record{"mv-A", 4242, "front-desk", 1700000000, false, "dev-9", "10.0.0.5", true, true};
  const std::string record_text =
      R"({"clinic_id":"mv-A","port":4242,"hostname":"front-desk","heartbeat":1700000000,"stale":false,)"
      R"("device_id":"dev-9","ip":"10.0.0.5","is_primary":true,"host_capable":true})";
  // As browse_for_clinic, browse_all_hubs and browse_all_hubs_parallel answer.
  lib::CommandOutput one = mdns::hub_record_json(record);
  EXPECT_EQ(one->dump(), record_text);
  lib::CommandOutput list = mdns::hub_records_json({record});
  EXPECT_EQ(list->dump(), "[" + record_text + "]");
  lib::CommandOutput test = mdns::lan_test_json(mdns::LanDiscoveryTestResult{true, true, true});
  // The peers list is written even when empty, and stands between ok and the other two flags.
  EXPECT_EQ(test->dump(), R"({"ok":true,"peers":[],"heard_clinic_announce":true,"port_reachable":true})");

  // No dispatcher or hub is needed: the emit functions are called directly and the app records
  // what they send.
  shell::HeadlessApp app;
  ASSERT_TRUE(mdns::emit_mdns_error(app, "Already advertising", "advertising").ok());
  ASSERT_TRUE(mdns::emit_split_brain(app, "dev-2", true).ok());
  ASSERT_TRUE(mdns::emit_election_demote(app, "dev-2").ok());
  ASSERT_TRUE(mdns::emit_election_promote(app, "mv-A").ok());
  ASSERT_TRUE(mdns::emit_collision_hub_error(app, record).ok());
  std::vector<std::string> texts;
  // Name and payload are joined into one string, so the comparison covers the order of the events
  // as well as the text of each.
  for (const auto& [name, payload] : app.events()) texts.push_back(name + " " + payload.dump());
  // Spelling is fixed too: split-brain says peer_device_id while election-demote says
  // peerDeviceId. The record nested in hub-error keeps the member order it has on its own.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"(mdns-error {"error":"Already advertising","context":"advertising"})",
                       R"(mdns-split-brain {"peer_device_id":"dev-2","self_demoted":true})",
                       R"(mdns-election-demote {"reason":"collision_demote_lost","peerDeviceId":"dev-2"})",
                       R"(mdns-election-promote {"clinicId":"mv-A"})",
                       R"(hub-error {"message":"Another sync hub is already active on this network","existing_hub":)" +
                           record_text + "}",
                   }));
}

// morvid-node writes what the dispatcher answers, in the same order, on its output line.
TEST(AnswerOrder, MorvidNodeOutputLines) {
  const char* node = std::getenv("MORVID_NODE");
  // The program's path comes from the environment. A fatal check is needed, as a null pointer must
  // not reach the argument list below.
  ASSERT_NE(node, nullptr);
  char templ[] = "/tmp/morvid-order-node-XXXXXX";
  const std::string home = ::mkdtemp(templ);
  sync_client_test::ChildProcess child({node, "serve"}, {"XDG_DATA_HOME=" + home, "MORVID_TEST=1"});
  child.write_line(R"({"id":1,"cmd":"get_hub_status"})");
  std::optional<std::string> line;
  // Other lines, such as events, may come before the answer, so reading goes on until id 1
  // appears. An empty result means the output ended, which also stops the loop.
  while ((line = child.read_line()) && line->find(R"("id":1)") == std::string::npos) {
  }
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"({"id":1,"ok":{"running":false,"port":0,"clientCount":0,"uptimeSeconds":0,"ip":"",)"
                   R"("bootNonce":"","causalityGuard":false,"serverTimeMs":0,"deviceId":"","primary":false,)"
                   R"("refusalTotal":0,"requestEpoch":"","schemaVersionsDeclared":false}})");
  child.write_line(R"({"id":2,"cmd":"start_sync_hub","args":{"port":4246,"clinicId":"mv-A","dbPassword":"pw"}})");
  bool started_event = false;
  // The search ends at the answer to id 2, so started_event becomes true only if the hub-started
  // line was printed before that answer.
  while ((line = child.read_line())) {
    if (line->rfind(R"({"event":"hub-started","payload":{"message":)", 0) == 0) started_event = true;
    if (line->find(R"("id":2)") != std::string::npos) break;
  }
  ASSERT_TRUE(line.has_value());
  // Only the start of the line is compared, because later members such as the address and the
  // server time differ between runs.
  EXPECT_EQ(line->rfind(R"({"id":2,"ok":{"running":true,"port":4246,"clientCount":0,)", 0), 0u) << *line;
  EXPECT_TRUE(started_event);
  // End of input is the signal for the served process to finish, here with its hub still running,
  // and it has 15 seconds to do so.
  child.close_stdin();
  EXPECT_TRUE(child.wait_exit(15s));
}

}  // namespace
