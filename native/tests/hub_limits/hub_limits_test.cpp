// The hub on a hostile LAN: a morvid-node hub in this test's network namespace and peers at
// other source addresses of the loopback network (127.0.0.0/8), driven from here with raw
// non-blocking sockets. One address holding hundreds of keep-alive connections or change
// streams, a crowd of addresses filling the connection cap, 500 pairing bodies of 2 MiB each,
// pairing floods and storms, a device flooding pushes and pulls, unverified bodies and heads sent
// a byte a second must leave the hub answering everyone else. The soak (by hand) runs them all
// at once for minutes beside eight syncing devices.
//
// Counts and times are bounded for CI; MORVID_LIMITS_SCALE (a whole number, default 1) multiplies
// the peers' counts for a heavier run by hand.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "device_auth/device_cert.h"
#include "device_auth/response_verification.h"
#include "lib/dispatcher.h"
#include "lib/shared_state.h"
#include "shell/headless/headless_app.h"
#include "sync_client/child_process.h"
#include "sync_server/hub_fixture.h"

using namespace morvid;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kClinic = "mv-7K3M-Q9XW-2HJD";
const std::string kPassword = "clinic password";
constexpr std::uint16_t kPort = 4261;

int scale() {
  const char* s = std::getenv("MORVID_LIMITS_SCALE");
  const int n = s ? std::atoi(s) : 1;
  return n > 0 ? n : 1;
}

bool under_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// ---- many raw connections at once ------------------------------------------------------------

struct Peer {
  int fd = -1;
  std::string source;
  std::string_view request;  // what it sends (not owned)
  std::size_t sent = 0;
  std::size_t hold_at = std::string_view::npos;  // sends no further than this for now
  std::string reply;
  bool connected = false;
  bool closed = false;

  unsigned status() const {
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
    return static_cast<unsigned>(std::atoi(reply.c_str() + 9));
  }
  // Head and body of the first answer are in.
  bool answered() const {
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string head = reply.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto cl = head.find("\r\ncontent-length: ");
    if (cl == std::string::npos) return closed || head.find("text/event-stream") != std::string::npos;
    const std::size_t length = std::strtoul(head.c_str() + cl + 18, nullptr, 10);
    return reply.size() >= head_end + 4 + length;
  }
  std::string body() const {
    const auto head_end = reply.find("\r\n\r\n");
    return head_end == std::string::npos ? std::string() : reply.substr(head_end + 4);
  }
};

int open_nonblocking(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!test::bind_source(fd, source.c_str())) {
    ::close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens every peer, sends its request and reads until each has its first answer, has been
// closed, or the deadline passes. Connections stay open afterwards (a keep-alive holds its place).
// A peer stops sending once its answer is in (an early refusal of a long body).
void exchange_all(std::vector<Peer>& peers, std::chrono::milliseconds limit) {
  for (Peer& p : peers) {
    if (p.fd < 0 && !p.closed) p.fd = open_nonblocking(p.source, kPort);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<char> buf(64 * 1024);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<Peer*> owners;
    for (Peer& p : peers) {
      if (p.fd < 0 || p.closed || p.answered()) continue;
      const std::size_t until = std::min(p.request.size(), p.hold_at);
      short events = POLLIN;
      if (!p.connected || p.sent < until) events |= POLLOUT;
      fds.push_back(pollfd{p.fd, events, 0});
      owners.push_back(&p);
    }
    if (fds.empty()) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      Peer& p = *owners[i];
      if (fds[i].revents & (POLLOUT | POLLIN | POLLERR | POLLHUP)) p.connected = true;
      const std::size_t until = std::min(p.request.size(), p.hold_at);
      if ((fds[i].revents & POLLOUT) && p.sent < until) {
        const ssize_t n = ::send(p.fd, p.request.data() + p.sent, until - p.sent, MSG_NOSIGNAL);
        if (n > 0) p.sent += static_cast<std::size_t>(n);
      }
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
        const ssize_t n = ::recv(p.fd, buf.data(), buf.size(), 0);
        if (n > 0) {
          p.reply.append(buf.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          p.closed = true;
        }
      }
    }
  }
}

void close_all(std::vector<Peer>& peers) {
  for (Peer& p : peers) {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
  }
}

std::map<unsigned, int> statuses(const std::vector<Peer>& peers) {
  std::map<unsigned, int> out;
  for (const Peer& p : peers) ++out[p.status()];
  return out;
}

std::string describe(const std::map<unsigned, int>& counts) {
  std::string out;
  for (const auto& [status, n] : counts) out += std::to_string(status) + "x" + std::to_string(n) + " ";
  return out;
}

// ---- the hub, in a process of its own -------------------------------------------------------

class Hub {
 public:
  Hub()
      : child_({node(), "serve"}, {"XDG_DATA_HOME=" + temp_dir(), "MORVID_TEST=1"}, /*capture_stderr=*/true) {
    const json started = call("start_sync_hub", {{"port", kPort},
                                                 {"clinicId", kClinic},
                                                 {"dbPassword", kPassword},
                                                 {"deviceId", "hub-1"}});
    EXPECT_EQ(started.value("running", false), true) << started.dump();
  }

  static std::string node() {
    const char* n = std::getenv("MORVID_NODE");
    return n ? n : "morvid-node";
  }
  static std::string temp_dir() {
    char templ[] = "/tmp/morvid-limits-XXXXXX";
    return ::mkdtemp(templ);
  }

  // One command on the hub's input; its answer (events met on the way are kept).
  json call(const std::string& cmd, json args = json::object()) {
    const int id = ++next_id_;
    child_.write_line(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    while (auto line = child_.read_line(30s)) {
      json msg = json::parse(*line, nullptr, false);
      if (msg.is_discarded()) continue;
      if (msg.contains("event")) {
        events_.push_back(msg);
        continue;
      }
      if (msg.value("id", -1) != id) continue;
      if (msg.contains("error")) return json{{"error", msg["error"]}};
      return msg["ok"];
    }
    ADD_FAILURE() << cmd << " got no answer; stderr: " << child_.stderr_text();
    return json();
  }

  // The events of a name met so far (pairing-request, ...). A call first reads those sent before
  // its answer.
  int count_events(const std::string& name) const {
    int n = 0;
    for (const json& e : events_) n += e.value("event", "") == name ? 1 : 0;
    return n;
  }

  // Peak resident memory of the hub's process so far, in bytes.
  std::size_t peak_rss() const { return status_kib("VmHWM:") * 1024; }
  std::size_t rss() const { return status_kib("VmRSS:") * 1024; }

 private:
  std::size_t status_kib(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(child_.pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::strtoul(line.c_str() + key.size(), nullptr, 10);
    }
    return 0;
  }

  mutable sync_client_test::ChildProcess child_;
  std::vector<json> events_;
  int next_id_ = 0;
};

// A device of the clinic that is not one of the crowd: its signed pull, from 127.0.0.1.
struct OtherDevice {
  test::TestDevice device{kPassword, kClinic, "dev-quiet"};
  test::IoThreads io{1};
  std::uint64_t counter = 0;

