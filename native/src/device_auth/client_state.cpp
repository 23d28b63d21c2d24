/*
 * Keeps the signing client's credential, verifying key and per-hub texts for the whole process,
 * and signs requests with the credential. Signing does not read the caches: the caller passes in
 * the hub id and epoch, and can compare a refusal body with those same values afterwards. Each
 * slot and cache has its own mutex, and no function here holds two at once.
 */
#include "device_auth/client_state.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace morvid::device_auth {

namespace {

struct CredentialSlot {
  std::mutex mutex;
  std::optional<ClientCredential> value;
};

struct VerifyingKeySlot {
  std::mutex mutex;
  std::optional<VerifyingKey> value;
};

// A locked text map without eviction: entries stay until the test reset. Keys are compared
// exactly, so a trailing slash makes a separate entry.
struct TextCache {
  std::mutex mutex;
  // The transparent comparator lets get search by string_view without building a string.
  std::map<std::string, std::string, std::less<>> entries;

  std::optional<std::string> get(std::string_view key) {
    std::lock_guard lock(mutex);
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    // Returns a copy, since a reference could be overwritten by another thread once the lock is
    // released.
    return it->second;
  }
  void put(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex);
    // A later value replaces the earlier one, where emplace would keep the old.
    entries.insert_or_assign(std::string(key), std::string(value));
  }
};

CredentialSlot& credential_slot() {
  // Built on first use, with initialisation that is thread-safe, so the slot exists even for a
  // call made during static start-up.
  static CredentialSlot slot;
  return slot;
}
VerifyingKeySlot& verifying_key_slot() {
  static VerifyingKeySlot slot;
  return slot;
}
TextCache& epoch_cache() {
  static TextCache cache;
  return cache;
}
TextCache& instance_cache() {
  static TextCache cache;
  return cache;
}

}  // namespace

void set_client_credential(DeviceCert cert, SigningKey device_key) {
  // Declared outside the block so that the old credential is destroyed after the lock is released.
  std::optional<ClientCredential> replaced;
  {
    std::lock_guard lock(credential_slot().mutex);
    // Moving out leaves the optional engaged with a moved-from credential, which the next line
    // overwrites.
    replaced = std::move(credential_slot().value);
    credential_slot().value = ClientCredential{std::move(cert), std::move(device_key)};
  }
  // The old key's seed is wiped as `replaced` goes out of scope.
}

std::optional<SignedRequestHeaders> sign_hub_request(std::string_view method, std::string_view path_and_query,
                                                     crypto::ByteView body, std::string_view hub_instance_id,
                                                     std::string_view epoch) {
  std::optional<ClientCredential> copy;
  {
    std::lock_guard lock(credential_slot().mutex);
    if (!credential_slot().value) return std::nullopt;
    // Certificate and key are copied together, so a replacement during signing cannot mix an old
    // certificate with a new key.
    copy = credential_slot().value;
  }
  // Signed outside the lock; the copy's seed is wiped when it is released.
  return sign_request(copy->cert, copy->device_key, method, path_and_query, body, hub_instance_id, epoch);
}

bool has_client_credential() {
  std::lock_guard lock(credential_slot().mutex);
  return credential_slot().value.has_value();
}

void set_client_verifying_key(const VerifyingKey& key) {
  std::lock_guard lock(verifying_key_slot().mutex);
  verifying_key_slot().value = key;
}

std::optional<VerifyingKey> client_verifying_key() {
  std::lock_guard lock(verifying_key_slot().mutex);
  // The return value is copied before the lock guard is destroyed.
  return verifying_key_slot().value;
}

std::optional<std::string> cached_request_epoch(std::string_view hub_base_url) {
  return epoch_cache().get(hub_base_url);
}
void cache_request_epoch(std::string_view hub_base_url, std::string_view epoch) {
  epoch_cache().put(hub_base_url, epoch);
}
std::optional<std::string> cached_hub_instance_id(std::string_view hub_base_url) {
  return instance_cache().get(hub_base_url);
}
void cache_hub_instance_id(std::string_view hub_base_url, std::string_view hub_instance_id) {
  instance_cache().put(hub_base_url, hub_instance_id);
}

std::optional<HubIdentity> refusal_identity_drift(std::string_view body, std::string_view signed_hub_instance_id,
                                                  std::string_view signed_epoch) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;  // a parse failure is "discarded", not an object
  auto id = doc.find("hubInstanceId");
  // The type is checked first because get would throw on a number or null.
  if (id == doc.end() || !id->is_string()) return std::nullopt;
  auto epoch = doc.find("requestEpoch");
  if (epoch == doc.end() || !epoch->is_string()) return std::nullopt;
  HubIdentity found{id->get<std::string>(), epoch->get<std::string>()};
  // One difference is enough: signed with id "a" and epoch "1", a body with "a" and "2" gives the
  // pair ("a", "2").
  if (found.hub_instance_id == signed_hub_instance_id && found.request_epoch == signed_epoch) return std::nullopt;
  return found;
}

std::vector<std::pair<std::string, std::string>> signed_header_fields(const SignedRequestHeaders& headers) {
  // The pairs own their strings, so they may outlive the headers they came from.
  return {
      {"X-Morvid-Cert", headers.cert},
      {"X-Morvid-Counter", std::to_string(headers.counter)},
      {"X-Morvid-Sig", headers.sig},
      {"X-Morvid-Session", headers.session},
      {"X-Morvid-Epoch", headers.epoch},
  };
}

// Clears one store at a time, so a thread running alongside could see some emptied and others not
// yet.
void reset_client_state_for_tests() {
  {
    std::lock_guard lock(credential_slot().mutex);
    credential_slot().value.reset();
  }
  {
    std::lock_guard lock(verifying_key_slot().mutex);
    verifying_key_slot().value.reset();
  }
  {
    std::lock_guard lock(epoch_cache().mutex);
    epoch_cache().entries.clear();
  }
  // Needs no block of its own, as no other lock is taken after it.
  std::lock_guard lock(instance_cache().mutex);
  instance_cache().entries.clear();
}

}  // namespace morvid::device_auth
