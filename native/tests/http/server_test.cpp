/*
 * Runs the HTTP server on loopback sockets and checks what a client sees of its answers, size
 * limits, timeouts, event streams, connection shares and shutdown. A test builds a Handler,
 * usually from Fixture, starts it in a TestServer with the limits it wants to see at work, and
 * then talks to it by raw socket, client library or curl. Raw sockets let a test stop halfway
 * through a request, hold a connection open or pick a source address. The server works on threads
 * of its own, so several tests poll its counters for a bounded time before they go on. Timing
 * tests shorten the limit under test and leave wide margins for slow machines.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <mutex>

#include "common/http/router.h"
#include "common/log.h"
#include "http/test_support.h"

namespace morvid::http {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::connect_raw;
using test::fetch;
using test::get;
using test::read_raw;
using test::send_all;
using test::TestServer;

// Errors of the layer show in the test output.
const bool kLogToStderr = [] {
  // A string_view need not end in a NUL, so both texts are printed with an explicit length; the
  // precision of %.*s must be an int.
  log::set_sink([](log::Level, std::string_view target, std::string_view message) {
    std::fprintf(stderr, "[%.*s] %.*s\n", int(target.size()), target.data(), int(message.size()), message.data());
  });
  // The value itself says nothing: initialising the constant runs the lambda. Initialisers of one
  // source file run in order, so the sink is set before the tests below are registered.
  return true;
}();

// An event source fed by the test.
class QueueSource : public EventSource {
 public:
  // Keeps the callback for push(). The lock is needed because the server calls in from its threads
  // while the test pushes from its own. Text pushed before this call waits in pending_.
  void start(std::function<void()> wake) override {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    started_ = true;
  }
  // The swap hands over all queued text and leaves pending_ empty, so no text is delivered twice.
  // Text and end flag are taken under one lock: text pushed together with the end is never
  // overtaken by it.
  Poll poll() override {
    std::lock_guard lock(mutex_);
    Poll p;
    p.text.swap(pending_);
    p.ended = ended_;
    return p;
  }
  // Appends to what is still queued, so "a" and "b" pushed between two polls come out as "ab". The
  // end flag sticks: a later push without it does not reopen the source.
  void push(std::string text, bool end = false) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      pending_ += text;
      ended_ = ended_ || end;
      wake = wake_;
    }
    // Called on a copy after the lock is released: a callback that polls at once on this thread
    // would otherwise lock the same mutex twice.
    if (wake) wake();
  }
  bool started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  ~QueueSource() override { released->store(true); }
  // Shared so that it outlives the source: a test copies the pointer first and can still read the
  // flag after the destructor has set it.
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);

 private:
  std::mutex mutex_;
  std::function<void()> wake_;
  std::string pending_;
  bool ended_ = false;
  bool started_ = false;
};

// The /events and /slow handlers keep a pointer to the fixture, so it must outlive the requests
// they serve. Tests declare it before the TestServer, which is therefore destroyed, and waited
// for, first.
struct Fixture {
  std::shared_ptr<QueueSource> source = std::make_shared<QueueSource>();
  // Atomic because a server thread raises it while the test thread polls it.
  std::atomic<int> slow_started{0};

  Handler app() {
    Router r;
    // The method is part of the answer, so a test can tell whether the handler ran for GET or for
    // HEAD.
    r.route("GET", "/hello", [](Request& req) -> awaitable<Response> {
      co_return Response::text(200, "hello " + req.method);
    });
    r.route("POST", "/echo", [](Request& req) -> awaitable<Response> {
      // The limit is inclusive: 1024 bytes pass, 1025 do not. Too large is picked out first to get
      // its own 413; other failures become a 400 whose body is the error text, which the timeout
      // and cut-off tests look for.
      BodyRead read = co_await req.read_body(1024);
      if (read.outcome == BodyRead::Outcome::TooLarge) co_return Response::text(413, "too large");
      if (!read.ok()) co_return Response::text(400, read.error);
      co_return Response::text(200, req.body());
    });
    r.route("GET", "/events", [this](Request&) -> awaitable<Response> {
      // The interval sets how often a quiet stream sends a keep-alive comment. Streams opened from
      // one fixture share the one source.
      co_return Response::event_stream(source, 300ms);
    });
    r.route("GET", "/slow", [this](Request&) -> awaitable<Response> {
      // Counted before the wait, so a test that sees 1 knows the exchange has begun and has about
      // 400 ms to act while it is still running.
      ++slow_started;
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 400ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return Response::text(200, "slow done");
    });
    return std::move(r).build();
  }
};

TEST(HttpServer, ServesAndKeepsConnectionsAlive) {
  Fixture f;
  TestServer server(f.app());
  test::IoThreads client_io;
  Client client(client_io.io.get_executor());

  for (int i = 0; i < 3; ++i) {
    auto r = fetch(client_io.io, server.port, get("/hello"), &client);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "hello GET");
  }
  // Three requests through one client leave one connection at both ends, which shows that it was
  // reused and not reopened.
  EXPECT_EQ(client.idle_connections(), 1u);
  EXPECT_EQ(server.server->connection_count(), 1u);

  // HEAD has no route of its own here, so the GET handler answers it: the length is that of the
  // text it made, while the body is held back.
  auto head = fetch(client_io.io, server.port, [] {
    ClientRequest r = get("/hello");
    r.method = "HEAD";
    return r;
  }());
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(head->status, 200u);
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(*head->headers.find("content-length"), "10");  // "hello HEAD"

  auto missing = fetch(client_io.io, server.port, get("/nope"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(*missing->headers.find("content-length"), "0");
}

TEST(HttpServer, BodyLimitAndExpectContinue) {
  Fixture f;
  TestServer server(f.app());
  test::IoThreads client_io;

  ClientRequest ok;
  ok.method = "POST";
  ok.target = "/echo";
  // Exactly at the route's limit, so it must pass; the one byte added below makes 1025 and must
  // fail.
  ok.body = std::string(1024, 'a');
  auto r = fetch(client_io.io, server.port, ok);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200u) << r->body;
  EXPECT_EQ(r->body.size(), 1024u);

  ok.body.push_back('b');
  // fetch takes the request by value, so the same object can be changed and sent again.
  r = fetch(client_io.io, server.port, ok);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 413u);
  EXPECT_EQ(*r->headers.find("connection"), "close");

  // A chunked body over the limit, and curl's Expect: 100-continue.
  const std::string port = std::to_string(server.port);
  // Chunked sending announces no length, so the limit has to be noticed while the 3000 bytes are
  // being read. curl prints the body and then, after a space, the status: "too large 413".
  const std::string out = test::run_command(
      "head -c 3000 /dev/zero | tr '\\0' x | curl -s -o - -w ' %{http_code}' -H 'Transfer-Encoding: chunked' "
      "--data-binary @- http://127.0.0.1:" + port + "/echo");
  EXPECT_EQ(out, "too large 413");
  // curl holds the body back until it gets 100 Continue, or for 30 s at most. The 900 bytes are
  // under the limit, so the final status is 200.
  const std::string cont = test::run_command(
      "head -c 900 /dev/zero | tr '\\0' y | curl -s -o /dev/null -w '%{http_code}' -H 'Expect: 100-continue' "
      "--expect100-timeout 30 --data-binary @- http://127.0.0.1:" + port + "/echo");
  EXPECT_EQ(cont, "200");
}

TEST(HttpServer, HeaderLimitAndHeaderTimeout) {
  Fixture f;
  ServerLimits limits;
  limits.header_limit = 1024;
  limits.header_timeout = 300ms;
  TestServer server(f.app(), limits);

  int fd = connect_raw(server.port);
  // The one field of 2000 bytes takes the head past the limit of 1024, although the request is
  // otherwise complete.
  send_all(fd, "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'z') + "\r\n\r\n");
  auto reply = read_raw(fd, 2s);
  EXPECT_NE(reply.data.find("HTTP/1.1 431"), std::string::npos) << reply.data;
  // closed is set when recv reports the end or an error. Had read_raw merely run out of its own
  // time it would be false, so this tells a cut connection from a silent one.
  EXPECT_TRUE(reply.closed);
  ::close(fd);

  // A header that never ends is cut after the header timeout.
  fd = connect_raw(server.port);
  send_all(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n");
  const auto start = std::chrono::steady_clock::now();
  reply = read_raw(fd, 3s);
  EXPECT_TRUE(reply.closed);
  // The bound lies well above the 300 ms limit and below the 3 s the read may take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(fd);

  // So is a connection that never sends anything.
  fd = connect_raw(server.port);
  reply = read_raw(fd, 3s);
  EXPECT_TRUE(reply.closed);
  ::close(fd);
}

TEST(HttpServer, IdleTimeoutSparesEventStreams) {
  Fixture f;
  ServerLimits limits;
  limits.idle_timeout = 200ms;
  TestServer server(f.app(), limits);

  int idle = connect_raw(server.port);
  send_all(idle, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // Returns as soon as the body is seen, so the idle wait is left for the next read to observe.
  auto first = read_raw(idle, 2s, "hello GET");
  EXPECT_NE(first.data.find("hello GET"), std::string::npos);
  auto rest = read_raw(idle, 2s);
  EXPECT_TRUE(rest.closed);  // closed by the idle timeout
  ::close(idle);

  int stream = connect_raw(server.port);
  send_all(stream, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  auto opened = read_raw(stream, 2s, "\r\n\r\n");
  EXPECT_NE(opened.data.find("content-type: text/event-stream"), std::string::npos) << opened.data;
  EXPECT_NE(opened.data.find("Transfer-Encoding: chunked"), std::string::npos) << opened.data;
  // Longer than the idle timeout: keep-alive comments arrive, the stream stays.
  auto quiet = read_raw(stream, 800ms);
  // 800 ms is four idle timeouts, and long enough for a 300 ms keep-alive to fall due twice.
  EXPECT_FALSE(quiet.closed);
  EXPECT_NE(quiet.data.find(":\n\n"), std::string::npos);

  f.source->push(sse_event("one"));
  auto event = read_raw(stream, 2s, "data: one\n\n");
  EXPECT_NE(event.data.find("data: one\n\n"), std::string::npos);
  // Text and end are pushed together: the event must still arrive, followed by the zero-length
  // chunk that closes a chunked body properly, and then the close.
  f.source->push(sse_event("last"), true);
  auto end = read_raw(stream, 2s);
  EXPECT_NE(end.data.find("data: last\n\n"), std::string::npos);
  EXPECT_NE(end.data.find("0\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(end.closed);
  ::close(stream);
}

// The connection's one timer is armed no later than the shortest limit from now and re-armed until
// the deadline: an idle wait longer than the header timeout still lasts its own limit.
TEST(HttpServer, AnIdleLimitLongerThanTheHeaderLimitHoldsAsSet) {
  Fixture f;
  ServerLimits limits;
  limits.header_timeout = 150ms;
  limits.idle_timeout = 900ms;
  TestServer server(f.app(), limits);

  int fd = connect_raw(server.port);
  send_all(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(read_raw(fd, 2s, "hello GET").data.find("hello GET"), std::string::npos);
  // Taken after the answer has arrived, slightly later than the server began to count. That is why
  // the lower bound below is 850 ms and not the full 900 ms.
  const auto answered = std::chrono::steady_clock::now();
  // Several header timeouts later the idle connection is still open...
  EXPECT_FALSE(read_raw(fd, 500ms).closed);
  // ...and it closes once its idle limit has passed.
  EXPECT_TRUE(read_raw(fd, 3s).closed);
  const auto idle_for = std::chrono::steady_clock::now() - answered;
  EXPECT_GE(idle_for, 850ms);
  EXPECT_LT(idle_for, 2500ms);
  ::close(fd);

  // A request sent while the connection waits is read in full, then the connection is idle again.
  fd = connect_raw(server.port);
  // The 200 ms pauses are longer than the header timeout of 150 ms but shorter than the idle limit
  // of 900 ms, so the connection survives only if the wait between requests is measured by the
  // idle limit.
  for (int i = 0; i < 3; ++i) {
    send_all(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(read_raw(fd, 2s, "hello GET").data.find("hello GET"), std::string::npos);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(read_raw(fd, 3s).closed);
  ::close(fd);
}

// A client that stops reading an answer is cut after the write timeout.
TEST(HttpServer, AWriteThatStallsIsCutAfterTheWriteTimeout) {
  Router r;
  r.route("GET", "/big", [](Request&) -> awaitable<Response> {
    co_return Response::text(200, std::string(64 * 1024 * 1024, 'b'));
  });
  ServerLimits limits;
  limits.write_timeout = 300ms;
  TestServer server(std::move(r).build(), limits);

  const int fd = connect_raw(server.port);
  // A small receive buffer keeps the kernel from taking in much of the answer on the client's
  // behalf; 64 MiB is far more than the buffers between the two ends are meant to hold.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  send_all(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // The connection must be counted first. Otherwise the loop below could find 0 before the server
  // has accepted it and pass without a stall.
  for (int i = 0; i < 200 && server.server->connection_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.server->connection_count(), 1u);
  // Nothing is read: the answer fills the buffers and the write stalls until the limit cuts it.
  // Only the 300 ms limit can end it within 20 s (no other limit runs during a write, and the
  // default write limit is 30 s); the wait is that long because building and writing 64 MiB
  // takes seconds in a sanitizer build on a loaded machine.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (server.server->connection_count() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.server->connection_count(), 0u);
  ::close(fd);
}

TEST(HttpServer, ClientGoingAwayReleasesTheStream) {
  Fixture f;
  TestServer server(f.app());
  auto released = f.source->released;
  int fd = connect_raw(server.port);
  send_all(fd, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waiting for the response head makes sure the stream has taken its share of the source before
  // the test gives up its own.
  read_raw(fd, 2s, "\r\n\r\n");
  // From here on the test no longer keeps the source alive, so the flag turns true once the
  // server's side lets go of it.
  f.source.reset();
  ::close(fd);
  for (int i = 0; i < 100 && !released->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(released->load());
  // The source is let go before the connection finishes closing: the count follows a moment later.
  for (int i = 0; i < 200 && server.server->connection_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.server->connection_count(), 0u);
}

TEST(HttpServer, StopClosesListenerEndsStreamsAndFinishesExchanges) {
  Fixture f;
  TestServer server(f.app());

  int stream = connect_raw(server.port);
  send_all(stream, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  read_raw(stream, 2s, "\r\n\r\n");
  // Sends nothing, so at the stop there are three kinds of connection: a streaming one, a silent
  // one and one inside a handler.
  int idle = connect_raw(server.port);
  int slow = connect_raw(server.port);
  send_all(slow, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waits up to about 500 ms for the handler to start, so that the stop meets an exchange in
  // progress and not an unread request.
  for (int i = 0; i < 100 && f.slow_started == 0; ++i) std::this_thread::sleep_for(5ms);

  server.server->stop();
  // The listener closes on the server's worker: polled, not read after a fixed pause.
  bool refused = false;
  // A probe that still connects is closed and tried again, for about 5 s; connect_raw gives -1
  // once the port refuses.
  for (int i = 0; i < 500 && !refused; ++i) {
    const int probe = connect_raw(server.port);
    refused = probe < 0;
    if (!refused) {
      ::close(probe);
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(refused);  // the listener closed without waiting for the exchanges

  auto slow_reply = read_raw(slow, 3s);
  EXPECT_NE(slow_reply.data.find("slow done"), std::string::npos);
  // The exchange under way is completed, and its answer tells the client that the connection will
  // not be used again.
  EXPECT_NE(slow_reply.data.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(slow_reply.closed);
  auto stream_end = read_raw(stream, 3s);
  // The zero-length chunk shows that the stream was ended in order and not cut off in the middle.
  EXPECT_NE(stream_end.data.find("0\r\n\r\n"), std::string::npos) << stream_end.data;
  EXPECT_TRUE(stream_end.closed);
  EXPECT_TRUE(read_raw(idle, 3s).closed);
  // This calls stop() a second time, which must do no harm.
  EXPECT_TRUE(server.stop_and_wait(3s));
  // get() uses up the future, so it has to come after the wait above. TestServer's destructor
  // checks valid() before it waits again.
  EXPECT_TRUE(server.done.get().ok());
  for (int fd : {stream, idle, slow}) ::close(fd);
}

TEST(HttpServer, DrainIsBoundedAndTheNextBindSucceeds) {
  Fixture f;
  ServerLimits limits;
  limits.drain_timeout = 200ms;
  // Set far beyond the test's own bounds, so that the drain limit of 200 ms and not the header
  // timeout must end the stuck connection.
  limits.header_timeout = 30s;
  // Held by pointer so that the server can be destroyed in mid-test, before its port is bound
  // again.
  auto server = std::make_unique<TestServer>(f.app(), limits);
  const std::uint16_t port = server->port;
  // An exchange that never completes: half a request header.
  int stuck = connect_raw(port);
  send_all(stuck, "GET /hello HTTP/1.1\r\n");
  // Gives the server time to accept the connection and begin reading before the stop arrives.
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server->stop_and_wait(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(read_raw(stuck, 1s).closed);
  server.reset();
  // The client's end of the old connection is still open at this point, and the port must be free
  // to bind all the same.
  auto again = ListenSocket::bind("127.0.0.1", port);
  EXPECT_TRUE(again.ok()) << again.error();
  ::close(stuck);
}

TEST(HttpServer, StopBeforeRunIsKept) {
  // Put together by hand because TestServer starts run() in its constructor, and here stop() has
  // to come first.
  test::IoThreads io;
  auto listener = ListenSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  auto server = Server::adopt(io.io, std::move(*listener), std::make_shared<const Handler>(Fixture{}.app()));
  ASSERT_TRUE(server.ok());
  (*server)->stop();
  // The lambda holds a shared pointer of its own, so the server lives as long as the coroutine
  // that runs it.
  auto done = boost::asio::co_spawn(
      io.io, [s = *server]() -> awaitable<Status> { co_return co_await s->run(); }, boost::asio::use_future);
  // An earlier stop must make run() return soon; if it were forgotten, run() would go on serving
  // and the wait would time out.
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
}

// Waits until the server counts n connections (of peer, when given).
bool wait_for_connections(const Server& server, std::size_t n, const char* peer = nullptr) {
  // connect() can succeed in the kernel before the server has accepted, so the count lags behind.
  // Polls for about 2 s and returns at the first match, even if the count would move on
  // afterwards.
  for (int i = 0; i < 400; ++i) {
    if ((peer ? server.connection_count(peer) : server.connection_count()) == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// HTTP/1.1 without a Connection header keeps the connection open, so the same text can be sent on
// it again.
constexpr std::string_view kHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

// Does not wait for a close, so the connection stays usable. A descriptor of -1 gives false after
// 2 s: the send fails and poll ignores negative descriptors.
bool answers_hello(int fd) {
  send_all(fd, kHello);
  return read_raw(fd, 2s, "hello GET").data.find("hello GET") != std::string::npos;
}

// True only if three things hold: the status line stands at the very start (rfind from position 0
// tests the prefix), the JSON error is there, and the server has closed the connection.
bool answered_busy(int fd) {
  send_all(fd, kHello);
  const auto reply = read_raw(fd, 3s);
  return reply.data.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 &&
         reply.data.find(R"({"error":"too many connections"})") != std::string::npos && reply.closed;
}

TEST(HttpServer, OneAddressGetsItsShareOfConnectionsAndThen503) {
  Fixture f;
  ServerLimits limits;
  limits.max_connections_per_peer = 2;
  TestServer server(f.app(), limits);
  int a = connect_raw(server.port, "127.0.0.2");
  int b = connect_raw(server.port, "127.0.0.2");
  // Both must be counted before the third connects, or it could be accepted within the share.
  ASSERT_TRUE(wait_for_connections(*server.server, 2, "127.0.0.2"));
  int c = connect_raw(server.port, "127.0.0.2");
  EXPECT_TRUE(answered_busy(c));
  // Another address is not affected; the first two are still served.
  int other = connect_raw(server.port, "127.0.0.3");
  EXPECT_TRUE(answers_hello(other));
  EXPECT_TRUE(answers_hello(a));
  EXPECT_TRUE(answers_hello(b));
  // The refused connection takes no place in the count.
  EXPECT_EQ(server.server->connection_count("127.0.0.2"), 2u);
  for (int fd : {a, b, c, other}) ::close(fd);
}

TEST(HttpServer, AFullServerShedsTheOldestIdleConnectionOfTheAddressHoldingTheMost) {
  Fixture f;
  ServerLimits limits;
  limits.max_connections = 3;
  TestServer server(f.app(), limits);
  int oldest = connect_raw(server.port, "127.0.0.2");
  // Waiting here fixes the order of age: this connection is counted before the others are opened.
  ASSERT_TRUE(wait_for_connections(*server.server, 1));
  int second = connect_raw(server.port, "127.0.0.2");
  int lone = connect_raw(server.port, "127.0.0.3");
  ASSERT_TRUE(wait_for_connections(*server.server, 3));

  int newcomer = connect_raw(server.port, "127.0.0.4");
  EXPECT_TRUE(answers_hello(newcomer));
  EXPECT_TRUE(read_raw(oldest, 2s).closed);  // shed without an answer: it was idle
  EXPECT_TRUE(answers_hello(second));
  EXPECT_TRUE(answers_hello(lone));
  EXPECT_TRUE(wait_for_connections(*server.server, 3));
  for (int fd : {oldest, second, lone, newcomer}) ::close(fd);
}

// A head sent in part: the connection waits for the rest of it.
constexpr std::string_view kHelloStart = "GET /hello HTTP/1.1\r\nHost: x\r\n";

// Leaves out the blank line that ends a head. finishes_hello() sends it later, and the two parts
// together are exactly kHello.
int start_hello(std::uint16_t port, const char* source) {
  const int fd = connect_raw(port, source);
  send_all(fd, kHelloStart);
  return fd;
}

// An answer proves that the connection was kept and that the part sent earlier was not lost.
bool finishes_hello(int fd) {
  send_all(fd, "\r\n");
  return read_raw(fd, 5s, "hello GET").data.find("hello GET") != std::string::npos;
}

TEST(HttpServer, AFullServerShedsTheOldestConnectionStillSendingItsHeadOfTheAddressHoldingTheMost) {
  Fixture f;
  ServerLimits limits;
  limits.max_connections = 3;
  // Long enough that the header timeout cannot be what closes the oldest connection.
  limits.header_timeout = 30s;
  TestServer server(f.app(), limits);
  int oldest = start_hello(server.port, "127.0.0.2");
  ASSERT_TRUE(wait_for_connections(*server.server, 1));
  int second = start_hello(server.port, "127.0.0.2");
  int lone = start_hello(server.port, "127.0.0.3");
  ASSERT_TRUE(wait_for_connections(*server.server, 3));

  int newcomer = connect_raw(server.port, "127.0.0.4");
  EXPECT_TRUE(answers_hello(newcomer));
  EXPECT_TRUE(read_raw(oldest, 5s).closed);  // cut: nothing of an exchange had begun
  EXPECT_TRUE(finishes_hello(second));
  EXPECT_TRUE(finishes_hello(lone));
  for (int fd : {oldest, second, lone, newcomer}) ::close(fd);
}

TEST(HttpServer, AFullServerLetsNoAddressGainAPlaceAtTheCostOfOneHoldingNoMore) {
  Fixture f;
  ServerLimits limits;
  limits.max_connections = 2;
  limits.header_timeout = 30s;
  TestServer server(f.app(), limits);
  int a = start_hello(server.port, "127.0.0.2");
  // Makes a the older of the two, which decides below who gives way.
  ASSERT_TRUE(wait_for_connections(*server.server, 1));
  int b = start_hello(server.port, "127.0.0.3");
  ASSERT_TRUE(wait_for_connections(*server.server, 2));
  // Its address already holds as many as any: refused, and nobody is cut for it.
  int again = connect_raw(server.port, "127.0.0.2");
  EXPECT_TRUE(answered_busy(again));
  EXPECT_FALSE(read_raw(a, 300ms).closed);
  // A new address gets in at the cost of the oldest of the addresses that hold the most.
  int fresh = connect_raw(server.port, "127.0.0.4");
  EXPECT_TRUE(answers_hello(fresh));
  EXPECT_TRUE(read_raw(a, 5s).closed);
  EXPECT_TRUE(finishes_hello(b));
  for (int fd : {a, b, again, fresh}) ::close(fd);
}

TEST(HttpServer, AFullServerWithNothingIdleAnswersBusy) {
  Fixture f;
  ServerLimits limits;
  limits.max_connections = 2;
  TestServer server(f.app(), limits);
  int streams[2];
  const char* peers[2] = {"127.0.0.2", "127.0.0.3"};
  for (int i = 0; i < 2; ++i) {
    streams[i] = connect_raw(server.port, peers[i]);
    send_all(streams[i], "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    // The response head shows that the stream is running, so both places are taken by exchanges in
    // progress before the third client comes.
    ASSERT_NE(read_raw(streams[i], 2s, "\r\n\r\n").data.find("200 OK"), std::string::npos);
  }
  int late = connect_raw(server.port, "127.0.0.4");
  EXPECT_TRUE(answered_busy(late));
  // The streams are not cut for it.
  for (int fd : streams) EXPECT_FALSE(read_raw(fd, 300ms).closed);
  for (int fd : {streams[0], streams[1], late}) ::close(fd);
}

TEST(HttpServer, OneAddressGetsItsShareOfEventStreams) {
  Fixture f;
  ServerLimits limits;
  limits.max_streams_per_peer = 2;
  TestServer server(f.app(), limits);
  std::vector<int> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(connect_raw(server.port, "127.0.0.2"));
    send_all(open.back(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(read_raw(open.back(), 2s, "\r\n\r\n").data.find("200 OK"), std::string::npos);
  }
  // The connection itself is within the limits; it is the request for a third stream that is
  // refused.
  int third = connect_raw(server.port, "127.0.0.2");
  send_all(third, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto refused = read_raw(third, 2s);
  EXPECT_EQ(refused.data.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused.data;
  EXPECT_NE(refused.data.find(R"({"error":"too many connections"})"), std::string::npos);
  EXPECT_TRUE(refused.closed);
  // Ordinary requests of the same address, and streams of another, still go.
  int plain = connect_raw(server.port, "127.0.0.2");
  EXPECT_TRUE(answers_hello(plain));
  int elsewhere = connect_raw(server.port, "127.0.0.3");
  send_all(elsewhere, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(read_raw(elsewhere, 2s, "\r\n\r\n").data.find("200 OK"), std::string::npos);
  // The refused stream is not counted, nor is the one opened from the other address.
  EXPECT_EQ(server.server->stream_count("127.0.0.2"), 2u);
  // A stream that ends gives its place back.
  ::close(open.back());
  // Removed from the list so that the loop at the end does not close the same descriptor twice.
  open.pop_back();
  // The server learns of the close on its own threads, so the count is given about 2 s to fall.
  for (int i = 0; i < 200 && server.server->stream_count("127.0.0.2") != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.server->stream_count("127.0.0.2"), 1u);
  for (int fd : open) ::close(fd);
  for (int fd : {third, plain, elsewhere}) ::close(fd);
}

TEST(HttpServer, HandlersSeeTheSourceAddress) {
  Router r;
  r.route("GET", "/peer", [](Request& req) -> awaitable<Response> { co_return Response::text(200, req.remote_address); });
  TestServer server(std::move(r).build());
  int fd = connect_raw(server.port, "127.0.0.9");
  send_all(fd, "GET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
  // The address must follow the blank line directly, which means it is the body and not part of a
  // header.
  EXPECT_NE(read_raw(fd, 2s, "127.0.0.9").data.find("\r\n\r\n127.0.0.9"), std::string::npos);
  ::close(fd);
}

TEST(HttpServer, ABodyReadThatTimesOutIsAnsweredNotCut) {
  Fixture f;
  ServerLimits limits;
  limits.body_timeout = 300ms;
  TestServer server(f.app(), limits);
  int fd = connect_raw(server.port);
  // Ten bytes are announced and three sent, so read_body waits for seven that never come until the
  // body timeout ends it.
  send_all(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  const auto start = std::chrono::steady_clock::now();
  const auto reply = read_raw(fd, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(reply.data.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply.data;
  // The text is the read's error, passed on by /echo: the handler was told of the timeout and
  // could still answer.
  EXPECT_NE(reply.data.find("\r\n\r\noperation timed out"), std::string::npos) << reply.data;
  EXPECT_TRUE(reply.closed);
  ::close(fd);
}

// A body of announced length, in pieces and together with the next request on the connection, and
// one whose client stops sending before its announced end.
TEST(HttpServer, BodiesOfAnnouncedLengthAreReadWhole) {
  Fixture f;
  TestServer server(f.app());
  int fd = connect_raw(server.port);
  send_all(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  // The pause makes it likely that the two pieces arrive in separate reads.
  std::this_thread::sleep_for(50ms);
  send_all(fd, "defghij");
  // Sent straight after the first body, so it may arrive in the same read as "defghij". Bytes
  // beyond the announced ten belong to this request and must not be lost.
  send_all(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz");
  const auto both = read_raw(fd, 2s, "\r\n\r\nxyz");
  EXPECT_NE(both.data.find("\r\n\r\nabcdefghij"), std::string::npos) << both.data;
  EXPECT_NE(both.data.find("\r\n\r\nxyz"), std::string::npos) << both.data;
  ::close(fd);

  fd = connect_raw(server.port);
  send_all(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  ::shutdown(fd, SHUT_WR);
  // Shutting down the sending side alone tells the server that no more will come, while the client
  // can still receive the answer.
  const auto cut = read_raw(fd, 2s);
  EXPECT_EQ(cut.data.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << cut.data;
  EXPECT_NE(cut.data.find("\r\n\r\npartial message"), std::string::npos) << cut.data;
  ::close(fd);
}

TEST(HttpServer, AnAnnouncedLengthOverTheLimitIsRefusedBeforeTheBodyComes) {
  Fixture f;
  TestServer server(f.app());
  int fd = connect_raw(server.port);
  // No byte of the body is sent: the answer comes from the length alone.
  send_all(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n");
  // 104857600 is far over the route's 1024. Reading stops at the answer's text, so a close is not
  // checked here.
  const auto reply = read_raw(fd, 2s, "too large");
  EXPECT_EQ(reply.data.rfind("HTTP/1.1 413", 0), 0u) << reply.data;
  EXPECT_NE(reply.data.find("too large"), std::string::npos);
  ::close(fd);
}

TEST(ListenSocket, BindErrorsCarryTheSystemText) {
  auto first = ListenSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(first.ok());
  // The first socket still holds the port the system picked for it, so this bind must fail.
  auto second = ListenSocket::bind("127.0.0.1", first->local_port());
  ASSERT_FALSE(second.ok());
  // The number is Linux's EADDRINUSE; the text is compared in full, so the wording is part of what
  // the test fixes.
  EXPECT_EQ(second.error(), "Address already in use (os error 98)");
  EXPECT_EQ(format_endpoint("10.0.0.2", 4242), "10.0.0.2:4242");
}

}  // namespace
}  // namespace morvid::http
