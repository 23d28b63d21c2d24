// Bytes that hold key material or passwords: wiped when destroyed or reassigned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvid {

// Defined in random.cpp with sodium_memzero, which the compiler does not drop as it may a plain
// memset before a free.
void secure_wipe(void* data, std::size_t size);

// Owns its bytes in a vector that no member grows in place, so no reallocation leaves an unwiped
// copy behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  SecretBytes(const std::uint8_t* data, std::size_t n) : bytes_(data, data + n) {}
  explicit SecretBytes(std::string_view s)
      : bytes_(reinterpret_cast<const std::uint8_t*>(s.data()),
               reinterpret_cast<const std::uint8_t*>(s.data()) + s.size()) {}
  SecretBytes(const SecretBytes&) = default;
  // The vector's buffer changes owner without a copy, leaving the source empty.
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretBytes& operator=(const SecretBytes& o) {
    // Without this check, self-assignment would wipe the value before copying it.
    if (this != &o) {
      // Vector assignment may reuse the buffer: a 16-byte value over a 32-byte one would leave the
      // old last 16 bytes in memory.
      wipe();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
  // Borrows the bytes, so it must not be used after the object is reassigned or destroyed.
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  bool operator==(const SecretBytes& o) const { return bytes_ == o.bytes_; }

 private:
  void wipe() {
    if (!bytes_.empty()) secure_wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  std::vector<std::uint8_t> bytes_;
};

}  // namespace morvid
