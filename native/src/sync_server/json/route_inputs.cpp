/*
 * Turns the raw request target of the collection routes into typed values, or into a 400 refusal
 * with its detail. query_component cuts out the query, parse_form_urlencoded splits it and decodes
 * the pieces, and read_query matches the pairs against a table of field names, whose entries carry
 * the store_field instance for their member. The path segment goes its own way: it is
 * percent-decoded too, but bytes that are not UTF-8 refuse it instead of being replaced.
 */
#include "sync_server/json/route_inputs.h"

#include <limits>
#include <span>
#include <type_traits>

#include "common/json_utf8.h"

namespace morvid::sync_server {

namespace {

// Takes either letter case; the -1 for other characters is what tells percent_decode that a "%"
// begins no escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kQueryRefusalPrefix = "Failed to deserialize query string: ";

InputRejection query_refusal(std::string_view detail) {
  return {400, std::string(kQueryRefusalPrefix) + std::string(detail)};
}

// Stores one decoded value into a field of a query record: text as it is, numbers by the number
// rule (false with the refusal detail in `fault`).
template <class Record, auto Member>
bool store_field(Record& record, std::string&& value, std::string& fault) {
  using Field = std::remove_reference_t<decltype(record.*Member)>;
  // The member's type picks the branch at compile time. An empty value leaves a text field present
  // but empty, while a number field refuses it.
  if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
    record.*Member = std::move(value);
  } else {
    static_assert(std::is_same_v<Field, std::optional<std::uint64_t>>);
    auto number = parse_query_u64(value, fault);
    if (!number) return false;
    record.*Member = *number;
  }
  return true;
}

// Plain function pointers with one signature let text and number fields stand in the same table.
template <class Record>
struct QueryField {
  std::string_view name;
  bool (*store)(Record&, std::string&&, std::string&);
};

// Keys are compared after decoding, so a key written with escapes also counts as a repeat. Keys
// outside the table are ignored, repeated or not. The first fault in query order ends the reading:
// limit=5&limit=x is refused for the duplicate, since that is checked before the number.
template <class Record>
Extracted<Record> read_query(std::string_view target, std::span<const QueryField<Record>> fields) {
  Record record{};
  std::vector<bool> seen(fields.size(), false);
  for (auto& [key, value] : parse_form_urlencoded(query_component(target))) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& field = fields[i];
      if (field.name != key) continue;
      if (seen[i]) return query_refusal("duplicate field `" + std::string(field.name) + "`");
      seen[i] = true;
      std::string fault;
      if (!field.store(record, std::move(value), fault)) return query_refusal(fault);
      break;
    }
  }
  return record;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "a%4" the percent sign is at 1 and 1 + 2 is not
    // below 3, so it stays as it is.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      // For %41 this is 4 * 16 + 1 = 65, the letter A. The result is not scanned again, so %2541
      // ends as the text %41.
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string utf8_decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto step = json::next_utf8_sequence(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

std::string_view query_component(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  auto decode = [](std::string_view part) {
    // Plus signs are replaced before the escapes are read, so that %2B still gives a real plus.
    // UTF-8 is checked last, on the joined bytes, because one character may be spread over several
    // escapes, as in %C3%A9.
    std::string spaced(part);
    for (char& c : spaced) {
      if (c == '+') c = ' ';
    }
    return utf8_decode_lossy(percent_decode(spaced));
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  // Splitting comes before decoding, so an escaped "&" or "=" stays part of its name or value.
  while (!input.empty()) {
    auto amp = input.find('&');
    std::string_view piece = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
    // A doubled or trailing "&" adds no pair, but a lone "=" adds one with an empty name and
    // value.
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Only the first "=" splits: a=b=c gives a and b=c. Without one, the whole piece is the name
    // and the value is empty.
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

std::optional<std::uint64_t> parse_query_u64(std::string_view value, std::string& fault) {
  if (value.empty()) {
    fault = "cannot parse integer from empty string";
    return std::nullopt;
  }
  // Without this check a lone "+" would lose its sign below, skip the loop and read as 0.
  if (value == "+" || value == "-") {
    fault = "invalid digit found in string";
    return std::nullopt;
  }
  if (value.front() == '+') value.remove_prefix(1);
  std::uint64_t result = 0;
  for (char c : value) {
    if (c < '0' || c > '9') {
      fault = "invalid digit found in string";
      return std::nullopt;
    }
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 just fits (2^64 - 1), while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      fault = "number too large to fit in target type";
      return std::nullopt;
    }
    result = result * 10 + digit;
  }
  return result;
}

Extracted<PullQuery> extract_pull_query(std::string_view target) {
  static const QueryField<PullQuery> kFields[] = {
      {"id", &store_field<PullQuery, &PullQuery::id>},
      {"updatedAt", &store_field<PullQuery, &PullQuery::updatedAt>},
      {"limit", &store_field<PullQuery, &PullQuery::limit>},
      {"seq", &store_field<PullQuery, &PullQuery::seq>},
      {"mode", &store_field<PullQuery, &PullQuery::mode>},
      {"beforeUpdatedAt", &store_field<PullQuery, &PullQuery::beforeUpdatedAt>},
      {"beforeId", &store_field<PullQuery, &PullQuery::beforeId>},
      {"docId", &store_field<PullQuery, &PullQuery::docId>},
      {"patientId", &store_field<PullQuery, &PullQuery::patientId>},
  };
  // The record type is spelled out because it cannot be deduced from an array passed where a span
  // is expected.
  return read_query<PullQuery>(target, kFields);
}

Extracted<StreamQuery> extract_stream_query(std::string_view target) {
  static const QueryField<StreamQuery> kFields[] = {
      {"clinicId", &store_field<StreamQuery, &StreamQuery::clinicId>},
      {"deviceId", &store_field<StreamQuery, &StreamQuery::deviceId>},
  };
  return read_query<StreamQuery>(target, kFields);
}

Extracted<DigestQuery> extract_digest_query(std::string_view target) {
  static const QueryField<DigestQuery> kFields[] = {
      {"minUpdatedAt", &store_field<DigestQuery, &DigestQuery::minUpdatedAt>},
      {"maxUpdatedAt", &store_field<DigestQuery, &DigestQuery::maxUpdatedAt>},
  };
  return read_query<DigestQuery>(target, kFields);
}

Extracted<std::string> extract_collection(std::string_view raw_segment) {
  std::string name = percent_decode(raw_segment);
  // Checked after decoding, since escapes can produce any byte.
  if (!json::is_valid_utf8(name)) return InputRejection{400, "Invalid URL: Invalid UTF-8 in `collection`"};
  return name;
}

}  // namespace morvid::sync_server
