#include "sync_server/push_route.h"

#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/log.h"
#include "sync_server/demotion.h"
#include "sync_server/json/json_writer.h"
#include "sync_server/route_reply.h"
#include "sync_server/working_set.h"

namespace morvid::sync_server {

PushDecision decide_push_row(const PushRequest& row, const ReplicationDoc* current, std::uint64_t skew_bound) {
  return decide_push_row(row.assumedMasterState, row.newDocumentState, current, skew_bound);
}

PushDecision decide_push_row(const std::optional<ReplicationDoc>& assumed, const ReplicationDoc& offered_doc,
                             const ReplicationDoc* current, std::uint64_t skew_bound) {
  if (!assumed) return current ? PushDecision::Refuse : PushDecision::Apply;
  if (!current) return PushDecision::Apply;
  // The push went over another state than the one held: the device merges. Two saves in one
  // millisecond give two states one updatedAt; the assumed state's clock stamp, when it names
  // one, tells them apart (an assumed state sent without one is matched by updatedAt alone).
  if (assumed->updatedAt != current->updatedAt) return PushDecision::Refuse;
  if (const auto assumed_hlc = assumed->rest.hlc(); assumed_hlc && assumed_hlc != current->rest.hlc()) {
    return PushDecision::Refuse;
  }
  const auto offered = doc_hlc(offered_doc);
  const auto held = doc_hlc(*current);
  if (!offered || !held) return PushDecision::Apply;
  if (offered->ms > skew_bound) return PushDecision::Refuse;
  if (held->ms > skew_bound) return PushDecision::Apply;
  return *offered < *held ? PushDecision::Refuse : PushDecision::Apply;
}

namespace {

// The refused rows' part of the reply: for each, the hub's state of its document when the row
// was checked. Stored documents change in place, so a state that a later row of the same body
// replaces is written out just before; the others are written once every row is decided. Once
// the reply certainly exceeds what can be signed, nothing more of it is kept (every row is still
// decided and applied).
class RefusedRows {
 public:
  void add(const ReplicationDoc& current) {
    if (!budget_.take(current)) return;
    const std::size_t index = rows_.size();
    rows_.push_back(Row{&current, kNone});
    pending_[&current].push_back(index);
  }
  void keep_before_change(const ReplicationDoc& current) {
    auto it = pending_.find(&current);
    if (it == pending_.end()) return;
    std::string text;
    write_replication_doc(text, current);
    for (std::size_t index : it->second) rows_[index].kept = kept_.size();
    kept_.push_back(std::move(text));
    pending_.erase(it);
  }
  bool too_large() const { return budget_.exceeded(); }
  std::string reply_body() const {
    std::string body;
    std::size_t size = 2;
    for (const Row& row : rows_) size += (row.kept == kNone ? replication_doc_size_floor(*row.doc) : kept_[row.kept].size()) + 1;
    body.reserve(size + 64);
    body += '[';
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (i) body += ',';
      if (rows_[i].kept == kNone) {
        write_replication_doc(body, *rows_[i].doc);
      } else {
        body += kept_[rows_[i].kept];
      }
    }
    body += ']';
    return body;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Row {
    const ReplicationDoc* doc;
    std::size_t kept;  // its text in kept_, or kNone while the document stands as it was
  };
  ReplyBudget budget_;
  std::vector<Row> rows_;
  std::vector<std::string> kept_;
  std::unordered_map<const ReplicationDoc*, std::vector<std::size_t>> pending_;
};

}  // namespace

http::Response handle_push(const PushRouteCells& cells, std::string_view collection, const http::Headers& headers,
                           std::string_view device_id, std::vector<PushRequest> rows) {
  if (!cells.push_limiter.try_acquire()) return rate_limited_reply();
  if (!clinic_header_matches(headers, cells.clinic_id)) return wrong_clinic_reply();
  if (cells.refuse_if_demoted) {
    if (auto refusal = cells.refuse_if_demoted()) return std::move(*refusal);
  }

  const std::string name(collection);
  // What allocates is done before the lock: each row's store entries and, while a stream
  // listens, its copy for the streams (whose seq is set under the lock).
  struct Change {
    const std::optional<ReplicationDoc>* assumed;
    StagedDoc staged;
  };
  std::vector<Change> changes;
  changes.reserve(rows.size());
  std::vector<ChangeMessage> copies;
  const bool copy_for_streams = cells.changes && cells.changes->receiver_count() > 0;
  for (PushRequest& row : rows) {
    if (row.newDocumentState.id.empty()) continue;
    if (copy_for_streams) copies.push_back(ChangeMessage{name, row.newDocumentState});
    changes.push_back(
        Change{&row.assumedMasterState, stage_doc(std::move(row.newDocumentState), cells.store.document_memory())});
  }

  std::vector<ChangeMessage> outgoing;
  std::unique_lock<std::mutex> send_order;
  std::string reply;
  bool too_large = false;
  {
    auto held = cells.store.lock();
    CollectionStore& target = held->collection(name);
    const std::uint64_t now = cells.store.now_ms();
    const std::uint64_t skew_bound = now > UINT64_MAX - kPushSkewBoundMs ? UINT64_MAX : now + kPushSkewBoundMs;
    // Asked again under the lock, so that a stream subscribed before it sees every change stored after.
    const bool streams_listen = cells.changes && cells.changes->receiver_count() > 0;
    if (streams_listen) outgoing.reserve(changes.size());

    RefusedRows refused;
    // Each look-up's slots are asked for a few rows ahead, so that their cache misses overlap.
    constexpr std::size_t kLookAhead = 8;
    for (std::size_t i = 0; i < changes.size() && i < kLookAhead; ++i) target.documents.prefetch(changes[i].staged.id_hash);
    for (std::size_t i = 0; i < changes.size(); ++i) {
      Change& change = changes[i];
      if (i + kLookAhead < changes.size()) target.documents.prefetch(changes[i + kLookAhead].staged.id_hash);
      ReplicationDoc* current = target.documents.find(change.staged.doc().id, change.staged.id_hash);
      if (decide_push_row(*change.assumed, change.staged.doc(), current, skew_bound) == PushDecision::Refuse) {
        refused.add(*current);
        continue;
      }
      if (current) {
        refused.keep_before_change(*current);
        forget_working_set_marks(*held, collection, *current);
      }
      const ReplicationDoc& stored = target.store_staged(change.staged, current);
      note_working_set_marks(*held, collection, stored);
      if (!streams_listen) continue;
      if (i < copies.size()) {
        copies[i].document.seq = stored.seq;
        outgoing.push_back(std::move(copies[i]));
      } else {
        outgoing.push_back(ChangeMessage{name, stored});  // the stream subscribed after the copies were made
      }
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

    too_large = refused.too_large();
    if (!too_large) reply = refused.reply_body();
    // Changes go out in seq order: a later push that stored after this one waits here, its own
    // store work done, until this one has sent.
    if (!outgoing.empty()) send_order = cells.store.hold_change_order();
  }
  for (ChangeMessage& message : outgoing) cells.changes->send(std::move(message));
  if (send_order) send_order.unlock();
  // The replaced states and unused entries are freed from here on, outside the lock.

  if (too_large) return oversized_reply();
  return encrypted_json_reply(std::move(reply));
}

}  // namespace morvid::sync_server
