#include "sync_server/push_route.h"

#include <exception>
#include <string>

#include "common/log.h"
#include "sync_server/demotion.h"
#include "sync_server/json/json_writer.h"
#include "sync_server/route_reply.h"

namespace morvid::sync_server {

PushDecision decide_push_row(const PushRequest& row, const ReplicationDoc* current, std::uint64_t skew_bound) {
  if (!row.assumedMasterState) return current ? PushDecision::Refuse : PushDecision::Apply;
  if (!current) return PushDecision::Apply;
  if (row.assumedMasterState->updatedAt != current->updatedAt) return PushDecision::Refuse;
  const auto offered = doc_hlc(row.newDocumentState);
  const auto held = doc_hlc(*current);
  if (!offered || !held) return PushDecision::Apply;
  if (offered->ms > skew_bound) return PushDecision::Refuse;
  if (held->ms > skew_bound) return PushDecision::Apply;
  return *offered < *held ? PushDecision::Refuse : PushDecision::Apply;
}

namespace {

bool marks_working_set(std::string_view collection) { return collection == "visits" || collection == "appointments"; }

}  // namespace

http::Response handle_push(const PushRouteCells& cells, std::string_view collection, const http::Headers& headers,
                           std::string_view device_id, std::vector<PushRequest> rows) {
  if (!cells.push_limiter.try_acquire()) return http::Response::json(429, R"({"error":"rate limited"})");
  if (!clinic_header_matches(headers, cells.clinic_id)) return wrong_clinic_reply();
  if (cells.refuse_if_demoted) {
    if (auto refusal = cells.refuse_if_demoted()) return std::move(*refusal);
  }

  const std::string name(collection);
  auto held = cells.store.lock();
  CollectionStore& target = held->collection(name);
  const std::uint64_t now = cells.store.now_ms();
  const std::uint64_t skew_bound = now > UINT64_MAX - kPushSkewBoundMs ? UINT64_MAX : now + kPushSkewBoundMs;

  std::vector<ReplicationDoc> refused;
  for (PushRequest& row : rows) {
    if (row.newDocumentState.id.empty()) continue;
    const ReplicationDoc* current = target.find(row.newDocumentState.id);
    if (decide_push_row(row, current, skew_bound) == PushDecision::Refuse) {
      refused.push_back(*current);
      continue;
    }
    const ReplicationDoc& stored = target.store_accepted(std::move(row.newDocumentState));
    // The copy for the streams is made only while a stream listens.
    if (cells.changes && cells.changes->receiver_count() > 0) cells.changes->send(ChangeMessage{name, stored});
  }
  if (marks_working_set(collection)) held->working_set_dirty = true;

  try {
    record_push_activity(held->activity, device_id, rows.size(), cells.store.now_ms());
  } catch (const std::exception&) {
    std::string line = "[Morvid] ";
    JsonObjectWriter object(line);
    write_string_member(object, "context", "sync-hub");
    write_string_member(object, "action", "push-attribution-failed");
    write_string_member(object, "collection", name);
    object.close();
    log::print_stderr(line);
  }

  std::string body;
  if (auto written = serialize_replication_docs(refused, body); !written) return unserialisable_reply(written.error());
  return encrypted_json_reply(std::move(body));
}

}  // namespace morvid::sync_server
