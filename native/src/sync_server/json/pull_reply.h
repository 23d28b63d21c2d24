// The pull reply (documents, checkpoint, schema versions, cutoff) in its fixed member order, and
// the byte budget that reply building keeps to: a signed reply is at most 64 MiB, so a page or a
// push reply that can only come out larger stops being built as soon as that is certain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "sync_server/json/replication_doc.h"

namespace morvid::sync_server {

// Hashes texts and views alike, so that look-ups by a view make no copy.
struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// One collection's change counter to document id. Each id is held once, by its document: the
// index entries are views of it, valid while the document is stored (it stays where it is, and a
// change keeps its id).
using SeqIndex = std::pmr::map<std::uint64_t, std::string_view>;
// Collection name to schema version, as the hub's starter declared them.
using SchemaVersions = std::map<std::string, std::uint32_t>;

// The largest reply body the verification layer signs; a larger one goes out as a bare 500.
inline constexpr std::size_t kMaxReplyBody = 67'108'864;
// Where a page of the paged modes ends, far below what can be signed: the hub builds each reply
// whole in memory, for every device at once, and writes it within its 30 s write timeout, so a
// page stays quick to send on a slow link (16 MiB, about 0.6 MB/s) and a caller gets the rest from
// its checkpoint. One document at the push size limit always fits.
inline constexpr std::size_t kPageReplyTarget = 16'777'216;

// Bytes a reply may still take. Documents are charged what their JSON form takes at least, so
// that running out means the reply would certainly be too large.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t bytes = kMaxReplyBody) : left_(bytes) {}
  // The budget of a page that ends where the next document might no longer fit: documents are
  // charged the most their JSON form can take, and room is kept for the checkpoint, which names
  // the page's last document; what the page takes is then certain to fit in `bytes`.
  static ReplyBudget page(std::size_t bytes);
  // Charges one document of a list (with its comma); false, once and for all, when it does not fit.
  bool take(const ReplicationDoc& doc);
  bool exceeded() const { return exceeded_; }

 private:
  std::size_t left_;
  bool ceiling_ = false;
  bool exceeded_ = false;
};

struct PullCheckpoint {
  std::string id;
  std::uint64_t updatedAt = 0;
  std::uint64_t seq = 0;
};

struct PullResponse {
  DocPage documents;
  PullCheckpoint checkpoint;
  SchemaVersions schema_versions;
  bool schema_versions_declared = false;
  std::optional<std::uint64_t> cutoff;  // written as null when absent
};

// {"documents":[...],"checkpoint":{"id":..,"updatedAt":..,"seq":..},"schema_versions":{..},
//  "schema_versions_declared":..,"cutoff":..} without whitespace. Fails only as
// serialize_replication_docs does.
Result<std::string> write_pull_response(const PullResponse& response);

// The size of everything of a reply but its documents, at the most a checkpoint without an id and
// a cutoff can take: what a page's budget keeps back.
std::size_t pull_response_envelope_size(const SchemaVersions& schema_versions);

// Whether a document belongs to the patient: its "patientId" member is a string equal byte for
// byte to the id, or, in the collection "patients", its own id equals it.
bool filter_by_patient_id(const ReplicationDoc& doc, std::string_view collection, std::string_view patient_id);

}  // namespace morvid::sync_server
