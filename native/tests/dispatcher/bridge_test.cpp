// morvid-node's test bridge: the token guard, calls through the real dispatcher, and events.
#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <thread>

#include "lib/dispatcher.h"
#include "lib/shared_state.h"
#include "shell/headless/headless_app.h"
#include "tools/bridge_server.h"

using namespace morvid;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// The app's loop runs on a second thread while each test body plays the websocket client with
// blocking calls on its own thread, so a call travels over a real socket to the dispatcher and
// back.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared records are in place before the server starts, so a client's first call already
    // finds them.
    lib::register_shared_state(app.states());
    auto started = tools::BridgeServer::start(app, dispatcher);
    ASSERT_TRUE(started) << started.error();
    bridge = std::move(*started);
    loop = std::thread([this] { app.run_loop(); });
  }
  void TearDown() override {
    // The exit request comes first because join waits for run_loop to return. The bridge goes
    // last, once the loop thread has ended and can no longer use it.
    app.exit(0);
    loop.join();
    bridge.reset();
  }

  // Opens a client; the handshake's error when the server refuses it.
  beast::error_code connect(websocket::stream<tcp::socket>& ws, const std::string& target) {
    tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(bridge->port())));
    beast::error_code ec;
    // Passing ec turns a refused handshake into a return value that tests can compare. A failed
    // TCP connect above still throws.
    ws.handshake("127.0.0.1", target, ec);
    return ec;
  }
  // Blocks until one whole message has arrived and sets no deadline of its own, so call it only
  // when a reply or event is due.
  json next(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }

  // Serves synchronous socket calls only, which is why nothing runs it.
  asio::io_context io;
  shell::HeadlessApp app;
  lib::Dispatcher dispatcher = lib::make_dispatcher();
  // Declared after app and dispatcher, which it was started with, so it is also destroyed before
  // them.
  std::unique_ptr<tools::BridgeServer> bridge;
  std::thread loop;
};

// The target must match as a whole: a changed letter case in the last digit, another path, a
// shorter key or an extra parameter each fail, even where the token is otherwise right.
TEST(BridgeTarget, OnlyTheRootWithTheExactTokenPasses) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(tools::bridge_target_allowed("/?token=" + token, token));
  for (const std::string& bad : std::vector<std::string>{"/", "/?token=", "/?token=0123456789abcdef0123456789abcdeF", "/x?token=" + token,
                          "/?token=" + token + "&x=1", "/?tok=" + token}) {
    EXPECT_FALSE(tools::bridge_target_allowed(bad, token)) << bad;
  }
}

TEST_F(BridgeTest, AnnouncesItsAddressAndToken) {
  const json line = json::parse(bridge->announcement());
  EXPECT_EQ(line["bridge"], "ws://127.0.0.1:" + std::to_string(bridge->port()) + "/");
  EXPECT_EQ(line["token"].get<std::string>().size(), 32u);
  EXPECT_EQ(line["token"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(BridgeTest, RefusesAWrongOrMissingToken) {
  for (const std::string& target : std::vector<std::string>{"/", "/?token=" + std::string(32, '0'), "/other?token=" + bridge->token()}) {
    websocket::stream<tcp::socket> ws(io);
    tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(bridge->port())));
    beast::error_code ec;
    ws.handshake("127.0.0.1", target, ec);
    // This error means the server sent an HTTP reply that was not an upgrade; a dropped connection
    // would give a different one.
    EXPECT_EQ(ec, websocket::error::upgrade_declined) << target << " " << ec.message();
  }
}

TEST_F(BridgeTest, CallsReachTheDispatcherAndEventsReachEveryPage) {
  websocket::stream<tcp::socket> ws(io);
  ASSERT_FALSE(connect(ws, "/?token=" + bridge->token()));
  ws.write(asio::buffer(json{{"id", 1}, {"cmd", "generate_clinic_id_command"}, {"args", json::object()}}.dump()));
  json answer = next(ws);
  EXPECT_EQ(answer["id"], 1);
  ASSERT_TRUE(answer.contains("ok")) << answer;
  // Searching backwards from position 0 can match only there, so this is a starts-with check.
  EXPECT_EQ(answer["ok"].get<std::string>().rfind("mv-", 0), 0u);

  ws.write(asio::buffer(json{{"id", 2}, {"cmd", "nope"}}.dump()));
  EXPECT_EQ(next(ws), (json{{"id", 2}, {"error", "Command nope not found"}}));
  ws.write(asio::buffer(json{{"id", 3}, {"cmd", "sha256_file"}, {"args", json::object()}}.dump()));
  EXPECT_EQ(next(ws), (json{{"id", 3},
                            {"error",
                             "invalid args `path` for command `sha256_file`: command sha256_file missing required key path"}}));
  // Text that does not parse yields no id to echo, hence the null. The connection survives it, as
  // the event below arrives on the same socket.
  ws.write(asio::buffer(std::string("not json")));
  EXPECT_EQ(next(ws), (json{{"id", nullptr}, {"error", "malformed request"}}));

  bridge->forward_event("tray-backup-now", nullptr);
  EXPECT_EQ(next(ws), (json{{"event", "tray-backup-now"}, {"payload", nullptr}}));
}

// A call with bytes: u32 big-endian length of the call's JSON, the JSON, the bytes.
std::string binary_call(const std::string& head, std::string_view bytes) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(head.size());
  // Each cast keeps the low eight bits of the shifted value: a 300-byte head, 0x0000012C, is
  // written as 00 00 01 2C.
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + head + std::string(bytes);
}

TEST_F(BridgeTest, BinaryCallsReachTheDispatcherAndMalformedOnesAreRefused) {
  websocket::stream<tcp::socket> ws(io);
  ASSERT_FALSE(connect(ws, "/?token=" + bridge->token()));
  ws.binary(true);
  // The payload's length, 6, is given explicitly because its first byte is NUL, where a plain C
  // string would end.
  ws.write(asio::buffer(binary_call(json{{"id", 7}, {"cmd", "generate_clinic_id_command"}, {"args", json::object()}}.dump(),
                                    std::string("\0\xff raw", 6))));
  json answer = next(ws);
  EXPECT_EQ(answer["id"], 7);
  ASSERT_TRUE(answer.contains("ok")) << answer;

  const std::string head = json{{"id", 8}, {"cmd", "generate_clinic_id_command"}}.dump();
  std::string past_end = binary_call(head, "");
  // With no bytes after the JSON, raising the length by one makes it claim 44 bytes where 43
  // follow, so the head would run past the frame.
  past_end[3] = static_cast<char>(past_end[3] + 1);
  for (const std::string& bad : {std::string("\0\0"), past_end, binary_call("not json", "x")}) {
    ws.write(asio::buffer(bad));
    EXPECT_EQ(next(ws)["error"], "malformed request");
  }
}

}  // namespace
