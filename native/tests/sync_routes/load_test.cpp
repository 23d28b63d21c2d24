// The hub under the loads a clinic LAN brings: every device reconnecting at the same moment after
// a hub start, and requests whose replies would be too large to sign.
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "sync_routes/signed_hub.h"
#include "sync_server/json/body_readers.h"
#include "sync_server/json/pull_reply.h"

namespace morvid::sync_routes_test {
namespace {

using nlohmann::json;

http::ClientRequest signed_count(const Device& device, const std::string& hub_id, const std::string& epoch) {
  const auto s = device_auth::sign_request(device.cert, device.key, "GET", "/patients/count", crypto::ByteView(), hub_id,
                                           epoch);
  http::ClientRequest request;
  request.target = "/patients/count";
  request.headers.add("X-Morvid-ClinicId", kClinicId);
  for (auto& [name, value] : device_auth::signed_header_fields(s)) request.headers.add(name, value);
  return request;
}

// Every client of this test shares the loopback address, so the hub's cap on the connections of one
// source address answers some of them 503 with retry-after: 1; such a client waits and asks again,
// as the sync client does (devices on a clinic LAN each have their own address).
template <typename Request>
auto fetch_past_address_cap(SignedHub& hub, Request make_request) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto reply = test::fetch(hub.io.io, hub.port, make_request(), nullptr, std::chrono::seconds(30));
    if (!reply || reply->status != 503 || std::chrono::steady_clock::now() > deadline) return reply;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

TEST(ReconnectStorm, FiftyClientsConnectingAtOneMomentAfterAHubStartAllGetThroughWithinTheirOneRetry) {
  SignedHub hub;
  hub.start();
  constexpr int kClients = 50;
  std::vector<std::unique_ptr<Device>> devices;
  for (int i = 0; i < kClients; ++i) devices.push_back(std::make_unique<Device>("storm-" + std::to_string(i)));

  std::barrier read_status(kClients), send_together(kClients);
  std::vector<unsigned> final_status(kClients, 0);
  std::vector<int> attempts(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // As the sync client does: the hub's identity and epoch from /status, then the signed
      // request; a 401 naming another epoch is signed again and sent once more.
      read_status.arrive_and_wait();
      auto status = fetch_past_address_cap(hub, [] { return test::get("/status"); });
      if (!status || status->status != 200) return;
      const json s = json::parse(status->body);
      std::string hub_id = s["bootNonce"], epoch = s["requestEpoch"];
      send_together.arrive_and_wait();
      for (int attempt = 0; attempt < 2; ++attempt) {
        ++attempts[i];
        auto reply = fetch_past_address_cap(hub, [&] { return signed_count(*devices[i], hub_id, epoch); });
        if (!reply) return;
        final_status[i] = reply->status;
        if (reply->status != 401) return;
        const json refusal = json::parse(reply->body);
        hub_id = refusal["hubInstanceId"];
        epoch = refusal["requestEpoch"];
      }
    });
  }
  for (auto& t : clients) t.join();
  int retried = 0;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(final_status[i], 200u) << "client " << i << " after " << attempts[i] << " attempts";
    retried += attempts[i] - 1;
  }
  std::cout << "[ storm    ] " << kClients << " clients, " << retried << " needed their retry\n";
  EXPECT_EQ(hub.status_json()["refusalTotal"], retried);
}

