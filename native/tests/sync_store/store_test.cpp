// The document store: sequence numbers and both indexes, tombstones, the push log, the
// streaming-device registry and the connected-device count.
#include <gtest/gtest.h>

#include <map>

#include "sync_server/doc_table.h"
#include "sync_store/store_support.h"

namespace morvid::sync_store_test {
namespace {

std::vector<std::string> time_order(const CollectionStore& c) {
  std::vector<std::string> ids;
  // The index holds views of the ids, so they are copied into strings that outlast it.
  for (const auto& [at, id] : c.time_index) ids.push_back(std::to_string(at) + ":" + std::string(id));
  return ids;
}

// The table by id against a plain map, through growth and removals that close gaps in runs of
// slots (ids chosen so that many share a start).
TEST(DocumentTable, FindsWhatItHoldsThroughGrowthAndRemovals) {
  // Declared before the table, whose nodes live in it, so that it is destroyed after them.
  DocArena arena;
  DocumentTable table(&arena);
  std::map<std::string, std::uint64_t> expected;
  // A fixed seed gives the same operations on each run, so a failure can be repeated.
  std::uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat in short cycles, so the upper 31 are used.
    return state >> 33;
  };
  for (int round = 0; round < 20000; ++round) {
    // 20,000 rounds over 3,000 ids bring the same ids back many times, as inserts, updates and
    // removals.
    const std::string id = "doc-" + std::to_string(next() % 3000);
    if (next() % 3 == 0) {
      // Removing an id that is absent is checked too: both sides must then report that nothing was
      // removed.
      EXPECT_EQ(table.erase(id), expected.erase(id) == 1) << id;
      continue;
    }
    // A held document is changed in place through the pointer, so insert is reached only for ids
    // the table lacks.
    if (ReplicationDoc* held = table.find(id)) {
      held->updatedAt = static_cast<std::uint64_t>(round);
      expected[id] = static_cast<std::uint64_t>(round);
      continue;
    }
    ReplicationDoc doc;
    doc.id = id;
    doc.updatedAt = static_cast<std::uint64_t>(round);
    table.insert(DocumentTable::make_node(std::move(doc), &arena));
    expected[id] = static_cast<std::uint64_t>(round);
  }
  ASSERT_EQ(table.size(), expected.size());
  // Goes over all possible ids, not just the expected ones, so that a removed id that can still be
  // found is noticed.
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "doc-" + std::to_string(i);
    const ReplicationDoc* doc = table.find(id);
    const auto it = expected.find(id);
    ASSERT_EQ(doc != nullptr, it != expected.end()) << id;
    if (doc) {
      EXPECT_EQ(doc->updatedAt, it->second) << id;
    }
  }
  std::size_t visited = 0;
  table.for_each([&](const ReplicationDoc& doc) {
    ++visited;
    EXPECT_EQ(expected.count(std::string(doc.id)), 1u) << doc.id;
  });
  // Together with the check inside the loop this shows that the walk neither skips slots nor
  // reports unknown ids.
  EXPECT_EQ(visited, expected.size());
  // extract hands the node over instead of destroying it: the document stays readable while the
  // table no longer finds it.
  DocumentTable::Node taken = table.extract(expected.begin()->first);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(std::string(taken.doc().id), expected.begin()->first);
  EXPECT_EQ(table.find(expected.begin()->first), nullptr);
}

TEST(CollectionStore, LiveCollectorCountsIndexEntriesNotDocuments) {
  CollectionStore c;
  // Documents d1 to d6 take the sequence numbers 1 to 6, so the number in an id is also its index
  // key.
  for (int i = 1; i <= 6; ++i) c.store_accepted(doc_from(R"({"id":"d)" + std::to_string(i) + R"(","_deleted":false,"updatedAt":1})"));
  // Index entries 1, 3, 4 and 6, entry 3 naming a document that is gone.
  c.seq_index.erase(2);
  c.seq_index.erase(5);
  // The index entry goes before the document, because its key views the id stored there.
  c.time_index.erase(TimeKey(1, "d3"));
  c.documents.erase("d3");
  c.seq_index[3] = "d3";  // the entry's view of the id, now of a literal
  struct Case {
    std::uint64_t start, limit;
    std::vector<std::string> ids;
  };
  // The start is inclusive and the limit counts entries. For 1 and 3 the entries 1, 3 and 4 are
  // used up, and since 3 has no document, d1 and d4 remain. The largest possible start must give
  // nothing and not wrap to the beginning.
  const Case cases[] = {
      {1, 3, {"d1", "d4"}},  // the gone entry still counts toward the limit
      {1, 100, {"d1", "d4", "d6"}},
      {2, 2, {"d4"}},
      {5, 100, {"d6"}},
      {7, 100, {}},  // past the newest entry
      {1, 0, {}},
      {UINT64_MAX, 100, {}},
  };
  for (const auto& cs : cases) {
    // A new budget for each case, since collecting draws on it.
    ReplyBudget budget;
    std::vector<std::string> ids;
    for (const ReplicationDoc* d : collect_docs_after_seq(c, cs.start, cs.limit, budget)) ids.emplace_back(d->id);
    EXPECT_EQ(ids, cs.ids) << cs.start << "/" << cs.limit;
  }
  ReplyBudget budget;
  EXPECT_EQ(collect_docs_after_seq(c, 6, 1, budget).at(0)->seq, 6u);
  // A page stops where the budget ends.
  ReplyBudget small(2 * (replication_doc_size_floor(*c.find("d1")) + 1));
  // The budget covers two documents of this size with one byte extra for each, so d1 and d4 fit
  // and d6 goes over.
  EXPECT_EQ(collect_docs_after_seq(c, 1, 100, small).size(), 2u);
  EXPECT_TRUE(small.exceeded());
}

