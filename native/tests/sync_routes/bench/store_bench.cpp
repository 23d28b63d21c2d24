// Figures of the hub's document store and collection routes, not part of the test run:
// push and pull documents per second through a running hub on loopback with signed requests,
// the time a working-set pull holds the store's lock over 100,000 visits, and the resident
// memory per stored patient-sized document. Run inside a namespace of its own:
//   native/tests/netns-run <build>/native/tests/sync_routes/bench/store_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>

#include "sync_routes/signed_hub.h"
#include "sync_server/pull_route.h"
#include "sync_server/push_route.h"

namespace {

using namespace morvid;
using namespace morvid::sync_routes_test;
using sync_server::HubDocumentStore;

// Measures the hub's push and pull throughput, the time a working-set pull needs under the store's
// lock, and the memory a stored document takes. The two throughput benchmarks start a hub and send
// it signed requests through one client. The other two skip HTTP: they fill a HubDocumentStore
// through read_push_body and handle_push, and the lock benchmark then calls the page selection and
// the reply writer directly. Documents come from the two text builders below, the longer of which
// wraps the shorter.
std::string doc_text(const std::string& id, std::uint64_t updated_at, const std::string& extra = "") {
  // The extra text is pasted in before the closing brace, so it must start with a comma. Nothing
  // is escaped, so ids and extra text must already be valid JSON content.
  return R"({"id":")" + id + R"(","_deleted":false,"updatedAt":)" + std::to_string(updated_at) +
         R"(,"hlc":")" + std::to_string(updated_at) + R"(:0:bench-dev")" + extra + "}";
}

// A patient as the clinic's devices push it: about 700 bytes of JSON.
std::string patient_text(int n, std::uint64_t updated_at) {
  char id[40];
  // The product wraps modulo 2^32, which scatters the first id group so that ids do not arrive in
  // sorted order; the last group holds n itself and keeps them unique. For n = 1 the id is
  // "9e3779b1-4b1c-4d2e-9f3a-000000000001". It takes 36 characters and a terminator, which fits
  // the 40 bytes.
  std::snprintf(id, sizeof id, "%08x-4b1c-4d2e-9f3a-%012x", n * 2654435761U, n);
  return doc_text(id, updated_at,
                  R"(,"clinicId":"mv-ABCD-EFGH-JKMN","createdAt":1700000000000,"deletedAt":null,)"
                  R"("fileNumber":)" + std::to_string(100000 + n) +
                      R"(,"firstName":"Mohammed","lastName":"Al-Hashimi","fatherName":"Ahmed",)"
                      R"("fullNameNormalized":"mohammed ahmed al hashimi","nameAr":"محمد أحمد الهاشمي",)"
                      R"("phone":"+964 770 123 4567","phoneNormalized":"9647701234567","dateOfBirth":"1984-03-12",)"
                      R"("gender":"male","bloodType":"A+","nationalId":"19840312-)" + std::to_string(n) +
                      R"(","address":"Karrada, Baghdad","allergies":"penicillin","chronicConditions":["hypertension"],)"
                      R"("notes":"Follow-up every three months; prefers morning appointments.","tags":["vip"],)"
                      R"("searchBlindIndex":"7f3c9a1e0b2d4f6a8c0e1f3a5b7d9e2c")");
}

// One running hub with a certified device, for the loopback benchmarks.
struct BenchHub {
  // Start and registration happen in the constructor, so a benchmark that builds this before its
  // loop does not time them.
  BenchHub() {
    hub.start();
    hub.register_device(device);
  }
  SignedHub hub;
  Device device{"bench-dev"};
};

