// The hub against its floor and its peer, measured side by side in one run (run it through
// hub_vs_peers.sh, which installs the peer and enters a network namespace):
//   - hub CPU per signed request (GET /patients/count) beside two floors measured in the same
//     rounds: libsodium alone doing what the hub's cryptography costs per request (one strict
//     verification of the request, one signature of the reply, the two SHA-256 of the bodies; the
//     device's certificate is verified once and then found in the hub's cache), and that plus
//     what the hub spends on the same request's round trip without its checks: a GET /health on
//     the same keep-alive connection carrying the signed request's headers (HTTP and loopback
//     TCP: the round trip every request has);
//   - documents per second pushed (batches of 100) and pulled (pages of 100) at 1 and 8
//     connections, beside PouchDB 9 + express-pouchdb on its memory adapter with the same
//     documents (_bulk_docs and _changes?include_docs=true);
//   - the hub's resident memory growth per stored document, from the empty hub and over the
//     second half of the documents (where only the documents add).
// The hub is a morvid-node process of its own (a fresh one per figure), so that its CPU and
// memory are read from /proc apart from the load client's. The client is plain blocking sockets,
// one thread per connection; it signs every hub request as the sync client does and checks the
// hub's response signature on a sample of replies.
//
//   hub_vs_peers --morvid-node <path> --pouchdb-dir <dir> [--docs 10000,100000] [--connections 1,8]
//                [--requests 20000] [--memory-docs 100000] [--check] [--hub-only] [--push-only] [--cpu-only]
// --check makes the exit status report whether every figure met its bound; --hub-only leaves the
// peer out (its figures read 0); --push-only also leaves the hub's pull out, --cpu-only everything
// but the CPU per signed request (both for a profile).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/random.h"
#include "device_auth/client_state.h"
#include "device_auth/device_cert.h"
#include "device_auth/keys.h"
#include "device_auth/request_signing.h"
#include "device_auth/response_verification.h"
#include "device_auth/transcripts.h"

namespace {

using namespace morvid;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kClinic = "mv-BENC-HMAR-K000";
constexpr const char* kPassword = "bench clinic password";
constexpr int kBatch = 100;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "hub_vs_peers: %s\n", what.c_str());
  std::exit(2);
}

// ---------------------------------------------------------------------------------------------
// Child processes

struct Child {
  pid_t pid = -1;
  FILE* in = nullptr;   // its stdin
  FILE* out = nullptr;  // its stdout
};

// Its standard error goes to a log file of the run, so that the figures stay readable.
Child spawn(const std::vector<std::string>& argv, const std::string& cwd = "") {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) fail("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    const int log = ::open("/tmp/hub_vs_peers.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) ::dup2(log, 2);
    ::close(to_child[1]);
    ::close(from_child[0]);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  return Child{pid, ::fdopen(to_child[1], "w"), ::fdopen(from_child[0], "r")};
}

void stop(Child& c) {
  if (c.pid <= 0) return;
  if (c.in) std::fclose(c.in);
  ::kill(c.pid, SIGTERM);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  if (c.out) std::fclose(c.out);
  c = Child{};
}

std::string read_line(FILE* f) {
  std::string line;
  for (int ch; (ch = std::fgetc(f)) != EOF && ch != '\n';) line += static_cast<char>(ch);
  return line;
}

// ---------------------------------------------------------------------------------------------
// /proc readings

double ticks_of_stat(const std::string& path) {
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string comm_of(const std::string& task_dir) {
  std::ifstream f(task_dir + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

// CPU seconds a task has run, from the scheduler's own count in nanoseconds (schedstat). The
// utime and stime of /proc/<id>/stat come in 10 ms clock ticks, split from tick samples: too
// coarse for a hub that runs a fraction of a millisecond per request.
double run_seconds_of(const std::string& task_dir) {
  std::ifstream f(task_dir + "/schedstat");
  unsigned long long ns = 0;
  if (f >> ns) return static_cast<double>(ns) * 1e-9;
  return ticks_of_stat(task_dir + "/stat");
}

// CPU seconds of the hub's server threads ("morvid-sync-ser", the thread and its two workers),
// or with all true, of every thread of the process.
double hub_thread_cpu(pid_t pid, bool all = false) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = dir + "/" + e->d_name;
      if (all || comm_of(task) == "morvid-sync-ser") total += run_seconds_of(task);
    }
    ::closedir(d);
  }
  return total;
}

