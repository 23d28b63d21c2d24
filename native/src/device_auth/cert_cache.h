// Certificates the hub has already verified. Every signed request carries its device's
// certificate, and checking it costs a signature verification and a point decoding; both are
// pure functions of the certificate bytes and the clinic key, so their success is remembered
// here per clinic key (a key installed later simply misses) for a bounded number of
// certificates, the least recently used going first. Only successes are kept: a certificate
// that fails is checked again each time it comes.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "device_auth/device_cert.h"
#include "device_auth/keys.h"

namespace morvid::device_auth {

inline constexpr std::size_t kVerifiedCertCapacity = 256;

// What a verified certificate gives the verification layer: its device id and its key, known to
// decode as a curve point.
struct VerifiedCert {
  std::string device_id;
  VerifyingKey device_key;
};

class VerifiedCertCache {
 public:
  explicit VerifiedCertCache(std::size_t capacity = kVerifiedCertCapacity) : capacity_(capacity) {}
  VerifiedCertCache(const VerifiedCertCache&) = delete;
  VerifiedCertCache& operator=(const VerifiedCertCache&) = delete;

  // cert_bytes: the certificate's binary form (what follows its signature in a text is not part
  // of it). A look-up copies nothing but the answer.
  std::optional<VerifiedCert> find(const VerifyingKey& clinic_key, crypto::ByteView cert_bytes);
  void remember(const VerifyingKey& clinic_key, crypto::ByteView cert_bytes, const VerifiedCert& verified);
  std::size_t size() const;

 private:
  // A key is the clinic key's 32 bytes followed by the certificate's binary form; it is looked up
  // as those two parts, without being put together.
  struct KeyParts {
    crypto::ByteView clinic_key;
    crypto::ByteView cert;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyParts& k) const noexcept;
    std::size_t operator()(const std::string& k) const noexcept;
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const noexcept { return a == b; }
    bool operator()(const KeyParts& a, const std::string& b) const noexcept;
    bool operator()(const std::string& a, const KeyParts& b) const noexcept { return (*this)(b, a); }
  };
  using Order = std::list<std::string>;  // keys, most recently used first
  struct Entry {
    VerifiedCert verified;
    Order::iterator place;
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string, Entry, KeyHash, KeyEqual> entries_;
};

}  // namespace morvid::device_auth
