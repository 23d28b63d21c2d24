/*
 * Implements the operations on the hub's in-memory collections and on the device lists and push
 * log beside them. A change is first staged, which allocates its nodes, and then stored, which
 * gives it the next seq and relinks the indexes. Readers walk an index and look up each document
 * by id. The free functions and the methods of the contained structs take no lock, so their
 * callers must hold the store's lock when working on its contents; staging needs none.
 */
#include "sync_server/document_store.h"

#include <algorithm>

namespace morvid::sync_server {

std::uint64_t system_wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

// Files the document under its present seq, so it must run after the seq is set.
void index_patient(PatientIndex& index, const ReplicationDoc& doc) {
  if (auto patient = doc.rest.patient_id()) index[*patient].insert(doc.seq);
}

// Needs the document as it was when indexed, with the same patient and seq. A patient's last entry
// takes the patient's key with it, so the index holds no empty sets.
void unindex_patient(PatientIndex& index, const ReplicationDoc& doc) {
  const auto patient = doc.rest.patient_id();
  if (!patient) return;
  auto it = index.find(*patient);
  if (it == index.end()) return;
  it->second.erase(doc.seq);
  if (it->second.empty()) index.erase(it);
}

}  // namespace

StagedDoc stage_doc(ReplicationDoc doc, std::pmr::memory_resource* memory) {
  if (doc.id.get_allocator().resource() != memory) {
    // Strings of unequal allocators neither swap nor move their storage: the id is made anew.
    std::pmr::string placed(doc.id, memory);
    // Move construction takes over the allocator along with the text, which assignment would not
    // do.
    std::destroy_at(&doc.id);
    std::construct_at(&doc.id, std::move(placed));
  }
  doc.rest.move_text_to(memory);
  StagedDoc staged;
  staged.document = DocumentTable::make_node(std::move(doc), memory);
  // The index entries view the id where it now stays, in the document's place.
  const std::string_view id = staged.document.doc().id;
  staged.id_hash = DocumentTable::hash_of(id);
  SeqIndex seq_entry(memory);
  // Seq 0 is only a placeholder. A node can enter only an index with an equal allocator, so
  // `memory` must be that of the collection which will store the document.
  seq_entry.emplace(0, id);
  staged.seq_entry = seq_entry.extract(seq_entry.begin());
  TimeIndex time_entry(memory);
  time_entry.emplace(staged.document.doc().updatedAt, id);
  staged.time_entry = time_entry.extract(time_entry.begin());
  return staged;
}

const ReplicationDoc& CollectionStore::store_accepted(ReplicationDoc accepted) {
  StagedDoc staged = stage_doc(std::move(accepted), memory());
  return store_staged(staged, documents.find(staged.doc().id, staged.id_hash));
}

const ReplicationDoc& CollectionStore::store_staged(StagedDoc& staged, ReplicationDoc* current) {
  ReplicationDoc& incoming = staged.document.doc();
  // Replacements take a new seq too, so a changed document moves to the end of the seq order and a
  // reader that continues from an earlier seq meets it again.
  incoming.seq = ++last_seq;
  if (!current) {
    // The key must be set while the node is outside the index, since the index is ordered by it.
    staged.seq_entry.key() = incoming.seq;
    seq_index.insert(std::move(staged.seq_entry));
    time_index.insert(std::move(staged.time_entry));
    ReplicationDoc& stored = documents.insert(std::move(staged.document), staged.id_hash);
    index_patient(by_patient, stored);
    return stored;
  }
  ReplicationDoc& held = *current;
  // A document held at seq 3 and replaced when last_seq is 7 has its entry taken out at 3 and put
  // back at 8.
  const std::string_view id = held.id;  // what the key and the entries view; it stays
  // The replaced state's index entries move to the new seq and updatedAt; the staged ones, unused,
  // stay with the caller.
  SeqIndex::node_type seq_entry = seq_index.extract(held.seq);
  if (seq_entry.empty()) seq_entry = std::move(staged.seq_entry);
  seq_entry.key() = incoming.seq;
  // An entry taken from the staged change views the incoming document's id, which is freed with
  // the staged node, so it is pointed at the stored id.
  seq_entry.mapped() = id;
  seq_index.insert(std::move(seq_entry));
  // The search needs the old updatedAt, so it comes before the swap below.
  const auto held_time = time_index.find(TimeKey(held.updatedAt, id));
  TimeIndex::node_type time_entry =
      held_time == time_index.end() ? std::move(staged.time_entry) : time_index.extract(held_time);
  time_entry.value() = TimeKey(incoming.updatedAt, id);
  time_index.insert(std::move(time_entry));
  // Must come before the swap, while `held` still has the old patient and seq; the new ones are
  // indexed after it.
  unindex_patient(by_patient, held);
  // Everything but the id changes places, so the replaced state goes back with the staged node.
  std::swap(held._deleted, incoming._deleted);
  std::swap(held.updatedAt, incoming.updatedAt);
  std::swap(held.seq, incoming.seq);
  std::swap(held.rest, incoming.rest);
  index_patient(by_patient, held);
  return held;
}

