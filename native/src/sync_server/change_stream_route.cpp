/*
 * Serves one open change stream from subscription to release. handle_pull_stream subscribes to the
 * change and device-count channels, registers the device and gives both receivers to a
 * ChangeStreamSource. The server then polls that source, which drains the receivers into event
 * text until one of the channels closes. The device registry lives in the store and is changed
 * under its lock, on opening and on release alike, and each of these changes is followed by a new
 * count to the other streams.
 */
#include "sync_server/change_stream_route.h"

#include "sync_server/json/canonical_json.h"
#include "sync_server/json/json_writer.h"

namespace morvid::sync_server {

namespace {

// Events written in one poll at most, so that one busy stream cannot hold its worker; the
// server polls again at once after writing them.
constexpr std::size_t kMaxEventsPerPoll = 256;

}  // namespace

// A subscription without a device id only lowers the stream counter. The count is sent while the
// store is locked, and send runs the wakers on this thread, so a waker must not wait for the
// store.
void release_stream_subscription(StreamSubscription& subscription) {
  if (subscription.open_streams) subscription.open_streams->fetch_sub(1);
  if (!subscription.device_id || !subscription.store) return;
  auto held = subscription.store->lock();
  unregister_stream_device(held->stream_devices, *subscription.device_id);
  if (subscription.device_counts) subscription.device_counts->send(held->stream_devices.size());
}

std::string device_count_event(std::uint64_t count) {
  std::string data;
  JsonObjectWriter object(data);
  write_u64_member(object, "count", count);
  object.close();
  return http::sse_event("device_count", data);
}

std::string lagged_event(std::uint64_t missed) {
  std::string data;
  write_json_u64(data, missed);
  return http::sse_event("lagged", data);
}

// Merges two sorted lists, so the stored members must already be in byte order; a stored "id"
// after a greater name would appear twice. With id "x", hub seq 9 and updatedAt 5, the stored
// {"name":"A","seq":4} becomes {"_deleted":false,"id":"x","name":"A","seq":9,"updatedAt":5}.
std::string change_event(const ReplicationDoc& doc) {
  // The document's members and the hub's seq, all in byte order of their names: the four the hub
  // sets go between the stored members (a stored "seq" gives way to the hub's).
  std::string id_text, updated_text, seq_text;
  write_json_string(id_text, doc.id);
  write_json_u64(updated_text, doc.updatedAt);
  write_json_u64(seq_text, doc.seq);
  const std::pair<std::string_view, std::string_view> fixed[] = {
      {"_deleted", doc._deleted ? "true" : "false"}, {"id", id_text}, {"seq", seq_text}, {"updatedAt", updated_text}};
  std::string data = "{";
  std::size_t next = 0;
  auto put_fixed = [&] {
    if (data.size() > 1) data += ',';
    data += '"';
    data += fixed[next].first;
    data += "\":";
    data += fixed[next].second;
    ++next;
  };
  const std::string_view members(doc.rest.text());
  std::size_t at = 0;
  while (auto member = next_canonical_member(members, at)) {
    // Names are compared in decoded form, because an escape sequence would otherwise sort by its
    // backslash.
    const std::string decoded = member->name.find('\\') == std::string_view::npos
                                    ? std::string(member->name)
                                    : decode_canonical_string(member->name);
    while (next < std::size(fixed) && fixed[next].first < decoded) put_fixed();
    if (next < std::size(fixed) && fixed[next].first == decoded) {
      put_fixed();
      continue;
    }
    if (data.size() > 1) data += ',';
    // The first character of whole is dropped, as the separator has just been written according to
    // the output's own position.
    data += member->whole.substr(1);
  }
  while (next < std::size(fixed)) put_fixed();
  data += '}';
  return http::sse_event(data);
}

ChangeStreamSource::ChangeStreamSource(std::string collection, ChangeReceiver changes, DeviceCountReceiver counts,
                                       std::shared_ptr<HubDocumentStore> store, StreamSubscription subscription)
    : collection_(std::move(collection)),
      changes_(std::move(changes)),
      counts_(std::move(counts)),
      store_(std::move(store)),
      subscription_(std::move(subscription)),
      coin_(std::random_device{}()) {}

ChangeStreamSource::~ChangeStreamSource() { release(); }

// The subscription is moved out and cleared first, so a later call, including the destructor's,
// finds nothing to undo.
void ChangeStreamSource::release() {
  if (!subscription_) return;
  StreamSubscription subscription = std::move(*subscription_);
  subscription_.reset();
  release_stream_subscription(subscription);
}

void ChangeStreamSource::start(std::function<void()> wake) {
  changes_.set_waker(wake);
  counts_.set_waker(std::move(wake));
}

// A change of another collection is consumed without output and still answers Took, so the caller
// goes on to the next message. The channel carries all collections, so a lag notice may count
// changes this stream would have skipped.
ChangeStreamSource::Step ChangeStreamSource::take_change(std::string& out) {
  auto polled = changes_.try_recv();
  if (auto* message = std::get_if<ChangeMessage>(&polled)) {
    if (message->collection == collection_) {
      out += change_event(message->document);
      ++emitted_;
    }
    return Step::Took;
  }
  if (auto* lagged = std::get_if<BroadcastLagged>(&polled)) {
    out += lagged_event(lagged->missed);
    ++emitted_;
    return Step::Took;
  }
  return std::holds_alternative<BroadcastClosed>(polled) ? Step::Closed : Step::Empty;
}

ChangeStreamSource::Step ChangeStreamSource::take_count(std::string& out) {
  auto polled = counts_.try_recv();
  if (auto* count = std::get_if<std::uint64_t>(&polled)) {
    out += device_count_event(*count);
    ++emitted_;
    return Step::Took;
  }
  if (std::holds_alternative<BroadcastLagged>(polled)) {
    // Lost counts are not replayed: the current one is read instead.
    out += device_count_event(store_->stream_device_count());
    ++emitted_;
    return Step::Took;
  }
  return std::holds_alternative<BroadcastClosed>(polled) ? Step::Closed : Step::Empty;
}

http::EventSource::Poll ChangeStreamSource::poll() {
  Poll result;
  if (ended_) {
    result.ended = true;
    return result;
  }
  emitted_ = 0;
  if (!opened_) {
    opened_ = true;
    result.text += device_count_event(store_->stream_device_count());
    ++emitted_;
  }
  while (emitted_ < kMaxEventsPerPoll) {
    // A coin picks which channel is tried first in each round, so a steady flow on one cannot
    // starve the other. The second is tried only when the first is empty, and the loop stops when
    // both are.
    const bool changes_first = (coin_() & 1U) != 0;
    Step step = changes_first ? take_change(result.text) : take_count(result.text);
    if (step == Step::Empty) step = changes_first ? take_count(result.text) : take_change(result.text);
    if (step == Step::Empty) break;
    // One closed channel ends the stream, even if the other still holds messages. Text gathered
    // earlier in this poll is returned together with the end.
    if (step == Step::Closed) {
      release();
      ended_ = true;
      result.ended = true;
      break;
    }
  }
  return result;
}

http::Response handle_pull_stream(const StreamRouteCells& cells, std::string_view collection,
                                  const StreamQuery& query, std::string_view verified_device_id) {
  if (!query.clinicId || *query.clinicId != cells.clinic_id) return http::Response::empty(403);

  // Subscribing comes before the registration and the send below, so this stream misses no change
  // accepted meanwhile and also receives the count that it causes itself.
  ChangeReceiver changes = cells.changes.subscribe();
  DeviceCountReceiver counts = cells.device_counts->subscribe();
  cells.open_streams->fetch_add(1);

  StreamSubscription subscription;
  subscription.device_id = sanitize_stream_device_id(verified_device_id);
  subscription.open_streams = cells.open_streams;
  subscription.device_counts = cells.device_counts;
  std::uint64_t devices = 0;
  {
    auto held = cells.store->lock();
    if (subscription.device_id) register_stream_device(held->stream_devices, *subscription.device_id);
    devices = held->stream_devices.size();
  }
  // The store is set only after a registration, which is how the release knows that there is a
  // device to unregister.
  if (subscription.device_id) subscription.store = cells.store;
  cells.device_counts->send(devices);

  auto source = std::make_shared<ChangeStreamSource>(std::string(collection), std::move(changes), std::move(counts),
                                                     cells.store, std::move(subscription));
  http::Response response = http::Response::event_stream(std::move(source), cells.keep_alive);
  response.headers.set("cache-control", "no-cache");
  return response;
}

}  // namespace morvid::sync_server
