// The change stream's handler and event source, polled directly: the opening device count, data
// events in byte order with the hub's seq, lag notices, recounts and the one release.
#include <gtest/gtest.h>

#include "sync_server/change_stream_route.h"
#include "sync_server/push_route.h"
#include "sync_store/store_support.h"

namespace morvid::sync_store_test {
namespace {

// The full text of one count event for one device, with the blank line that ends an event. Tests
// join copies of it, so a missing or extra event shows.
const std::string kCount1 = "event: device_count\ndata: {\"count\":1}\n\n";

// Holds everything that a stream and a push share, without a server. Tests declare their streams
// after the hub, so the streams are destroyed first and release themselves while the store and the
// counters still exist.
struct StreamHub {
  TestClock clock;
  std::shared_ptr<HubDocumentStore> store = make_store(clock);
  // Owned through a pointer so that a test can destroy the sender and thereby close the broadcast.
  std::unique_ptr<ChangeSender> changes = std::make_unique<ChangeSender>(kChangeBroadcastCapacity);
  std::shared_ptr<StreamCounter> open_streams = std::make_shared<StreamCounter>(0);
  std::shared_ptr<DeviceCountSender> device_counts = std::make_shared<DeviceCountSender>(kDeviceCountBroadcastCapacity);
  GcraLimiter limiter{std::chrono::hours(1), 100000};

