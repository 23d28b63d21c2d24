// Inputs of the hub's collection routes other than the push body: the collection path segment and
// the query records of the pull, change stream and digest routes. Query strings are decoded as
// HTML forms are (plus is a space, percent escapes are bytes, invalid UTF-8 becomes U+FFFD); a key
// of the record met twice, or a number that does not read, refuses the query with 400.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync_server/json/input_rejection.h"

namespace morvid::sync_server {

// Every field is optional; an absent key leaves its field absent (the handlers choose defaults).
struct PullQuery {
  std::optional<std::string> id;
  std::optional<std::uint64_t> updatedAt;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> seq;
  std::optional<std::string> mode;
  std::optional<std::uint64_t> beforeUpdatedAt;
  std::optional<std::string> beforeId;
  std::optional<std::string> docId;
  std::optional<std::string> patientId;
};

struct StreamQuery {
  std::optional<std::string> clinicId;
  std::optional<std::string> deviceId;
};

struct DigestQuery {
  std::optional<std::uint64_t> minUpdatedAt;
  std::optional<std::uint64_t> maxUpdatedAt;
};

// `target` is the request target; only the text after its first "?" is read.
Extracted<PullQuery> extract_pull_query(std::string_view target);
Extracted<StreamQuery> extract_stream_query(std::string_view target);
Extracted<DigestQuery> extract_digest_query(std::string_view target);

// The raw first path segment (between the leading "/" and the next "/", undecoded) to the
// collection name: percent escapes decoded ("+" kept), the result must be UTF-8.
Extracted<std::string> extract_collection(std::string_view raw_segment);

// Building blocks, exposed for the tests.
// Every %XX (two hex digits) becomes its byte; any other "%" stays.
std::string percent_decode(std::string_view text);
// Bytes to UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string utf8_decode_lossy(std::string_view bytes);
// The query component of a request target ("" without a "?").
std::string_view query_component(std::string_view target);
// Name/value pairs of an application/x-www-form-urlencoded string, in order.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);
// The number rule of query values: digits only, one leading "+" allowed, at most 2^64 - 1.
// Gives the value, or the refusal detail in `fault`.
std::optional<std::uint64_t> parse_query_u64(std::string_view value, std::string& fault);

}  // namespace morvid::sync_server
