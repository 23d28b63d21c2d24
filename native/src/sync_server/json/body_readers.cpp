/*
 * Turns request bodies into typed records, or into the refusal to send back. Each public reader
 * passes through read_body, which checks content type and size before any JSON is parsed. The
 * records themselves are described by small field tables that read_record walks, in object or
 * array form. Failure travels as a plain false up through the nested readers while the fault stays
 * in the Reader, so a reader that gets false must return at once. Only read_body turns that fault
 * into a refusal.
 */
#include "sync_server/json/body_readers.h"

#include <algorithm>
#include <array>
#include <functional>
#include <span>

#include "common/json_reader.h"

namespace morvid::sync_server {

namespace {

using json::Reader;

// How one member of a record is read. In the array form the members come by position; a member
// marked trailing-optional may be left out at the end of the array.
struct FieldReader {
  std::string_view name;
  bool required;
  bool trailing_optional_in_array;
  // Writes straight into the output record through captured references, so a table must not
  // outlive the call that built it.
  std::function<bool(Reader&)> read;
};

// For "struct PushRequest" and 3 this gives "struct PushRequest with 3 elements"; a count of 1
// takes the singular.
std::string record_length_expectation(std::string_view expected, std::size_t count) {
  return std::string(expected) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

// A record as an object (any order, unknown members checked and dropped, repeats refused,
// required members checked at the closing brace in declared order) or as an array by position.
bool read_record(Reader& reader, std::string_view struct_name,
                 std::span<const FieldReader> fields) {
  const std::string expected = "struct " + std::string(struct_name);
  Reader::Shape shape;
  if (!reader.open_record(expected, /*allow_array=*/true, shape)) return false;

  if (shape == Reader::Shape::Array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto step = reader.next_element(i);
      if (step == Reader::Step::Fault) return false;
      if (step == Reader::Step::End) {
        // The array ended at position i, so every field from there on must be trailing-optional. A
        // push row of two items stops at i = 2 and passes, since only schemaVersion is left. With
        // one item it stops at i = 1 and is refused, because assumedMasterState may be left out of
        // an object but not of an array.
        for (std::size_t j = i; j < fields.size(); ++j) {
          if (!fields[j].trailing_optional_in_array) {
            return reader.fail_invalid_length(i,
                                              record_length_expectation(expected, fields.size()));
          }
        }
        return true;
      }
      reader.begin_element(i);
      if (!fields[i].read(reader)) return false;
      reader.end_element();
    }
    return reader.close_fixed_array();
  }

  // One flag per field, by its place in the table. A table may therefore hold at most eight
  // fields; a larger one needs a larger array.
  std::array<bool, 8> seen{};
  std::string key;
  for (bool first = true;; first = false) {
    auto step = reader.next_member(first, key);
    if (step == Reader::Step::Fault) return false;
    if (step == Reader::Step::End) break;
    // The value fields.size() stands for an unknown name and must be ruled out before seen or
    // fields is indexed.
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == key) index = i;
    }
    // Checked before the value is read, so a repeat cannot overwrite the first value. Unknown
    // names have no flag here.
    if (index < fields.size() && seen[index]) return reader.fail_duplicate_field(key);
    if (!reader.begin_member_value(key)) return false;
    bool ok = index < fields.size() ? fields[index].read(reader) : reader.skip_value();
    if (!ok) return false;
    reader.end_member_value();
    if (index < fields.size()) seen[index] = true;
  }
  // An absent member that is not required is no error and leaves the output as it was constructed.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return reader.fail_missing_field(fields[i].name);
  }
  return true;
}

// Null gives none; anything else is read by `read`.
template <class T, class ReadFn>
bool read_optional(Reader& reader, std::optional<T>& out, ReadFn read) {
  bool was_null = false;
  if (!reader.read_null(was_null)) return false;
  // Cleared before the value is read, so a failed read leaves none rather than an old or half-read
  // value.
  out.reset();
  if (was_null) return true;
  T value{};
  if (!read(reader, value)) return false;
  out = std::move(value);
  return true;
}

// The push route reads nothing of an assumed state but its updatedAt and clock stamp: the
// document is checked as strictly as any other, without keeping its other members.
bool read_optional_assumed_doc(Reader& reader, std::optional<ReplicationDoc>& out) {
  // No document memory is passed on here, unlike for the new document state.
  return read_optional(reader, out,
                       [](Reader& r, ReplicationDoc& doc) { return deserialize_replication_doc(r, doc, /*keep=*/false); });
}