DocPage collect_docs_after_seq(const CollectionStore& docs, std::uint64_t start, std::uint64_t limit,
                               ReplyBudget& budget) {
  DocPage page;
  std::uint64_t visited = 0;
  // The limit counts index entries visited, not documents returned, so a page may be shorter than
  // the limit although more entries follow.
  for (auto it = docs.seq_index.lower_bound(start); it != docs.seq_index.end() && visited < limit; ++it, ++visited) {
    const ReplicationDoc* doc = docs.find(it->second);
    if (!doc) continue;
    if (!budget.take(*doc)) break;
    page.push_back(doc);
  }
  return page;
}

DocPage collect_patient_docs(const CollectionStore& docs, std::string_view collection, std::string_view patient_id,
                             ReplyBudget& budget) {
  std::vector<std::uint64_t> seqs;
  if (auto listed = docs.by_patient.find(patient_id); listed != docs.by_patient.end()) {
    seqs.assign(listed->second.begin(), listed->second.end());
  }
  if (collection == "patients") {
    if (const ReplicationDoc* own = docs.find(patient_id)) {
      // Inserted in place to keep the order. With 4 and 9 listed, an own record at 6 gives 4, 6,
      // 9. If its "patientId" names itself, its seq is there twice, side by side, and unique drops
      // one.
      seqs.insert(std::lower_bound(seqs.begin(), seqs.end(), own->seq), own->seq);
    }
  }
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  DocPage page;
  for (std::uint64_t seq : seqs) {
    auto entry = docs.seq_index.find(seq);
    const ReplicationDoc* doc = entry == docs.seq_index.end() ? nullptr : docs.find(entry->second);
    if (!doc) continue;
    // The document the budget refuses is left out, and so are those after it, even if a smaller
    // one would fit.
    if (!budget.take(*doc)) break;
    page.push_back(doc);
  }
  return page;
}

void ActivePatients::add(const ReplicationDoc& doc, bool appointment) {
  if (doc._deleted) return;
  auto patient = doc.rest.patient_id();
  if (!patient) return;
  Marks& marks = patients[*patient];
  // Marks are multisets because two documents may share an updatedAt, and removing one must leave
  // the other's mark.
  marks.updated.insert(doc.updatedAt);
  if (appointment) marks.starts.insert(doc.rest.start_time());
}

// Takes back what add entered, so it needs the document's earlier state and the same `appointment`
// value. Erasing by iterator removes one mark, where erasing by value would remove all equal ones.
void ActivePatients::remove(const ReplicationDoc& doc, bool appointment) {
  if (doc._deleted) return;
  auto patient = doc.rest.patient_id();
  if (!patient) return;
  auto it = patients.find(*patient);
  if (it == patients.end()) return;
  Marks& marks = it->second;
  if (auto u = marks.updated.find(doc.updatedAt); u != marks.updated.end()) marks.updated.erase(u);
  if (appointment) {
    if (auto s = marks.starts.find(doc.rest.start_time()); s != marks.starts.end()) marks.starts.erase(s);
  }
  if (marks.updated.empty() && marks.starts.empty()) patients.erase(it);
}

