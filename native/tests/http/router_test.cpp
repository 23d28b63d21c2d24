/*
 * Checks routing, layers, request parsing, headers and event framing without opening a socket. A
 * Router is filled, consumed by build and turned into a Handler, which dispatch then runs to
 * completion on a private io_context. Handlers echo what they matched and layers leave a header or
 * a log entry, so a reply shows which path it took.
 */
#include "common/http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace morvid::http {
namespace {

using boost::asio::awaitable;

// Encodes the matched route and its parameters in the body: GET /patients/pull gives
// "pull|collection=patients;". A parameter the route lacks is left out.
Handler answer(std::string body) {
  return [body](Request& r) -> awaitable<Response> {
    std::string params;
    for (const char* name : {"collection", "id"}) {
      if (const std::string* v = r.param(name)) params += std::string(name) + "=" + *v + ";";
    }
    co_return Response::text(200, body + "|" + params);
  };
}

// The coroutine borrows app and request by reference, which holds because run returns only when it
// has finished. An exception that escaped the handler would be rethrown by get.
Response dispatch(const Handler& app, std::string method, std::string target) {
  boost::asio::io_context io;
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  auto fut = boost::asio::co_spawn(
      io, [&]() -> awaitable<Response> { co_return co_await app(request); }, boost::asio::use_future);
  io.run();
  return fut.get();
}

// The layer is added to group before the merge, so it wraps the group's routes but not /health or
// /pair/status. The log is held by pointer and must outlive the returned handler.
Handler sample_app(std::vector<std::string>* layer_log = nullptr) {
  Router group;
  group.route("GET", "/:collection/pull", answer("pull"));
  group.route("POST", "/:collection/push", answer("push"));
  group.route("GET", "/:collection/pull/stream", answer("stream"));
  group.route_layer([layer_log](Request& r, const Handler& next) -> awaitable<Response> {
    if (layer_log) layer_log->push_back(r.method + " " + r.target);
    Response res = co_await next(r);
    res.headers.add("x-layer", "1");
    co_return res;
  });
  Router app;
  app.route("GET", "/health", answer("health"));
  app.route("GET", "/pair/status", answer("pair-status"));
  app.merge(std::move(group));
  return std::move(app).build();
}

TEST(Router, RoutesByPathThenMethod) {
  std::vector<std::string> log;
  const Handler app = sample_app(&log);

  Response r = dispatch(app, "GET", "/patients/pull?seq=3");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "pull|collection=patients;");
  EXPECT_NE(r.headers.find("x-layer"), nullptr);

  r = dispatch(app, "GET", "/patients/pull/stream");
  EXPECT_EQ(r.body, "stream|collection=patients;");

  // Parameters stay raw; the empty segment is a segment.
  r = dispatch(app, "GET", "/my%20col/pull");
  EXPECT_EQ(r.body, "pull|collection=my%20col;");
  // The path splits into an empty segment and "pull", so collection is bound to an empty string
  // rather than being absent.
  r = dispatch(app, "GET", "//pull");
  EXPECT_EQ(r.body, "pull|collection=;");

  // A literal segment wins over a parameter.
  r = dispatch(app, "GET", "/pair/status");
  EXPECT_EQ(r.body, "pair-status|");
  EXPECT_EQ(r.headers.find("x-layer"), nullptr);
}

TEST(Router, UnknownPathIs404WithoutLayers) {
  std::vector<std::string> log;
  const Handler app = sample_app(&log);
  // A trailing slash adds an empty last segment, so "/patients/pull/" does not match the pull
  // route.
  for (const char* target : {"/nothing/here", "/patients/pull/", "/", "/patients"}) {
    Response r = dispatch(app, "GET", target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.headers.empty());
  }
  EXPECT_TRUE(log.empty());
}

// A path that matches with the wrong method still belongs to its group, so the group's layer runs
// and sees the 405, unlike the 404 above.
TEST(Router, OtherMethodIs405WithAllowInsideTheLayer) {
  std::vector<std::string> log;
  const Handler app = sample_app(&log);

  Response r = dispatch(app, "GET", "/patients/push");
  EXPECT_EQ(r.status, 405u);
  EXPECT_TRUE(r.body.empty());
  ASSERT_NE(r.headers.find("allow"), nullptr);
  EXPECT_EQ(*r.headers.find("allow"), "POST");
  EXPECT_NE(r.headers.find("x-layer"), nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "GET /patients/push");

  r = dispatch(app, "DELETE", "/health");
  EXPECT_EQ(r.status, 405u);
  // A GET route also answers HEAD, so both are listed.
  EXPECT_EQ(*r.headers.find("allow"), "GET,HEAD");
}

