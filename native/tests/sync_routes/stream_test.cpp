// The change stream of a running hub, read by an independent server-sent-event parser
// (sse_reader.py): the opening device count, one data event per accepted change in byte order
// with the hub's seq, the recount when a device goes away, the lag notice, the keep-alive.
#include <gtest/gtest.h>

#include <thread>

#include "sync_client/child_process.h"
#include "sync_routes/signed_hub.h"

namespace morvid::sync_routes_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One stream opened by the Python reader with a device's signed headers.
class StreamReader {
 public:
  StreamReader(SignedHub& hub, const Device& device, const std::string& collection, std::vector<std::string> options = {},
               const std::string& query_device = "declared-elsewhere")
      : peer_(argv(hub, target(hub, collection, query_device), std::move(options))) {
    json fields = json::array();
    for (auto& [name, value] : hub.signed_get_headers(device, target(hub, collection, query_device))) {
      fields.push_back(json::array({name, value}));
    }
    peer_.write_line(fields.dump());
    head = next(10s);
  }

  json next(std::chrono::milliseconds limit = 10s) {
    auto line = peer_.read_line(limit);
    return line ? json::parse(*line) : json();
  }
  // The next item that is not a keep-alive comment.
  json next_event(std::chrono::milliseconds limit = 10s) {
    while (true) {
      json item = next(limit);
      if (!item.contains("comment")) return item;
    }
  }
  void say(const std::string& command) { peer_.write_line(command); }

  json head;

 private:
  static std::string target(SignedHub& hub, const std::string& collection, const std::string& query_device) {
    return "/" + collection + "/pull/stream?clinicId=" + hub.clinic_id() + "&deviceId=" + query_device;
  }
  static std::vector<std::string> argv(SignedHub& hub, const std::string& target, std::vector<std::string> options) {
    std::vector<std::string> a{"/usr/bin/python3", script_path("sse_reader.py"), std::to_string(hub.port), target};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }
  sync_client_test::ChildProcess peer_;
};

json count_event(int n) { return json{{"event", "device_count"}, {"data", "{\"count\":" + std::to_string(n) + "}"}}; }

TEST(ChangeStream, CountsDataEventsAndRecountThroughTheHub) {
  SignedHub hub;
  hub.start();
  Device d1("dev-1"), d2("dev-2");
  hub.register_device(d1);
  hub.register_device(d2);

  StreamReader first(hub, d1, "visits");
  ASSERT_EQ(first.head["status"], 200) << first.head.dump();
  EXPECT_EQ(first.head["headers"]["content-type"], "text/event-stream");
  EXPECT_EQ(first.head["headers"]["cache-control"], "no-cache");
  EXPECT_FALSE(first.head["headers"].contains("x-morvid-resp-sig"));
  // The opening count, then the count of its own registration, under the verified id.
  EXPECT_EQ(first.next_event(), count_event(1));
  EXPECT_EQ(first.next_event(), count_event(1));

  StreamReader second(hub, d2, "visits");
  EXPECT_EQ(second.next_event(), count_event(2));
  EXPECT_EQ(second.next_event(), count_event(2));
  EXPECT_EQ(first.next_event(), count_event(2));
  // The same device on another collection is still one device.
  StreamReader third(hub, d2, "patients");
  EXPECT_EQ(third.next_event(), count_event(2));
  EXPECT_EQ(third.next_event(), count_event(2));
  EXPECT_EQ(first.next_event(), count_event(2));
  EXPECT_EQ(second.next_event(), count_event(2));

  // One data event per accepted change of the stream's collection, members in byte order, the
  // hub's seq in place of the document's own.
  const std::string rows = push_body({
      {R"({"id":"p1","_deleted":false,"updatedAt":1234,"name":"A"})", ""},
      {R"({"seq":99,"Zone":"z","clinicId":"c","hlc":"5:0:d1","nested":{"b":1,"a":"\u00e9"},"id":"a","_deleted":true,"updatedAt":5})",
       ""},
  });
  ASSERT_EQ(hub.send(d1, "POST", "/patients/push", R"([{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1}}])").body,
            "[]");
  ASSERT_EQ(hub.send(d1, "POST", "/visits/push", rows).body, "[]");
  EXPECT_EQ(first.next_event(),
            (json{{"event", "message"}, {"data", R"({"_deleted":false,"id":"p1","name":"A","seq":1,"updatedAt":1234})"}}));
  EXPECT_EQ(first.next_event(),
            (json{{"event", "message"},
                  {"data", "{\"Zone\":\"z\",\"_deleted\":true,\"clinicId\":\"c\",\"hlc\":\"5:0:d1\",\"id\":\"a\","
                           "\"nested\":{\"a\":\"\xC3\xA9\",\"b\":1},\"seq\":2,\"updatedAt\":5}"}}));
  EXPECT_EQ(third.next_event()["data"], R"({"_deleted":false,"id":"x","seq":1,"updatedAt":1})");
  EXPECT_EQ(json::parse(second.next_event()["data"].get<std::string>())["seq"], 1);
  EXPECT_EQ(json::parse(second.next_event()["data"].get<std::string>())["seq"], 2);

  // dev-1 goes away: the others hear the recount.
  first.say("close");
  EXPECT_EQ(second.next_event(), count_event(1));
  EXPECT_EQ(third.next_event(), count_event(1));
  // /status counts devices with a stream or a verified request in the last 90 s: both.
  EXPECT_EQ(hub.status_json()["clientCount"], 2);
}