TEST(CollectionStore, PatientCollectorMatchesPatientIdExactlyInSeqOrder) {
  CollectionStore c;
  for (const char* text : {R"({"id":"v2","_deleted":true,"updatedAt":3,"patientId":"p1"})",
                           R"({"id":"p1","_deleted":false,"updatedAt":1})",
                           R"({"id":"v1","_deleted":false,"updatedAt":2,"patientId":"p1"})",
                           R"({"id":"v3","_deleted":false,"updatedAt":4,"patientId":"P1"})",
                           R"({"id":"v4","_deleted":false,"updatedAt":5,"patientId":1})",
                           R"({"id":"v5","_deleted":false,"updatedAt":6})",
                           R"({"id":"v6","_deleted":false,"updatedAt":6,"patientId":"\u00e9\"x"})"}) {
    // Stored in list order, so v2 has number 1, p1 has 2, v1 has 3 and so on up to v6 with 7.
    c.store_accepted(doc_from(text));
  }
  auto ids = [&](std::string_view collection, std::string_view patient) {
    ReplyBudget budget;
    std::vector<std::string> out;
    for (const ReplicationDoc* d : collect_patient_docs(c, collection, patient, budget)) out.emplace_back(d->id);
    return out;
  };
  // For patients the record whose own id is p1 belongs to the result, next to the documents that
  // name p1 in patientId. The deleted v2 is listed as well.
  EXPECT_EQ(ids("patients", "p1"), (std::vector<std::string>{"v2", "p1", "v1"}));
  EXPECT_EQ(ids("visits", "p1"), (std::vector<std::string>{"v2", "v1"}));
  // Upper and lower case are different patients.
  EXPECT_EQ(ids("visits", "P1"), (std::vector<std::string>{"v3"}));
  // The lookup uses the decoded text: the escapes for é and the quote in the JSON match the plain
  // bytes.
  EXPECT_EQ(ids("visits", "\xc3\xa9\"x"), (std::vector<std::string>{"v6"}));
  EXPECT_TRUE(ids("visits", "nobody").empty());
  // The index follows changes: v1 moves to another patient, v2 is changed again.
  c.store_accepted(doc_from(R"({"id":"v1","_deleted":false,"updatedAt":7,"patientId":"p2"})"));
  c.store_accepted(doc_from(R"({"id":"v2","_deleted":false,"updatedAt":8,"patientId":"p1"})"));
  // The two changes gave v1 number 8 and v2 number 9, so v1 is gone from this list and v2 now
  // follows p1.
  EXPECT_EQ(ids("patients", "p1"), (std::vector<std::string>{"p1", "v2"}));
  EXPECT_EQ(ids("visits", "p2"), (std::vector<std::string>{"v1"}));
  // A patient whose own record has the patient id too is listed once.
  c.store_accepted(doc_from(R"({"id":"p2","_deleted":false,"updatedAt":9,"patientId":"p2"})"));
  // v1 has number 8 and p2 has 10. Matching both by id and by patientId does not list p2 twice.
  EXPECT_EQ(ids("patients", "p2"), (std::vector<std::string>{"v1", "p2"}));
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
  // The entries 1 and 3 of a's earlier states are gone. A leftover would make a reader meet the
  // same document twice.
  EXPECT_EQ(c.seq_index, (SeqIndex{{2, "b"}, {4, "a"}}));
  // The keys for a's former updatedAt values 5 and 9 are gone too, although the new value is
  // lower.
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
  // Bytes compare as unsigned: B is 0x42, a is 0x61, z is 0x7A and é starts with 0xC3. Signed
  // characters would put the last one first.
  EXPECT_EQ(time_order(c), (std::vector<std::string>{"7:B", "7:a", "7:ab", "7:z", "7:\xC3\xA9t\xC3\xA9"}));
}

