#include "sync_server/json/pull_reply.h"

#include <algorithm>

#include "sync_server/json/json_writer.h"

namespace morvid::sync_server {

Result<std::string> write_pull_response(const PullResponse& response) {
  std::string out;
  JsonObjectWriter reply(out);
  if (auto st = serialize_replication_docs(response.documents, reply.member("documents")); !st) {
    return std::move(st).take_error();
  }
  {
    JsonObjectWriter checkpoint(reply.member("checkpoint"));
    write_string_member(checkpoint, "id", response.checkpoint.id);
    write_u64_member(checkpoint, "updatedAt", response.checkpoint.updatedAt);
    write_u64_member(checkpoint, "seq", response.checkpoint.seq);
    checkpoint.close();
  }
  {
    JsonObjectWriter versions(reply.member("schema_versions"));
    for (const auto& [collection, version] : response.schema_versions) {
      write_u64_member(versions, collection, version);
    }
    versions.close();
  }
  write_bool_member(reply, "schema_versions_declared", response.schema_versions_declared);
  write_cutoff_member(reply, response.cutoff);
  reply.close();
  return out;
}

std::vector<ReplicationDoc> collect_docs_after_seq(const DocumentMap& docs,
                                                   const SeqIndex& seq_index, std::uint64_t start,
                                                   std::uint64_t limit) {
  std::vector<ReplicationDoc> page;
  std::uint64_t visited = 0;
  for (auto it = seq_index.lower_bound(start); it != seq_index.end() && visited < limit;
       ++it, ++visited) {
    auto doc = docs.find(it->second);
    if (doc != docs.end()) page.push_back(doc->second);
  }
  return page;
}

bool filter_by_patient_id(const ReplicationDoc& doc, std::string_view collection,
                          std::string_view patient_id) {
  if (collection == "patients" && doc.id == patient_id) return true;
  if (!doc.rest.is_object()) return false;
  auto member = doc.rest.find("patientId");
  return member != doc.rest.end() && member->is_string() &&
         member->get_ref<const std::string&>() == patient_id;
}

std::vector<ReplicationDoc> collect_patient_docs(const DocumentMap& docs,
                                                 std::string_view collection,
                                                 std::string_view patient_id) {
  std::vector<ReplicationDoc> found;
  for (const auto& [id, doc] : docs) {
    if (filter_by_patient_id(doc, collection, patient_id)) found.push_back(doc);
  }
  // Any order will do; the order of their latest changes is one that does not depend on how the
  // map happens to lay its entries out.
  std::sort(found.begin(), found.end(), [](const ReplicationDoc& a, const ReplicationDoc& b) { return a.seq < b.seq; });
  return found;
}

}  // namespace morvid::sync_server