double process_cpu(pid_t pid) { return hub_thread_cpu(pid, true); }

// The process's minor page faults so far: each is the first touch of a page of memory.
double minor_faults(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 10; ++i) rest >> field;  // field 10 is minflt
  return std::stod(field);
}

std::size_t resident_bytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
std::string load_averages() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double thread_cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---------------------------------------------------------------------------------------------
// A blocking HTTP/1.1 connection with keep-alive

struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return &v;
      }
    }
    return nullptr;
  }
};

class Connection {
 public:
  // source: the loopback address the connection comes from (127.0.0.1 unless given), so that a
  // long run can stay within the hub's budget of requests per source address.
  explicit Connection(std::uint16_t port, std::uint32_t source = INADDR_LOOPBACK) : port_(port) { open(source); }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Reply exchange(const std::string& method, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [n, v] : headers) request += n + ": " + v + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n";
    request += body;
    write_all(request);
    return read_reply();
  }

 private:
  void open(std::uint32_t source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source != INADDR_LOOPBACK) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(source);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) fail("bind to the source address failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect failed");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  void write_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) fail("send failed");
      done += static_cast<std::size_t>(n);
    }
  }
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::string take_line() {
    for (;;) {
      auto end = buf_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return line;
      }
      if (!fill()) fail("connection closed in a reply head");
    }
  }
  std::string take(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) fail("connection closed in a reply body");
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  Reply read_reply() {
    Reply reply;
    const std::string status_line = take_line();
    if (status_line.size() < 12) fail("bad status line: " + status_line);
    reply.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
    for (std::string line; !(line = take_line()).empty();) {
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    if (const std::string* length = reply.header("content-length")) {
      reply.body = take(std::stoull(*length));
    } else if (const std::string* te = reply.header("transfer-encoding"); te && te->find("chunked") != std::string::npos) {
      for (;;) {
        const std::size_t size = std::stoull(take_line(), nullptr, 16);
        if (size == 0) {
          take_line();
          break;
        }
        reply.body += take(size);
        take_line();
      }
    }
    return reply;
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string buf_;
};

bool wait_for_port(std::uint16_t port, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Documents: a patient record of about 1.15 KB of compact JSON.

std::string patient_json(int n, const char* id_key) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-4b1c-4d2e-9f3a-%012x", static_cast<unsigned>(n) * 2654435761U, n);
  const std::uint64_t updated = 1'700'000'000'000ULL + static_cast<std::uint64_t>(n);
  std::string doc = std::string("{\"") + id_key + "\":\"" + id + "\",";
  if (std::string_view(id_key) == "id") doc += "\"_deleted\":false,";
  doc += "\"updatedAt\":" + std::to_string(updated) + ",\"hlc\":\"" + std::to_string(updated) +
         ":0:3f2a9c1e-7b4d-4e8f-a1c2-5d6e7f8091a2\",\"clinicId\":\"mv-ABCD-EFGH-JKMN\",\"createdAt\":1690000000000,"
         "\"deletedAt\":null,\"fileNumber\":" + std::to_string(100000 + n) +
         ",\"firstName\":\"Mohammed\",\"lastName\":\"Al-Hashimi\",\"fatherName\":\"Ahmed\",\"grandfatherName\":\"Kadhim\","
         "\"fullNameNormalized\":\"mohammed ahmed kadhim al hashimi\",\"nameAr\":\"محمد أحمد كاظم الهاشمي\","
         "\"phone\":\"+964 770 123 4567\",\"phoneNormalized\":\"9647701234567\",\"phoneLastFour\":\"4567\","
         "\"dateOfBirth\":\"1984-03-12\",\"gender\":\"male\",\"bloodType\":\"A+\","
         "\"nationalId\":\"19840312-" + std::to_string(n) + "\","
         "\"address\":\"Karrada, street 62, house 14, Baghdad\",\"allergies\":\"penicillin; sulfa drugs\","
         "\"chronicConditions\":[\"hypertension\",\"type 2 diabetes\"]"
         ",\"notes\":\"Follow-up every three months; prefers morning appointments; bring previous "
         "lab results.\",\"tags\":[\"vip\",\"insured\"],\"insurance\":{\"company\":\"Al-Rafidain\",\"policy\":\"RF-"
         + std::to_string(900000 + n) + "\",\"validUntil\":\"2027-12-31\"},\"searchBlindIndex\":\"7f3c9a1e0b2d4f6a8c0e1f3a5b7d9e2c\","
         "\"searchTokens\":\"U2FsdGVkX1+8m2kQ3nV7aXb9cD4eF6gH8iJ0kL2mN4oP6qR8sT0uV2wX4yZ6aB8c\",\"visitCount\":"
         + std::to_string(n % 40) + ",\"lastVisitAt\":" + std::to_string(updated - 86400000) + "}";
  return doc;
}

// ---------------------------------------------------------------------------------------------
// The hub: a morvid-node process, a certified device, signed requests.

struct Device {
  device_auth::SigningKey clinic_key = device_auth::derive_clinic_signing_key(std::string_view(kPassword));
  device_auth::SigningKey key = [] {
    std::uint8_t seed[32];
    random_fill(seed);
    return device_auth::SigningKey::from_seed(crypto::ByteView(seed, sizeof seed));
  }();
  device_auth::DeviceCert cert = device_auth::issue_device_cert(clinic_key, kClinic, "bench-device", key.public_key());
};

class Hub {
 public:
  Hub(const std::string& morvid_node, std::uint16_t port) : port_(port) {
    child_ = spawn({morvid_node, "serve"});
    const json args = {{"port", port}, {"clinicId", kClinic}, {"dbPassword", kPassword}, {"deviceId", "bench-hub"}};
    std::fprintf(child_.in, "%s\n", json{{"id", 1}, {"cmd", "start_sync_hub"}, {"args", args}}.dump().c_str());
    std::fflush(child_.in);
    for (;;) {
      const std::string line = read_line(child_.out);
      if (line.empty() && std::feof(child_.out)) fail("morvid-node ended before the hub started");
      json msg = json::parse(line, nullptr, false);
      if (msg.is_object() && msg.value("id", json()) == 1) {
        if (!msg.contains("ok")) fail("start_sync_hub: " + line);
        break;
      }
    }
    if (!wait_for_port(port, std::chrono::seconds(20))) fail("the hub does not listen");
    Connection c(port);
    const Reply status = c.exchange("GET", "/status", {}, "");
    const json s = json::parse(status.body);
    hub_id_ = s["bootNonce"];
    set_epoch(s["requestEpoch"]);
  }
  ~Hub() { stop(child_); }
  pid_t pid() const { return child_.pid; }
  std::uint16_t port() const { return port_; }

  // A request's signed headers, and what they were made of (to check the reply's signature with).
  struct Signed {
    device_auth::SignedRequestHeaders fields;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  Signed sign(const std::string& method, const std::string& target, const std::string& body) {
    Signed out{device_auth::sign_request(device_.cert, device_.key, method, target, crypto::as_bytes(body), hub_id_,
                                         current_epoch()),
               {{"X-Morvid-ClinicId", kClinic}}};
    for (auto& field : device_auth::signed_header_fields(out.fields)) out.headers.push_back(field);
    if (!body.empty()) out.headers.emplace_back("content-type", "application/json");
    return out;
  }

  // One signed exchange; a 401 naming another epoch is signed again once, as the sync client does.
  Reply send(Connection& c, const std::string& method, const std::string& target, const std::string& body,
             bool check_signature) {
    for (int attempt = 0;; ++attempt) {
      const Signed s = sign(method, target, body);
      Reply reply = c.exchange(method, target, s.headers, body);
      if (reply.status == 401 && attempt == 0) {
        set_epoch(json::parse(reply.body)["requestEpoch"]);
        continue;
      }
      if (check_signature) {
        const std::string* sig = reply.header("x-morvid-resp-sig");
        if (!sig || !device_auth::verify_response_signature(device_.clinic_key.verifying_key(),
                                                             device_auth::request_signature_bytes(s.fields),
                                                             static_cast<std::uint16_t>(reply.status),
                                                             crypto::as_bytes(reply.body), *sig)) {
          fail("a hub reply's signature does not verify");
        }
      }
      return reply;
    }
  }

  const Device& device() const { return device_; }

 private:
  std::string current_epoch() {
    std::lock_guard lock(mutex_);
    return epoch_;
  }
  void set_epoch(std::string e) {
    std::lock_guard lock(mutex_);
    epoch_ = std::move(e);
  }

  Child child_;
  std::uint16_t port_;
  Device device_;
  std::string hub_id_;
  std::mutex mutex_;
  std::string epoch_;
};

class PouchServer {
 public:
  PouchServer(const std::string& dir, std::uint16_t port) : port_(port) {
    child_ = spawn({"node", dir + "/server.js", std::to_string(port)}, dir);
    if (!wait_for_port(port, std::chrono::seconds(60))) fail("the PouchDB server does not listen");
    Connection c(port);
    if (c.exchange("PUT", "/bench", {}, "").status / 100 != 2) fail("PouchDB refused to create its database");
  }
  ~PouchServer() { stop(child_); }
  std::uint16_t port() const { return port_; }

 private:
  Child child_;
  std::uint16_t port_;
};

// ---------------------------------------------------------------------------------------------
// Workloads: documents split over connections, each connection one thread.

template <class Work>
double timed_over_connections(int connections, std::uint16_t port, Work work) {
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  const auto start_holder = std::make_shared<Clock::time_point>();
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      Connection conn(port);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      work(conn, c);
    });
  }
  while (ready.load() < connections) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Batches [0, batches) dealt round-robin to the connections.
