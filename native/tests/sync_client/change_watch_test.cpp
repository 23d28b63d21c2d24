// The change watcher against the real hub: one morvid-node hosts the hub and writes to it as a
// device of the clinic, a second one (another device, its own certificate) watches the hub's
// change streams through lan_sync_watch_start, as a joining device's web UI does, and prints the
// "lan-sync-hint" events it is told. Both run in this test's own network namespace. The watching
// node's connections to the hub are read from /proc: one per watched collection, none once it
// stopped.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"

namespace morvid::change_watch_test {
namespace {

using nlohmann::json;
using sync_client_test::ChildProcess;
using namespace std::chrono_literals;

constexpr const char* kPassword = "watch clinic password";
constexpr const char* kClinic = "mv-WTCH-STRM-0001";
constexpr std::chrono::milliseconds kWait = 20s;

std::string node_binary() {
  const char* p = std::getenv("MORVID_NODE");
  return p ? p : "morvid-node";
}

// One device: a morvid-node of its own, whose events are kept as they come.
class Device {
 public:
  explicit Device(const std::string& device_id)
      : dir_(std::filesystem::temp_directory_path() /
             ("morvid-watch-" + std::to_string(::getpid()) + "-" + device_id)),
        child_(start(dir_)) {
    auto cert = call("device_auth_ensure_certificate",
                     {{"dbPassword", kPassword}, {"clinicId", kClinic}, {"deviceId", device_id}});
    EXPECT_TRUE(cert.contains("ok")) << cert.dump();
  }
  ~Device() {
    child_.close_stdin();
    child_.wait_exit(10s);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // {"ok": value} or {"error": text}; the events read meanwhile are kept.
  json call(const std::string& cmd, json args = json::object()) {
    const int id = next_id_++;
    child_.write_line(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = child_.read_line(1s);
      if (!line) continue;
      json msg = json::parse(*line, nullptr, false);
      if (!msg.is_object()) continue;
      if (msg.contains("id") && msg["id"] == id) return msg;
      keep(msg);
    }
    return json{{"error", "no answer to " + cmd}};
  }

  // The hints told so far.
  const std::vector<json>& hints() const { return hints_; }

  // Reads events until pred holds for the hints told so far, or the time runs out.
  bool wait_hints(const std::function<bool(const std::vector<json>&)>& pred, std::chrono::milliseconds limit = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pred(hints_)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (auto line = child_.read_line(200ms)) {
        json msg = json::parse(*line, nullptr, false);
        if (msg.is_object()) keep(msg);
      }
    }
  }

  // Established TCP connections of this process to the port.
  int connections_to(int port) {
    std::set<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(child_.pid()) + "/fd";
    if (DIR* d = ::opendir(fd_dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        char target[256];
        const std::string link = fd_dir + "/" + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string text(target, static_cast<std::size_t>(n));
        if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
      }
      ::closedir(d);
    }
    std::ifstream tcp("/proc/" + std::to_string(child_.pid()) + "/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the heading
    int count = 0;
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, "%04X", port);
    while (std::getline(tcp, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "01" && remote.substr(remote.find(':') + 1) == port_hex && inodes.count(inode)) ++count;
    }
    return count;
  }

