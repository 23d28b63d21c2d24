// Pushes, pulls, digests and a change stream at the same time on one store: every accepted change
// gets its own seq, 1..N without gaps or duplicates, and the stream's changes leave in seq order.
#include <gtest/gtest.h>

#include <thread>

#include "sync_server/change_stream_route.h"
#include "sync_server/digest_count_routes.h"
#include "sync_server/pull_route.h"
#include "sync_server/push_route.h"
#include "sync_store/store_support.h"

namespace morvid::sync_store_test {
namespace {

// Eight writers push 1000 new documents each in batches of 10, which makes 8000 changes in 800
// pushes. Two threads pull, digest and count meanwhile, and one drains the stream. The store is
// inspected after all of them have been joined.
TEST(Concurrency, ParallelPushesNumberEveryChangeOnce) {
  constexpr int kWriters = 8, kDocsEach = 1000, kBatch = 10;
  TestClock clock;
  clock.set(1'000'000);
  auto store = make_store(clock);
  auto changes = std::make_shared<ChangeSender>(kChangeBroadcastCapacity);
  auto open_streams = std::make_shared<StreamCounter>(0);
  auto device_counts = std::make_shared<DeviceCountSender>(kDeviceCountBroadcastCapacity);
  // The allowance is far above the 800 pushes, so the limiter does not refuse a writer.
  GcraLimiter limiter(std::chrono::hours(1), 1'000'000);
  const SchemaVersions versions;

  StreamRouteCells stream_cells{"c", store, *changes, open_streams, device_counts};
  StreamQuery query;
  query.clinicId = "c";
  auto stream = handle_pull_stream(stream_cells, "visits", query, "watcher");
  std::atomic<bool> done{false};
  // Only the reader thread writes these two, and the test reads them after joining it, so they
  // need no lock.
  std::vector<std::uint64_t> streamed;
  std::uint64_t lost = 0;
  std::thread reader([&] {
    while (true) {
      // The flag is read before the poll. If it is set, all writers have finished and their
      // changes are queued, so an empty poll means that nothing is left. Read after the poll, it
      // could hide changes that arrived in between.
      const bool last_round = done.load();
      const std::string text = stream.events->poll().text;
      for (std::size_t at = text.find("\"seq\":"); at != std::string::npos; at = text.find("\"seq\":", at + 1)) {
        streamed.push_back(std::stoull(text.substr(at + 6)));
      }
      for (std::size_t at = text.find("event: lagged\ndata: "); at != std::string::npos;
           at = text.find("event: lagged\ndata: ", at + 1)) {
        // The pattern is 20 characters long, and the number of lost changes follows it directly.
        lost += std::stoull(text.substr(at + 20));
      }
      if (last_round && text.empty()) return;
    }
  });

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, w] {
      PushRouteCells cells{"c", limiter, {}, *store, changes.get()};
      for (int b = 0; b < kDocsEach / kBatch; ++b) {
        std::vector<PushRequest> rows;
        for (int i = 0; i < kBatch; ++i) {
          // Ids are unique across threads and batches: writer 3, batch 45, row 7 gives "w3-457".
          // Each push is thus an insert and can have no conflict.
          rows.push_back(new_row(R"({"id":"w)" + std::to_string(w) + "-" + std::to_string(b * kBatch + i) +
                                 R"(","_deleted":false,"updatedAt":)" + std::to_string(b) + "}"));
        }
        auto reply = handle_push(cells, "visits", clinic_headers("c"), "dev-" + std::to_string(w), std::move(rows));
        EXPECT_EQ(reply.body, "[]");
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      PullRouteCells cells{"c", *store, versions, false};
      PullQuery q;
      // One reader asks for the working set and the other names no mode, so both ways of pulling
      // run against the writers.
      q.mode = r == 0 ? std::optional<std::string>("working-set") : std::nullopt;
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(handle_pull(cells, "visits", q, clinic_headers("c")).status, 200u);
        EXPECT_EQ(handle_digest("c", *store, "visits", DigestQuery{}, clinic_headers("c")).status, 200u);
        EXPECT_EQ(handle_count(*store, "visits").status, 200u);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Set after the writers have been joined, which is what the reader's last round relies on.
  done = true;
  reader.join();

  auto held = store->lock();
  const CollectionStore* visits = held->find_collection("visits");
  ASSERT_NE(visits, nullptr);
  ASSERT_EQ(visits->size(), static_cast<std::size_t>(kWriters * kDocsEach));
  // Equal sizes rule out index entries left behind by documents that have moved on.
  ASSERT_EQ(visits->seq_index.size(), visits->size());
  std::uint64_t expected = 1;
  for (const auto& [seq, id] : visits->seq_index) {
    // The index is walked in seq order, so this shows 1 to 8000 without a gap, and the lookups
    // below show that index and document agree.
    ASSERT_EQ(seq, expected++);
    ASSERT_NE(visits->find(id), nullptr) << id;
    EXPECT_EQ(visits->find(id)->seq, seq);
  }
  EXPECT_EQ(visits->last_seq, static_cast<std::uint64_t>(kWriters * kDocsEach));
  // The stream saw rising seqs; what it missed it was told about.
  for (std::size_t i = 1; i < streamed.size(); ++i) EXPECT_LT(streamed[i - 1], streamed[i]);
  // Every push went to "visits", so the lag notices count changes of this stream alone and the two
  // numbers add up to 8000.
  EXPECT_EQ(streamed.size() + lost, static_cast<std::size_t>(kWriters * kDocsEach));
  // One activity entry for each of the 8 * 100 pushes; the pulls and digests added none.
  EXPECT_EQ(held->activity.size(), 800u);
}

}  // namespace
}  // namespace morvid::sync_store_test