template <class Batch>
double over_batches(int connections, std::uint16_t port, int batches, Batch batch) {
  return timed_over_connections(connections, port, [&](Connection& conn, int c) {
    for (int b = c; b < batches; b += connections) batch(conn, b);
  });
}

std::string hub_push_body(int first, int count) {
  std::string body = "[";
  for (int i = 0; i < count; ++i) {
    if (i) body += ',';
    body += "{\"newDocumentState\":" + patient_json(first + i, "id") + ",\"assumedMasterState\":null}";
  }
  return body + "]";
}

std::string pouch_push_body(int first, int count) {
  std::string body = "{\"docs\":[";
  for (int i = 0; i < count; ++i) {
    if (i) body += ',';
    body += patient_json(first + i, "_id");
  }
  return body + "]}";
}

// Counted without parsing the reply, so that the client spends its time on requests: the bench
// documents hold no member that could repeat the pattern.
std::size_t occurrences(std::string_view text, std::string_view pattern) {
  std::size_t n = 0;
  for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + 1)) ++n;
  return n;
}

struct Throughput {
  double push = 0;  // documents per second
  double pull = 0;
  double push_cpu = 0;  // hub CPU seconds per pushed document, every thread
  double push_faults = 0;  // hub page faults per pushed document
  double pull_cpu = 0;
};