bool read_optional_u32(Reader& reader, std::optional<std::uint32_t>& out) {
  return read_optional(reader, out,
                       [](Reader& r, std::uint32_t& v) { return r.read_u32(v); });
}

bool read_optional_string(Reader& reader, std::optional<std::string>& out) {
  return read_optional(reader, out, [](Reader& r, std::string& v) { return r.read_string(v); });
}

bool read_push_request(Reader& reader, PushRequest& out, std::pmr::memory_resource* document_memory) {
  // The table's order is the item order of the array form and also decides which missing member is
  // reported first. Moving a row changes what clients may send.
  const FieldReader fields[] = {
      {"newDocumentState", true, false,
       [&](Reader& r) { return deserialize_replication_doc(r, out.newDocumentState, true, document_memory); }},
      {"assumedMasterState", false, false,
       [&](Reader& r) { return read_optional_assumed_doc(r, out.assumedMasterState); }},
      {"schemaVersion", false, true,
       [&](Reader& r) { return read_optional_u32(r, out.schemaVersion); }},
  };
  return read_record(reader, "PushRequest", fields);
}

// A body at the size limit gives room for 2,097,152 / 512 = 4,096 rows, which is also the cap.
// Shorter rows can exceed that number, and the list then grows as usual. An empty array is
// accepted and gives no rows.
bool read_push_rows(Reader& reader, std::vector<PushRequest>& rows, std::pmr::memory_resource* document_memory) {
  if (!reader.open_array("a sequence")) return false;
  // A row takes some hundred bytes at the least: room for the likely count, so that the rows are
  // not moved as the list grows.
  rows.reserve(std::min<std::size_t>(reader.text().size() / 512, 4096));
  for (std::size_t i = 0;; ++i) {
    auto step = reader.next_element(i);
    if (step == Reader::Step::Fault) return false;
    if (step == Reader::Step::End) return true;
    reader.begin_element(i);
    // Made anew for each element, so an optional member left out of one row cannot carry over from
    // the row before.
    PushRequest row;
    if (!read_push_request(reader, row, document_memory)) return false;
    reader.end_element();
    rows.push_back(std::move(row));
  }
}

