#include "sync_server/json/replication_doc.h"

#include "common/json_reader.h"
#include "sync_server/json/json_writer.h"

namespace morvid::sync_server {

bool deserialize_replication_doc(json::Reader& reader, ReplicationDoc& out) {
  out = ReplicationDoc{};
  if (!reader.open_object(kReplicationDocExpected)) return false;
  bool has_id = false, has_deleted = false, has_updated_at = false;
  std::string key;
  for (bool first = true;; first = false) {
    auto step = reader.next_member(first, key);
    if (step == json::Reader::Step::Fault) return false;
    if (step == json::Reader::Step::End) break;
    // A repeated known member is refused at its name, before its value.
    bool* seen = key == "id"          ? &has_id
                 : key == "_deleted"  ? &has_deleted
                 : key == "updatedAt" ? &has_updated_at
                                      : nullptr;
    if (seen && *seen) return reader.fail_duplicate_field(key);
    if (!reader.begin_member_value(key)) return false;
    bool ok = true;
    if (seen == &has_id) {
      ok = reader.read_string(out.id);
    } else if (seen == &has_deleted) {
      ok = reader.read_bool(out._deleted);
    } else if (seen == &has_updated_at) {
      ok = reader.read_u64(out.updatedAt);
    } else {
      nlohmann::json value;
      ok = reader.read_value(value);
      if (ok) out.rest[key] = std::move(value);  // a repeated other member keeps its last value
    }
    if (!ok) return false;
    reader.end_member_value();
    if (seen) *seen = true;
  }
  if (!has_id) return reader.fail_missing_field("id");
  if (!has_deleted) return reader.fail_missing_field("_deleted");
  if (!has_updated_at) return reader.fail_missing_field("updatedAt");
  out.seq = 0;
  return true;
}

Status serialize_replication_docs(const std::vector<ReplicationDoc>& docs, std::string& out) {
  out += '[';
  bool first_doc = true;
  for (const auto& doc : docs) {
    if (!first_doc) out += ',';
    first_doc = false;
    if (!doc.rest.is_object()) return make_error("document members are not a JSON object");
    JsonObjectWriter object(out);
    write_string_member(object, "id", doc.id);
    write_bool_member(object, "_deleted", doc._deleted);
    write_u64_member(object, "updatedAt", doc.updatedAt);
    for (const auto& [name, value] : doc.rest.items()) {
      if (auto st = write_json_value(object.member(name), value); !st) return st;
    }
    object.close();
  }
  out += ']';
  return {};
}

}  // namespace morvid::sync_server