void BM_PushDocuments(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  BenchHub bench;
  http::Client client(bench.hub.io.io.get_executor());
  // Runs on across iterations, so no id is pushed twice. A second push of an id without an assumed
  // state would bring the stored document back and the body would no longer be "[]".
  int next = 0;
  for (auto _ : state) {
    // Building the documents and the body happens inside the timed loop, so the figure includes
    // it.
    std::vector<std::pair<std::string, std::string>> batch;
    for (int i = 0; i < rows; ++i, ++next) batch.emplace_back(patient_text(next, 1'700'000'000'000ULL + next), "");
    const std::string body = push_body(batch);
    Reply reply = bench.hub.send(bench.device, "POST", "/patients/push", body, std::nullopt, &client);
    // A conflict still answers 200 and shows only in the body, so all three conditions are needed
    // before the rows may count as stored.
    if (reply.status != 200 || reply.body != "[]" || !reply.signature_valid) {
      state.SkipWithError(("push refused: " + std::to_string(reply.status) + " " + reply.body).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * rows), benchmark::Counter::kIsRate);
}
// Within the push limiter's burst of 1000 requests.
BENCHMARK(BM_PushDocuments)->Arg(10)->Arg(100)->Iterations(900)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PullDocuments(benchmark::State& state) {
  const int page = static_cast<int>(state.range(0));
  constexpr int kStored = 20'000;
  BenchHub bench;
  http::Client client(bench.hub.io.io.get_executor());
  // Fills the hub with 200 pushes of 100 documents, untimed. The documents of one push share an
  // updatedAt.
  for (int b = 0; b < kStored / 100; ++b) {
    std::vector<std::pair<std::string, std::string>> batch;
    for (int i = 0; i < 100; ++i) batch.emplace_back(patient_text(b * 100 + i, 1'700'000'000'000ULL + b), "");
    if (bench.hub.send(bench.device, "POST", "/patients/push", push_body(batch), std::nullopt, &client).status != 200) {
      state.SkipWithError("fill refused");
      return;
    }
  }
  std::uint64_t seq = 0;
  for (auto _ : state) {
    Reply reply = bench.hub.send(bench.device, "GET",
                                 "/patients/pull?limit=" + std::to_string(page) + "&seq=" + std::to_string(seq),
                                 "", std::nullopt, &client);
    if (reply.status != 200 || !reply.signature_valid) {
      state.SkipWithError("pull refused");
      break;
    }
    // Wraps early enough that a full page remains after seq, because the item count below assumes
    // full pages. With a page of 100 the modulus is 19,900, so seq runs 0, 100, up to 19,800 and
    // returns to 0, with at least 200 documents left to read.
    seq = (seq + static_cast<std::uint64_t>(page)) % (kStored - static_cast<std::uint64_t>(page));
  }
  state.SetItemsProcessed(state.iterations() * page);
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * page), benchmark::Counter::kIsRate);
}
// Wall time is used because this thread spends part of each request waiting for the reply, which
// its CPU time would leave out.
BENCHMARK(BM_PullDocuments)->Arg(10)->Arg(100)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// A store holding 100,000 visits of 20,000 patients (a tenth of the visits inside the last year),
// 20,000 patients and 5,000 appointments, on a fixed clock.
constexpr std::uint64_t kNow = 1'800'000'000'000ULL;
// 365 days in milliseconds: 365 * 86,400,000.
constexpr std::uint64_t kYear = 31'536'000'000ULL;

std::shared_ptr<HubDocumentStore> working_set_store() {
  // The fixed clock keeps the age of the documents the same however long the benchmark runs.
  auto store = std::make_shared<HubDocumentStore>(sync_server::StoreStartValues{"127.0.0.1", std::string(32, 'b'), {}, 1},
                                                  [] { return kNow; });
  sync_server::GcraLimiter limiter(std::chrono::hours(1), 1'000'000);
  sync_server::PushRouteCells cells{"c", limiter, {}, *store, nullptr};
  http::Headers headers;
  headers.add("X-Morvid-ClinicId", "c");
  auto push = [&](const std::string& collection, const std::vector<std::string>& docs) {
    std::string body = "[";
    // Makes rows of the form [document,null], where null means no assumed state. Two documents
    // give "[[d0,null],[d1,null]]" once the last bracket is added.
    for (std::size_t i = 0; i < docs.size(); ++i) body += (i ? ",[" : "[") + docs[i] + ",null]";
    auto rows = sync_server::read_push_body("application/json", body + "]");
    (void)sync_server::handle_push(cells, collection, headers, "bench", std::move(rows).value());
  };
  std::vector<std::string> batch;
  for (int n = 0; n < 100'000; ++n) {
    // Visit n belongs to patient n % 20,000, so each patient has five visits. As 20,000 is a
    // multiple of 10, the recent visits all fall on patients whose number ends in 0: 2,000
    // patients with five recent visits each, and 18,000 with none.
    const std::uint64_t updated = n % 10 == 0 ? kNow - kYear / 2 : kNow - 2 * kYear;
    batch.push_back(doc_text("v" + std::to_string(n), updated, R"(,"patientId":"p)" + std::to_string(n % 20'000) + "\""));
    // The exchange hands the batch over and leaves an empty one behind. Nothing flushes a
    // remainder after the loops, so each document count must be a multiple of 1000; leftovers
    // would go out with the next collection's push.
    if (batch.size() == 1000) push("visits", std::exchange(batch, {}));
  }
  for (int n = 0; n < 5'000; ++n) {
    // Odd n gives an appointment tomorrow, even n one a year back, and updatedAt is old for both,
    // so only startTime sets them apart. Patient n * 3 stays below 15,000 and never repeats; for
    // odd n it is odd, so those 2,500 patients are not among the ones with recent visits.
    batch.push_back(doc_text("a" + std::to_string(n), kNow - 2 * kYear,
                             R"(,"patientId":"p)" + std::to_string(n * 3 % 20'000) + R"(","startTime":)" +
                                 std::to_string(n % 2 ? kNow + 86'400'000 : kNow - kYear)));
    if (batch.size() == 1000) push("appointments", std::exchange(batch, {}));
  }
  for (int n = 0; n < 20'000; ++n) {
    batch.push_back(doc_text("p" + std::to_string(n), kNow - 2 * kYear));
    if (batch.size() == 1000) push("patients", std::exchange(batch, {}));
  }
  return store;
}