  // The device id proven by the signature and the one claimed in the query are passed separately,
  // so a test can make them differ.
  http::Response open(const std::string& collection, const std::string& verified_device,
                      std::optional<std::string> query_device = std::nullopt, const std::string& clinic = "c") {
    StreamRouteCells cells{"c", store, *changes, open_streams, device_counts, std::chrono::milliseconds(250)};
    StreamQuery q;
    q.clinicId = clinic;
    q.deviceId = std::move(query_device);
    return handle_pull_stream(cells, collection, q, verified_device);
  }
  // Goes through the real push handler, so the change gets its seq and is broadcast as on a hub.
  // The body "[]" means that no row was sent back as a conflict.
  void push(const std::string& collection, const std::string& text) {
    PushRouteCells cells{"c", limiter, {}, *store, changes.get()};
    ASSERT_EQ(handle_push(cells, collection, clinic_headers("c"), "dev", {new_row(text)}).body, "[]");
  }
  std::size_t registered() { return store->lock()->stream_devices.size(); }
};

// One poll returns all events waiting at that moment as one text, or an empty text if there are
// none. Calling it and ignoring the result clears the opening counts.
std::string text_of(http::Response& stream) { return stream.events->poll().text; }

TEST(ChangeStream, OpensWithTheDeviceCountUnderTheVerifiedDeviceId) {
  StreamHub hub;
  auto stream = hub.open("visits", "dev-1", "someone-else");
  EXPECT_EQ(stream.status, 200u);
  EXPECT_EQ(*stream.headers.find("content-type"), "text/event-stream");
  EXPECT_EQ(*stream.headers.find("cache-control"), "no-cache");
  EXPECT_EQ(stream.keep_alive, std::chrono::milliseconds(250));
  ASSERT_TRUE(stream.events);
  int wakes = 0;
  stream.events->start([&] { ++wakes; });
  // The opening count, then the count the handler sent for this stream's own registration.
  EXPECT_EQ(text_of(stream), kCount1 + kCount1);
  // A poll uses up what it returns, so with nothing new the second is empty.
  EXPECT_EQ(text_of(stream), "");
  EXPECT_EQ(hub.open_streams->load(), 1u);
  // The lock is declared after the stream and so is given up before it. The stream's destructor
  // can then take its device off the store.
  auto held = hub.store->lock();
  EXPECT_EQ(held->stream_devices.count("dev-1"), 1u);
  EXPECT_EQ(held->stream_devices.count("someone-else"), 0u);
}

TEST(ChangeStream, AWrongClinicIsRefusedWithAnEmptyBody) {
  StreamHub hub;
  // Subscribed before the attempts, so a count published by a refused opening would be waiting
  // here at the end.
  auto probe = hub.device_counts->subscribe();
  // The clinic id must match exactly: another case, a trailing space and an empty id are each
  // refused.
  for (const std::string clinic : {"C", "c ", ""}) {
    auto reply = hub.open("visits", "dev-1", std::nullopt, clinic);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(reply.events);
    EXPECT_EQ(reply.headers.find("content-type"), nullptr);
  }
  StreamRouteCells cells{"c", hub.store, *hub.changes, hub.open_streams, hub.device_counts};
  // A query that names no clinic at all is refused in the same way.
  EXPECT_EQ(handle_pull_stream(cells, "visits", StreamQuery{}, "dev-1").status, 403u);
  EXPECT_EQ(hub.open_streams->load(), 0u);
  EXPECT_EQ(hub.registered(), 0u);
  // A refusal leaves no trace: no open stream, no registered device and no count sent to others.
  EXPECT_TRUE(std::holds_alternative<BroadcastEmpty>(probe.try_recv()));
}

TEST(ChangeStream, SendsTheChangesOfItsCollectionWithKeysInByteOrder) {
  StreamHub hub;
  auto stream = hub.open("visits", "dev-1");
  text_of(stream);
  hub.push("visits", R"({"id":"p1","_deleted":false,"updatedAt":1234,"name":"A"})");
  hub.push("patients", R"({"id":"x","_deleted":false,"updatedAt":1})");
  hub.push("Visits", R"({"id":"y","_deleted":false,"updatedAt":1})");
  // This row sends seq 99 and gets 2, since the hub numbers changes itself and per collection:
  // "patients" and "Visits" have their own numbers and do not raise this one. Keys are sorted by
  // byte, so "Zone" comes before "_deleted" and that before "clinicId". Nested objects are sorted
  // too, while arrays keep their order.
  hub.push("visits", R"({"seq":99,"zeta":{"b":1,"a":[true,null]},"Zone":"z","clinicId":"c","hlc":"5:0:d1",)"
                     R"("id":"a","_deleted":true,"updatedAt":5})");
  EXPECT_EQ(text_of(stream),
            "data: {\"_deleted\":false,\"id\":\"p1\",\"name\":\"A\",\"seq\":1,\"updatedAt\":1234}\n\n"
            "data: {\"Zone\":\"z\",\"_deleted\":true,\"clinicId\":\"c\",\"hlc\":\"5:0:d1\",\"id\":\"a\",\"seq\":2,"
            "\"updatedAt\":5,\"zeta\":{\"a\":[true,null],\"b\":1}}\n\n");
}

// The broadcast is shared by all collections and keeps the latest 256 changes. After 300 pushes 44
// are lost, so the notice counts changes of "patients" too, although the stream would not have
// sent them.
TEST(ChangeStream, ReportsLostChangesThenGoesOnWithTheOldestKept) {
  StreamHub hub;
  auto stream = hub.open("visits", "dev-1");
  text_of(stream);
  // 300 changes, every third one of another collection, while the stream reads nothing.
  for (int i = 1; i <= 300; ++i) {
    hub.push(i % 3 == 0 ? "patients" : "visits",
             R"({"id":"d)" + std::to_string(i) + R"(","_deleted":false,"updatedAt":1})");
  }
  const std::string text = text_of(stream);
  ASSERT_EQ(text.rfind("event: lagged\ndata: 44\n\n", 0), 0u) << text.substr(0, 80);
  // The kept ones: changes 45..300 of visits, in order, each with its collection's seq.
  std::vector<std::string> ids;
  // Collects the ids by searching the text; the 6 skipped characters are the length of the search
  // pattern itself.
  for (std::size_t at = text.find("\"id\":\""); at != std::string::npos; at = text.find("\"id\":\"", at + 1)) {
    ids.push_back(text.substr(at + 6, text.find('"', at + 6) - at - 6));
  }
  std::vector<std::string> expected;
  for (int i = 45; i <= 300; ++i) {
    // Multiples of 3 went to "patients", so the list starts d46, d47, d49.
    if (i % 3 != 0) expected.push_back("d" + std::to_string(i));
  }
  EXPECT_EQ(ids, expected);
  // The loss is reported once, ahead of the kept changes, and not again between them.
  EXPECT_EQ(text.find("event: lagged", 1), std::string::npos);
}

TEST(ChangeStream, LostCountsAreReplacedByTheCurrentCount) {
  StreamHub hub;
  auto stream = hub.open("visits", "dev-1");
  text_of(stream);
  // 70 counts into room for 64 lose the first 6. The value 7 differs from the true count of 1, so
  // the text shows which counts were read from the store and which were queued.
  for (int i = 0; i < 70; ++i) hub.device_counts->send(7);
  // The loss shows as one count read from the store; then the 64 counts still held follow.
  std::string expected = kCount1;
  for (int i = 0; i < 64; ++i) expected += "event: device_count\ndata: {\"count\":7}\n\n";
  EXPECT_EQ(text_of(stream), expected);
}

// Open streams and registered devices are counted apart. Two streams of "d1" are one device, and
// the stream of "unknown" counts as open but registers no device.
TEST(ChangeStream, ReleasesOnceAndRecounts) {
  StreamHub hub;
  auto first = hub.open("visits", "d1");
  auto second = hub.open("patients", "d1");
  auto anonymous = hub.open("visits", "unknown");
  EXPECT_EQ(hub.open_streams->load(), 3u);
  EXPECT_EQ(hub.registered(), 1u);
  // The first stream heard all three openings; each counted one device.
  EXPECT_EQ(text_of(first), kCount1 + kCount1 + kCount1 + kCount1);
  // The stream without a device id: its opening count and its own publication.
  EXPECT_EQ(text_of(anonymous), kCount1 + kCount1);

  // Destroying the event source is what releases a stream; no further call is needed.
  second.events.reset();  // the client went away
  EXPECT_EQ(hub.open_streams->load(), 2u);
  EXPECT_EQ(hub.registered(), 1u);
  // "d1" still has its first stream, so the device stays and the count sent again is still 1.
  EXPECT_EQ(text_of(first), kCount1);
  first.events.reset();
  EXPECT_EQ(hub.registered(), 0u);
  // This stream has not been read since its opening, so both releases are waiting: 1 after the
  // second stream left, then 0 after the first.
  EXPECT_EQ(text_of(anonymous), kCount1 + "event: device_count\ndata: {\"count\":0}\n\n");
  anonymous.events.reset();
  EXPECT_EQ(hub.open_streams->load(), 0u);
}

TEST(ChangeStream, EndsWhenTheChangeBroadcastCloses) {
  StreamHub hub;
  auto stream = hub.open("visits", "d1");
  auto watcher = hub.open("visits", "d2");
  text_of(stream);
  text_of(watcher);
  hub.changes.reset();
  // The poll that finds the broadcast closed also releases the stream at once, before it is
  // destroyed. The watcher has not polled yet, so it is still counted and registered.
  auto last = stream.events->poll();
  EXPECT_TRUE(last.ended);
  EXPECT_EQ(hub.open_streams->load(), 1u);
  EXPECT_EQ(hub.registered(), 1u);
  // Polling after the end is allowed, reports the end again and releases nothing a second time.
  EXPECT_TRUE(stream.events->poll().ended);
  stream.events.reset();  // released already: nothing changes
  EXPECT_EQ(hub.open_streams->load(), 1u);
  EXPECT_EQ(hub.registered(), 1u);
}

}  // namespace
}  // namespace morvid::sync_store_test