// Set by --push-only: the hub's push alone, for a profile of it.
bool g_push_only = false;

Throughput hub_throughput(Hub& hub, int docs, int connections) {
  const int batches = docs / kBatch;
  std::vector<std::string> bodies(static_cast<std::size_t>(batches));
  for (int b = 0; b < batches; ++b) bodies[static_cast<std::size_t>(b)] = hub_push_body(b * kBatch, kBatch);
  Throughput t;
  const double push_cpu_before = process_cpu(hub.pid());
  const double faults_before = minor_faults(hub.pid());
  const double push_s = over_batches(connections, hub.port(), batches, [&](Connection& conn, int b) {
    Reply r = hub.send(conn, "POST", "/patients/push", bodies[static_cast<std::size_t>(b)], b % 50 == 0);
    if (r.status != 200 || r.body != "[]") fail("hub push refused: " + std::to_string(r.status) + " " + r.body.substr(0, 200));
  });
  t.push = docs / push_s;
  t.push_cpu = (process_cpu(hub.pid()) - push_cpu_before) / docs;
  t.push_faults = (minor_faults(hub.pid()) - faults_before) / docs;
  if (g_push_only) return t;
  std::atomic<std::size_t> pulled{0};
  const double pull_cpu_before = process_cpu(hub.pid());
  const double pull_s = over_batches(connections, hub.port(), batches, [&](Connection& conn, int b) {
    const std::string target = "/patients/pull?limit=" + std::to_string(kBatch) + "&seq=" + std::to_string(b * kBatch);
    Reply r = hub.send(conn, "GET", target, "", b % 50 == 0);
    if (r.status != 200) fail("hub pull refused: " + std::to_string(r.status));
    pulled += occurrences(r.body, "{\"id\":\"") - 1;  // less the checkpoint's
  });
  if (pulled.load() != static_cast<std::size_t>(docs)) fail("hub pull returned " + std::to_string(pulled.load()) + " documents");
  t.pull = docs / pull_s;
  t.pull_cpu = (process_cpu(hub.pid()) - pull_cpu_before) / docs;
  return t;
}