// The store's lock is held from the lookup to the written reply, as handle_pull holds it.
void BM_WorkingSetPullLockHold(benchmark::State& state) {
  const bool rebuild = state.range(0) == 1;
  const std::string collection = state.range(1) == 0 ? "patients" : "visits";
  // Static, because the library calls this function for each argument pair and may repeat a call
  // to settle the iteration count; the slow fill then runs once.
  static auto store = working_set_store();
  const sync_server::SchemaVersions versions;
  sync_server::PullQuery query;
  query.mode = "working-set";
  for (auto _ : state) {
    // The temporary handle is gone at the end of this statement, before the next line takes the
    // lock for the timed part.
    if (rebuild) store->lock()->working_set_dirty = true;
    auto held = store->lock();
    // Read after the lock is taken, so waiting for it is not counted.
    const auto start = std::chrono::steady_clock::now();
    auto response = sync_server::select_pull_page(*held, collection, query, *store);
    response.schema_versions = versions;
    auto body = sync_server::write_pull_response(response);
    const auto hold = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(body);
    // Manual timing reports only what is passed here, in seconds, so marking the set dirty stays
    // out of the figure.
    state.SetIterationTime(std::chrono::duration<double>(hold).count());
  }
  state.SetLabel(collection + (rebuild ? ", set rebuilt" : ", set cached"));
}
// The first argument asks for a rebuild, the second picks the collection: patients rebuilt,
// patients cached, visits cached.
BENCHMARK(BM_WorkingSetPullLockHold)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

std::size_t resident_bytes() {
  // The first two fields of statm are the total and the resident size, both in pages, hence the
  // factor of the page size.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_ResidentMemoryPerDocument(benchmark::State& state) {
  constexpr int kDocs = 100'000;
  for (auto _ : state) {
    ::malloc_trim(0);
    // Both readings follow a malloc_trim, which gives free heap pages back to the system, so the
    // difference is closer to what the store still holds.
    const std::size_t before = resident_bytes();
    auto store = std::make_shared<HubDocumentStore>(sync_server::StoreStartValues{"127.0.0.1", std::string(32, 'c'), {}, 1});
    sync_server::GcraLimiter limiter(std::chrono::hours(1), 1'000'000);
    sync_server::PushRouteCells cells{"c", limiter, {}, *store, nullptr};
    http::Headers headers;
    headers.add("X-Morvid-ClinicId", "c");
    std::size_t json_bytes = 0;
    for (int b = 0; b < kDocs / 100; ++b) {
      std::string body = "[";
      for (int i = 0; i < 100; ++i) {
        const std::string text = patient_text(b * 100 + i, 1'700'000'000'000ULL + b);
        // Counts the document text alone, without the brackets and null of the push row.
        json_bytes += text.size();
        body += (i ? ",[" : "[") + text + ",null]";
      }
      auto rows = sync_server::read_push_body("application/json", body + "]");
      (void)sync_server::handle_push(cells, "patients", headers, "bench", std::move(rows).value());
    }
    ::malloc_trim(0);
    // The bodies and rows of the pushes are already destroyed here, while the store is still
    // alive.
    const std::size_t after = resident_bytes();
    state.counters["bytes/doc"] = static_cast<double>(after - before) / kDocs;
    state.counters["json bytes/doc"] = static_cast<double>(json_bytes) / kDocs;
  }
}
// One iteration only: a second would start from a heap the first had already grown, and it would
// overwrite the counters.
BENCHMARK(BM_ResidentMemoryPerDocument)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
