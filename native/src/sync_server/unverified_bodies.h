// The bytes of request bodies the hub holds before their signature is checked. The signature
// covers the body's hash, so a body is read whole before anyone knows whether a device of the
// clinic sent it; anyone holding a device certificate (it travels in every request) could
// otherwise make the hub buffer 2 MiB per connection. Each source address may hold a share, and
// all of them together a total; a body that does not fit is answered 503 with retry-after before
// a byte of it is read.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/message.h"

namespace morvid::sync_server {

inline constexpr std::size_t kUnverifiedBytesPerAddress = 8u << 20;  // four bodies at the size limit
inline constexpr std::size_t kUnverifiedBytesTotal = 32u << 20;

class UnverifiedBodyBudget : public std::enable_shared_from_this<UnverifiedBodyBudget> {
 public:
  UnverifiedBodyBudget(std::size_t per_address = kUnverifiedBytesPerAddress, std::size_t total = kUnverifiedBytesTotal)
      : per_address_(per_address), total_(total) {}

  // Bytes taken from the budget until the hold is released or destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept { *this = std::move(other); }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    void release();

   private:
    friend class UnverifiedBodyBudget;
    std::shared_ptr<UnverifiedBodyBudget> budget_;
    std::string address_;
    std::size_t bytes_ = 0;
  };

  // The bytes for a body from address, or none when they would take the address or everyone
  // past the budget. Zero bytes always fit.
  std::optional<Hold> reserve(std::string_view address, std::size_t bytes);
  // Bytes held now, by everyone and by one address (tests).
  std::size_t held() const;
  std::size_t held(std::string_view address) const;

 private:
  void give_back(const std::string& address, std::size_t bytes);

  const std::size_t per_address_;
  const std::size_t total_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;                                      // under mutex_
  std::map<std::string, std::size_t, std::less<>> by_address_;  // under mutex_; addresses holding bytes
};

// What the request's body may take at most, from its announced length (a body without one may be
// as long as a verified request may be); 0 for a request without a body. A length over the limit
// needs nothing: the body reader refuses it from the announced length.
std::size_t unverified_body_bytes(const http::Request& request, std::size_t limit);

// 503 {"error":"server busy"} with retry-after: 1, unsigned.
http::Response unverified_body_busy_reply();

}  // namespace morvid::sync_server