TEST(ChangeStream, AReaderThatFallsBehindIsToldHowManyChangesItLost) {
  SignedHub hub;
  hub.start();
  Device device("dev-1");
  hub.register_device(device);
  // The reader takes the response head, then nothing, through a small receive buffer: once the
  // hub's socket buffers are full its writes wait and the change broadcast runs ahead.
  StreamReader slow(hub, device, "visits", {"--hold", "--rcvbuf", "4096"});
  ASSERT_EQ(slow.head["status"], 200);

  const std::string big(1'900'000, 'x');
  constexpr int kBig = 5, kSmall = 300;
  for (int i = 0; i < kBig; ++i) {
    const std::string row = R"({"id":"big)" + std::to_string(i) + R"(","_deleted":false,"updatedAt":1,"blob":")" + big + "\"}";
    ASSERT_EQ(hub.send(device, "POST", "/visits/push", push_body({{row, ""}})).body, "[]");
  }
  std::this_thread::sleep_for(300ms);
  std::vector<std::pair<std::string, std::string>> small;
  for (int i = 0; i < kSmall; ++i) small.emplace_back(R"({"id":"s)" + std::to_string(i) + R"(","_deleted":false,"updatedAt":2})", "");
  ASSERT_EQ(hub.send(device, "POST", "/visits/push", push_body(small)).body, "[]");

  slow.say("go");
  int big_before = 0;
  std::uint64_t lost = 0;
  std::vector<std::uint64_t> seqs_after;
  while (seqs_after.size() < 256) {
    json item = slow.next_event(60s);  // a stall, not a slow loaded machine
    ASSERT_FALSE(item.is_null()) << "stream stalled after " << seqs_after.size() << " kept changes";
    if (item["event"] == "device_count") continue;
    if (item["event"] == "lagged") {
      ASSERT_EQ(lost, 0u) << "one lag notice";
      lost = std::stoull(item["data"].get<std::string>());
      continue;
    }
    json change = json::parse(item["data"].get<std::string>());
    if (lost == 0) {
      ++big_before;
    } else {
      seqs_after.push_back(change["seq"]);
    }
  }
  // What was read before the notice, what it reports lost and the 256 kept make up every change,
  // and the kept ones are the newest, in order.
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(big_before + lost + 256, static_cast<std::uint64_t>(kBig + kSmall));
  for (std::size_t i = 0; i < seqs_after.size(); ++i) {
    EXPECT_EQ(seqs_after[i], static_cast<std::uint64_t>(kBig + kSmall - 255 + i));
  }
}

TEST(ChangeStream, AQuietStreamReceivesTheKeepAliveAfter15Seconds) {
  SignedHub hub;
  hub.start();
  Device device("dev-1");
  hub.register_device(device);
  StreamReader reader(hub, device, "visits");
  EXPECT_EQ(reader.next_event(), count_event(1));
  EXPECT_EQ(reader.next_event(), count_event(1));
  const auto quiet_from = std::chrono::steady_clock::now();
  json item = reader.next(20s);
  const auto quiet_for = std::chrono::steady_clock::now() - quiet_from;
  EXPECT_EQ(item, (json{{"comment", ""}}));
  EXPECT_GE(quiet_for, 14500ms);
  EXPECT_LE(quiet_for, 17s);
}

}  // namespace
}  // namespace morvid::sync_routes_test
