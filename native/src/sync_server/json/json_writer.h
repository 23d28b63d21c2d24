// Compact JSON writing for the hub's replies: no whitespace; strings escape only the quotation
// mark, the backslash and control characters; integers in decimal; doubles in their shortest
// round-trip form ("100.0", "1.5", "1e16", "-0.0"); objects held as JSON values come out in byte
// order of their member names.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace morvid::sync_server {

void write_json_string(std::string& out, std::string_view text);
void write_json_u64(std::string& out, std::uint64_t value);
void write_json_i64(std::string& out, std::int64_t value);
void write_json_double(std::string& out, double value);
// Fails only for values that have no JSON form (binary data); a non-finite double becomes null.
Status write_json_value(std::string& out, const nlohmann::json& value);

// An object being written member by member, in the caller's order.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out);
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  // Writes the separating comma (unless first), the name and the colon; the value follows.
  std::string& member(std::string_view name);
  void close();
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_u64_member(JsonObjectWriter& object, std::string_view name, std::uint64_t value);
void write_string_member(JsonObjectWriter& object, std::string_view name, std::string_view value);
void write_bool_member(JsonObjectWriter& object, std::string_view name, bool value);
// "cutoff" with the value, or null when there is none.
void write_cutoff_member(JsonObjectWriter& object, std::optional<std::uint64_t> cutoff);

}  // namespace morvid::sync_server
