// A route input that cannot be read (collection segment, query string, JSON body) is answered at
// once with a plain-text reply; this is that reply, free of any HTTP library type.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace morvid::sync_server {

// Content type of every input refusal.
inline constexpr std::string_view kRefusalContentType = "text/plain; charset=utf-8";

struct InputRejection {
  unsigned status = 400;
  std::string body;  // sent as is, with kRefusalContentType
};
// The body readers' name for the same reply.
using BodyRejection = InputRejection;

// A read input or the reply that refuses it.
template <class T>
class [[nodiscard]] Extracted {
 public:
  Extracted(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Extracted(InputRejection rejection) : v_(std::in_place_index<1>, std::move(rejection)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const InputRejection& rejection() const { return std::get<1>(v_); }

 private:
  std::variant<T, InputRejection> v_;
};

}  // namespace morvid::sync_server
