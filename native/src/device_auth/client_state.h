// The signing client's process-wide state: the ClientCredential slot (this device's certificate
// and key), the client verifying-key slot (the clinic verifying key for hub replies), and per-hub
// caches of the hub instance id and request epoch keyed by the base URL exactly as given.
// Each has its own lock, held only to copy a value in or out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "device_auth/device_cert.h"
#include "device_auth/keys.h"
#include "device_auth/request_signing.h"

namespace morvid::device_auth {

struct ClientCredential {
  DeviceCert cert;
  SigningKey device_key;
};

// Replaces the slot's content (the replaced key's seed is wiped).
void set_client_credential(DeviceCert cert, SigningKey device_key);
// Signs with a copy of the slot's credential; none (and no counter taken) while the slot is empty.
std::optional<SignedRequestHeaders> sign_hub_request(std::string_view method, std::string_view path_and_query,
                                                     crypto::ByteView body, std::string_view hub_instance_id,
                                                     std::string_view epoch);

// Whether the slot holds a credential (nothing is copied).
bool has_client_credential();

void set_client_verifying_key(const VerifyingKey& key);
std::optional<VerifyingKey> client_verifying_key();

std::optional<std::string> cached_request_epoch(std::string_view hub_base_url);
void cache_request_epoch(std::string_view hub_base_url, std::string_view epoch);
std::optional<std::string> cached_hub_instance_id(std::string_view hub_base_url);
void cache_hub_instance_id(std::string_view hub_base_url, std::string_view hub_instance_id);

struct HubIdentity {
  std::string hub_instance_id;
  std::string request_epoch;
  bool operator==(const HubIdentity&) const = default;
};

// Reads a 401 refusal body; the (hubInstanceId, requestEpoch) pair when both are strings and
// differ from what the refused request was signed with, else none.
std::optional<HubIdentity> refusal_identity_drift(std::string_view body, std::string_view signed_hub_instance_id,
                                                  std::string_view signed_epoch);

// The signed headers in the order the client adds them after X-Morvid-ClinicId:
// X-Morvid-Cert, X-Morvid-Counter (decimal), X-Morvid-Sig, X-Morvid-Session, X-Morvid-Epoch.
std::vector<std::pair<std::string, std::string>> signed_header_fields(const SignedRequestHeaders& headers);

// Empties both slots and both caches; for tests that need a fresh process state.
void reset_client_state_for_tests();

}  // namespace morvid::device_auth
