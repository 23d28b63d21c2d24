// The document store: sequence numbers and both indexes, tombstones, the push log, the
// streaming-device registry and the connected-device count.
#include <gtest/gtest.h>

#include "sync_store/store_support.h"

namespace morvid::sync_store_test {
namespace {

std::vector<std::string> time_order(const CollectionStore& c) {
  std::vector<std::string> ids;
  for (const auto& [at, id] : c.time_index) ids.push_back(std::to_string(at) + ":" + id);
  return ids;
}

TEST(CollectionStore, ChangesTakeTheNextSeqAndKeepOneIndexEntryPerDocument) {
  CollectionStore c;
  EXPECT_EQ(c.store_accepted(doc_from(R"({"id":"a","_deleted":false,"updatedAt":5})")).seq, 1u);
  EXPECT_EQ(c.store_accepted(doc_from(R"({"id":"b","_deleted":false,"updatedAt":3})")).seq, 2u);
  EXPECT_EQ(c.store_accepted(doc_from(R"({"id":"a","_deleted":false,"updatedAt":9})")).seq, 3u);
  // A lower updatedAt than the row it replaces: the indexes follow the stored value.
  EXPECT_EQ(c.store_accepted(doc_from(R"({"id":"a","_deleted":true,"updatedAt":1})")).seq, 4u);

  EXPECT_EQ(c.last_seq, 4u);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.seq_index, (SeqIndex{{2, "b"}, {4, "a"}}));
  EXPECT_EQ(time_order(c), (std::vector<std::string>{"1:a", "3:b"}));
  // The tombstone stays a document like any other.
  ASSERT_NE(c.find("a"), nullptr);
  EXPECT_TRUE(c.find("a")->_deleted);
  EXPECT_EQ(c.find("a")->seq, 4u);
  EXPECT_EQ(c.find("zz"), nullptr);
}

TEST(CollectionStore, TimeIndexOrdersTiesByIdBytes) {
  CollectionStore c;
  for (const char* id : {"a", "\xC3\xA9t\xC3\xA9", "B", "ab", "z"}) {
    ReplicationDoc d;
    d.id = id;
    d.updatedAt = 7;
    c.store_accepted(d);
  }
  EXPECT_EQ(time_order(c), (std::vector<std::string>{"7:B", "7:a", "7:ab", "7:z", "7:\xC3\xA9t\xC3\xA9"}));
}

TEST(StoreContents, CollectionsNumberTheirOwnChangesAndUnknownNamesReadAsNone) {
  TestClock clock;
  auto store = make_store(clock);
  auto held = store->lock();
  EXPECT_EQ(held->find_collection("visits"), nullptr);
  EXPECT_EQ(held->collection("visits").store_accepted(doc_from(R"({"id":"v","_deleted":false,"updatedAt":1})")).seq, 1u);
  EXPECT_EQ(held->collection("patients").store_accepted(doc_from(R"({"id":"p","_deleted":false,"updatedAt":1})")).seq, 1u);
  EXPECT_EQ(held->find_collection("Visits"), nullptr);
  ASSERT_NE(held->find_collection("visits"), nullptr);
  EXPECT_TRUE(held->working_set_dirty);
  EXPECT_FALSE(held->working_set_day.has_value());
}

TEST(StoreStartValues, AreReadWithoutTheLock) {
  TestClock clock;
  clock.set(1234);
  auto store = make_store(clock);
  EXPECT_EQ(store->ip(), "127.0.0.1");
  EXPECT_EQ(store->boot_nonce(), std::string(32, 'a'));
  EXPECT_EQ(store->port(), 4242);
  EXPECT_EQ(store->now_ms(), 1234u);
}

TEST(PushActivity, TheLogKeepsTheNewestThousandEntries) {
  std::deque<PushActivity> log;
  for (std::uint64_t i = 0; i < 1000; ++i) record_push_activity(log, "d", i, 100 + i);
  EXPECT_EQ(log.size(), 1000u);
  EXPECT_EQ(log.front().count, 0u);
  record_push_activity(log, "d2", 1000, 5000);
  ASSERT_EQ(log.size(), 1000u);
  EXPECT_EQ(log.front().count, 1u);
  EXPECT_EQ(log.back().device_id, "d2");
  EXPECT_EQ(log.back().op, "push");
  EXPECT_EQ(log.back().at, 5000u);
}

TEST(StreamRegistry, SanitisesDeviceIds) {
  struct Case {
    std::string raw;
    std::optional<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"Dev ice/\xC3\xA9" "A-1_x", "DeviceA-1_x"},
      {"dev.01", "dev01"},
      {std::string(300, 'q'), std::string(128, 'q')},
      {std::string(128, '.') + "ab", "ab"},
      {"unknown", std::nullopt},
      {"un.known", std::nullopt},
      {"Unknown", "Unknown"},
      {"unknown-1", "unknown-1"},
      {"", std::nullopt},
      {"///", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_stream_device_id(c.raw), c.listed) << c.raw;
}

TEST(StreamRegistry, CountsStreamsPerDevice) {
  StreamRegistry r;
  register_stream_device(r, "d1");
  register_stream_device(r, "d1");
  register_stream_device(r, "d2");
  EXPECT_EQ(r.size(), 2u);
  unregister_stream_device(r, "d1");
  EXPECT_EQ(r.at("d1"), 1u);
  unregister_stream_device(r, "d1");
  unregister_stream_device(r, "nobody");
  EXPECT_EQ(r.size(), 1u);
  EXPECT_FALSE(r.count("d1"));
}

TEST(ClientCount, CountsStreamingDevicesAndDevicesHeardFromInTheLast90Seconds) {
  TestClock clock;
  auto store = make_store(clock);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(store->client_count(t0), 0u);

  store->note_verified_device("dev.a", t0);  // listed as "deva", like its stream
  store->note_verified_device("dev-b", t0 + std::chrono::seconds(30));
  {
    auto held = store->lock();
    register_stream_device(held->stream_devices, "deva");
    register_stream_device(held->stream_devices, "dev-c");
  }
  EXPECT_EQ(store->client_count(t0 + std::chrono::seconds(60)), 3u);
  // 91 s after dev.a's request it still counts through its open stream.
  EXPECT_EQ(store->client_count(t0 + std::chrono::seconds(91)), 3u);
  // dev-b's last request is 90 s old: still counted; a moment later it is not.
  EXPECT_EQ(store->client_count(t0 + std::chrono::seconds(120)), 3u);
  EXPECT_EQ(store->client_count(t0 + std::chrono::seconds(121)), 2u);
  EXPECT_EQ(store->stream_device_count(), 2u);
}

}  // namespace
}  // namespace morvid::sync_store_test
