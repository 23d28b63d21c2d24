#include "device_auth/cert_cache.h"

namespace morvid::device_auth {

std::string VerifiedCertCache::key_of(const VerifyingKey& clinic_key, const DeviceCert& cert) {
  // The clinic key, then the certificate's binary form (which holds its clinic id): bytes after
  // the signature that a text may carry are not part of the certificate.
  const crypto::Bytes bytes = device_cert_bytes(cert);
  std::string key(reinterpret_cast<const char*>(clinic_key.bytes().data()), clinic_key.bytes().size());
  key.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return key;
}

std::optional<VerifiedCert> VerifiedCertCache::find(const VerifyingKey& clinic_key, const DeviceCert& cert) {
  const std::string key = key_of(clinic_key, cert);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second.place);
  return it->second.verified;
}

void VerifiedCertCache::remember(const VerifyingKey& clinic_key, const DeviceCert& cert,
                                 const VerifiedCert& verified) {
  std::string key = key_of(clinic_key, cert);
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    order_.splice(order_.begin(), order_, it->second.place);
    return;
  }
  if (capacity_ == 0) return;
  while (entries_.size() >= capacity_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  entries_.emplace(std::move(key), Entry{verified, order_.begin()});
}

std::size_t VerifiedCertCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace morvid::device_auth
