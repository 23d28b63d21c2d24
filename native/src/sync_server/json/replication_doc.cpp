#include "sync_server/json/replication_doc.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <memory>

#include "common/json_reader.h"
#include "sync_server/json/canonical_json.h"
#include "sync_server/json/json_writer.h"

namespace morvid::sync_server {

namespace {

thread_local CanonicalMembers document_members;
// Texts are built here and then copied at their exact length: a stored document keeps no spare
// capacity from the growth of a buffer.
thread_local std::string text_scratch;

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::size_t decimal_digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

void RestMembers::note_member(std::string_view name, std::size_t at, std::size_t length) {
  const std::string_view value = std::string_view(text_).substr(at, length);
  // The writer escapes no letter, so these names stand as they are.
  Span* span = name == "hlc" ? &hlc_ : name == "patientId" ? &patient_id_ : nullptr;
  if (span && value.size() >= 2 && value.front() == '"') {
    const std::string_view content = value.substr(1, value.size() - 2);
    span->at = static_cast<std::uint32_t>(at + 1);
    span->length = static_cast<std::uint32_t>(content.size());
    span->present = true;
    span->escaped = content.find('\\') != std::string_view::npos;
  } else if (name == "startTime" && all_digits(value)) {
    // Digits alone are an integer of 0 or more within 64 bits: larger ones are written as floats.
    std::from_chars(value.data(), value.data() + value.size(), start_time_);
  }
}

RestMembers RestMembers::from_canonical(std::string text) {
  RestMembers rest;
  rest.text_ = text;
  const std::string_view all(rest.text_);
  std::size_t at = 0;
  while (auto member = next_canonical_member(all, at)) {
    rest.note_member(member->name, static_cast<std::size_t>(member->value.data() - all.data()), member->value.size());
  }
  return rest;
}

RestMembers RestMembers::from_members(CanonicalMembers& members, std::pmr::memory_resource* resource) {
  struct Noted {
    std::string_view name;
    std::size_t at, length;
  };
  std::array<Noted, 3> noted{};
  std::size_t count = 0;
  std::string& text = text_scratch;
  text.clear();
  members.append_sorted(text, [&](std::string_view name, std::size_t at, std::size_t length) {
    if (count < noted.size() && (name == "hlc" || name == "patientId" || name == "startTime")) {
      noted[count++] = Noted{name, at, length};
    }
  });
  RestMembers rest;
  if (resource != nullptr) {
    // A string takes its memory resource when it is made, never by assignment.
    std::destroy_at(&rest.text_);
    std::construct_at(&rest.text_, text, resource);
  } else {
    rest.text_.assign(text);  // at its exact length
  }
  for (std::size_t i = 0; i < count; ++i) rest.note_member(noted[i].name, noted[i].at, noted[i].length);
  return rest;
}

RestMembers::RestMembers(const nlohmann::json& members) {
  if (!members.is_object()) {
    valid_ = false;
    return;
  }
  std::string text;
  for (const auto& [name, value] : members.items()) {
    text += ',';
    write_json_string(text, name);
    text += ':';
    if (!write_json_value(text, value)) {
      valid_ = false;
      return;
    }
  }
  *this = from_canonical(std::move(text));
}

void RestMembers::move_text_to(std::pmr::memory_resource* resource) {
  if (text_.get_allocator().resource() == resource) return;
  std::pmr::string moved(text_, resource);
  // Strings of unequal allocators neither swap nor move their storage: the text is built anew.
  std::destroy_at(&text_);
  std::construct_at(&text_, std::move(moved));
}

nlohmann::json RestMembers::to_json() const {
  if (text_.empty()) return nlohmann::json::object();
  return nlohmann::json::parse("{" + std::string(std::string_view(text_).substr(1)) + "}");
}

std::optional<std::string> RestMembers::string_at(const Span& span) const {
  if (!span.present) return std::nullopt;
  const std::string_view content = std::string_view(text_).substr(span.at, span.length);
  return span.escaped ? decode_canonical_string(content) : std::string(content);
}

bool deserialize_replication_doc(json::Reader& reader, ReplicationDoc& out, bool keep,
                                 std::pmr::memory_resource* resource) {
  out = ReplicationDoc{};
  if (!reader.open_object(kReplicationDocExpected)) return false;
  CanonicalMembers& members = document_members;
  members.clear();
  bool has_id = false, has_deleted = false, has_updated_at = false;
  std::string key;
  for (bool first = true;; first = false) {
    auto step = reader.next_member(first, key);
    if (step == json::Reader::Step::Fault) return false;
    if (step == json::Reader::Step::End) break;
    // A repeated known member is refused at its name, before its value.
    const std::string_view name(key);
    bool* seen = name == "id"          ? &has_id
                 : name == "_deleted"  ? &has_deleted
                 : name == "updatedAt" ? &has_updated_at
                                       : nullptr;
    if (seen && *seen) return reader.fail_duplicate_field(key);
    if (!reader.begin_member_value(key)) return false;
    bool ok = true;
    if (seen == &has_id) {
      ok = reader.read_string(text_scratch);
      if (ok && keep && resource != nullptr) {
        // A string takes its memory resource when it is made, never by assignment.
        std::destroy_at(&out.id);
        std::construct_at(&out.id, text_scratch, resource);
      } else if (ok) {
        out.id.assign(text_scratch);
      }
    } else if (seen == &has_deleted) {
      ok = reader.read_bool(out._deleted);
    } else if (seen == &has_updated_at) {
      ok = reader.read_u64(out.updatedAt);
    } else if (keep || name == "hlc") {
      ok = members.read_member(reader, key);  // a repeated other member keeps its last value
    } else {
      ok = read_canonical_value(reader, nullptr);
    }
    if (!ok) return false;
    reader.end_member_value();
    if (seen) *seen = true;
  }
  if (!has_id) return reader.fail_missing_field("id");
  if (!has_deleted) return reader.fail_missing_field("_deleted");
  if (!has_updated_at) return reader.fail_missing_field("updatedAt");
  // Made in place: assigning would copy the text back into the memory out.rest was made with.
  // Without keep, the members hold the clock stamp alone (when the document has one).
  std::destroy_at(&out.rest);
  std::construct_at(&out.rest, RestMembers::from_members(members, keep ? resource : nullptr));
  out.seq = 0;
  return true;
}

void write_replication_doc(std::string& out, const ReplicationDoc& doc) {
  out += "{\"id\":";
  write_json_string(out, doc.id);
  out += doc._deleted ? ",\"_deleted\":true,\"updatedAt\":" : ",\"_deleted\":false,\"updatedAt\":";
  write_json_u64(out, doc.updatedAt);
  out += doc.rest.text();
  out += '}';
}

std::size_t replication_doc_size_floor(const ReplicationDoc& doc) {
  return 34 + doc.id.size() + (doc._deleted ? 4 : 5) + decimal_digits(doc.updatedAt) + doc.rest.text().size();
}

Status serialize_replication_docs(const DocPage& docs, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!docs[i]->rest.valid()) return make_error("document members are not a JSON object");
    if (i) out += ',';
    write_replication_doc(out, *docs[i]);
  }
  out += ']';
  return {};
}

Status serialize_replication_docs(std::initializer_list<ReplicationDoc> docs, std::string& out) {
  DocPage refs;
  refs.reserve(docs.size());
  for (const auto& doc : docs) refs.push_back(&doc);
  return serialize_replication_docs(refs, out);
}

}  // namespace morvid::sync_server
