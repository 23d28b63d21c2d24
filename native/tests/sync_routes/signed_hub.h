// A real hub started through the start_sync_hub command in a headless application (the hub
// tests' own harness, which also captures the log and sets MORVID_TEST), and certified
// devices that sign their requests with the client signing API, as the sync client does. Replies
// are checked against the hub's response signature.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/random.h"
#include "device_auth/client_state.h"
#include "device_auth/device_cert.h"
#include "device_auth/keys.h"
#include "device_auth/request_signing.h"
#include "device_auth/response_verification.h"
#include "http/test_support.h"
#include "sync_server/hub_fixture.h"

namespace morvid::sync_routes_test {

inline constexpr const char* kClinicId = "mv-TEST-0000-0001";
inline constexpr const char* kClinicPassword = "clinic password";

// A helper script of this folder.
inline std::string script_path(const std::string& name) {
  const char* dir = std::getenv("MORVID_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/native/tests/sync_routes/" + name;
}

// A device of the clinic: its own key and a certificate issued with the clinic signing key.
struct Device {
  explicit Device(std::string device_id, std::string clinic_id = kClinicId,
                  const std::string& password = kClinicPassword)
      : id(std::move(device_id)),
        clinic_key(device_auth::derive_clinic_signing_key(password)),
        key(random_key()),
        cert(device_auth::issue_device_cert(clinic_key, clinic_id, id, key.public_key())) {}

  static device_auth::SigningKey random_key() {
    std::uint8_t seed[32];
    random_fill(seed);
    return device_auth::SigningKey::from_seed(crypto::ByteView(seed, sizeof seed));
  }

  std::string id;
  device_auth::SigningKey clinic_key;
  device_auth::SigningKey key;
  device_auth::DeviceCert cert;
};

struct Reply {
  unsigned status = 0;
  http::Headers headers;
  std::string body;
  bool signature_valid = false;  // x-morvid-resp-sig verifies over this reply

  const std::string* header(std::string_view name) const { return headers.find(name); }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class SignedHub : public test::HubApp {
 public:
  ~SignedHub() {
    if (started_) (void)call("stop_sync_hub");
  }

  // Starts the hub with the test clinic and reads its instance id and request epoch.
  void start(const std::string& clinic_id = kClinicId) {
    clinic_id_ = clinic_id;
    auto started = call("start_sync_hub", {{"port", port},
                                           {"clinicId", clinic_id},
                                           {"dbPassword", kClinicPassword},
                                           {"deviceId", "hub-device"}});
    ASSERT_TRUE(started.ok()) << started.error();
    started_ = true;
    auto status = status_json();
    hub_id_ = status["bootNonce"];
    epoch_ = status["requestEpoch"];
  }

  nlohmann::json status_json() {
    auto r = test::fetch(io.io, port, test::get("/status"));
    if (!r) throw std::runtime_error(r.error());
    return nlohmann::json::parse(r->body);
  }

  // Signs method, target and body as device and sends them with the clinic header (the hub's
  // clinic unless given), a client of the caller's choosing (own one when null). A 401 that names
  // a newer request epoch is signed again and retried, as the sync client does.
  Reply send(const Device& device, const std::string& method, const std::string& target, const std::string& body = "",
             std::optional<std::string> clinic_header = std::nullopt, http::Client* client = nullptr) {
    for (int attempt = 0;; ++attempt) {
      const std::string epoch = current_epoch();
      const auto signed_headers = device_auth::sign_request(device.cert, device.key, method, target,
                                                            crypto::as_bytes(body), hub_id_, epoch);
      http::ClientRequest request;
      request.method = method;
      request.target = target;
      request.body = body;
      request.headers.add("X-Morvid-ClinicId", clinic_header.value_or(clinic_id_));
      for (auto& [name, value] : device_auth::signed_header_fields(signed_headers)) request.headers.add(name, value);
      if (!body.empty()) request.headers.add("content-type", "application/json");
      auto result = test::fetch(io.io, port, std::move(request), client, std::chrono::seconds(30));
      if (!result) throw std::runtime_error("hub request failed: " + result.error());
      Reply reply{result->status, result->headers, result->body, false};
      if (const std::string* sig = reply.header(device_auth::kResponseSignatureHeader)) {
        reply.signature_valid = device_auth::verify_response_signature(
            device.clinic_key.verifying_key(), device_auth::request_signature_bytes(signed_headers),
            static_cast<std::uint16_t>(reply.status), crypto::as_bytes(reply.body), *sig);
      }
      if (reply.status == 401 && attempt < 8) {
        const auto refusal = nlohmann::json::parse(reply.body);
        set_epoch(refusal["requestEpoch"]);
        continue;
      }
      return reply;
    }
  }

  // The signed header fields of one GET, for clients other than ours (the SSE reader).
  std::vector<std::pair<std::string, std::string>> signed_get_headers(const Device& device, const std::string& target) {
    const auto signed_headers = device_auth::sign_request(device.cert, device.key, "GET", target,
                                                          crypto::ByteView(), hub_id_, current_epoch());
    std::vector<std::pair<std::string, std::string>> fields{{"X-Morvid-ClinicId", clinic_id_}};
    for (auto& field : device_auth::signed_header_fields(signed_headers)) fields.push_back(field);
    return fields;
  }

  // A first request of a device (a new replay-guard session) rotates the epoch; later requests
  // of the process's one session keep working with any epoch.
  void register_device(const Device& device) {
    auto reply = send(device, "GET", "/registration/count");
    ASSERT_EQ(reply.status, 200u) << reply.body;
  }

  const std::string& clinic_id() const { return clinic_id_; }
  const std::string& hub_id() const { return hub_id_; }

  std::uint16_t port = test::free_port();
  test::IoThreads io{4};

 private:
  std::string current_epoch() {
    std::lock_guard lock(epoch_mutex_);
    return epoch_;
  }
  void set_epoch(std::string epoch) {
    std::lock_guard lock(epoch_mutex_);
    epoch_ = std::move(epoch);
  }

  bool started_ = false;
  std::string clinic_id_;
  std::string hub_id_;
  std::mutex epoch_mutex_;
  std::string epoch_;
};

// "[" rows "]" of push elements {"newDocumentState":doc,"assumedMasterState":assumed-or-null}.
inline std::string push_body(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string body = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) body += ',';
    body += R"({"newDocumentState":)" + rows[i].first + R"(,"assumedMasterState":)" +
            (rows[i].second.empty() ? std::string("null") : rows[i].second) + "}";
  }
  return body + "]";
}

}  // namespace morvid::sync_routes_test
