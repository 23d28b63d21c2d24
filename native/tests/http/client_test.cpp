/*
 * Exercises the HTTP client against a real server in the same process, whose few routes echo a
 * header, stall, or report a body's length. Calls go through fetch, either alone or with a Client
 * that keeps idle connections, and failures come back as error texts rather than exceptions.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "common/http/router.h"
#include "http/test_support.h"

namespace morvid::http {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::fetch;
using test::get;

Handler app() {
  Router r;
  r.route("GET", "/fast", [](Request& req) -> awaitable<Response> {
    Response res = Response::text(200, "fast");
    if (const std::string* h = req.headers.find("x-echo")) res.headers.add("x-echo", *h);
    co_return res;
  });
  r.route("GET", "/never", [](Request&) -> awaitable<Response> {
    // One second is well beyond the 300 ms deadline the test sets, so the client has to give up
    // first.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1s);
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return Response::text(200, "late");
  });
  r.route("POST", "/len", [](Request& req) -> awaitable<Response> {
    co_await req.read_body(1 << 20);
    co_return Response::text(200, std::to_string(req.body().size()));
  });
  return std::move(r).build();
}

TEST(HttpClient, WholeExchangeDeadline) {
  test::TestServer server(app());
  test::IoThreads io;
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch(io.io, server.port, get("/never"), nullptr, 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "operation timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpClient, RefusedConnectionIsATransportError) {
  // Binding port 0 lets the system pick a free port; leaving the block closes the socket, so
  // nothing listens there.
  std::uint16_t port;
  {
    auto l = ListenSocket::bind("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    port = l->local_port();
  }
  test::IoThreads io;
  auto r = fetch(io.io, port, get("/fast"));
  ASSERT_FALSE(r.ok());
  // 111 is ECONNREFUSED on Linux, which ties this text to that platform.
  EXPECT_EQ(r.error(), "Connection refused (os error 111)");
}

TEST(HttpClient, PooledConnectionClosedByTheServerIsReplaced) {
  ServerLimits limits;
  limits.idle_timeout = 100ms;
  test::TestServer server(app(), limits);
  test::IoThreads io;
  Client client(io.io.get_executor());
  ClientRequest req = get("/fast");
  req.headers.add("x-echo", "abc");
  auto first = fetch(io.io, server.port, req, &client);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first->headers.find("x-echo"), "abc");
  EXPECT_EQ(client.idle_connections(), 1u);
  std::this_thread::sleep_for(400ms);  // the server closed the kept-alive connection meanwhile
  ClientRequest post;
  post.method = "POST";
  post.target = "/len";
  post.body = std::string(5000, 'q');
  // The reply "5000" shows the whole body arrived even though the pooled connection was already
  // dead.
  auto second = fetch(io.io, server.port, post, &client);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->body, "5000");
}

// A missing port becomes 80 and a lone trailing slash is allowed; another scheme, an empty host, a
// longer path or a port above 65535 is refused.
TEST(HttpClient, ParsesBaseUrls) {
  auto a = parse_base_url("http://192.168.1.20:4242");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->host, "192.168.1.20");
  EXPECT_EQ(a->port, 4242);
  auto b = parse_base_url("http://localhost/");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->port, 80);
  for (const char* bad : {"https://x:1", "http://", "http://x:99999", "http://x:1/path", "http://:1"}) {
    EXPECT_FALSE(parse_base_url(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace morvid::http