  struct Outcome {
    bool ok = false;
    std::chrono::milliseconds took{0};
    std::string detail;
  };

  Outcome signed_pull() {
    const auto start = std::chrono::steady_clock::now();
    auto status = test::fetch(io.io, kPort, test::get("/status"), nullptr, 5s);
    if (!status || status->status != 200) return {false, {}, status ? status->body : status.error()};
    const json s = json::parse(status->body);
    auto sig = device.sign("GET", "/patients/pull?limit=10&id=&updatedAt=0&seq=0", "", s["bootNonce"], "quiet-session", s["requestEpoch"],
                           ++counter);
    auto reply = test::fetch(io.io, kPort, sig.request, nullptr, 5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!reply) return {false, took, reply.error()};
    const bool ok = reply->status == 200 && device.reply_verifies(*reply, sig.signature);
    return {ok, took, std::to_string(reply->status) + " " + reply->body.substr(0, 200)};
  }
};

std::vector<std::string> sources(int count, int first = 2) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("127.0.1." + std::to_string(first + i));
  return out;
}


// ---- a device of the clinic at an address of its own, on one keep-alive connection ---------

// One answer read whole from a blocking socket: status 0 when none came before the deadline or
// the connection closed first.
struct Answer {
  unsigned status = 0;
  std::string head;
  std::string body;
  bool closed = false;
};

Answer read_answer(int fd, std::chrono::milliseconds limit) {
  Peer p;
  p.fd = fd;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[64 * 1024];
  while (!p.answered()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      p.closed = true;
      if (!p.answered()) return Answer{0, {}, {}, true};
      break;
    }
    p.reply.append(buf, static_cast<std::size_t>(n));
  }
  const auto head_end = p.reply.find("\r\n\r\n");
  return Answer{p.status(), p.reply.substr(0, head_end), p.body(), p.closed};
}

std::string header_of(const Answer& a, const std::string& name) {
  std::string head = a.head;
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto start = at + 4 + name.size();
  return a.head.substr(start, a.head.find("\r\n", start) - start);
}

// Connections of one device share its client session and counter, as the sync client's do.
class SignedPeer {
 public:
  using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
  SignedPeer(const test::TestDevice& device, std::string source, std::string session,
             Counter counter = std::make_shared<std::atomic<std::uint64_t>>(0))
      : device_(device), source_(std::move(source)), session_(std::move(session)), counter_(std::move(counter)) {}
  ~SignedPeer() { disconnect(); }
  SignedPeer(const SignedPeer&) = delete;
  SignedPeer& operator=(const SignedPeer&) = delete;

  // The hub instance id and epoch to sign for, read from /status on this connection.
  bool learn_hub() {
    const Answer a = exchange_text(kStatusRequest);
    if (a.status != 200) return false;
    const json s = json::parse(a.body, nullptr, false);
    if (!s.is_object()) return false;
    hub_id_ = s.value("bootNonce", "");
    epoch_ = s.value("requestEpoch", "");
    return !hub_id_.empty();
  }

  struct Outcome {
    unsigned status = 0;
    bool verified = false;
    std::string body;
  };
  Outcome send(const std::string& method, const std::string& target, const std::string& body = "") {
    auto sig = device_.sign(method, target, body, hub_id_, session_, epoch_, ++*counter_);
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: hub\r\n";
    for (const auto& h : sig.request.headers) text += h.name + ": " + h.value + "\r\n";
    if (!body.empty()) text += "content-type: application/json\r\n";
    text += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const Answer a = exchange_text(text);
    Outcome out{a.status, false, a.body};
    const std::string resp_sig = header_of(a, "x-morvid-resp-sig");
    out.verified = !resp_sig.empty() && device_auth::verify_response_signature(
                                            device_.clinic_key.verifying_key(), sig.signature,
                                            static_cast<std::uint16_t>(a.status), crypto::as_bytes(a.body), resp_sig);
    return out;
  }

 private:
  static constexpr const char* kStatusRequest = "GET /status HTTP/1.1\r\nHost: hub\r\n\r\n";

  Answer exchange_text(const std::string& text) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = test::connect_raw(kPort, source_.c_str());
      if (fd_ < 0) return {};
      test::send_all(fd_, text);
      Answer a = read_answer(fd_, 10s);
      if (a.closed || a.status == 0 || header_of(a, "connection") == "close") disconnect();
      if (a.status != 0) return a;
    }
    return {};
  }
  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const test::TestDevice& device_;
  std::string source_;
  std::string session_;
  std::string hub_id_, epoch_;
  Counter counter_;
  int fd_ = -1;
};

std::string push_rows(const std::vector<std::string>& ids) {
  json rows = json::array();
  for (const std::string& id : ids) {
    rows.push_back({{"newDocumentState", {{"id", id}, {"_deleted", false}, {"updatedAt", 1000}, {"name", "x"}}},
                    {"assumedMasterState", nullptr}});
  }
  return rows.dump();
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: hub\r\n\r\n";

class HubLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { raise_descriptor_limit(); }
};

TEST_F(HubLimits, OneAddressWith600KeepAliveConnectionsLeavesOthersServed) {
  Hub hub;
  std::vector<Peer> crowd(600 * scale());
  for (Peer& p : crowd) {
    p.source = "127.0.0.2";
    p.request = kHealth;
  }
  exchange_all(crowd, 20s);
  const auto counts = statuses(crowd);
  // Its share stays open and served; the rest is told so, not cut.
  EXPECT_EQ(counts.count(200) ? counts.at(200) : 0, 32) << describe(counts);
  EXPECT_EQ(counts.count(503) ? counts.at(503) : 0, static_cast<int>(crowd.size()) - 32) << describe(counts);

  OtherDevice other;
  const auto pull = other.signed_pull();
  EXPECT_TRUE(pull.ok) << pull.detail;
  EXPECT_LT(pull.took, 1000ms) << "signed pull took " << pull.took.count() << " ms";
  std::printf("[limits] 1 address x %zu keep-alive: %s; other device's signed pull %lld ms\n", crowd.size(),
              describe(counts).c_str(), static_cast<long long>(pull.took.count()));
  close_all(crowd);
}