  bool wait_connections(int port, int expected, std::chrono::milliseconds limit = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (connections_to(port) != expected) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // The hub's identity in this device's caches (the page reads /status before it replicates), and
  // one signed request answered with a verified signature (before its first push).
  void meet_hub(const std::string& base) {
    auto status = call("lan_sync_get", {{"hubBaseUrl", base}, {"path", "/status"}, {"clinicId", kClinic}});
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    auto count = call("lan_sync_get", {{"hubBaseUrl", base}, {"path", "/visits/count"}, {"clinicId", kClinic}});
    ASSERT_TRUE(count.contains("ok")) << count.dump();
  }

  json push(const std::string& base, const std::string& collection, const json& docs) {
    json rows = json::array();
    for (const json& doc : docs) rows.push_back({{"newDocumentState", doc}, {"assumedMasterState", nullptr}});
    return call("lan_sync_push", {{"hubBaseUrl", base}, {"clinicId", kClinic}, {"collection", collection}, {"rows", rows}});
  }

  json watch(const std::string& base, std::optional<json> collections) {
    json args = {{"hubBaseUrl", base}, {"clinicId", kClinic}, {"deviceId", "watcher"}};
    if (collections) args["collections"] = *collections;
    return call("lan_sync_watch_start", args);
  }

 private:
  static ChildProcess start(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return ChildProcess({node_binary(), "serve"}, {"MORVID_TEST=1", "XDG_DATA_HOME=" + dir.string()},
                        /*capture_stderr=*/true);
  }
  void keep(const json& msg) {
    if (msg.value("event", "") == "lan-sync-hint") hints_.push_back(msg["payload"]);
  }

  std::filesystem::path dir_;
  ChildProcess child_;
  int next_id_ = 1;
  std::vector<json> hints_;
};

json doc(const std::string& id, std::uint64_t at) {
  return {{"id", id}, {"updatedAt", at}, {"_deleted", false}, {"hlc", std::to_string(at) + ":0:hub-device"},
          {"clinicId", kClinic}, {"patientId", "p1"}, {"createdAt", at}};
}

// The hints of one collection for one reason.
auto told(const std::string& collection, const std::string& reason) {
  return [=](const json& h) { return h["collection"] == collection && h["reason"] == reason; };
}

std::size_t count_of(const std::vector<json>& hints, const std::function<bool(const json&)>& which,
                     std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t i = from; i < hints.size(); ++i) n += which(hints[i]) ? 1 : 0;
  return n;
}

class ChangeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = next_port()++;
    auto started = hub.call("start_sync_hub",
                            {{"port", port_}, {"clinicId", kClinic}, {"deviceId", "hub-device"}, {"dbPassword", kPassword}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    hub.meet_hub(base());
    watcher.meet_hub(base());
  }
  static int& next_port() {
    static int p = 4262;
    return p;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Device hub{"hub-device"};
  Device watcher{"watch-device"};
  int port_ = 0;
};

TEST_F(ChangeWatchTest, EveryReplicatedCollectionIsWatchedAndAChangeIsToldForItsOwnCollectionOnly) {
  // Without a list the twelve are watched: twelve streams of one device, inside the hub's share
  // of event streams for one address.
  auto started = watcher.watch(base(), std::nullopt);
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  ASSERT_EQ(started["ok"]["collections"].size(), 12u);
  ASSERT_TRUE(watcher.wait_hints([](const auto& h) { return count_of(h, [](const json& x) { return x["reason"] == "opened"; }) == 12; }))
      << json(watcher.hints()).dump();
  EXPECT_TRUE(watcher.wait_connections(port_, 12));
  for (const json& h : watcher.hints()) EXPECT_EQ(h["hubBaseUrl"], base());

  const std::size_t before = watcher.hints().size();
  ASSERT_TRUE(hub.push(base(), "visits", json::array({doc("v1", 1000)})).contains("ok"));
  ASSERT_TRUE(watcher.wait_hints([&](const auto& h) { return count_of(h, told("visits", "change"), before) == 1; }));
  ASSERT_TRUE(hub.push(base(), "patients", json::array({doc("p1", 1000)})).contains("ok"));
  ASSERT_TRUE(watcher.wait_hints([&](const auto& h) { return count_of(h, told("patients", "change"), before) == 1; }));
  // The visit was told before the patient was written, and no other collection was told at all.
  const auto& hints = watcher.hints();
  EXPECT_EQ(hints[before], json({{"collection", "visits"}, {"hubBaseUrl", base()}, {"reason", "change"}}));
  for (std::size_t i = before; i < hints.size(); ++i) {
    EXPECT_TRUE(hints[i]["collection"] == "visits" || hints[i]["collection"] == "patients") << hints[i].dump();
  }
}

TEST_F(ChangeWatchTest, ABurstOfChangesIsToldAsFewHints) {
  ASSERT_TRUE(watcher.watch(base(), json::array({"visits"})).contains("ok"));
  ASSERT_TRUE(watcher.wait_hints([](const auto& h) { return count_of(h, told("visits", "opened")) == 1; }));
  const auto started = std::chrono::steady_clock::now();
  json docs = json::array();
  for (int i = 0; i < 40; ++i) docs.push_back(doc("b" + std::to_string(i), 2000 + i));
  ASSERT_TRUE(hub.push(base(), "visits", docs).contains("ok"));
  ASSERT_TRUE(hub.push(base(), "visits", json::array({doc("b-last", 3000)})).contains("ok"));
  ASSERT_TRUE(watcher.wait_hints([](const auto& h) { return count_of(h, told("visits", "change")) >= 1; }));
  // The trailing hint of the window, if one is due, comes within it.
  std::this_thread::sleep_for(600ms);
  watcher.wait_hints([](const auto&) { return false; }, 100ms);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const std::size_t hints = count_of(watcher.hints(), told("visits", "change"));
  // 41 changes: at most one hint at once and one at the end of each 250 ms window since.
  EXPECT_LE(hints, 2 + static_cast<std::size_t>(elapsed.count() / 250)) << elapsed.count() << " ms";
  EXPECT_LT(hints, 41u);
}

TEST_F(ChangeWatchTest, StopLetsEveryStreamGoAndNothingIsToldAfterIt) {
  ASSERT_TRUE(watcher.watch(base(), json::array({"visits", "patients"})).contains("ok"));
  ASSERT_TRUE(watcher.wait_hints([](const auto& h) { return h.size() == 2; }));
  ASSERT_TRUE(watcher.wait_connections(port_, 2));

  ASSERT_TRUE(watcher.call("lan_sync_watch_stop").contains("ok"));
  const std::size_t stopped_at = watcher.hints().size();
  EXPECT_TRUE(watcher.wait_connections(port_, 0));
  ASSERT_TRUE(hub.push(base(), "visits", json::array({doc("after-stop", 4000)})).contains("ok"));

  // Watching again opens the streams again; what was written while none was open is not told as
  // a change (only as the stream opening), and what is written now is.
  ASSERT_TRUE(watcher.watch(base(), json::array({"patients"})).contains("ok"));
  ASSERT_TRUE(watcher.wait_hints([&](const auto& h) { return count_of(h, told("patients", "opened"), stopped_at) == 1; }));
  ASSERT_TRUE(hub.push(base(), "patients", json::array({doc("p-after", 4000)})).contains("ok"));
  ASSERT_TRUE(watcher.wait_hints([&](const auto& h) { return count_of(h, told("patients", "change"), stopped_at) == 1; }));
  EXPECT_EQ(count_of(watcher.hints(), [](const json& h) { return h["collection"] == "visits"; }, stopped_at), 0u)
      << json(watcher.hints()).dump();
  EXPECT_TRUE(watcher.wait_connections(port_, 1));
}

TEST_F(ChangeWatchTest, AnotherHubReplacesTheStreamsAndTheSameOneKeepsThem) {
  ASSERT_TRUE(watcher.watch(base(), json::array({"visits", "patients"})).contains("ok"));
  ASSERT_TRUE(watcher.wait_hints([](const auto& h) { return h.size() == 2; }));
  // The same target again changes nothing: no stream is opened again.
  ASSERT_TRUE(watcher.watch(base(), json::array({"visits", "patients"})).contains("ok"));

  // The same hub under another base URL is another hub to the client (its caches are per URL).
  const std::string other = "http://localhost:" + std::to_string(port_);
  watcher.meet_hub(other);
  ASSERT_TRUE(watcher.watch(other, json::array({"visits"})).contains("ok"));
  const std::size_t switched_at = 2;
  ASSERT_TRUE(watcher.wait_hints([&](const auto& h) { return count_of(h, told("visits", "opened"), switched_at) == 1; }))
      << json(watcher.hints()).dump();
  EXPECT_TRUE(watcher.wait_connections(port_, 1));
  ASSERT_TRUE(hub.push(base(), "visits", json::array({doc("v-other", 5000)})).contains("ok"));
  ASSERT_TRUE(watcher.wait_hints([&](const auto& h) { return count_of(h, told("visits", "change"), switched_at) == 1; }));
  for (std::size_t i = switched_at; i < watcher.hints().size(); ++i) {
    EXPECT_EQ(watcher.hints()[i]["hubBaseUrl"], other) << watcher.hints()[i].dump();
  }
}

TEST_F(ChangeWatchTest, AStreamCutByAHubRestartOpensAgainAndTellsChangesAgain) {
  ASSERT_TRUE(watcher.watch(base(), json::array({"visits"})).contains("ok"));
  ASSERT_TRUE(watcher.wait_hints([](const auto& h) { return count_of(h, told("visits", "opened")) == 1; }));

  ASSERT_TRUE(hub.call("stop_sync_hub").contains("ok"));
  auto restarted = hub.call("start_sync_hub",
                            {{"port", port_}, {"clinicId", kClinic}, {"deviceId", "hub-device"}, {"dbPassword", kPassword}});
  ASSERT_TRUE(restarted.contains("ok")) << restarted.dump();
  // The watching device makes no request of its own: its stream is refused for the old instance,
  // adopts the new one from the refusal and opens again, long before the pauses could grow.
  ASSERT_TRUE(watcher.wait_hints([](const auto& h) { return count_of(h, told("visits", "opened")) == 2; }, 40s))
      << json(watcher.hints()).dump();
  hub.meet_hub(base());
  ASSERT_TRUE(hub.push(base(), "visits", json::array({doc("v-restart", 6000)})).contains("ok"));
  EXPECT_TRUE(watcher.wait_hints([](const auto& h) { return count_of(h, told("visits", "change")) >= 1; }));
}

TEST_F(ChangeWatchTest, OnlyReplicatedCollectionsAndUsableHubAddressesAreWatched) {
  struct Case {
    json args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{{"hubBaseUrl", base()}, {"clinicId", kClinic}, {"collections", {"visits", "errorLogs"}}}, "`errorLogs` is not a replicated collection"},
      {{{"hubBaseUrl", base()}, {"clinicId", kClinic}, {"collections", {"../status"}}}, "is not a replicated collection"},
      {{{"hubBaseUrl", base()}, {"clinicId", kClinic}, {"collections", "visits"}}, "expected an array of collection names"},
      {{{"hubBaseUrl", base()}, {"clinicId", kClinic}, {"collections", {1}}}, "expected an array of collection names"},
      {{{"hubBaseUrl", "ftp://127.0.0.1:1"}, {"clinicId", kClinic}}, "invalid args `hubBaseUrl` for command `lan_sync_watch_start`"},
      {{{"clinicId", kClinic}}, "missing required key hubBaseUrl"},
  };
  for (const Case& c : cases) {
    auto answer = watcher.call("lan_sync_watch_start", c.args);
    ASSERT_TRUE(answer.contains("error")) << c.args.dump() << " -> " << answer.dump();
    EXPECT_NE(answer["error"].get<std::string>().find(c.says), std::string::npos) << answer.dump();
  }
  // Nothing was started by any of them, and a stop with nothing to stop is fine.
  EXPECT_EQ(watcher.connections_to(port_), 0);
  auto stopped = watcher.call("lan_sync_watch_stop");
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_TRUE(stopped["ok"].is_null());
  // A repeated name is watched once.
  auto answer = watcher.watch(base(), json::array({"visits", "visits"}));
  EXPECT_EQ(answer["ok"], json({{"collections", {"visits"}}}));
}

}  // namespace
}  // namespace morvid::change_watch_test