TEST(CollectionStore, IdsHeldOnceSurviveRehashAndReplacement) {
  DocArena arena;
  CollectionStore c(&arena);
  // Short ids sit inside the document, long ones in a buffer of their own; both are viewed by the
  // key and the index entries while the table grows many times over.
  auto id_of = [](int i) { return i % 2 ? "s" + std::to_string(i) : std::string(40, 'L') + std::to_string(i); };
  constexpr int kDocs = 3000;
  for (int i = 0; i < kDocs; ++i) {
    c.store_accepted(doc_from(R"({"id":")" + id_of(i) + R"(","_deleted":false,"updatedAt":)" + std::to_string(i) +
                              R"(,"n":)" + std::to_string(i) + "}"));
  }
  // Replaces every third document with a tombstone without the n member, which mixes short and
  // long ids.
  for (int i = 0; i < kDocs; i += 3) {
    c.store_accepted(doc_from(R"({"id":")" + id_of(i) + R"(","_deleted":true,"updatedAt":)" +
                              std::to_string(kDocs + i) + "}"));
  }
  ASSERT_EQ(c.size(), static_cast<std::size_t>(kDocs));
  // 4,000 changes leave 3,000 entries, because a replacement removes the old one.
  ASSERT_EQ(c.seq_index.size(), c.size());
  ASSERT_EQ(c.time_index.size(), c.size());
  std::size_t visited = 0;
  c.documents.for_each([&](const ReplicationDoc& doc) {
    ++visited;
    EXPECT_EQ(c.find(doc.id), &doc) << "each document is found at its own place";
  });
  EXPECT_EQ(visited, c.size());
  for (const auto& [seq, id] : c.seq_index) {
    const ReplicationDoc* doc = c.find(id);
    ASSERT_NE(doc, nullptr) << id;
    EXPECT_EQ(doc->seq, seq);
    // Compares addresses, not text: the entry must view the id inside the document now held. Equal
    // text elsewhere could be memory of a replaced state.
    EXPECT_EQ(id.data(), doc->id.data());
  }
  for (const auto& [at, id] : c.time_index) {
    const ReplicationDoc* doc = c.find(id);
    ASSERT_NE(doc, nullptr) << id;
    EXPECT_EQ(doc->updatedAt, at);
  }
  const ReplicationDoc* replaced = c.find(id_of(3));
  ASSERT_NE(replaced, nullptr);
  EXPECT_TRUE(replaced->_deleted);
  // The tombstone brought no further members, and nothing of the old state is kept.
  EXPECT_EQ(replaced->rest.text(), "");
  // The remaining members are kept as text with their leading comma.
  EXPECT_EQ(c.find(id_of(4))->rest.text(), R"(,"n":4)");
}

TEST(DocArena, ReusesFreedBlocksOfTheirSizeAndGrowsByRuns) {
  DocArena arena;
  EXPECT_EQ(arena.reserved_bytes(), 0u);
  // 1100 rounds up to 1104, which is 69 times 16. 1090 lands in the same class, as the one below
  // ends at 1088, while 1200 has a class of its own.
  void* a = arena.allocate(1100);
  void* b = arena.allocate(1100);
  EXPECT_EQ(arena.reserved_bytes(), DocArena::kRunBytes);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % (std::uintptr_t{2} << 20), 0u) << "runs start on a huge page";
  EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(a), 1104) << "16-byte classes, no header";
  arena.deallocate(a, 1100);
  EXPECT_EQ(arena.allocate(1090), a) << "a freed block serves the next of its class";
  void* other = arena.allocate(1200);
  EXPECT_NE(other, a);
  // Past a run's end the next run is taken; blocks above the pooled sizes come from the heap.
  std::vector<void*> blocks;
  // These blocks add up to more than one run, so together with those already taken they force a
  // second one.
  for (std::size_t used = 0; used <= DocArena::kRunBytes; used += 4096) blocks.push_back(arena.allocate(4096));
  EXPECT_EQ(arena.reserved_bytes(), 2 * DocArena::kRunBytes);
  void* large = arena.allocate(DocArena::kLargestPooled + 1);
  // Unchanged, since a block above the largest pooled size is not cut from a run.
  EXPECT_EQ(arena.reserved_bytes(), 2 * DocArena::kRunBytes);
  arena.deallocate(large, DocArena::kLargestPooled + 1);
  // The three are a, b and other. The reused a counts once, and the large block was already given
  // back.
  EXPECT_EQ(arena.blocks_in_use(), blocks.size() + 3);
  for (void* block : blocks) arena.deallocate(block, 4096);
  // Blocks have no header, so the caller has to pass a size of the right class; here it is the
  // size a was last taken with.
  arena.deallocate(a, 1090);
  arena.deallocate(b, 1100);
  arena.deallocate(other, 1200);
  EXPECT_EQ(arena.blocks_in_use(), 0u);
}

