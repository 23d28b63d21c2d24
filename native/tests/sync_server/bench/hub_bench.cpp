// Signed requests per second through the hub's verification layer on loopback, against the cost
// of the layer's cryptography alone (two strict Ed25519 verifies, one signature, two SHA-256).
// The layer's overhead is the difference. Not part of the test run: run it by hand,
//   native/tests/netns-run build/native/tests/sync_server/bench/hub_bench
#include <benchmark/benchmark.h>

#include "device_auth/device_cert.h"
#include "device_auth/request_signing.h"
#include "device_auth/transcripts.h"
#include "sync_server/hub_fixture.h"

namespace {

using namespace morvid;

// Both benchmarks build their device from this clinic and password. The hub must be started with
// the same pair, since the clinic signing key is derived from the password.
constexpr const char* kClinic = "mv-BENC-HMAR-K000";
constexpr const char* kPassword = "bench password";

// Requests go one at a time over a single client, so the figure also includes the client's own
// signing and its check of each reply.
void BM_SignedRequestThroughLayer(benchmark::State& state) {
  test::HubApp hub;
  const std::uint16_t port = test::free_port();
  auto started = hub.call("start_sync_hub", {{"port", port}, {"clinicId", kClinic}, {"dbPassword", kPassword},
                                             {"deviceId", "bench-hub"}});
  if (!started.ok()) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  const std::string hub_id = (*started)["bootNonce"];
  const std::string epoch = (*started)["requestEpoch"];
  test::TestDevice device(kPassword, kClinic, "bench-dev");
  test::IoThreads io(1);
  http::Client client(io.io.get_executor());
  std::uint64_t counter = 1;
  for (auto _ : state) {
    // The session name and epoch stay fixed while the counter rises by one per request (1, 2, 3),
    // so no two requests carry the same session and counter.
    auto s = device.sign("GET", "/patients/count", "", hub_id, "bench-session", epoch, counter++);
    auto reply = test::fetch(io.io, port, s.request, &client);
    // Any status but 401 counts as long as the reply's signature verifies, so an error answer from
    // the route itself still measures the layer.
    if (!reply.ok() || reply->status == 401 || !device.reply_verifies(*reply, s.signature)) {
      state.SkipWithError("a signed request was refused");
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  hub.command("stop_sync_hub");
}
// Wall time is used because the hub works on other threads, whose CPU time this thread's clock
// would miss.
BENCHMARK(BM_SignedRequestThroughLayer)->UseRealTime()->MinTime(2.0);

void BM_LayerCryptographyAlone(benchmark::State& state) {
  test::TestDevice device(kPassword, kClinic, "bench-dev");
  const auto clinic_vk = device.clinic_key.verifying_key();
  const auto device_vk = *device_auth::VerifyingKey::from_bytes(device.cert.public_key);
  const auto cert_transcript =
      device_auth::device_cert_transcript(device.cert.clinic_id, device.cert.device_id, device.cert.public_key);
  const std::string hub_id(32, 'a');
  const std::string body;
  const std::string reply_body = R"({"error":"not implemented"})";
  const auto req = device.sign("GET", "/patients/count", body, hub_id, "s", "e", 1);
  // These arguments must repeat those signed into req just above, or the strict verify in the loop
  // fails. Building the transcript here keeps that work out of the timing.
  const auto transcript =
      device_auth::request_transcript("GET", "/patients/count", device_auth::sha256_bytes(body), hub_id, "s", "e", 1);
  for (auto _ : state) {
    bool ok = clinic_vk.verify_strict(cert_transcript, device.cert.signature);
    const auto body_hash = device_auth::sha256_bytes(body);
    // Nothing reads this hash, so without the call the optimizer could drop the work being
    // measured.
    benchmark::DoNotOptimize(body_hash);
    ok = ok && device_vk.verify_strict(transcript, req.signature);
    const std::string sig = device_auth::sign_response(device.clinic_key, req.signature, 501, crypto::as_bytes(reply_body));
    benchmark::DoNotOptimize(sig);
    if (!ok) state.SkipWithError("verification failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LayerCryptographyAlone);

}  // namespace

BENCHMARK_MAIN();