Throughput pouch_throughput(PouchServer& pouch, int docs, int connections) {
  const int batches = docs / kBatch;
  std::vector<std::string> bodies(static_cast<std::size_t>(batches));
  for (int b = 0; b < batches; ++b) bodies[static_cast<std::size_t>(b)] = pouch_push_body(b * kBatch, kBatch);
  const std::vector<std::pair<std::string, std::string>> json_type{{"Content-Type", "application/json"}};
  Throughput t;
  const double push_s = over_batches(connections, pouch.port(), batches, [&](Connection& conn, int b) {
    Reply r = conn.exchange("POST", "/bench/_bulk_docs", json_type, bodies[static_cast<std::size_t>(b)]);
    if (r.status != 201 && r.status != 200) fail("PouchDB push refused: " + std::to_string(r.status));
  });
  t.push = docs / push_s;
  std::atomic<std::size_t> pulled{0};
  const double pull_s = over_batches(connections, pouch.port(), batches, [&](Connection& conn, int b) {
    const std::string target =
        "/bench/_changes?include_docs=true&limit=" + std::to_string(kBatch) + "&since=" + std::to_string(b * kBatch);
    Reply r = conn.exchange("GET", target, {}, "");
    if (r.status != 200) fail("PouchDB pull refused: " + std::to_string(r.status));
    pulled += occurrences(r.body, "\"changes\":[");
  });
  if (pulled.load() != static_cast<std::size_t>(docs)) fail("PouchDB pull returned " + std::to_string(pulled.load()) + " documents");
  t.pull = docs / pull_s;
  return t;
}

// What the hub's cryptography costs per signed request, with libsodium alone: the request body's
// hash, the strict verification of the request, the reply body's hash and the response signature
// over its transcript. (The certificate's verification is not in it: the hub verifies a
// certificate once and finds it in its cache after.) Each request of the floor is another signed
// request, as each one the hub verifies is: the verification runs in variable time, its branches
// following the signature's scalars, and one signature verified over and over is learnt by the
// processor's branch predictor.
class CryptoFloor {
 public:
  CryptoFloor(const Device& device, int distinct) : device_pk_(device.key.public_key()) {
    crypto_sign_seed_keypair(clinic_pk_, clinic_sk_, device.clinic_key.seed().data());
    for (int i = 0; i < distinct; ++i) {
      const auto signed_req = device_auth::sign_request(device.cert, device.key, "GET", "/patients/count",
                                                        crypto::ByteView(), std::string(32, 'a'), std::string(32, 'b'));
      requests_.push_back({device_auth::request_signature_bytes(signed_req),
                           device_auth::request_transcript("GET", "/patients/count", crypto::sha256(std::string_view()),
                                                           std::string(32, 'a'), signed_req.session, signed_req.epoch,
                                                           signed_req.counter)});
    }
  }
  ~CryptoFloor() { sodium_memzero(clinic_sk_, sizeof clinic_sk_); }
  CryptoFloor(const CryptoFloor&) = delete;
  CryptoFloor& operator=(const CryptoFloor&) = delete;

  // The cryptography of one request, the i-th of the prepared ones.
  void once(std::size_t i) {
    const Signed& req = requests_[i % requests_.size()];
    std::uint8_t body_hash[32], reply_hash[32], out_sig[64];
    crypto_hash_sha256(body_hash, nullptr, 0);
    const bool ok = crypto_sign_verify_detached(req.signature.data(), req.transcript.data(), req.transcript.size(),
                                                device_pk_.data()) == 0;
    crypto_hash_sha256(reply_hash, reinterpret_cast<const std::uint8_t*>(kReplyBody.data()), kReplyBody.size());
    crypto::Sha256Digest reply_digest{};
    std::copy(std::begin(reply_hash), std::end(reply_hash), reply_digest.begin());
    const auto resp_transcript = device_auth::response_transcript(req.signature, 200, reply_digest);
    crypto_sign_detached(out_sig, nullptr, resp_transcript.data(), resp_transcript.size(), clinic_sk_);
    if (!ok) fail("the floor's verifications failed");
  }

  // Seconds a request, run back to back in a tight loop.
  double tight_loop(int iterations) {
    const double start = thread_cpu_now();
    for (int i = 0; i < iterations; ++i) once(static_cast<std::size_t>(i));
    return (thread_cpu_now() - start) / iterations;
  }