TEST_F(HubLimits, ACrowdOfAddressesFillingTheCapStillLetsANewDeviceIn) {
  Hub hub;
  // 20 addresses x 30 connections: more than the server's 512, each address within its share.
  std::vector<Peer> crowd;
  for (const std::string& source : sources(20)) {
    for (int i = 0; i < 30; ++i) crowd.push_back(Peer{-1, source, kHealth});
  }
  exchange_all(crowd, 20s);
  const auto counts = statuses(crowd);
  EXPECT_GE(counts.count(200) ? counts.at(200) : 0, 500) << describe(counts);

  OtherDevice other;
  const auto pull = other.signed_pull();
  EXPECT_TRUE(pull.ok) << pull.detail;
  EXPECT_LT(pull.took, 1000ms) << "signed pull took " << pull.took.count() << " ms";
  std::printf("[limits] 20 addresses x 30 keep-alive: %s; other device's signed pull %lld ms\n",
              describe(counts).c_str(), static_cast<long long>(pull.took.count()));
  close_all(crowd);
}

TEST_F(HubLimits, AVerifiedDeviceOpening600StreamsLeavesOthersServed) {
  Hub hub;
  test::TestDevice flooder{kPassword, kClinic, "dev-flood"};
  OtherDevice probe;
  auto status = test::fetch(probe.io.io, kPort, test::get("/status"));
  ASSERT_TRUE(status.ok());
  const json s = json::parse(status->body);
  // One session, a counter per stream, as one device's client would sign them.
  std::vector<std::string> requests;
  const std::string target = "/patients/pull/stream?clinicId=" + kClinic + "&deviceId=dev-flood";
  const int count = 600 * scale();
  for (int i = 1; i <= count; ++i) {
    auto sig = flooder.sign("GET", target, "", s["bootNonce"], "flood-session", s["requestEpoch"], i);
    std::string text = "GET " + target + " HTTP/1.1\r\nHost: hub\r\n";
    for (const auto& h : sig.request.headers) text += h.name + ": " + h.value + "\r\n";
    requests.push_back(text + "\r\n");
  }
  std::vector<Peer> crowd(count);
  for (int i = 0; i < count; ++i) {
    crowd[i].source = "127.0.0.2";
    crowd[i].request = requests[i];
  }
  exchange_all(crowd, 20s);
  int streaming = 0;
  int busy = 0;
  for (const Peer& p : crowd) {
    if (p.status() == 200 && p.reply.find("text/event-stream") != std::string::npos) ++streaming;
    if (p.status() == 503) ++busy;
  }
  EXPECT_EQ(streaming, 16) << describe(statuses(crowd));
  EXPECT_EQ(busy, count - 16) << describe(statuses(crowd));

  const auto pull = probe.signed_pull();
  EXPECT_TRUE(pull.ok) << pull.detail;
  EXPECT_LT(pull.took, 1000ms) << "signed pull took " << pull.took.count() << " ms";
  std::printf("[limits] 1 device x %d streams: %d open, %d answered 503; other device's signed pull %lld ms\n",
              count, streaming, busy, static_cast<long long>(pull.took.count()));
  close_all(crowd);
}

// The clients of one test share the loopback address, so the cap on one source address answers
// some of them 503 (retry-after: 1) before their request is read; such a client waits and asks
// again, as the sync client does (devices on a clinic LAN each have an address of their own).
template <typename Request>
Result<http::ClientResponse> fetch_past_address_cap(boost::asio::io_context& io, Request make_request) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto reply = test::fetch(io, kPort, make_request(), nullptr, 15s);
    if (!reply || reply->status != http::kBusyStatus || std::chrono::steady_clock::now() > deadline) return reply;
    std::this_thread::sleep_for(1s);
  }
}

TEST_F(HubLimits, FiftyDevicesConnectingTogetherAfterAHubStartAllGetIn) {
  Hub hub;
  // 50 devices of the clinic, each with a session of its own, as after the hub's computer
  // restarted: all read the hub's status at one moment, then all send their first signed pull at
  // one moment; one that is refused reads the status again and retries once, as the client does.
  const int count = 50 * scale();
  const test::TestDevice clinic{kPassword, kClinic, "dev-0"};
  std::vector<test::TestDevice> devices;
  for (int i = 0; i < count; ++i) {
    test::TestDevice d = clinic;
    d.device_key = test::TestDevice::random_key();
    d.cert = device_auth::issue_device_cert(d.clinic_key, kClinic, "dev-crowd-" + std::to_string(i),
                                            d.device_key.public_key());
    devices.push_back(std::move(d));
  }
  test::IoThreads io{4};
  std::latch read_status(count), send_pull(count);
  struct Outcome {
    bool ok = false;
    int attempts = 0;
    std::string detail;
  };
  std::vector<Outcome> outcomes(count);
  std::vector<std::thread> clients;
  const std::string target = "/patients/pull?limit=10&id=&updatedAt=0&seq=0";
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      Outcome& out = outcomes[i];
      const std::string session = "crowd-session-" + std::to_string(i);
      read_status.arrive_and_wait();
      for (std::uint64_t counter = 1; counter <= 2 && !out.ok; ++counter) {
        ++out.attempts;
        auto status = fetch_past_address_cap(io.io, [] { return test::get("/status"); });
        if (!status || status->status != 200) {
          out.detail = status ? status->body : status.error();
          if (counter == 1) send_pull.arrive_and_wait();
          continue;
        }
        const json s = json::parse(status->body);
        auto sig = devices[i].sign("GET", target, "", s["bootNonce"], session, s["requestEpoch"], counter);
        if (counter == 1) send_pull.arrive_and_wait();
        auto reply = fetch_past_address_cap(io.io, [&] { return sig.request; });
        if (!reply) {
          out.detail = reply.error();
          continue;
        }
        out.ok = reply->status == 200 && devices[i].reply_verifies(*reply, sig.signature);
        out.detail = std::to_string(reply->status) + " " + reply->body.substr(0, 200);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  int ok = 0, retried = 0;
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(outcomes[i].ok) << "device " << i << " after " << outcomes[i].attempts << " tries: " << outcomes[i].detail;
    ok += outcomes[i].ok ? 1 : 0;
    retried += outcomes[i].attempts > 1 ? 1 : 0;
  }
  std::printf("[limits] %d devices at once after a hub start: %d in, %d needed their retry\n", count, ok, retried);
}