// The characters HTTP allows in a token. The ranges are spelled out so that the result does not
// depend on the locale.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Folds ASCII letters only, which is enough for media type names.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Runs the checks shared by every body, then `read` over the buffered bytes.
template <class T, class ReadFn>
Extracted<T> read_body(std::optional<std::string_view> content_type, std::string_view body,
                       ReadFn read) {
  // The order decides which refusal is sent when several apply: a body that is both too large and
  // of the wrong type gets 415.
  if (!is_json_content_type(content_type)) return unsupported_content_type_rejection();
  // A body of exactly kMaxJsonBodyBytes is still accepted.
  if (body.size() > kMaxJsonBodyBytes) return body_too_large_rejection();
  Reader reader(body);
  // Filled in place and dropped on a fault, so callers never see a partly read record.
  T value{};
  if (!read(reader, value)) return json_fault_rejection(reader.fault());
  // Bytes after the complete top-level value are not examined.
  return value;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view v = *content_type;
  for (char c : v) {
    // Bytes above 0x7E are refused whether char is signed or not, since as negative values they
    // fail the lower bound.
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  auto is_ows = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && is_ows(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_ows(v.back())) v.remove_suffix(1);

  // The one cursor shared by the token reader and the parameter loop. A token may come back empty,
  // in which case the cursor has not moved, so callers test for that.
  std::size_t i = 0;
  auto token = [&] {
    std::size_t start = i;
    while (i < v.size() && is_tchar(v[i])) ++i;
    return v.substr(start, i - start);
  };
  std::string_view type = token();
  // For "application/problem+json; charset=utf-8" the type is "application", and the next token,
  // "problem+json", ends at the semicolon.
  if (type.empty() || i == v.size() || v[i] != '/') return false;
  ++i;
  std::string_view subtype = token();
  if (subtype.empty()) return false;
  // Parameters: *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ), all ignored.
  while (i < v.size()) {
    while (i < v.size() && is_ows(v[i])) ++i;
    if (i == v.size()) break;
    if (v[i] != ';') return false;
    ++i;
    while (i < v.size() && is_ows(v[i])) ++i;
    // Accepts an empty parameter, so "application/json;" and "application/json;;" both pass.
    if (i == v.size() || v[i] == ';') continue;
    // No space is allowed around the equals sign: "charset = utf-8" is refused.
    if (token().empty() || i == v.size() || v[i] != '=') return false;
    ++i;
    if (i < v.size() && v[i] == '"') {
      ++i;
      for (;;) {
        if (i == v.size()) return false;
        char c = v[i++];
        if (c == '"') break;
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. Text that runs out before the closing quote is refused.
        if (c == '\\') {
          if (i == v.size()) return false;
          ++i;
        }
      }
    } else if (token().empty()) {
      return false;
    }
  }

  // Compared only after all parameters have parsed, so a malformed parameter refuses even
  // application/json.
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The last plus sign counts: "a+b+json" passes and "json+xml" does not.
  auto plus = subtype.rfind('+');
  return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

InputRejection unsupported_content_type_rejection() {
  return {415, "Expected request with `Content-Type: application/json`"};
}

InputRejection body_too_large_rejection() {
  return {413, "Failed to buffer the request body: length limit exceeded"};
}

InputRejection body_read_failed_rejection(std::string_view transport_error) {
  return {400, "Failed to buffer the request body: " + std::string(transport_error)};
}

// Only syntax faults give 400; a fault of any other kind, including one added later, gives 422.
InputRejection json_fault_rejection(const json::Fault& fault) {
  if (fault.kind == json::FaultKind::Syntax) {
    return {400, "Failed to parse the request body as JSON: " + fault.detail()};
  }
  return {422, "Failed to deserialize the JSON body into the target type: " + fault.detail()};
}

Extracted<std::vector<PushRequest>> read_push_body_placed(std::optional<std::string_view> content_type,
                                                          std::string_view body,
                                                          std::pmr::memory_resource* document_memory) {
  return read_body<std::vector<PushRequest>>(content_type, body,
                                             [document_memory](Reader& reader, std::vector<PushRequest>& rows) {
                                               return read_push_rows(reader, rows, document_memory);
                                             });
}

Extracted<std::vector<PushRequest>> read_push_body(std::optional<std::string_view> content_type,
                                                   std::string_view body) {
  // Null means that no particular memory is asked for the documents.
  return read_push_body_placed(content_type, body, nullptr);
}

Extracted<PairStartRequest> read_pair_start_body(std::optional<std::string_view> content_type,
                                                 std::string_view body) {
  return read_body<PairStartRequest>(content_type, body, [](Reader& reader, PairStartRequest& out) {
    // device_pubkey may be left out of an object, but it is not trailing-optional: the array form
    // needs all four items, with null for no key.
    const FieldReader fields[] = {
        {"msg_a", true, false, [&](Reader& r) { return r.read_string(out.msg_a); }},
        {"device_id", true, false, [&](Reader& r) { return r.read_string(out.device_id); }},
        {"device_name", true, false, [&](Reader& r) { return r.read_string(out.device_name); }},
        {"device_pubkey", false, false,
         [&](Reader& r) { return read_optional_string(r, out.device_pubkey); }},
    };
    return read_record(reader, "PairStartRequest", fields);
  });
}

Extracted<PairConfirmRequest> read_pair_confirm_body(std::optional<std::string_view> content_type,
                                                     std::string_view body) {
  return read_body<PairConfirmRequest>(
      content_type, body, [](Reader& reader, PairConfirmRequest& out) {
        // An empty array is refused with "struct PairConfirmRequest with 1 element" as the
        // expected length.
        const FieldReader fields[] = {
            {"session_id", true, false, [&](Reader& r) { return r.read_string(out.session_id); }},
        };
        return read_record(reader, "PairConfirmRequest", fields);
      });
}

Extracted<PairProveRequest> read_pair_prove_body(std::optional<std::string_view> content_type,
                                                 std::string_view body) {
  return read_body<PairProveRequest>(content_type, body, [](Reader& reader, PairProveRequest& out) {
    // Both members are required. An empty object is reported as missing session_id, the first in
    // the table.
    const FieldReader fields[] = {
        {"session_id", true, false, [&](Reader& r) { return r.read_string(out.session_id); }},
        {"proof", true, false, [&](Reader& r) { return r.read_string(out.proof); }},
    };
    return read_record(reader, "PairProveRequest", fields);
  });
}

}  // namespace morvid::sync_server
