// A headless application with the shared records registered and the real command dispatcher, a
// capture of the log and of standard output, and a test device that signs its hub requests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/log.h"
#include "common/random.h"
#include "device_auth/device_cert.h"
#include "device_auth/request_signing.h"
#include "device_auth/response_verification.h"
#include "device_auth/transcripts.h"
#include "http/test_support.h"
#include "lib/dispatcher.h"
#include "lib/shared_state.h"
#include "shell/headless/headless_app.h"

namespace morvid::test {

// A port that was free a moment ago.
inline std::uint16_t free_port() {
  // Port 0 makes the kernel choose a free port. The result is 0 when the bind fails, and another
  // process may still take the port before the caller binds it.
  auto l = http::ListenSocket::bind("127.0.0.1", 0);
  return l ? l->local_port() : 0;
}

// Threads of this process whose OS name is name.
inline int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  // A directory that cannot be opened counts as no threads, so a caller cannot tell the two apart.
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between readdir and this open. The read then fails, line stays empty and
    // the thread is not counted. Linux keeps at most 15 characters of a name, so callers must pass
    // the shortened form.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  ::closedir(dir);
  return n;
}

// Collects log and stream lines through sinks that are shared by the whole process, so two
// captures cannot be live at once: the second replaces the first one's sinks, and whichever ends
// first removes them. The sinks hold this, so the object must stay where it was built.
class Capture {
 public:
  Capture() {
    ::setenv("MORVID_TEST", "1", 1);
    // The level is dropped, and target and message are joined by one space. Expected log lines in
    // the tests therefore begin with the target, as in "morvid_lib::sync_server [Morvid] ...".
    log::set_sink([this](log::Level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      log_.push_back(std::string(target) + " " + std::string(message));
    });
    log::set_stream_sink([this](bool is_stderr, std::string_view line) {
      std::lock_guard lock(mutex_);
      (is_stderr ? stderr_ : stdout_).push_back(std::string(line));
    });
  }
  ~Capture() {
    log::set_sink(nullptr);
    log::set_stream_sink(nullptr);
  }
  // Returns a copy made under the lock, so a test can walk the lines while other threads go on
  // logging.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::string> out() {
    std::lock_guard lock(mutex_);
    return stdout_;
  }
  std::vector<std::string> err() {
    std::lock_guard lock(mutex_);
    return stderr_;
  }
  // The causes of the refusal lines logged so far.
  std::vector<std::string> refusal_causes() {
    std::vector<std::string> out;
    static const std::regex kLine(R"re(^morvid_lib::device_auth \[Morvid\] \{"context":"device_auth_refusal","cause":"([a-z_]+)","hubInstanceId":"[0-9a-f]{32}"\}$)re");
    // The loop keeps the copy from log() alive, which the match needs because it points into l. A
    // line must match as a whole, so other contexts are passed over.
    for (const auto& l : log()) {
      std::smatch m;
      if (std::regex_match(l, m, kLine)) out.push_back(m[1]);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    log_.clear();
    stdout_.clear();
    stderr_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::string> stdout_;
  std::vector<std::string> stderr_;
};

class HubApp {
 public:
  HubApp() : dispatcher(lib::make_dispatcher()) { lib::register_shared_state(app.states()); }

  // Calls a command through the dispatcher and waits for its answer.
  lib::CommandOutput call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    // The promise is shared because respond may run after call() has timed out and returned; a
    // promise on the stack would be gone by then. A command must answer once, as a second
    // set_value throws.
    auto promise = std::make_shared<std::promise<lib::CommandOutput>>();
    auto future = promise->get_future();
    lib::Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.respond = [promise](lib::CommandOutput out) { promise->set_value(std::move(out)); };
    dispatcher.invoke(app, std::move(inv));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return make_error("command " + name + " did not answer");
    }
    return future.get();
  }

  // The same, for calls whose answer the test does not look at.
  void command(const std::string& name, nlohmann::json args = nlohmann::json::object()) { (void)call(name, std::move(args)); }

  std::vector<std::pair<std::string, nlohmann::json>> events_named(const std::string& name) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (auto& e : app.events()) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }

  // The order of these members matters: capture is built first and destroyed last, so lines logged
  // while the dispatcher and the app are torn down still find live sinks.
  Capture capture;
  shell::HeadlessApp app;
  lib::Dispatcher dispatcher;
};

// A certified device of a clinic that signs its requests the way the sync client does.
struct TestDevice {
  TestDevice(const std::string& clinic_password, std::string clinic_id, std::string device_id)
      : clinic_key(device_auth::derive_clinic_signing_key(clinic_password)),
        device_key(random_key()),
        cert(device_auth::issue_device_cert(clinic_key, clinic_id, device_id, device_key.public_key())) {}

  static device_auth::SigningKey random_key() {
    std::array<std::uint8_t, 32> seed{};
    random_fill(seed);
    return device_auth::SigningKey::from_seed(seed);
  }

  struct Signed {
    http::ClientRequest request;
    crypto::Ed25519Signature signature{};
  };
  // Signs method, target and body for hub_id with the given session, epoch and counter.
  Signed sign(std::string method, std::string target, std::string body, const std::string& hub_id,
              const std::string& session, const std::string& epoch, std::uint64_t counter) const {
    Signed s;
    // The transcript must be built before method, target and body are moved into the request
    // below. The hub id is signed but sent in no header, so the hub has to put in its own id, and
    // a signature made for another instance does not match.
    const auto transcript = device_auth::request_transcript(method, target, device_auth::sha256_bytes(body), hub_id,
                                                            session, epoch, counter);
    s.signature = device_key.sign(transcript);
    s.request.method = std::move(method);
    s.request.target = std::move(target);
    s.request.body = std::move(body);
    s.request.headers.add("X-Morvid-ClinicId", cert.clinic_id);
    s.request.headers.add("X-Morvid-Cert", device_auth::encode_device_cert(cert));
    s.request.headers.add("X-Morvid-Counter", std::to_string(counter));
    s.request.headers.add("X-Morvid-Sig", hex_encode(std::span<const std::uint8_t>(s.signature)));
    s.request.headers.add("X-Morvid-Session", session);
    s.request.headers.add("X-Morvid-Epoch", epoch);
    return s;
  }

  bool reply_verifies(const http::ClientResponse& reply, const crypto::Ed25519Signature& request_signature) const {
    const std::string* sig = reply.headers.find("x-morvid-resp-sig");
    // A reply without the header fails. The check covers the request's signature, the status and
    // the body, which is why Signed keeps the signature next to the request.
    return sig != nullptr && device_auth::verify_response_signature(
                                 clinic_key.verifying_key(), request_signature, static_cast<std::uint16_t>(reply.status),
                                 crypto::as_bytes(reply.body), *sig);
  }

  // Declared before cert because members are initialized in this order and issuing the certificate
  // needs both keys.
  device_auth::SigningKey clinic_key;
  device_auth::SigningKey device_key;
  device_auth::DeviceCert cert;
};

}  // namespace morvid::test
