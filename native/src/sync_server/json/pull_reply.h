// The pull reply (documents, checkpoint, schema versions, cutoff) in its fixed member order, and
// the two collectors that gather a page of documents for the live and the by-patient pulls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "sync_server/json/replication_doc.h"

namespace morvid::sync_server {

// One collection of the document store: document id to document, and change counter to id.
using DocumentMap = std::unordered_map<std::string, ReplicationDoc>;
using SeqIndex = std::map<std::uint64_t, std::string>;
// Collection name to schema version, as the hub's starter declared them.
using SchemaVersions = std::map<std::string, std::uint32_t>;

struct PullCheckpoint {
  std::string id;
  std::uint64_t updatedAt = 0;
  std::uint64_t seq = 0;
};

struct PullResponse {
  std::vector<ReplicationDoc> documents;
  PullCheckpoint checkpoint;
  SchemaVersions schema_versions;
  bool schema_versions_declared = false;
  std::optional<std::uint64_t> cutoff;  // written as null when absent
};

// {"documents":[...],"checkpoint":{"id":..,"updatedAt":..,"seq":..},"schema_versions":{..},
//  "schema_versions_declared":..,"cutoff":..} without whitespace. Fails only as
// serialize_replication_docs does.
Result<std::string> write_pull_response(const PullResponse& response);

// Copies of the documents named by the index entries at or after `start`, in ascending order,
// visiting at most `limit` entries; an entry whose document is gone is skipped but counted.
std::vector<ReplicationDoc> collect_docs_after_seq(const DocumentMap& docs,
                                                   const SeqIndex& seq_index, std::uint64_t start,
                                                   std::uint64_t limit);

// Whether a document belongs to the patient: its "patientId" member is a string equal byte for
// byte to the id, or, in the collection "patients", its own id equals it.
bool filter_by_patient_id(const ReplicationDoc& doc, std::string_view collection,
                          std::string_view patient_id);

// Copies of every document of the patient, deleted ones included, in ascending seq.
std::vector<ReplicationDoc> collect_patient_docs(const DocumentMap& docs,
                                                 std::string_view collection,
                                                 std::string_view patient_id);

}  // namespace morvid::sync_server
