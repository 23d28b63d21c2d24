// GET /:collection/pull/stream: server-sent events telling one open connection every change the
// hub accepts for that collection, the number of devices with an open change stream, and that it
// fell behind. The stream is registered under the verified device's id (not the id the query
// names) and released exactly once, however it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "common/http/message.h"
#include "sync_server/document_store.h"
#include "sync_server/json/route_inputs.h"

namespace morvid::sync_server {

inline constexpr std::chrono::milliseconds kStreamKeepAlive{15'000};

using StreamCounter = std::atomic<std::uint64_t>;

// What one open stream has registered, undone by release_stream_subscription.
struct StreamSubscription {
  std::shared_ptr<HubDocumentStore> store;  // held only with a device id
  std::optional<std::string> device_id;
  std::shared_ptr<StreamCounter> open_streams;
  std::shared_ptr<DeviceCountSender> device_counts;
};

// One less open stream; with a device id, one less stream of that device and the new device
// count sent (under the store's lock).
void release_stream_subscription(StreamSubscription& subscription);

// The wire forms of the stream's events.
std::string device_count_event(std::uint64_t count);
std::string lagged_event(std::uint64_t missed);
// A data event: the document with its hub seq, every object's members in byte order.
std::string change_event(const ReplicationDoc& doc);

// The event source of one stream (sync_pull_stream): the opening device_count on the first poll,
// then document changes of its collection, device counts and lag notices.
class ChangeStreamSource : public http::EventSource {
 public:
  ChangeStreamSource(std::string collection, ChangeReceiver changes, DeviceCountReceiver counts,
                     std::shared_ptr<HubDocumentStore> store, StreamSubscription subscription);
  ~ChangeStreamSource() override;

  void start(std::function<void()> wake) override;
  Poll poll() override;
  // Runs the release now (at most once); the destructor runs it otherwise.
  void release();

 private:
  enum class Step { Took, Empty, Closed };
  Step take_change(std::string& out);
  Step take_count(std::string& out);

  std::string collection_;
  ChangeReceiver changes_;
  DeviceCountReceiver counts_;
  std::shared_ptr<HubDocumentStore> store_;
  std::optional<StreamSubscription> subscription_;
  std::minstd_rand coin_;
  bool opened_ = false;
  bool ended_ = false;
  std::size_t emitted_ = 0;
};

// The cells of the hub's application state that the stream route uses.
struct StreamRouteCells {
  std::string_view clinic_id;
  std::shared_ptr<HubDocumentStore> store;
  ChangeSender& changes;
  std::shared_ptr<StreamCounter> open_streams;
  std::shared_ptr<DeviceCountSender> device_counts;
  std::chrono::milliseconds keep_alive = kStreamKeepAlive;
};

// 403 with an empty body when the query's clinicId is missing or different; otherwise the
// stream is subscribed, counted and registered under verified_device_id, the device count is
// sent, and the answer is the 200 event stream.
http::Response handle_pull_stream(const StreamRouteCells& cells, std::string_view collection,
                                  const StreamQuery& query, std::string_view verified_device_id);

}  // namespace morvid::sync_server
