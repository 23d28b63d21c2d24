#include "sync_server/document_store.h"

namespace morvid::sync_server {

std::uint64_t system_wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

const ReplicationDoc* CollectionStore::find(std::string_view id) const {
  auto it = documents.find(std::string(id));
  return it == documents.end() ? nullptr : &it->second;
}

const ReplicationDoc& CollectionStore::store_accepted(ReplicationDoc accepted) {
  accepted.seq = ++last_seq;
  auto it = documents.find(accepted.id);
  if (it != documents.end()) {
    seq_index.erase(it->second.seq);
    time_index.erase(TimeKey(it->second.updatedAt, accepted.id));
    seq_index.emplace(accepted.seq, accepted.id);
    time_index.emplace(accepted.updatedAt, accepted.id);
    it->second = std::move(accepted);
  } else {
    seq_index.emplace(accepted.seq, accepted.id);
    time_index.emplace(accepted.updatedAt, accepted.id);
    std::string key = accepted.id;
    it = documents.emplace(std::move(key), std::move(accepted)).first;
  }
  return it->second;
}

const CollectionStore* StoreContents::find_collection(std::string_view name) const {
  auto it = collections.find(std::string(name));
  return it == collections.end() ? nullptr : &it->second;
}

CollectionStore& StoreContents::collection(const std::string& name) { return collections[name]; }

std::optional<std::string> sanitize_stream_device_id(std::string_view raw) {
  std::string kept;
  for (char c : raw) {
    if (kept.size() == kMaxStreamDeviceIdLength) break;
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (allowed) kept += c;
  }
  if (kept.empty() || kept == "unknown") return std::nullopt;
  return kept;
}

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

HubDocumentStore::HubDocumentStore(StoreStartValues start, WallClock wall_clock)
    : start_(std::move(start)), wall_clock_(wall_clock ? std::move(wall_clock) : WallClock(system_wall_clock_ms)) {}

std::size_t HubDocumentStore::stream_device_count() {
  auto held = lock();
  return held->stream_devices.size();
}

namespace {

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
  auto& seen = held->recent_devices[listed ? *listed : std::string(device_id)];
  if (seen < now) seen = now;
  // Certified devices are few; the sweep only keeps a long-running hub from collecting stale ids.
  if (held->recent_devices.size() > 256) forget_quiet_devices(*held, now);
}

std::size_t client_count_locked(StoreContents& contents, std::chrono::steady_clock::time_point now) {
  forget_quiet_devices(contents, now);
  std::size_t count = contents.stream_devices.size();
  for (const auto& [id, at] : contents.recent_devices) {
    if (!contents.stream_devices.count(id)) ++count;
  }
  return count;
}

std::size_t HubDocumentStore::client_count(std::chrono::steady_clock::time_point now) {
  auto held = lock();
  return client_count_locked(*held, now);
}

}  // namespace morvid::sync_server
