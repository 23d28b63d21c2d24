// The hub's in-memory document store: every replicated collection with its documents (each kept
// as the JSON text the replies copy), its change counter, its two ordered indexes and an index by
// patient, plus the hub-wide bookkeeping kept under the same lock (devices with an open change
// stream, recently verified devices, the push log and the working-set cache of the pull route).
// Nothing is written to disk; every hub start makes a new, empty store. One mutex guards
// everything that changes; the four start values never change and are read without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <map>
#include <memory_resource>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "sync_server/broadcast.h"
#include "sync_server/doc_arena.h"
#include "sync_server/doc_table.h"
#include "sync_server/json/pull_reply.h"
#include "sync_server/json/replication_doc.h"

namespace morvid::sync_server {

// Wall-clock milliseconds since 1970-01-01 UTC (0 for a clock set earlier). Injected so that tests
// can place the hub at any moment.
using WallClock = std::function<std::uint64_t()>;
std::uint64_t system_wall_clock_ms();

// (updatedAt, id): ordered by updatedAt, then by the id's bytes (a prefix sorts first). The id is
// a view of the stored document's.
using TimeKey = std::pair<std::uint64_t, std::string_view>;
struct TimeKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (a.first != b.first) return a.first < b.first;
    return std::string_view(a.second) < std::string_view(b.second);
  }
};
using TimeIndex = std::pmr::set<TimeKey, TimeKeyLess>;

// "patientId" text to the seqs of the documents whose "patientId" is that JSON string.
using PatientIndex = std::unordered_map<std::string, std::set<std::uint64_t>, TransparentStringHash, std::equal_to<>>;

// A change made ready for the store before its lock is taken: the entries it takes in the
// document map and the two ordered indexes, allocated from the store's memory beforehand (its
// text moved there too), so that
// storing it under the lock allocates nothing but a rare growth of the map's buckets. Once
// stored, it holds what is left to free (the replaced state, unused entries), to be dropped after
// the lock is let go.
struct StagedDoc {
  DocumentTable::Node document;
  std::uint64_t id_hash = 0;        // DocumentTable::hash_of its id
  SeqIndex::node_type seq_entry;    // its seq is set when stored
  TimeIndex::node_type time_entry;  // (updatedAt, id)

  const ReplicationDoc& doc() const { return document.doc(); }
};
StagedDoc stage_doc(ReplicationDoc doc, std::pmr::memory_resource* memory);

// One collection: the current state of each document (tombstones included) and its indexes.
// Invariant: seq_index and time_index hold exactly one entry per document, at its current seq
// and updatedAt; by_patient one for each document with a string "patientId", at its seq. The
// documents and both indexes take their memory from `memory` (the store's arena; the heap when
// none is given).
struct CollectionStore {
  explicit CollectionStore(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : documents(memory), seq_index(memory), time_index(memory) {}
  CollectionStore(const CollectionStore&) = delete;
  CollectionStore& operator=(const CollectionStore&) = delete;

  DocumentTable documents;
  std::uint64_t last_seq = 0;
  SeqIndex seq_index;
  TimeIndex time_index;
  PatientIndex by_patient;

  std::pmr::memory_resource* memory() const { return documents.memory(); }
  const ReplicationDoc* find(std::string_view id) const { return documents.find(id); }
  ReplicationDoc* find(std::string_view id) { return documents.find(id); }
  std::size_t size() const { return documents.size(); }
  // Stores an accepted change under the next sequence number, replacing the document's earlier
  // state and its index entries; returns the stored row.
  const ReplicationDoc& store_accepted(ReplicationDoc accepted);
  // The same for a staged change; what the store no longer needs stays in `staged`. `current` is
  // what find() gives for its id, looked up by the caller already.
  const ReplicationDoc& store_staged(StagedDoc& staged, ReplicationDoc* current);
};

// The documents named by the index entries at or after `start`, in ascending order, visiting at
// most `limit` entries; an entry whose document is gone is skipped but counted. Stops early
// when the budget runs out.
DocPage collect_docs_after_seq(const CollectionStore& docs, std::uint64_t start, std::uint64_t limit,
                               ReplyBudget& budget);

// Every document of the patient, deleted ones included, in ascending seq (from the patient
// index, and in "patients" the patient's own record). Stops early when the budget runs out.
DocPage collect_patient_docs(const CollectionStore& docs, std::string_view collection, std::string_view patient_id,
                             ReplyBudget& budget);

// The working set's view of the active patients: for each patient id, the updatedAt of its
// visits and appointments and the start times of its appointments, deleted ones left out. The
// push route keeps it current; a patient is active for a cutoff and a day start when one of its
// updatedAt is at or above the cutoff or one of its start times at or after the day start.
struct ActivePatients {
  struct Marks {
    std::multiset<std::uint64_t> updated;
    std::multiset<std::uint64_t> starts;
  };
  std::unordered_map<std::string, Marks, TransparentStringHash, std::equal_to<>> patients;