 private:
  struct Signed {
    crypto::Ed25519Signature signature;
    crypto::Bytes transcript;
  };
  static constexpr std::string_view kReplyBody = R"({"count":0})";
  std::uint8_t clinic_sk_[crypto_sign_SECRETKEYBYTES];
  std::uint8_t clinic_pk_[crypto_sign_PUBLICKEYBYTES];
  crypto::Ed25519PublicKey device_pk_;
  std::vector<Signed> requests_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<int> int_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) out.push_back(std::stoi(item));
  return out;
}

struct Figure {
  std::string what;
  double value;
  std::string unit;
  double peer;
  std::string peer_name;
  std::string bound_text;
  bool met;
  double ratio = -1;  // when not value / peer
};

}  // namespace

int main(int argc, char** argv) {
  std::string morvid_node, pouch_dir;
  std::vector<int> doc_counts{10'000, 100'000}, connection_counts{1, 8};
  int requests = 20'000, memory_docs = 100'000;
  bool check = false;
  bool hub_only = false;  // no peer runs: for looking at the hub's own figures while changing it
  bool cpu_only = false;  // the CPU per signed request alone (for a profile of it)
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--morvid-node") morvid_node = next();
    else if (a == "--pouchdb-dir") pouch_dir = next();
    else if (a == "--docs") doc_counts = int_list(next());
    else if (a == "--connections") connection_counts = int_list(next());
    else if (a == "--requests") requests = std::stoi(next());
    else if (a == "--memory-docs") memory_docs = std::stoi(next());
    else if (a == "--check") check = true;
    else if (a == "--hub-only") hub_only = true;
    else if (a == "--push-only") g_push_only = hub_only = true;
    else if (a == "--cpu-only") cpu_only = hub_only = true;
    else fail("unknown argument " + a);
  }
  if (morvid_node.empty() || pouch_dir.empty()) fail("--morvid-node and --pouchdb-dir are required");
  ::signal(SIGPIPE, SIG_IGN);
  crypto::ensure_initialized();
  std::printf("load average at the start: %s\n", load_averages().c_str());
  std::fflush(stdout);
  std::vector<Figure> figures;
  std::uint16_t port = 42000;

  // 1. CPU per signed request, beside its two floors measured now: the cryptography alone, and
  // that plus the hub's CPU for the round trip of the same request unsigned-checked: a GET
  // /health on the same keep-alive connection carrying the signed request's headers, which
  // /health reads past. That round trip is the request's as any server has it: the same bytes
  // received and parsed, the same client work (its signature) between two requests, so that the
  // hub's workers sleep as long between requests as in the signed round (waking a worker that
  // slept longer costs more: a bare /health sent back to back, with 41 bytes instead of 655 and
  // no signing between, took 8-10 us less a request at load 16-19, about a fifth of its cost).
  // All swing with what the machine does meanwhile (a busy sibling core slows the floor's tight
  // loop; an idle one makes each wake-up of the hub's threads start cold), so they are measured
  // in alternating rounds: the bound is held to the median of the rounds' ratios, each a
  // round's hub figure over the sum of that same round's two parts.
  {
    Hub hub(morvid_node, port++);
    {
      Connection conn(hub.port());
      for (int i = 0; i < 200; ++i) {  // warm up
        hub.send(conn, "GET", "/patients/count", "", i == 0);
        conn.exchange("GET", "/health", hub.sign("GET", "/patients/count", "").headers, "");
      }
    }
    constexpr int kRounds = 14;
    // The hub lets one source address make 4000 requests at once and one more each millisecond:
    // each round has a connection of its own from an address of its own, set up before the round.
    const int per_round = std::clamp(requests / kRounds, 100, 3500);
    std::vector<double> hub_rounds, process_rounds, crypto_rounds, health_rounds, bare_rounds, trip_floor_rounds,
        ratio_rounds;
    CryptoFloor floor_work(hub.device(), std::max(per_round / 4, 200));
    // Within a round the three parts take turns in blocks of kBlock requests, so that each round's
    // figures come from the same second of the machine's load.
    constexpr int kBlock = 50;
    auto health_block = [&](Connection& conn, bool with_headers) {
      for (int i = 0; i < kBlock; ++i) {
        const auto headers = with_headers ? hub.sign("GET", "/patients/count", "").headers
                                          : std::vector<std::pair<std::string, std::string>>{};
        if (conn.exchange("GET", "/health", headers, "").status != 200) fail("/health did not answer 200");
      }
    };
    for (int round = 0; round < kRounds; ++round) {
      Connection conn(hub.port(), INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(round));
      if (hub.send(conn, "GET", "/patients/count", "", true).status != 200) fail("count refused");
      double hub_cpu = 0, process_cpu_sum = 0, health_cpu = 0, bare_cpu = 0, crypto_cpu = 0;
      const int blocks = std::max(per_round / kBlock, 1);
      for (int block = 0; block < blocks; ++block) {
        const double hub_before = hub_thread_cpu(hub.pid());
        const double process_before = process_cpu(hub.pid());
        for (int i = 0; i < kBlock; ++i) {
          Reply r = hub.send(conn, "GET", "/patients/count", "", i == 0 && block % 2 == 0);
          if (r.status != 200) fail("count refused: " + std::to_string(r.status));
        }
        const double hub_after = hub_thread_cpu(hub.pid());
        hub_cpu += hub_after - hub_before;
        process_cpu_sum += process_cpu(hub.pid()) - process_before;
        health_block(conn, true);
        const double health_after = hub_thread_cpu(hub.pid());
        health_cpu += health_after - hub_after;
        crypto_cpu += floor_work.tight_loop(kBlock / 4) * kBlock;
        if (block % 4 == 0) {  // the bare /health is only shown, in a quarter of the blocks
          const double bare_before = hub_thread_cpu(hub.pid());
          health_block(conn, false);
          bare_cpu += (hub_thread_cpu(hub.pid()) - bare_before) * 4;
        }
      }
      const double n = static_cast<double>(blocks) * kBlock;
      hub_rounds.push_back(hub_cpu / n);
      process_rounds.push_back(process_cpu_sum / n);
      health_rounds.push_back(health_cpu / n);
      crypto_rounds.push_back(crypto_cpu / n);
      bare_rounds.push_back(bare_cpu / n);
      trip_floor_rounds.push_back(crypto_rounds.back() + health_rounds.back());
      ratio_rounds.push_back(hub_rounds.back() / trip_floor_rounds.back());
    }
    const double hub_per = median(hub_rounds), process_per = median(process_rounds);
    const double crypto_floor = median(crypto_rounds), health = median(health_rounds);
    const double trip_floor = median(trip_floor_rounds), trip_ratio = median(ratio_rounds);
    auto range = [](const std::vector<double>& v, double scale, const char* unit) {
      char text[48];
      std::snprintf(text, sizeof text, "%.2f-%.2f%s", *std::min_element(v.begin(), v.end()) * scale,
                    *std::max_element(v.begin(), v.end()) * scale, unit);
      return std::string(text);
    };
    std::printf("CPU per signed request, %d rounds of %d: hub %s, cryptography floor %s, /health with the signed "
                "headers %s, bare /health %s; hub over crypto + /health %s\n",
                kRounds, per_round, range(hub_rounds, 1e6, " us").c_str(), range(crypto_rounds, 1e6, " us").c_str(),
                range(health_rounds, 1e6, " us").c_str(), range(bare_rounds, 1e6, " us").c_str(),
                range(ratio_rounds, 1, "x").c_str());
    figures.push_back({"hub CPU per signed request (server threads, median)", hub_per * 1e6, "us", crypto_floor * 1e6,
                       "crypto floor", "(1 verify, 1 sign, 2 SHA-256)", true});
    figures.push_back({"hub CPU per signed request (server threads, median)", hub_per * 1e6, "us", trip_floor * 1e6,
                       "crypto + /health", "<= 1.15x floor (rounds' median)", trip_ratio <= 1.15, trip_ratio});
    figures.push_back({"hub CPU per GET /health, signed request's headers (median)", health * 1e6, "us", 0, "", "", true});
    figures.push_back({"hub CPU per bare GET /health (median)", median(bare_rounds) * 1e6, "us", 0, "", "", true});
    figures.push_back({"hub CPU per signed request (whole process, median)", process_per * 1e6, "us", crypto_floor * 1e6,
                       "crypto floor", "(for reference)", true});
  }

  // 2. Documents per second, beside PouchDB.
  if (cpu_only) {
    doc_counts.clear();
    memory_docs = 0;
  }
  for (int docs : doc_counts) {
    for (int connections : connection_counts) {
      Throughput h, p;
      {
        Hub hub(morvid_node, port++);
        h = hub_throughput(hub, docs, connections);
      }
      if (!hub_only) {
        PouchServer pouch(pouch_dir, port++);
        p = pouch_throughput(pouch, docs, connections);
      }
      const std::string where = std::to_string(docs) + " docs, " + std::to_string(connections) + " conn";
      std::printf("%s: hub CPU per document %.2f us pushed (%.3f page faults), %.2f us pulled\n", where.c_str(),
                  h.push_cpu * 1e6, h.push_faults, h.pull_cpu * 1e6);
      std::fflush(stdout);
      figures.push_back({"push docs/s (" + where + ")", h.push, "docs/s", p.push, "PouchDB", ">= 10x PouchDB",
                         h.push >= 10 * p.push});
      figures.push_back({"pull docs/s (" + where + ")", h.pull, "docs/s", p.pull, "PouchDB", ">= 10x PouchDB",
                         h.pull >= 10 * p.pull});
    }
  }

  // 3. Resident memory per stored document: from the empty hub (what the bound is about, at
  // 100,000 documents), and over the second half of the documents alone, where what the hub
  // sets up on first use (its workers' allocator arenas, buffers, tables) is already counted and
  // only the documents add. A short run is dominated by that first-use part, so there only the
  // second figure is held to the bound.
  if (memory_docs > 0) {
    Hub hub(morvid_node, port++);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t before = resident_bytes(hub.pid());
    const int batches = memory_docs / kBatch;
    std::size_t json_bytes = 0;
    std::size_t middle = before;
    Connection conn(hub.port());
    for (int b = 0; b < batches; ++b) {
      if (b == batches / 2) middle = resident_bytes(hub.pid());
      const std::string body = hub_push_body(b * kBatch, kBatch);
      for (int i = 0; i < kBatch; ++i) json_bytes += patient_json(b * kBatch + i, "id").size();
      if (hub.send(conn, "POST", "/patients/push", body, false).status != 200) fail("memory push refused");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t after = resident_bytes(hub.pid());
    const int second_half = (batches - batches / 2) * kBatch;
    const double per_doc = static_cast<double>(after - before) / memory_docs;
    const double per_further_doc = second_half > 0 ? static_cast<double>(after - middle) / second_half : 0;
    const double doc_size = static_cast<double>(json_bytes) / memory_docs;
    const bool full_size = memory_docs >= 100'000;
    figures.push_back({"resident growth per stored document (" + std::to_string(memory_docs) + " docs)", per_doc,
                       "bytes", doc_size, "document JSON bytes",
                       full_size ? "<= 2048 bytes" : "(first-use part included; bound at 100000 docs)",
                       !full_size || per_doc <= 2048});
    // The store's memory comes in huge pages of 2 MiB, which a short run fills only a few of.
    const bool many_pages = static_cast<double>(second_half) * doc_size >= 16.0 * (1 << 20);
    figures.push_back({"resident growth per document of the second half (" + std::to_string(second_half) + ")",
                       per_further_doc, "bytes", doc_size, "document JSON bytes",
                       many_pages ? "<= 2048 bytes" : "(in 2 MiB steps; bound from 16 MiB of documents)",
                       !many_pages || per_further_doc <= 2048});
  }

  bool all_met = true;
  std::printf("\n%-58s %14s   %-26s %9s  %s\n", "figure", "hub", "peer / floor", "ratio", "bound");
  for (const auto& f : figures) {
    if (f.peer_name.empty()) {  // a part of a floor, shown on its own
      std::printf("%-58s %10.1f %-3s\n", f.what.c_str(), f.value, f.unit.c_str());
      continue;
    }
    const double ratio = f.ratio >= 0 ? f.ratio : f.peer > 0 ? f.value / f.peer : 0;
    std::printf("%-58s %10.1f %-3s   %10.1f %-15s %8.2fx  %s%s\n", f.what.c_str(), f.value, f.unit.c_str(), f.peer,
                f.peer_name.c_str(), ratio, f.bound_text.c_str(), f.met ? "" : "  NOT MET");
    all_met = all_met && f.met;
  }
  std::printf("load average at the end: %s (%ld processors)\n", load_averages().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);
  return check && !all_met ? 1 : 0;
}
