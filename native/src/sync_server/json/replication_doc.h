// One replicated document in the hub's form: the three members the hub understands (id, _deleted,
// updatedAt), the hub's own change counter, and every other member kept as the canonical JSON
// text the reply writer emits for it (names in byte order at every level, see canonical_json.h).
// A document is read, and checked, once on its way in; after that the hub only copies its text,
// and reads the three other members its routes need ("hlc", "patientId", "startTime") from
// places noted while reading.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory_resource>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace morvid::json {
class Reader;
}

namespace morvid::sync_server {

class CanonicalMembers;

// Every member of a document but id, _deleted and updatedAt: each written as ,"name":value, the
// names in byte order without repeats (empty when there are none).
class RestMembers {
 public:
  RestMembers() = default;
  // From a JSON object (documents built in code, tests). Any other value makes members that the
  // writers refuse.
  RestMembers(const nlohmann::json& members);  // NOLINT(google-explicit-constructor)
  // From canonical member text (as the reader writes it); notes where the members the routes
  // read stand.
  static RestMembers from_canonical(std::string text);
  // From members as they were read (sorted here), the places noted as they are written; the text
  // in memory of `resource` (the heap when none is given).
  static RestMembers from_members(CanonicalMembers& members, std::pmr::memory_resource* resource = nullptr);
  // Moves the text into memory of `resource` (the document store's), the places kept.
  void move_text_to(std::pmr::memory_resource* resource);
  std::string_view text() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool valid() const { return valid_; }
  // The decoded text of "hlc" and "patientId" when they are JSON strings.
  std::optional<std::string> hlc() const { return string_at(hlc_); }
  std::optional<std::string> patient_id() const { return string_at(patient_id_); }
  // "startTime" when it is an integer of 0 or more, else 0.
  std::uint64_t start_time() const { return start_time_; }
  // The members as a JSON object (for tests and diagnostics).
  nlohmann::json to_json() const;

  bool operator==(const RestMembers& o) const { return text_ == o.text_ && valid_ == o.valid_; }

 private:
  // A string member's content as it stands in text_ (between its quotes, escapes kept).
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t length = 0;
    bool present = false;
    bool escaped = false;
  };
  std::optional<std::string> string_at(const Span& span) const;
  // Notes the member whose value stands at [at, at + length) of text_, when the routes read it.
  void note_member(std::string_view name, std::size_t at, std::size_t length);

  // From the heap, or once stored from the store's memory; a copy is from the heap again.
  std::pmr::string text_;
  Span hlc_;
  Span patient_id_;
  std::uint64_t start_time_ = 0;
  bool valid_ = true;
};

struct ReplicationDoc {
  // From the heap, or once stored from the store's memory, as the members' text; a copy is from
  // the heap again.
  std::pmr::string id;
  bool _deleted = false;
  std::uint64_t updatedAt = 0;
  std::uint64_t seq = 0;  // the hub's change counter; never part of the JSON form
  RestMembers rest;

  bool operator==(const ReplicationDoc&) const = default;
};

inline constexpr std::string_view kReplicationDocExpected = "struct ReplicationDoc";

// Reads one document at the reader's position (whitespace allowed). On failure the reader holds
// the fault (syntax, or data for a wrong shape) and `out` is unspecified. With keep false the
// document is checked as strictly but of its other members only "hlc" is kept (an assumed state,
// of which only updatedAt and the clock stamp are used). The members' text is placed in memory of `resource` when one is
// given (the store's, for a document on its way in), so that storing it copies nothing more.
bool deserialize_replication_doc(json::Reader& reader, ReplicationDoc& out, bool keep = true,
                                 std::pmr::memory_resource* resource = nullptr);

// The document's JSON form: {"id":..,"_deleted":..,"updatedAt":..,<rest>}; `seq` is left out.
void write_replication_doc(std::string& out, const ReplicationDoc& doc);
// What that form takes at least (exactly, unless the id needs escapes).
std::size_t replication_doc_size_floor(const ReplicationDoc& doc);
// A list of documents held elsewhere (a page of the store, valid while its lock is held).
using DocPage = std::vector<const ReplicationDoc*>;

// Appends the list as one compact JSON array. Fails only for documents whose members were made
// from a JSON value other than an object.
Status serialize_replication_docs(const DocPage& docs, std::string& out);
Status serialize_replication_docs(std::initializer_list<ReplicationDoc> docs, std::string& out);

}  // namespace morvid::sync_server