bool ActivePatients::active(std::string_view patient_id, std::uint64_t cutoff, std::uint64_t day_start) const {
  auto it = patients.find(patient_id);
  if (it == patients.end()) return false;
  const Marks& marks = it->second;
  // The last mark of a set is its largest, so if it lies below the bound, the others do too.
  return (!marks.updated.empty() && *marks.updated.rbegin() >= cutoff) ||
         (!marks.starts.empty() && *marks.starts.rbegin() >= day_start);
}

const CollectionStore* StoreContents::find_collection(std::string_view name) const {
  auto it = collections.find(name);
  return it == collections.end() ? nullptr : &it->second;
}

CollectionStore& StoreContents::collection(const std::string& name) {
  // Built in place, since a collection can be neither copied nor moved, and given the arena for
  // its documents and ordered indexes.
  return collections.try_emplace(name, &arena).first->second;
}

std::optional<std::string> sanitize_stream_device_id(std::string_view raw) {
  std::string kept;
  for (char c : raw) {
    if (kept.size() == kMaxStreamDeviceIdLength) break;
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (allowed) kept += c;
  }
  // Tested after the filtering, so "un.known" also gives none.
  if (kept.empty() || kept == "unknown") return std::nullopt;
  return kept;
}

// A new entry starts at 0, so the first stream makes it 1.
void register_stream_device(StreamRegistry& registry, const std::string& device_id) { ++registry[device_id]; }

void unregister_stream_device(StreamRegistry& registry, const std::string& device_id) {
  auto it = registry.find(device_id);
  if (it == registry.end()) return;
  if (it->second <= 1) {
    registry.erase(it);
  } else {
    --it->second;
  }
}

void record_push_activity(std::deque<PushActivity>& activity, std::string_view device_id, std::uint64_t count,
                          std::uint64_t at_ms) {
  while (activity.size() >= kMaxPushActivity) activity.pop_front();
  activity.push_back(PushActivity{std::string(device_id), "push", count, at_ms});
}

// An empty clock function is replaced by the system clock, so now_ms can call it untested.
HubDocumentStore::HubDocumentStore(StoreStartValues start, WallClock wall_clock)
    : start_(std::move(start)), wall_clock_(wall_clock ? std::move(wall_clock) : WallClock(system_wall_clock_ms)) {}

std::size_t HubDocumentStore::stream_device_count() {
  auto held = lock();
  return held->stream_devices.size();
}

namespace {

// A device seen exactly 90 s ago is kept; only a longer silence removes it.
void forget_quiet_devices(StoreContents& contents, std::chrono::steady_clock::time_point now) {
  for (auto it = contents.recent_devices.begin(); it != contents.recent_devices.end();) {
    if (now - it->second > kRecentDeviceWindow) {
      it = contents.recent_devices.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void HubDocumentStore::note_verified_device(std::string_view device_id, std::chrono::steady_clock::time_point now) {
  auto listed = sanitize_stream_device_id(device_id);
  auto held = lock();
  // An id that sanitises to none is listed as received, so the device still counts.
  auto& seen = held->recent_devices[listed ? *listed : std::string(device_id)];
  // Callers read the time before they get the lock, so an older instant may arrive later; it must
  // not set the entry back.
  if (seen < now) seen = now;
  // Certified devices are few; the sweep only keeps a long-running hub from collecting stale ids.
  if (held->recent_devices.size() > 256) forget_quiet_devices(*held, now);
}

// Drops quiet devices first, then counts the union of both lists. Streams A and B with recent
// devices B and C give 3.
std::size_t client_count_locked(StoreContents& contents, std::chrono::steady_clock::time_point now) {
  forget_quiet_devices(contents, now);
  std::size_t count = contents.stream_devices.size();
  for (const auto& [id, at] : contents.recent_devices) {
    if (!contents.stream_devices.count(id)) ++count;
  }
  return count;
}

// The mutex is not recursive, so code that already holds the store must call client_count_locked
// instead.
std::size_t HubDocumentStore::client_count(std::chrono::steady_clock::time_point now) {
  auto held = lock();
  return client_count_locked(*held, now);
}

}  // namespace morvid::sync_server