  void add(const ReplicationDoc& doc, bool appointment);
  void remove(const ReplicationDoc& doc, bool appointment);
  bool active(std::string_view patient_id, std::uint64_t cutoff, std::uint64_t day_start) const;
};

// The message of the change broadcast: one accepted change, its seq set.
struct ChangeMessage {
  std::string collection;
  ReplicationDoc document;
};
using ChangeSender = BroadcastSender<ChangeMessage>;
using ChangeReceiver = BroadcastReceiver<ChangeMessage>;
// The device-count broadcast: the number of devices with an open change stream.
using DeviceCountSender = BroadcastSender<std::uint64_t>;
using DeviceCountReceiver = BroadcastReceiver<std::uint64_t>;

inline constexpr std::size_t kChangeBroadcastCapacity = 256;
inline constexpr std::size_t kDeviceCountBroadcastCapacity = 64;

// One entry of the push log.
struct PushActivity {
  std::string device_id;
  std::string op;  // always "push"
  std::uint64_t count = 0;
  std::uint64_t at = 0;  // wall-clock ms
};
inline constexpr std::size_t kMaxPushActivity = 1000;

// Sanitised device id to the number of its open change streams (at least 1 while listed).
using StreamRegistry = std::unordered_map<std::string, std::uint64_t>;

// The id under which a device is listed: ASCII letters, digits, "-" and "_" kept in order, every
// other character dropped, at most 128 kept; an empty result or "unknown" gives none.
std::optional<std::string> sanitize_stream_device_id(std::string_view raw);
inline constexpr std::size_t kMaxStreamDeviceIdLength = 128;

// A device counts as connected for this long after its last verified request.
inline constexpr std::chrono::seconds kRecentDeviceWindow{90};

// Everything of the store that changes; reached only through HubDocumentStore::lock(), but for
// the arena, which has a lock of its own.
struct StoreContents {
  DocArena arena;  // first, so that it outlives every document
  std::unordered_map<std::string, CollectionStore, TransparentStringHash, std::equal_to<>> collections;
  StreamRegistry stream_devices;
  // Device id to the monotonic instant of its last verified request.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> recent_devices;
  std::deque<PushActivity> activity;  // oldest first
  // The pull route's working-set cache: the active patients as of the cutoff and day start of
  // its last refresh.
  ActivePatients active_patients;
  std::uint64_t working_set_cutoff = 0;
  std::uint64_t working_set_day_start = 0;
  std::optional<std::uint64_t> working_set_day;
  bool working_set_dirty = true;

  // A name the store does not hold reads as none (an empty collection to the readers).
  const CollectionStore* find_collection(std::string_view name) const;
  CollectionStore& collection(const std::string& name);  // created empty when absent
};

// Adds one to the device's count of open streams (inserting it with 1).
void register_stream_device(StreamRegistry& registry, const std::string& device_id);
// Takes one away, removing the entry at its last stream; an id not listed changes nothing.
void unregister_stream_device(StreamRegistry& registry, const std::string& device_id);

// Appends a push-log entry, first dropping the oldest until 999 remain when the log is full.
void record_push_activity(std::deque<PushActivity>& activity, std::string_view device_id, std::uint64_t count,
                          std::uint64_t at_ms);

struct StoreStartValues {
  std::string ip;
  std::string boot_nonce;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::uint16_t port = 0;
};

class HubDocumentStore {
 public:
  explicit HubDocumentStore(StoreStartValues start, WallClock wall_clock = system_wall_clock_ms);
  HubDocumentStore(const HubDocumentStore&) = delete;
  HubDocumentStore& operator=(const HubDocumentStore&) = delete;

  // The store's mutex held for the life of the returned guard.
  class Held {
   public:
    StoreContents* operator->() const { return contents_; }
    StoreContents& operator*() const { return *contents_; }

   private:
    friend class HubDocumentStore;
    Held(std::mutex& mutex, StoreContents& contents) : lock_(mutex), contents_(&contents) {}
    std::unique_lock<std::mutex> lock_;
    StoreContents* contents_;
  };
  Held lock() { return Held(mutex_, contents_); }

  // The start values, fixed for the life of the store.
  const std::string& ip() const { return start_.ip; }
  const std::string& boot_nonce() const { return start_.boot_nonce; }
  std::chrono::steady_clock::time_point started_at() const { return start_.started_at; }
  std::uint16_t port() const { return start_.port; }

  // The memory documents are staged in before they are stored (needs no lock).
  std::pmr::memory_resource* document_memory() { return &contents_.arena; }

  // The store's wall clock (ms since 1970).
  std::uint64_t now_ms() const { return wall_clock_(); }

  // Held by a push from just before it lets the store's lock go until its changes are on the
  // broadcast, so that they go out in seq order. Taken only with the store's lock held.
  std::unique_lock<std::mutex> hold_change_order() { return std::unique_lock<std::mutex>(change_order_); }

  // Devices with at least one open change stream (takes the lock).
  std::size_t stream_device_count();
  // Records that a request of this device passed verification (takes the lock). Listed under the
  // sanitised id, so that a device with a stream and requests counts once.
  void note_verified_device(std::string_view device_id,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // The hub's clientCount: distinct devices with an open change stream or a verified request in
  // the last 90 s (takes the lock).
  std::size_t client_count(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  const StoreStartValues start_;
  const WallClock wall_clock_;
  std::mutex mutex_;
  StoreContents contents_;
  std::mutex change_order_;
};

// The same count on contents already held.
std::size_t client_count_locked(StoreContents& contents, std::chrono::steady_clock::time_point now);

}  // namespace morvid::sync_server