TEST(StoreContents, DocumentsReplacedAndStoredAgainReuseTheArena) {
  TestClock clock;
  auto store = make_store(clock);
  auto held = store->lock();
  CollectionStore& c = held->collection("patients");
  EXPECT_EQ(c.memory(), &held->arena);
  const std::string body(1000, 'x');
  auto text = [&](int version) {
    return R"({"id":"p","_deleted":false,"updatedAt":)" + std::to_string(version) + R"(,"note":")" + body + "\"}";
  };
  c.store_accepted(doc_from(text(1)));
  // Taken after the first version, as the number of blocks one held state needs.
  const std::size_t in_use = held->arena.blocks_in_use();
  // 48 replacements, so even one block lost per replacement would show clearly in the count.
  for (int v = 2; v < 50; ++v) c.store_accepted(doc_from(text(v)));
  EXPECT_EQ(held->arena.blocks_in_use(), in_use) << "each replaced state gives its blocks back";
  EXPECT_EQ(held->arena.reserved_bytes(), DocArena::kRunBytes);
  EXPECT_EQ(c.find("p")->updatedAt, 49u);
}

TEST(StoreContents, CollectionsNumberTheirOwnChangesAndUnknownNamesReadAsNone) {
  TestClock clock;
  auto store = make_store(clock);
  auto held = store->lock();
  // Looking a collection up does not create it, whereas collection() on the next line does.
  EXPECT_EQ(held->find_collection("visits"), nullptr);
  EXPECT_EQ(held->collection("visits").store_accepted(doc_from(R"({"id":"v","_deleted":false,"updatedAt":1})")).seq, 1u);
  // Also 1, because the numbers are counted per collection and not across the store.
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
  // Fills the log exactly to its limit, so nothing is dropped yet and the entry with count 0 is
  // still in front.
  for (std::uint64_t i = 0; i < 1000; ++i) record_push_activity(log, "d", i, 100 + i);
  EXPECT_EQ(log.size(), 1000u);
  EXPECT_EQ(log.front().count, 0u);
  record_push_activity(log, "d2", 1000, 5000);
  ASSERT_EQ(log.size(), 1000u);
  // The entry added last pushed out the oldest one, so the front now has count 1.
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
  // Letters, digits, hyphen and underscore are kept, up to 128 of them. Dropped characters don't
  // use up that length: 128 dots before "ab" still give "ab". The name "unknown" is refused after
  // the cleaning, so "un.known" is refused as well.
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
  // A second stream of the same device raises its count to 2 and adds no entry.
  register_stream_device(r, "d1");
  register_stream_device(r, "d2");
  EXPECT_EQ(r.size(), 2u);
  unregister_stream_device(r, "d1");
  EXPECT_EQ(r.at("d1"), 1u);
  unregister_stream_device(r, "d1");
  // A device that isn't registered is ignored, so no count can drop below zero.
  unregister_stream_device(r, "nobody");
  EXPECT_EQ(r.size(), 1u);
  // The entry goes with the last stream, which keeps size() equal to the number of streaming
  // devices.
  EXPECT_FALSE(r.count("d1"));
}

TEST(ClientCount, CountsStreamingDevicesAndDevicesHeardFromInTheLast90Seconds) {
  TestClock clock;
  auto store = make_store(clock);
  // Times are passed in as offsets from t0, so the 90 seconds are tested without waiting.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(store->client_count(t0), 0u);

  store->note_verified_device("dev.a", t0);  // listed as "deva", like its stream
  store->note_verified_device("dev-b", t0 + std::chrono::seconds(30));
  {
    auto held = store->lock();
    register_stream_device(held->stream_devices, "deva");
    register_stream_device(held->stream_devices, "dev-c");
  }
  // deva, dev-b and dev-c: a device that both streams and was heard from counts once, which needs
  // the same cleaned id on both sides.
  EXPECT_EQ(store->client_count(t0 + std::chrono::seconds(60)), 3u);
  // 91 s after dev.a's request it still counts through its open stream.
  EXPECT_EQ(store->client_count(t0 + std::chrono::seconds(91)), 3u);
  // dev-b's last request is 90 s old: still counted; a moment later it is not.
  EXPECT_EQ(store->client_count(t0 + std::chrono::seconds(120)), 3u);
  // dev-b was last heard from at 30 s, so at 121 s that is 91 s ago. deva and dev-c remain through
  // their streams.
  EXPECT_EQ(store->client_count(t0 + std::chrono::seconds(121)), 2u);
  EXPECT_EQ(store->stream_device_count(), 2u);
}

}  // namespace
}  // namespace morvid::sync_store_test