TEST_F(HubLimits, FiveHundredPairingBodiesOf2MiBAreRefusedWithoutBeingBuffered) {
  Hub hub;
  const std::size_t before = hub.rss();
  const std::string body(2 * 1024 * 1024, ' ');
  const std::string request = "POST /pair/start HTTP/1.1\r\nHost: hub\r\ncontent-type: application/json\r\n"
                              "x-morvid-clinicid: " + kClinic + "\r\ncontent-length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  // 25 addresses x 20: within every per-address share, 500 at once.
  std::vector<Peer> crowd;
  for (const std::string& source : sources(25)) {
    for (int i = 0; i < 20 * scale(); ++i) crowd.push_back(Peer{-1, source, request});
  }
  const auto start = std::chrono::steady_clock::now();
  exchange_all(crowd, 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  int refused = 0;
  for (const Peer& p : crowd) {
    if (p.status() == 413 && p.body() == "Failed to buffer the request body: length limit exceeded") ++refused;
  }
  EXPECT_EQ(refused, static_cast<int>(crowd.size())) << describe(statuses(crowd));
  close_all(crowd);
  const std::size_t peak = hub.peak_rss();
  std::printf("[limits] %zu x 2 MiB /pair/start: %d answered 413 in %lld ms; hub RSS %.1f MB before, peak %.1f MB\n",
              crowd.size(), refused,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              before / 1e6, peak / 1e6);
  if (!under_sanitizer()) {
    EXPECT_LT(peak, 100'000'000u);
  }
}

TEST_F(HubLimits, FiveHundredUnverifiedBodiesOf2MiBAreNotAllBuffered) {
  Hub hub;
  // A valid certificate (it travels in every request) and a signature over another body.
  const test::TestDevice holder{kPassword, kClinic, "dev-cert-holder"};
  OtherDevice probe;
  auto status = test::fetch(probe.io.io, kPort, test::get("/status"));
  ASSERT_TRUE(status.ok());
  const json s = json::parse(status->body);
  const std::string body(2 * 1024 * 1024 - 64, ' ');
  std::vector<std::string> requests;
  std::vector<std::size_t> heads;
  const int count = 500 * scale();
  for (int i = 1; i <= count; ++i) {
    auto sig = holder.sign("POST", "/patients/push", "[]", s["bootNonce"], "holder-session", s["requestEpoch"], i);
    std::string text = "POST /patients/push HTTP/1.1\r\nHost: hub\r\ncontent-type: application/json\r\n";
    for (const auto& h : sig.request.headers) text += h.name + ": " + h.value + "\r\n";
    text += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    heads.push_back(text.size());
    requests.push_back(text + body);
  }
  const std::size_t before = hub.rss();
  // 25 addresses x 20, within every per-address connection share, all at once; each sends its
  // head and the first KiB of its body, then waits, as a slow sender does.
  std::vector<Peer> crowd;
  for (const std::string& source : sources(25)) {
    for (int i = 0; i < count / 25; ++i) {
      const std::size_t n = crowd.size();
      crowd.push_back(Peer{-1, source, requests[n]});
      crowd.back().hold_at = heads[n] + 1024;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  // Those over the budget are answered at once; poll until no more answers come.
  int answered = -1;
  for (int round = 0; round < 20; ++round) {
    exchange_all(crowd, 500ms);
    const int now_answered = static_cast<int>(std::count_if(crowd.begin(), crowd.end(), [](const Peer& p) { return p.answered(); }));
    if (now_answered == answered && answered > 0) break;
    answered = now_answered;
  }
  const std::size_t held_peak = hub.peak_rss();
  // Then the rest of every body still wanted.
  for (Peer& p : crowd) p.hold_at = std::string_view::npos;
  exchange_all(crowd, 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  int refused = 0, busy = 0;
  for (const Peer& p : crowd) {
    if (p.status() == 401 && p.body().find("\"unauthorized\"") != std::string::npos) ++refused;
    if (p.status() == 503 && p.reply.find("retry-after: 1") != std::string::npos) ++busy;
  }
  close_all(crowd);
  const std::size_t peak = hub.peak_rss();
  // The clinic's devices are served.
  const auto pull = probe.signed_pull();
  EXPECT_TRUE(pull.ok) << pull.detail;
  std::printf("[limits] %zu x 2 MiB bodies with a bad signature, sent slowly: %d answered 401, %d answered 503 in %lld ms; "
              "hub RSS %.1f MB before, peak %.1f MB while held, %.1f MB in all (%.1f MB above idle)\n",
              crowd.size(), refused, busy,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), before / 1e6,
              held_peak / 1e6, peak / 1e6, (peak - std::min(peak, before)) / 1e6);
  EXPECT_EQ(refused + busy, static_cast<int>(crowd.size())) << describe(statuses(crowd));
  EXPECT_GT(refused, 0);
  EXPECT_GT(busy, 0);
  if (!under_sanitizer()) {
    EXPECT_LE(peak, before + (64u << 20));
  }
}

// A joining device: its own commands (a headless app of this process) and its requests from
// 127.0.0.1, as the joining web UI sends them.
class JoiningDevice {
 public:
  Result<json> command(const std::string& name, json args) { return app_.call(name, std::move(args)); }
  Result<http::ClientResponse> post(const std::string& target, const json& body) {
    return test::fetch(io_.io, kPort, test::json_post(target, body.dump(), kClinic));
  }

  // One press of Join: start, derive, prove, the host's approval, confirm and open. The clinic
  // password, or empty with the status of the step that refused (a 429 at the start, say).
  struct Outcome {
    std::string password;
    unsigned refused_status = 0;
  };
  Outcome pair_once(Hub& hub, const std::string& pin) {
    auto started = command("pairing_start_join", {{"pin", pin}});
    auto key = command("device_public_key", json::object());
    if (!started.ok() || !key.ok()) return {};
    auto start = post("/pair/start", {{"msg_a", (*started)["msg_a_hex"]},
                                      {"device_id", "dev-tablet"},
                                      {"device_name", "Tablet"},
                                      {"device_pubkey", *key}});
    if (!start.ok()) return {};
    if (start->status != 200) return Outcome{{}, start->status};
    const json reply = json::parse(start->body);
    const json token = (*started)["session_token"];
    if (!command("pairing_derive_session", {{"sessionToken", token}, {"msgBHex", reply["msg_b"]}}).ok()) return {};
    auto proof = command("pairing_session_proof", {{"sessionToken", token}, {"sessionId", reply["session_id"]}});
    if (!proof.ok()) return {};
    auto proven = post("/pair/prove", {{"session_id", reply["session_id"]}, {"proof", (*proof)["proof"]}});
    if (!proven.ok() || proven->status != 200) return Outcome{{}, proven.ok() ? proven->status : 0};
    const json approved = hub.call("pairing_approve", {{"sessionId", reply["session_id"]}});
    EXPECT_TRUE(approved.is_null()) << approved.dump();
    auto confirmed = post("/pair/confirm", {{"session_id", reply["session_id"]}});
    if (!confirmed.ok() || confirmed->status != 200) return Outcome{{}, confirmed.ok() ? confirmed->status : 0};
    auto opened = command("pairing_decrypt_key",
                          {{"sessionToken", token}, {"encryptedKeyHex", json::parse(confirmed->body)["encrypted_key"]}});
    if (!opened.ok()) return {};
    return Outcome{(*opened)["db_password"].get<std::string>(), 0};
  }

 private:
  test::HubApp app_;  // its own headless app and dispatcher; no hub of its own
  test::IoThreads io_{1};
};

std::string pair_request(const std::string& target, const json& body) {
  const std::string text = body.dump();
  return "POST " + target + " HTTP/1.1\r\nHost: hub\r\ncontent-type: application/json\r\nx-morvid-clinicid: " +
         kClinic + "\r\ncontent-length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

// A storm's start: a real exchange started with a PIN other than the hub's, so each admitted
// start is followed by a proof that the hub has to check and refuse. Empty when the command failed.
std::string wrong_pin_start(JoiningDevice& device, const std::string& pin) {
  auto guess = device.command("pairing_start_join", {{"pin", pin == "000000" ? "111111" : "000000"}});
  if (!guess.ok()) return {};
  return pair_request("/pair/start", {{"msg_a", (*guess)["msg_a_hex"]},
                                      {"device_id", "guesser"},
                                      {"device_name", "Reception PC"},
                                      {"device_pubkey", std::string(64, '1')}});
}

// What a pairing storm got: starts the hub admitted or refused (429), proofs it refused (403),
// and any other answer.
struct StormTally {
  std::atomic<long> admitted{0}, refused{0}, proofs_refused{0}, other{0};
};

// One round of a pairing storm: a start from each source, then a wrong proof for each session the
// hub opened.
void storm_round(const std::vector<std::string>& from, const std::string& start_request, StormTally& tally) {
  std::vector<Peer> starts;
  for (const std::string& source : from) starts.push_back(Peer{-1, source, start_request});
  exchange_all(starts, 5s);
  std::vector<std::string> proofs;
  std::vector<Peer> provers;
  for (const Peer& p : starts) {
    if (p.status() != 200) {
      (p.status() == 429 ? tally.refused : tally.other)++;
      continue;
    }
    tally.admitted++;
    const json reply = json::parse(p.body(), nullptr, false);
    proofs.push_back(pair_request("/pair/prove", {{"session_id", reply.is_object() ? reply.value("session_id", "") : ""},
                                                  {"proof", std::string(64, '7')}}));
    provers.push_back(Peer{-1, p.source, {}});
  }
  close_all(starts);
  for (std::size_t i = 0; i < provers.size(); ++i) provers[i].request = proofs[i];
  exchange_all(provers, 5s);
  for (const Peer& p : provers) (p.status() == 403 ? tally.proofs_refused : tally.other)++;
  close_all(provers);
}

TEST_F(HubLimits, AJoinerPairsWhileAnotherAddressFloodsPairStart) {
  ::setenv("XDG_DATA_HOME", Hub::temp_dir().c_str(), 1);
  Hub hub;
  const std::string pin = hub.call("get_pairing_pin").get<std::string>();

  // The flood: a valid start every 50 ms from one address, for as long as the pairing takes.
  std::atomic<bool> flooding{true};
  std::atomic<int> flood_accepted{0}, flood_refused{0};
  std::thread flood([&] {
    const std::string request = pair_request("/pair/start", {{"msg_a", "53" + std::string(64, '0')},
                                                             {"device_id", "forged"},
                                                             {"device_name", "Reception PC"},
                                                             {"device_pubkey", std::string(64, '1')}});
    while (flooding) {
      std::vector<Peer> one(1);
      one[0].source = "127.0.0.66";
      one[0].request = request;
      exchange_all(one, 2s);
      (one[0].status() == 200 ? flood_accepted : flood_refused)++;
      close_all(one);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(1500ms);  // the flood has used what one address may

  JoiningDevice joiner;
  const JoiningDevice::Outcome paired = joiner.pair_once(hub, pin);
  EXPECT_EQ(paired.password, kPassword) << "refused with " << paired.refused_status;

  flooding = false;
  flood.join();
  // The flooding address got its share of live sessions and no more, and none of its sessions
  // (never proven) reached the host's user.
  EXPECT_EQ(flood_accepted.load(), 4);
  EXPECT_GT(flood_refused.load(), 10);
  (void)hub.call("get_pairing_pin");
  EXPECT_EQ(hub.count_events("pairing-request"), 1);
  std::printf("[limits] pairing flood: %d accepted, %d refused with 429; the joiner paired\n", flood_accepted.load(),
              flood_refused.load());
}

TEST_F(HubLimits, AJoinerFromANewAddressPairsWithinThreeTriesWhileAHundredAddressesGuessThePin) {
  ::setenv("XDG_DATA_HOME", Hub::temp_dir().c_str(), 1);
  Hub hub;
  const std::string pin = hub.call("get_pairing_pin").get<std::string>();
  JoiningDevice joiner;
  const std::string start_request = wrong_pin_start(joiner, pin);
  ASSERT_FALSE(start_request.empty());
  constexpr int kStormAddresses = 100;
  std::atomic<bool> storming{true};
  StormTally storm_tally;
  std::atomic<int> ticks{0};
  std::thread storm([&] {
    // Each address starts a pairing every 200 ms, five times what it may; the addresses join one
    // every 10 ms over the first second, so that what they get past their own limits is spread
    // evenly and takes each cell of the budget every joining device shares as it comes back.
    // Each session the hub opens gets a proof, which the hub has to check and refuse.
    for (int tick = 0; storming; ticks = ++tick) {  // a tick every 20 ms
      std::vector<std::string> from;
      for (int n = tick % 10; n < std::min(kStormAddresses, 2 * (tick + 1)); n += 10) {
        from.push_back("127.0.1." + std::to_string(10 + n));
      }
      storm_round(from, start_request, storm_tally);
      std::this_thread::sleep_for(20ms);
    }
  });
  // Every address of the storm is at it (however slowly this machine runs the ticks).
  while (ticks < kStormAddresses / 2 + 25) std::this_thread::sleep_for(10ms);

  // The joining device presses Join at most three times, a second apart.
  int tries = 0;
  JoiningDevice::Outcome paired;
  while (tries < 3 && paired.password.empty()) {
    if (tries > 0) std::this_thread::sleep_for(1s);
    ++tries;
    paired = joiner.pair_once(hub, pin);
  }
  storming = false;
  storm.join();
  EXPECT_EQ(paired.password, kPassword) << "the last try was refused with " << paired.refused_status;
  // Of the storm, only what each address may start got through, every proof was refused, and
  // none of it reached the host's user.
  EXPECT_GT(storm_tally.refused.load(), storm_tally.admitted.load());
  EXPECT_EQ(storm_tally.proofs_refused.load(), storm_tally.admitted.load());
  EXPECT_EQ(storm_tally.other.load(), 0);
  (void)hub.call("get_pairing_pin");
  EXPECT_EQ(hub.count_events("pairing-request"), 1);
  std::printf("[limits] pairing storm from %d addresses: %ld starts admitted (each proof refused), %ld refused "
              "with 429; the joiner %s at try %d\n",
              kStormAddresses, storm_tally.admitted.load(), storm_tally.refused.load(),
              paired.password.empty() ? "was still refused" : "paired", tries);
}

TEST_F(HubLimits, ADeviceFloodingPushesAndPullsLeavesAnotherDeviceItsSyncs) {
  Hub hub;
  const test::TestDevice flooder{kPassword, kClinic, "dev-flood"};
  const test::TestDevice quiet{kPassword, kClinic, "dev-quiet"};
  std::atomic<bool> flooding{true};
  struct Tally {
    std::atomic<int> accepted{0}, limited{0}, other{0};
  };
  Tally pushes, pulls;
  // Device A, from its own address: 8 connections, 6 pushing and 2 pulling as fast as the hub
  // answers.
  std::vector<std::thread> flood;
  const auto flood_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto flood_start = std::chrono::steady_clock::now();
  for (int t = 0; t < 8; ++t) {
    flood.emplace_back([&, t] {
      SignedPeer a(flooder, "127.0.1.2", "flood-session", flood_counter);
      if (!a.learn_hub()) return;
      const bool pulling = t >= 6;
      Tally& tally = pulling ? pulls : pushes;
      for (int n = 0; flooding; ++n) {
        const auto out = pulling ? a.send("GET", "/patients/pull?limit=10&id=&updatedAt=0&seq=0")
                                 : a.send("POST", "/patients/push",
                                          push_rows({"flood-" + std::to_string(t) + "-" + std::to_string(n)}));
        (out.status == 200 ? tally.accepted : out.status == 429 ? tally.limited : tally.other)++;
      }
    });
  }
  std::this_thread::sleep_for(1500ms);  // past the burst of what the hub lets through at once

  // Device B, from another address: a push and a pull every 100 ms, as a syncing device does.
  SignedPeer b(quiet, "127.0.1.3", "quiet-session");
  ASSERT_TRUE(b.learn_hub());
  const int syncs = 40 * scale();
  int ok = 0;
  std::map<unsigned, int> failures;
  for (int i = 0; i < syncs; ++i) {
    const auto pushed = b.send("POST", "/patients/push", push_rows({"quiet-" + std::to_string(i)}));
    const auto pulled = b.send("GET", "/patients/pull?limit=10&id=&updatedAt=0&seq=0");
    const bool good = pushed.status == 200 && pushed.verified && pulled.status == 200 && pulled.verified;
    ok += good ? 1 : 0;
    if (!good) ++failures[pushed.status != 200 ? pushed.status : pulled.status];
    std::this_thread::sleep_for(100ms);
  }
  flooding = false;
  for (std::thread& t : flood) t.join();
  const auto flood_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - flood_start).count();
  std::string failed;
  for (const auto& [status, n] : failures) failed += std::to_string(status) + "x" + std::to_string(n) + " ";
  std::printf("[limits] device A flooding: pushes %d accepted, %d answered 429, %d other; pulls %d accepted, %d answered "
              "429, %d other; device B synced %d of %d %s\n",
              pushes.accepted.load(), pushes.limited.load(), pushes.other.load(), pulls.accepted.load(),
              pulls.limited.load(), pulls.other.load(), ok, syncs, failed.c_str());
  EXPECT_GE(ok * 10, syncs * 9) << failed;
  // A was served, and held to its own limits once it sent more than its push burst (how much it
  // sends depends on the machine: a loaded sanitizer run sends far less than a quiet one).
  EXPECT_GT(pushes.accepted.load(), 0);
  EXPECT_GT(pulls.accepted.load(), 0);
  // A device's push budget: a burst of 1000, then one every 10 ms.
  const long long push_budget = 1000 + flood_ms / 10;
  if (pushes.accepted.load() + pushes.limited.load() > push_budget + push_budget / 5) {
    EXPECT_GT(pushes.limited.load(), 0);
  }
  EXPECT_LE(pushes.accepted.load(), push_budget + push_budget / 5);
  EXPECT_EQ(pushes.other.load() + pulls.other.load(), 0);
}

// ---- slow senders ---------------------------------------------------------------------------

// Connections from many addresses that send a head one byte a second and never finish it, each
// opened again a second after the hub cuts or refuses it.
class SlowLoris {
 public:
  SlowLoris(int addresses, int per_address) {
    for (const std::string& source : sources(addresses, 10)) {
      for (int i = 0; i < per_address; ++i) conns_.push_back(Slow{-1, source});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~SlowLoris() {
    running_ = false;
    thread_.join();
    for (Slow& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  int reopened() const { return reopened_.load(); }
  // Connections open now (not waiting to be opened again).
  int open() const { return open_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Slow {
    int fd = -1;
    std::string source;
    std::size_t sent = 0;
    Clock::time_point next{};
  };
  static constexpr std::string_view kHead = "GET /health HTTP/1.1\r\nHost: hub\r\nX-Padding: ";

  void run() {
    char buf[4096];
    while (running_) {
      const auto now = Clock::now();
      std::vector<pollfd> fds;
      std::vector<Slow*> owners;
      int open = 0;
      for (Slow& c : conns_) {
        if (c.fd < 0 && now >= c.next) {
          c.fd = open_nonblocking(c.source, kPort);
          c.sent = 0;
          c.next = now;
          if (c.fd < 0) c.next = now + 1s;
        }
        if (c.fd < 0) continue;
        ++open;
        if (now >= c.next) {
          // One more byte of a head that never ends (the padding goes on).
          const char byte = c.sent < kHead.size() ? kHead[c.sent] : 'a';
          if (::send(c.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++c.sent;
          c.next = now + 1s;
        }
        fds.push_back(pollfd{c.fd, POLLIN, 0});
        owners.push_back(&c);
      }
      open_ = open;
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        Slow& c = *owners[i];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) continue;
        // Cut, or answered (503): closed and opened again in a second.
        ::close(c.fd);
        c.fd = -1;
        c.next = Clock::now() + 1s;
        ++reopened_;
      }
    }
  }

  std::vector<Slow> conns_;
  std::atomic<bool> running_{true};
  std::atomic<int> reopened_{0}, open_{0};
  std::thread thread_;
};

// A health probe on a connection of its own from source: answered 200 within the time allowed.
bool probe_health(const std::string& source, std::chrono::milliseconds allowed) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<Peer> one(1);
  one[0].source = source;
  one[0].request = kHealth;
  exchange_all(one, allowed);
  const bool ok = one[0].status() == 200 && one[0].answered() && std::chrono::steady_clock::now() - start <= allowed;
  close_all(one);
  return ok;
}

TEST_F(HubLimits, A51stAddressIsAnsweredWhileFiftyAddressesSendHeadsAByteASecond) {
  Hub hub;
  // A sanitizer build's hub accepts many times slower than the senders reopen: at 32 each it never
  // reaches the newcomer however the shedding works. 12 each still holds more places than the
  // hub's overall cap, so the shedding runs under the sanitizer too.
  const int each = (under_sanitizer() ? 12 : 32) * scale();
  SlowLoris loris(50, each);
  // Until the slow senders hold the hub's places and those refused have come back.
  const auto warm = std::chrono::steady_clock::now() + 15s;
  while ((loris.open() < 500 || loris.reopened() < 1000) && std::chrono::steady_clock::now() < warm) {
    std::this_thread::sleep_for(100ms);
  }
  const auto allowed = under_sanitizer() ? 6000ms : 2000ms;
  const int probes = 30;
  int answered = 0;
  for (int i = 0; i < probes; ++i) {
    answered += probe_health("127.0.2.1", allowed) ? 1 : 0;
    std::this_thread::sleep_for(300ms);
  }
  std::printf("[limits] 50 addresses x %d connections sending a head byte a second (%d open, %d reopened): a 51st "
              "address answered %d of %d health probes within %lld ms\n",
              each, loris.open(), loris.reopened(), answered, probes, static_cast<long long>(allowed.count()));
  // The share is the plain build's bound; a sanitizer build, many times slower on a loaded machine,
  // is here for its races and faults and must only show the newcomer is not starved.
  EXPECT_GE(answered * 100, probes * (under_sanitizer() ? 40 : 95));
}


// ---- the soak (by hand: MORVID_SOAK_SECONDS=600) ---------------------------------------------

// Eight devices of the clinic sync (a push of new documents and a pull of what is new, five times a
// second each) while two hostile peers run every flood at once: a certified device pushing and
// pulling as fast as the hub answers from eight connections, and a machine of 50 addresses
// holding connections that send a head byte a second, sending 2 MiB bodies with a bad signature
// slowly, and starting pairings with a wrong PIN every 200 ms from each address. Every write the
// hub acknowledged must be there at the end, and reach every device.
TEST_F(HubLimits, SoakEightDevicesSyncWhileTwoHostilePeersFlood) {
  const char* seconds_text = std::getenv("MORVID_SOAK_SECONDS");
  const int seconds = seconds_text ? std::atoi(seconds_text) : 0;
  if (seconds <= 0) GTEST_SKIP() << "the soak runs by hand: MORVID_SOAK_SECONDS=600";
  ::setenv("XDG_DATA_HOME", Hub::temp_dir().c_str(), 1);
  Hub hub;
  const std::size_t idle_rss = hub.rss();
  const std::string pin = hub.call("get_pairing_pin").get<std::string>();
  JoiningDevice guesser;
  const std::string start_request = wrong_pin_start(guesser, pin);
  ASSERT_FALSE(start_request.empty());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;

  // Peer A: a certified device flooding pushes (6 connections) and pulls (2).
  const test::TestDevice flooder{kPassword, kClinic, "soak-flood"};
  const auto flood_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<long> flood_accepted{0}, flood_limited{0}, flood_other{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      SignedPeer a(flooder, "127.0.6.1", "soak-flood-session", flood_counter);
      while (running && !a.learn_hub()) std::this_thread::sleep_for(100ms);
      for (long n = 0; running; ++n) {
        const auto out = t >= 6 ? a.send("GET", "/patients/pull?limit=10&seq=0")
                                : a.send("POST", "/patients/push",
                                         push_rows({"flood-" + std::to_string(t) + "-" + std::to_string(n)}));
        (out.status == 200 ? flood_accepted : out.status == 429 ? flood_limited : flood_other)++;
      }
    });
  }

  // Peer B, from 50 addresses: slow heads, slow bad-signature bodies, a pairing storm.
  SlowLoris loris(50, 16);
  const std::vector<std::string> b_sources = sources(50, 10);
  std::atomic<long> bodies_refused{0}, bodies_busy{0}, bodies_other{0};
  threads.emplace_back([&] {
    const test::TestDevice holder{kPassword, kClinic, "soak-cert-holder"};
    const std::string body(2 * 1024 * 1024 - 64, ' ');
    std::uint64_t counter = 0;
    while (running) {
      OtherDevice probe;
      auto status = test::fetch(probe.io.io, kPort, test::get("/status"), nullptr, 5s);
      if (!status || status->status != 200) continue;
      const json st = json::parse(status->body, nullptr, false);
      std::vector<std::string> requests;
      std::vector<std::size_t> heads;
      std::vector<Peer> crowd;
      for (int i = 0; i < 100; ++i) {
        auto sig = holder.sign("POST", "/patients/push", "[]", st.value("bootNonce", ""), "holder-session",
                               st.value("requestEpoch", ""), ++counter);
        std::string text = "POST /patients/push HTTP/1.1\r\nHost: hub\r\ncontent-type: application/json\r\n";
        for (const auto& h : sig.request.headers) text += h.name + ": " + h.value + "\r\n";
        text += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
        heads.push_back(text.size());
        requests.push_back(text + body);
      }
      // Each sends its head and the first KiB of its body, holds for two seconds, then the rest.
      for (int i = 0; i < 100; ++i) {
        crowd.push_back(Peer{-1, b_sources[i % 50], requests[i]});
        crowd.back().hold_at = heads[i] + 1024;
      }
      exchange_all(crowd, 2s);
      for (Peer& p : crowd) p.hold_at = std::string_view::npos;
      exchange_all(crowd, 30s);
      for (const Peer& p : crowd) {
        (p.status() == 401 ? bodies_refused : p.status() == 503 ? bodies_busy : bodies_other)++;
      }
      close_all(crowd);
    }
  });
  StormTally storm;
  threads.emplace_back([&] {
    for (int tick = 0; running; ++tick) {
      std::vector<std::string> from;
      for (int n = tick % 10; n < 50; n += 10) from.push_back(b_sources[n]);
      storm_round(from, start_request, storm);
      std::this_thread::sleep_for(20ms);
    }
  });

  // The hub's memory, once a second.
  std::atomic<std::size_t> peak_rss{0};
  threads.emplace_back([&] {
    while (running) {
      peak_rss = std::max(peak_rss.load(), hub.rss());
      std::this_thread::sleep_for(1s);
    }
  });

  // The eight devices.
  constexpr int kDevices = 8;
  struct DeviceTally {
    long syncs = 0, good = 0, acked = 0;
    std::map<unsigned, long> failures;
    std::vector<long> millis;
    std::map<std::string, std::string> acked_names;  // id -> the name the hub acknowledged
    std::set<std::string> seen;                      // what its pulls brought
    std::uint64_t seq = 0;
  };
  std::vector<DeviceTally> tallies(kDevices);
  std::vector<std::unique_ptr<test::TestDevice>> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.push_back(std::make_unique<test::TestDevice>(kPassword, kClinic, "soak-dev-" + std::to_string(d)));
  }
  const auto follow = [](SignedPeer& peer, DeviceTally& tally) {
    const auto pulled = peer.send("GET", "/patients/pull?limit=500&seq=" + std::to_string(tally.seq));
    if (pulled.status != 200 || !pulled.verified) return pulled;
    const json page = json::parse(pulled.body, nullptr, false);
    if (!page.is_object()) return SignedPeer::Outcome{};
    for (const json& doc : page["documents"]) tally.seen.insert(doc.value("id", ""));
    if (!page["documents"].empty()) tally.seq = page["checkpoint"]["seq"].get<std::uint64_t>();
    return pulled;
  };
  std::vector<std::thread> device_threads;
  for (int d = 0; d < kDevices; ++d) {
    device_threads.emplace_back([&, d] {
      DeviceTally& tally = tallies[d];
      SignedPeer peer(*devices[d], "127.0.5." + std::to_string(d + 1), "soak-session-" + std::to_string(d));
      while (!peer.learn_hub()) std::this_thread::sleep_for(100ms);
      for (long n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
        const auto began = std::chrono::steady_clock::now();
        json rows = json::array();
        std::vector<std::pair<std::string, std::string>> offered;
        for (int k = 0; k < 1 + n % 3; ++k) {
          const std::string id = "soak-" + std::to_string(d) + "-" + std::to_string(n) + "-" + std::to_string(k);
          const std::string name = "patient " + id;
          rows.push_back({{"newDocumentState", {{"id", id}, {"_deleted", false}, {"updatedAt", 1000 + n}, {"name", name}}},
                          {"assumedMasterState", nullptr}});
          offered.emplace_back(id, name);
        }
        const auto pushed = peer.send("POST", "/patients/push", rows.dump());
        const bool acked = pushed.status == 200 && pushed.verified && json::parse(pushed.body, nullptr, false) == json::array();
        if (acked) {
          for (auto& [id, name] : offered) tally.acked_names[id] = name;
          tally.acked += static_cast<long>(offered.size());
        }
        const auto pulled = follow(peer, tally);
        ++tally.syncs;
        if (acked && pulled.status == 200 && pulled.verified) {
          ++tally.good;
        } else {
          ++tally.failures[!acked ? pushed.status : pulled.status];
        }
        tally.millis.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()));
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  for (std::thread& t : device_threads) t.join();
  running = false;
  for (std::thread& t : threads) t.join();

  // After the floods: every device catches up, and a walk of the whole collection from the start
  // holds every acknowledged write with the name it was acknowledged with.
  std::map<std::string, std::string> acked;
  for (const DeviceTally& t : tallies) acked.insert(t.acked_names.begin(), t.acked_names.end());
  long missing_on_devices = 0;
  for (int d = 0; d < kDevices; ++d) {
    SignedPeer peer(*devices[d], "127.0.5." + std::to_string(d + 1), "soak-final-" + std::to_string(d));
    ASSERT_TRUE(peer.learn_hub());
    for (int round = 0; round < 10000; ++round) {
      const std::uint64_t before = tallies[d].seq;
      const auto out = follow(peer, tallies[d]);
      ASSERT_EQ(out.status, 200u) << out.body.substr(0, 200);
      if (tallies[d].seq == before) break;
    }
    for (const auto& [id, name] : acked) missing_on_devices += tallies[d].seen.count(id) ? 0 : 1;
  }
  SignedPeer walker(*devices[0], "127.0.5.1", "soak-walk");
  ASSERT_TRUE(walker.learn_hub());
  std::map<std::string, std::string> stored;
  for (std::uint64_t seq = 0;;) {
    const auto out = walker.send("GET", "/patients/pull?limit=1000&seq=" + std::to_string(seq));
    ASSERT_EQ(out.status, 200u);
    ASSERT_TRUE(out.verified);
    const json page = json::parse(out.body);
    if (page["documents"].empty()) break;
    for (const json& doc : page["documents"]) stored[doc.value("id", "")] = doc.value("name", "");
    seq = page["checkpoint"]["seq"].get<std::uint64_t>();
  }
  long lost = 0, changed = 0;
  for (const auto& [id, name] : acked) {
    auto it = stored.find(id);
    if (it == stored.end()) ++lost;
    else if (it->second != name) ++changed;
  }
  (void)hub.call("get_pairing_pin");

  long syncs = 0, good = 0;
  std::vector<long> millis;
  std::map<unsigned, long> failures;
  for (const DeviceTally& t : tallies) {
    syncs += t.syncs;
    good += t.good;
    millis.insert(millis.end(), t.millis.begin(), t.millis.end());
    for (const auto& [status, n] : t.failures) failures[status] += n;
  }
  std::sort(millis.begin(), millis.end());
  const auto at = [&](double q) { return millis.empty() ? 0L : millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * millis.size()))]; };
  std::string failed;
  for (const auto& [status, n] : failures) failed += std::to_string(status) + "x" + std::to_string(n) + " ";
  std::printf("[soak] %d s, %d devices: %ld syncs, %ld good (%.2f%%) %s; sync p50 %ld ms, p99 %ld ms, max %ld ms\n",
              seconds, kDevices, syncs, good, syncs ? 100.0 * good / syncs : 0.0, failed.c_str(), at(0.5), at(0.99),
              millis.empty() ? 0L : millis.back());
  std::printf("[soak] acknowledged writes %zu: %ld lost, %ld changed on the hub, %ld missing on devices after catching up\n",
              acked.size(), lost, changed, missing_on_devices);
  std::printf("[soak] peer A (certified flood): %ld answered 200, %ld 429, %ld other\n", flood_accepted.load(),
              flood_limited.load(), flood_other.load());
  std::printf("[soak] peer B: slow heads reopened %d times; bad-signature bodies %ld answered 401, %ld 503, %ld other; "
              "pairing storm %ld starts admitted, %ld refused, %ld proofs refused, %ld other answers; "
              "pairing-request events %d\n",
              loris.reopened(), bodies_refused.load(), bodies_busy.load(), bodies_other.load(), storm.admitted.load(),
              storm.refused.load(), storm.proofs_refused.load(), storm.other.load(), hub.count_events("pairing-request"));
  std::printf("[soak] hub RSS idle %.1f MB, peak %.1f MB (%.1f MB above idle)\n", idle_rss / 1e6, peak_rss.load() / 1e6,
              (peak_rss.load() - std::min(peak_rss.load(), idle_rss)) / 1e6);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(missing_on_devices, 0);
  EXPECT_GE(good * 10, syncs * 9) << failed;
  EXPECT_EQ(hub.count_events("pairing-request"), 0);
}

}  // namespace
