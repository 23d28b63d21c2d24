/*
 * Decides how many documents a pull reply may hold and writes that reply. Documents are charged to
 * a ReplyBudget one at a time, by a lower bound of their size or, for a page, an upper one. The
 * envelope size is measured by writing a reply without documents, so it follows the real layout.
 */
#include "sync_server/json/pull_reply.h"

#include "sync_server/json/json_writer.h"

namespace morvid::sync_server {

ReplyBudget ReplyBudget::page(std::size_t bytes) {
  ReplyBudget budget(bytes);
  budget.ceiling_ = true;
  return budget;
}

bool ReplyBudget::take(const ReplicationDoc& doc) {
  // An id is the one text of a document that writing can make longer: a control character
  // becomes six.
  const std::size_t escapes = ceiling_ ? 5 * doc.id.size() : 0;
  const std::size_t size = replication_doc_size_floor(doc) + escapes + 1;
  // The checkpoint repeats the id of the page's last document, so far this one.
  const std::size_t checkpoint = ceiling_ ? 6 * doc.id.size() : 0;
  // A refusal is sticky: a smaller document offered later is refused too, so a page has no gaps.
  if (exceeded_ || size + checkpoint > left_) {
    exceeded_ = true;
    return false;
  }
  // The checkpoint's share is tested but not charged, as the next document's id would replace this
  // one. An id of 2 bytes on a page adds 10 for escapes here and needs 12 more free.
  left_ -= size;
  return true;
}

Result<std::string> write_pull_response(const PullResponse& response) {
  std::string out;
  // Room for everything but the documents; only a starting capacity, the string still grows if
  // needed.
  std::size_t reserve = 256;
  for (const ReplicationDoc* doc : response.documents) reserve += replication_doc_size_floor(*doc) + 1;
  out.reserve(reserve);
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

std::size_t pull_response_envelope_size(const SchemaVersions& schema_versions) {
  PullResponse widest;
  widest.checkpoint = PullCheckpoint{std::string(), UINT64_MAX, UINT64_MAX};
  widest.schema_versions = schema_versions;
  // "false" is one byte longer than "true", and UINT64_MAX has the most digits, 20.
  widest.schema_versions_declared = false;
  widest.cutoff = UINT64_MAX;
  auto body = write_pull_response(widest);
  return body ? body->size() : 0;
}

bool filter_by_patient_id(const ReplicationDoc& doc, std::string_view collection, std::string_view patient_id) {
  // A patient's own record matches by id; when that differs, its patientId member is still
  // compared.
  if (collection == "patients" && doc.id == patient_id) return true;
  const std::optional<std::string> patient = doc.rest.patient_id();
  return patient && *patient == patient_id;
}

}  // namespace morvid::sync_server