TEST(ReplyLimit, RepliesTooLargeToSignAreBare500sPagesEndBeforeAndHealthStaysAnswered) {
  SignedHub hub;
  hub.start();
  Device device("dev-big");
  // Documents at the size limit: each one's push is 2 MiB.
  auto big = [&](const std::string& id) {
    const std::string head = R"({"id":")" + id + R"(","_deleted":false,"updatedAt":5,"patientId":"p","blob":")";
    const std::size_t room = sync_server::kMaxJsonBodyBytes - push_body({{head + "\"}", ""}}).size();
    return head + std::string(room, 'x') + "\"}";
  };
  for (int i = 0; i < 40; ++i) {
    const std::string body = push_body({{big("v" + std::to_string(i)), ""}});
    ASSERT_EQ(body.size(), sync_server::kMaxJsonBodyBytes);
    ASSERT_EQ(hub.send(device, "POST", "/visits/push", body).body, "[]");
  }
  // A push whose refused rows would bring back 40 copies of a 2 MiB document (80 MiB) and a
  // by-patient pull of 80 MiB; beside them a pull without a page limit.
  std::vector<std::pair<std::string, std::string>> conflicting;
  for (int i = 0; i < 40; ++i) conflicting.emplace_back(R"({"id":"v0","_deleted":false,"updatedAt":6})", "");
  conflicting.emplace_back(R"({"id":"after","_deleted":false,"updatedAt":6})", "");
  const std::string push = push_body(conflicting);
  auto oversized = [&](const Reply& reply) {
    return reply.status == 500 && reply.body.empty() && reply.header(device_auth::kResponseSignatureHeader) == nullptr;
  };

  std::atomic<int> refused{0}, served{0};
  std::vector<std::thread> heavy;
  for (int t = 0; t < 2; ++t) {
    heavy.emplace_back([&, t] {
      http::Client client(hub.io.io.get_executor(), http::ClientOptions{std::chrono::seconds(60)});
      for (int round = 0; round < 2; ++round) {
        refused += oversized(hub.send(device, "POST", "/visits/push", push, std::nullopt, &client));
        refused += oversized(hub.send(device, "GET", "/visits/pull?mode=by-patient&patientId=p", "", std::nullopt, &client));
        if (t != 0 || round != 0) continue;
        // A page without a page limit ends before the page target (16 MiB), and is signed.
        Reply page = hub.send(device, "GET", "/visits/pull?limit=18446744073709551615", "", std::nullopt, &client);
        served += page.status == 200 && page.signature_valid && page.json()["documents"].size() == 8u &&
                  page.body.size() <= sync_server::kPageReplyTarget;
      }
    });
  }
  // Meanwhile the hub keeps answering.
  int healthy = 0;
  for (int i = 0; i < 20; ++i) {
    auto reply = test::fetch(hub.io.io, hub.port, test::get("/health"), nullptr, std::chrono::seconds(20));
    healthy += reply && reply->status == 200;
  }
  for (auto& t : heavy) t.join();
  EXPECT_EQ(healthy, 20);
  EXPECT_EQ(refused.load(), 8);
  EXPECT_EQ(served.load(), 1);
  // The refused push still applied its rows, as the hub applies every push it reads.
  EXPECT_EQ(hub.send(device, "GET", "/visits/pull?mode=single-doc&docId=after").json()["documents"].size(), 1u);
  // A page that fits is served and signed as ever.
  Reply page = hub.send(device, "GET", "/visits/pull?limit=8");
  EXPECT_EQ(page.status, 200u);
  EXPECT_TRUE(page.signature_valid);
  EXPECT_EQ(page.json()["documents"].size(), 8u);

  // The whole collection comes through live pages of the default size, each followed by its
  // checkpoint (the history walk follows its cursor the same way: the store's tests).
  std::set<std::string> seen;
  std::string target = "/visits/pull";
  for (int round = 0; round < 10; ++round) {
    Reply next = hub.send(device, "GET", target);
    ASSERT_EQ(next.status, 200u);
    ASSERT_TRUE(next.signature_valid);
    // Read without parsing 64 MiB: every document opens with its id, and what follows the
    // documents is small.
    const std::string& text = next.body;
    const std::size_t tail = text.rfind(R"(],"checkpoint":)");
    ASSERT_NE(tail, std::string::npos);
    std::size_t found = 0;
    for (std::size_t at = text.find(R"({"id":")"); at < tail; at = text.find(R"({"id":")", at + 1)) {
      const std::size_t start = at + 7;
      seen.insert(text.substr(start, text.find('"', start) - start));
      ++found;
    }
    if (found == 0) break;
    const json rest = json::parse("{" + text.substr(tail + 2));
    target = "/visits/pull?seq=" + std::to_string(rest["checkpoint"]["seq"].get<std::uint64_t>());
  }
  EXPECT_EQ(seen.size(), 41u);
}

}  // namespace
}  // namespace morvid::sync_routes_test
