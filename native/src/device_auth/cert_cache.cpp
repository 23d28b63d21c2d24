/*
 * Remembers verified certificates in a hash map, with a list that orders the keys by last use.
 * Each map entry points to its list node and each node holds a copy of the key, so both containers
 * must change together under the mutex.
 */
#include "device_auth/cert_cache.h"

#include <cstring>

namespace morvid::device_auth {

namespace {

std::string_view chars(crypto::ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Both key forms hash through here, because a look-up by parts finds a stored string only if their
// hashes agree.
std::size_t hash_parts(std::string_view clinic_key, std::string_view cert) {
  const std::size_t a = std::hash<std::string_view>{}(clinic_key);
  const std::size_t b = std::hash<std::string_view>{}(cert);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

constexpr std::size_t kClinicKeyBytes = 32;

}  // namespace

std::size_t VerifiedCertCache::KeyHash::operator()(const KeyParts& k) const noexcept {
  return hash_parts(chars(k.clinic_key), chars(k.cert));
}

std::size_t VerifiedCertCache::KeyHash::operator()(const std::string& k) const noexcept {
  const std::string_view all(k);
  // The min keeps substr from throwing on a key shorter than 32 bytes.
  return hash_parts(all.substr(0, kClinicKeyBytes), all.substr(std::min(all.size(), kClinicKeyBytes)));
}

bool VerifiedCertCache::KeyEqual::operator()(const KeyParts& a, const std::string& b) const noexcept {
  const std::string_view whole(b);
  // The size is compared first, which also keeps both substr positions in range.
  return whole.size() == a.clinic_key.size() + a.cert.size() &&
         chars(a.clinic_key) == whole.substr(0, a.clinic_key.size()) && chars(a.cert) == whole.substr(a.clinic_key.size());
}

std::optional<VerifiedCert> VerifiedCertCache::find(const VerifyingKey& clinic_key, crypto::ByteView cert_bytes) {
  // The string hash splits at this size, so a key type of another length would break look-ups.
  static_assert(sizeof(crypto::Ed25519PublicKey) == kClinicKeyBytes);
  const KeyParts key{crypto::ByteView(clinic_key.bytes()), cert_bytes};
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Splicing moves the node without invalidating its iterator, so place stays correct.
  order_.splice(order_.begin(), order_, it->second.place);
  return it->second.verified;
}

void VerifiedCertCache::remember(const VerifyingKey& clinic_key, crypto::ByteView cert_bytes,
                                 const VerifiedCert& verified) {
  std::string key(chars(crypto::ByteView(clinic_key.bytes())));
  key.append(chars(cert_bytes));
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    // A known certificate only moves to the front; its stored result is kept.
    order_.splice(order_.begin(), order_, it->second.place);
    return;
  }
  // With capacity 0 the loop below would go on to read the back of an empty list.
  if (capacity_ == 0) return;
  while (entries_.size() >= capacity_) {
    // Erased before the pop, since the list node supplies the key.
    entries_.erase(order_.back());
    order_.pop_back();
  }
  // The list takes its copy before the key is moved into the map, and the entry needs the new
  // node's iterator.
  order_.push_front(key);
  entries_.emplace(std::move(key), Entry{verified, order_.begin()});
}

std::size_t VerifiedCertCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace morvid::device_auth