TEST(Router, HeadRunsTheGetRoute) {
  const Handler app = sample_app();
  Response r = dispatch(app, "HEAD", "/health");
  EXPECT_EQ(r.status, 200u);
  // The body is still present at this level; the router does not strip it for HEAD.
  EXPECT_EQ(r.body, "health|");
}

// The exception becomes a 500 reply inside the layer, not around it. Were it converted further
// out, co_await next would throw and the layer could not add its header.
TEST(Router, AThrowingHandlerAnswersAJsonErrorThroughItsLayers) {
  Router group;
  group.route("GET", "/:collection/pull", [](Request&) -> awaitable<Response> {
    throw std::runtime_error("store broke");
    // Unreachable, yet needed to make this lambda a coroutine.
    co_return Response::empty(200);
  });
  // A layer like the verification layer: it sees the failure as a reply and marks it.
  group.route_layer([](Request& r, const Handler& next) -> awaitable<Response> {
    Response res = co_await next(r);
    res.headers.add("x-signed", std::to_string(res.status));
    co_return res;
  });
  const Handler app = std::move(group).build();
  Response r = dispatch(app, "GET", "/patients/pull");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"internal error"})");
  ASSERT_NE(r.headers.find("content-type"), nullptr);
  EXPECT_EQ(*r.headers.find("content-type"), "application/json");
  ASSERT_NE(r.headers.find("x-signed"), nullptr);
  EXPECT_EQ(*r.headers.find("x-signed"), "500");
}

TEST(Router, ProgrammingErrorsThrow) {
  Router r;
  r.route("GET", "/a", answer("a"));
  EXPECT_THROW(r.route("GET", "/a", answer("b")), std::logic_error);
  EXPECT_THROW(r.route("GET", "a", answer("b")), std::logic_error);
  Router other;
  other.route("POST", "/a", answer("c"));
  // The merge is refused although the methods differ, POST against GET: sharing a path is enough.
  EXPECT_THROW(r.merge(std::move(other)), std::logic_error);
}

// The target is split at its first question mark, so later ones stay in the query. An empty path
// reads as "/", and a target without a question mark has no query at all.
TEST(Request, PathQueryAndBody) {
  Request r;
  r.target = "/x/pull?a=1?b";
  EXPECT_EQ(r.path(), "/x/pull");
  ASSERT_TRUE(r.query().has_value());
  EXPECT_EQ(*r.query(), "a=1?b");
  r.target = "?q";
  EXPECT_EQ(r.path(), "/");
  r.target = "/p";
  EXPECT_FALSE(r.query().has_value());

  boost::asio::io_context io;
  r.set_body("hello");
  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> awaitable<std::pair<bool, bool>> {
        // The limit is inclusive: five bytes are too many for 4 but fit 5. The refused read does
        // not use up the body, so the second one succeeds.
        BodyRead small = co_await r.read_body(4);
        BodyRead fits = co_await r.read_body(5);
        co_return std::pair{small.outcome == BodyRead::Outcome::TooLarge, fits.ok()};
      },
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), std::pair(true, true));
}

TEST(Headers, CaseInsensitiveFirstValue) {
  Headers h;
  h.add("X-Morvid-Counter", "1");
  h.add("x-morvid-counter", "2");
  ASSERT_NE(h.find("X-MORVID-COUNTER"), nullptr);
  EXPECT_EQ(*h.find("x-morvid-counter"), "1");
  // Replaces both earlier entries, whatever their case, which is why the size drops to 1.
  h.set("x-morvid-counter", "3");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(*h.find("X-Morvid-Counter"), "3");
  h.erase("X-MORVID-counter");
  EXPECT_TRUE(h.empty());
}

// The empty line ends an event, so both newlines matter. The keep-alive starts with a colon, which
// makes it a comment that event stream readers ignore.
TEST(Sse, EventWireForm) {
  EXPECT_EQ(sse_event("{\"a\":1}"), "data: {\"a\":1}\n\n");
  EXPECT_EQ(sse_event("device_count", "{\"count\":2}"), "event: device_count\ndata: {\"count\":2}\n\n");
  EXPECT_EQ(kSseKeepAlive, ":\n\n");
}

}  // namespace
}  // namespace morvid::http
