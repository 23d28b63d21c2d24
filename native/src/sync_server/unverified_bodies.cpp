/*
 * Keeps count of body bytes per source address and in total, under one mutex. reserve adds to both
 * counts and returns a Hold; releasing or destroying the Hold takes the same amount off again.
 * unverified_body_bytes gives the amount to ask for.
 */
#include "sync_server/unverified_bodies.h"

#include <charconv>

namespace morvid::sync_server {

UnverifiedBodyBudget::Hold& UnverifiedBodyBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    // The old hold was released first, and zeroing the other's count keeps the same bytes from
    // being given back twice.
    budget_ = std::move(other.budget_);
    address_ = std::move(other.address_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void UnverifiedBodyBudget::Hold::release() {
  if (budget_ && bytes_ > 0) budget_->give_back(address_, bytes_);
  budget_.reset();
  bytes_ = 0;
}

std::optional<UnverifiedBodyBudget::Hold> UnverifiedBodyBudget::reserve(std::string_view address, std::size_t bytes) {
  Hold hold;
  if (bytes == 0) return hold;
  {
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(address);
    const std::size_t own = it == by_address_.end() ? 0 : it->second;
    // Subtracting from the limit avoids overflow in a sum, and min stops the subtraction from
    // wrapping. With 8 MiB per address and 7 MiB held, 1 MiB is left, so a 2 MiB body is refused.
    if (bytes > per_address_ - std::min(own, per_address_) || bytes > total_ - std::min(held_, total_)) {
      return std::nullopt;
    }
    if (it == by_address_.end()) it = by_address_.emplace(std::string(address), 0).first;
    it->second += bytes;
    held_ += bytes;
  }
  // The budget must be owned by a shared_ptr; the hold then keeps it alive until the bytes return.
  hold.budget_ = shared_from_this();
  hold.address_ = std::string(address);
  hold.bytes_ = bytes;
  return hold;
}

void UnverifiedBodyBudget::give_back(const std::string& address, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ -= bytes;
  if (auto it = by_address_.find(address); it != by_address_.end()) {
    it->second -= bytes;
    // Erasing empty entries keeps the map from growing with every address ever seen.
    if (it->second == 0) by_address_.erase(it);
  }
}

std::size_t UnverifiedBodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t UnverifiedBodyBudget::held(std::string_view address) const {
  std::lock_guard lock(mutex_);
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second;
}

std::size_t unverified_body_bytes(const http::Request& request, std::size_t limit) {
  if (request.body_collected()) return 0;  // nothing more is read
  if (const std::string* length = request.headers.find("content-length")) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    // The whole text must be a number: "12x" stops at the x, so the full limit is charged.
    if (ec == std::errc() && end == length->data() + length->size()) return value > limit ? 0 : value;
    return limit;  // the reader judges a length it cannot read
  }
  if (request.headers.find("transfer-encoding") != nullptr) return limit;
  return 0;
}

http::Response unverified_body_busy_reply() {
  http::Response reply = http::Response::json(503, R"({"error":"server busy"})");
  reply.headers.add("retry-after", "1");
  return reply;
}

}  // namespace morvid::sync_server
