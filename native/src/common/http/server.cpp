#include "common/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/http/beast_util.h"
#include "common/http/continued.h"
#include "common/http/error_text.h"
#include "common/log.h"

namespace morvid::http {

namespace {
constexpr std::string_view kLogTarget = "morvid_lib::http";
// What a connection that did not read its request body still reads and drops, after its
// answer, before it closes; so that the client sees the answer and not a reset.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerChunk = 16 * 1024;
constexpr std::chrono::seconds kAcceptRetry{1};
// A refused connection: its 503 answer is written at once, then what the client sends meanwhile
// is dropped for a short while, so that the answer is read and not lost to a reset.
constexpr std::chrono::seconds kRefusalWriteTime{2};
constexpr std::chrono::seconds kRefusalLinger{1};
constexpr std::size_t kRefusalLingerBytes = 64 * 1024;
// Chunk of a body read whose length is not announced.
constexpr std::size_t kBodyChunk = 16 * 1024;
}  // namespace

std::string format_endpoint(const std::string& ipv4, std::uint16_t port) {
  return ipv4 + ":" + std::to_string(port);
}

ListenSocket& ListenSocket::operator=(ListenSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void ListenSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<ListenSocket> ListenSocket::bind(const std::string& ipv4, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) return make_error(os_error_text(EINVAL));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(os_error_text(errno));
  ListenSocket owned(fd);
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return make_error(os_error_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return make_error(os_error_text(errno));
  if (::listen(fd, 1024) != 0) return make_error(os_error_text(errno));
  return owned;
}

std::uint16_t ListenSocket::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Status ListenSocket::set_nonblocking() {
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return make_error(os_error_text(errno));
  return {};
}

// ---------------------------------------------------------------------------------------------

struct Session;

// What the server knows of one source address.
struct PeerCount {
  std::size_t connections = 0;
  std::size_t streams = 0;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(net::io_context& io_, std::shared_ptr<const Handler> app_, ServerLimits limits_)
      : io(io_),
        strand(net::make_strand(io_)),
        acceptor(strand),
        app(std::move(app_)),
        limits(limits_),
        all_closed(strand),
        drain(strand),
        retry(strand) {}

  awaitable<Status> accept_loop();
  void apply_stop();  // on strand
  void close_listener();  // on strand
  // Takes a connection from peer in, sheds another to make room, or refuses it (under mutex).
  enum class Admission { Admit, Refuse };
  Admission admit(const std::string& peer, std::shared_ptr<Session>& victim);
  void session_ended(const Session* session);
  // An event stream of the session's peer: false when the peer already holds its share.
  bool open_stream(const std::string& peer);
  void stream_ended(const std::string& peer);
  void refuse(tcp::socket socket);

  net::io_context& io;
  net::strand<net::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::shared_ptr<const Handler> app;
  ServerLimits limits;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::vector<std::weak_ptr<Session>> sessions;  // under mutex, in the order they were accepted
  std::map<std::string, PeerCount, std::less<>> peers;  // under mutex; addresses with a connection
  std::size_t live = 0;                          // under mutex
  std::size_t shedding = 0;                      // under mutex: live connections asked to make room
  std::size_t refusals = 0;                      // under mutex: 503 answers in progress
  bool listener_closed = false;                  // under mutex
  std::vector<std::function<void()>> on_listener_closed;  // under mutex

  net::steady_timer all_closed;  // cancelled when the last connection of a stopping server ends
  net::steady_timer drain;       // the bounded drain after a stop
  net::steady_timer retry;       // the pause after a failed accept
};

using Clock = std::chrono::steady_clock;

// The shortest of the limits a connection's deadlines are set from.
std::chrono::milliseconds shortest_limit(const ServerLimits& limits) {
  return std::min({limits.header_timeout, limits.idle_timeout, limits.body_timeout, limits.write_timeout});
}

// One connection: HTTP/1.1 requests one after the other, or one event stream.
//
// Its time limits are one deadline, moved with each step (reading a request, collecting a body,
// writing an answer) and checked by one timer. Arming a timer and cancelling it cost system calls
// and a wake-up of the other worker, several times a request if every step re-armed it; so the
// timer is armed no later than the shortest limit from now, which no deadline set afterwards can
// come before, and is re-armed only when it fires early or a deadline (the linger's) comes sooner.
struct Session : std::enable_shared_from_this<Session>, BodySource {
  Session(tcp::socket socket_, std::shared_ptr<Server::Impl> server_, std::string peer_)
      : socket(std::move(socket_)),
        server(std::move(server_)),
        peer(std::move(peer_)),
        shortest(shortest_limit(server->limits)),
        wake_timer(socket.get_executor()),
        deadline_timer(socket.get_executor()) {}

  // The connection's task; self keeps the connection alive until it ends.
  awaitable<void> run(std::shared_ptr<Session> self);
  awaitable<BodyRead> read(std::string& out, std::size_t limit) override;

  // All three run on the connection's strand.
  void request_stop();
  void force_close();
  // Makes room for a newcomer: an idle connection closes now, a busy one after its exchange.
  void shed();

  void post(std::function<void(Session&)> fn) {
    net::post(socket.get_executor(), [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
  }

  const std::string& peer_address() const { return peer; }

  // Waiting for a request or still reading its head (read from any thread, for the choice of a
  // connection to shed): nothing of an exchange is lost when it is cut.
  std::atomic<bool> unfinished{true};
  bool shed_requested = false;  // under the server's mutex

 private:
  enum class Phase { Idle, Header, Busy, Streaming };
  // What a deadline that passes does: close the connection (its operation fails), or cancel
  // the read in progress only, so that the failed read can still be answered.
  enum class OnExpiry { Close, CancelRead };

  // All on the connection's strand.
  void set_deadline(std::chrono::milliseconds limit, OnExpiry action = OnExpiry::Close);
  void clear_deadline() { deadline = Clock::time_point::max(); }
  void arm_deadline_timer(Clock::time_point at);
  void deadline_timer_fired(std::uint64_t arming, const beast::error_code& ec);
  // The error of an operation that a passed deadline ended reads as a timeout.
  beast::error_code timed(beast::error_code ec) const { return ec && timed_out ? beast::error::timeout : ec; }

  awaitable<bool> write_response(Response& response, bool head, bool keep_alive);
  awaitable<void> write_events(Response& response);
  awaitable<void> watch_peer(std::shared_ptr<Session> self);
  awaitable<void> write_refusal(unsigned status);
  awaitable<void> close_gracefully();

  static bool would_block(const beast::error_code& ec) {
    return ec == net::error::would_block || ec == net::error::try_again;
  }

  tcp::socket socket;
  bool try_at_once = false;  // the socket does not block: reads and writes are tried before waiting
  beast::flat_buffer buffer;
  std::shared_ptr<Server::Impl> server;
  const std::string peer;
  const std::chrono::milliseconds shortest;
  net::steady_timer wake_timer;
  net::steady_timer deadline_timer;
  Clock::time_point deadline = Clock::time_point::max();  // none when max
  Clock::time_point armed_at = Clock::time_point::max();  // the armed timer's expiry; max when none
  std::uint64_t armings = 0;                               // tells the latest arming from earlier ones
  OnExpiry on_expiry = OnExpiry::Close;
  bool timed_out = false;  // the last deadline set has passed
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  Phase phase = Phase::Idle;
  bool stop_requested = false;
  bool body_done = true;
  bool sent_continue = false;
  bool peer_gone = false;
  bool closed = false;
};

void Session::set_deadline(std::chrono::milliseconds limit, OnExpiry action) {
  const Clock::time_point now = Clock::now();
  deadline = now + limit;
  on_expiry = action;
  timed_out = false;
  if (deadline < armed_at) arm_deadline_timer(std::min(deadline, now + shortest));
}

void Session::arm_deadline_timer(Clock::time_point at) {
  armed_at = at;
  const std::uint64_t arming = ++armings;
  // An earlier wait still pending is cancelled here; its handler, or one that had already
  // fired and waits to run, sees that it is not the latest arming.
  deadline_timer.expires_at(at);
  deadline_timer.async_wait([self = shared_from_this(), arming](const beast::error_code& ec) {
    self->deadline_timer_fired(arming, ec);
  });
}

void Session::deadline_timer_fired(std::uint64_t arming, const beast::error_code& ec) {
  if (arming != armings) return;
  armed_at = Clock::time_point::max();
  if (ec || closed || deadline == Clock::time_point::max()) return;  // the next deadline arms it again
  const Clock::time_point now = Clock::now();
  if (now < deadline) {
    arm_deadline_timer(std::min(deadline, now + shortest));
    return;
  }
  deadline = Clock::time_point::max();
  timed_out = true;
  beast::error_code ignored;
  if (on_expiry == OnExpiry::CancelRead) {
    socket.cancel(ignored);
  } else {
    socket.close(ignored);
  }
}

awaitable<BodyRead> Session::read(std::string& out, std::size_t limit) {
  auto& p = *parser;
  if (p.is_done() || body_done) {
    body_done = true;
    co_return BodyRead{};
  }
  const auto length = p.content_length();
  // Checked from the announced length, before a byte of the body is read.
  if (length && *length + out.size() > limit) co_return BodyRead{BodyRead::Outcome::TooLarge, {}};
  beast::error_code ec;
  if (!sent_continue) {
    sent_continue = true;
    const auto expect = p.get().find(bhttp::field::expect);
    if (expect != p.get().end() && beast::iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      set_deadline(server->limits.write_timeout);
      co_await net::async_write(socket, net::buffer(kContinue.data(), kContinue.size()),
                                continued(ec));
      clear_deadline();
      if (ec) co_return BodyRead{BodyRead::Outcome::Failed, describe_error(timed(ec))};
    }
  }

  // The time limit cancels the read instead of closing the connection, so that the failed read
  // can still be answered.
  set_deadline(server->limits.body_timeout, OnExpiry::CancelRead);
  const auto finish = [&](BodyRead result) {
    clear_deadline();
    if (result.outcome == BodyRead::Outcome::Failed && timed_out) {
      result.error = describe_error(beast::error::timeout);
    }
    return result;
  };

  const std::size_t base = out.size();
  if (length) {
    // A body of announced length goes straight into its place: what came with the header from the
    // read buffer, the rest from the socket (the parser would pass it through the buffer first).
    const auto want = static_cast<std::size_t>(*length);
    out.resize(base + want);
    std::size_t got = net::buffer_copy(net::buffer(out.data() + base, want), buffer.data());
    buffer.consume(got);
    if (got < want && try_at_once) {
      got += net::read(socket, net::buffer(out.data() + base + got, want - got), ec);
      if (would_block(ec)) ec = {};
    }
    if (got < want && !ec) {
      got += co_await net::async_read(socket, net::buffer(out.data() + base + got, want - got), continued(ec));
    }
    if (ec) {
      out.resize(base + got);
      // The end of the stream before the announced end is what the parser calls it.
      if (ec == net::error::eof) ec = bhttp::error::partial_message;
      co_return finish(BodyRead{BodyRead::Outcome::Failed, describe_error(ec)});
    }
    body_done = true;
    co_return finish(BodyRead{});
  }

  // One of unknown length comes in chunks.
  std::vector<char> chunk(kBodyChunk);
  while (!p.is_done()) {
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    const std::size_t offered = p.get().body().size;
    co_await bhttp::async_read(socket, buffer, p, continued(ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t filled = offered - p.get().body().size;
    if (ec) co_return finish(BodyRead{BodyRead::Outcome::Failed, describe_error(ec)});
    if (out.size() + filled > limit) co_return finish(BodyRead{BodyRead::Outcome::TooLarge, {}});
    out.append(chunk.data(), filled);
  }
  body_done = true;
  co_return finish(BodyRead{});
}

void Session::request_stop() {
  stop_requested = true;
  beast::error_code ignored;
  if (phase == Phase::Idle) socket.cancel(ignored);
  if (phase == Phase::Streaming) wake_timer.cancel();
}

void Session::force_close() {
  stop_requested = true;
  closed = true;
  beast::error_code ignored;
  socket.close(ignored);
  wake_timer.cancel();
  deadline_timer.cancel();
}

void Session::shed() {
  if (phase == Phase::Streaming) return;  // streams are not idle; they count against their peer
  stop_requested = true;
  beast::error_code ignored;
  if (phase == Phase::Idle || phase == Phase::Header) socket.cancel(ignored);
}

awaitable<void> Session::run([[maybe_unused]] std::shared_ptr<Session> self) {
  const ServerLimits& limits = server->limits;
  beast::error_code ec;
  // What is there already is read and what fits is written at once; only the rest waits.
  socket.non_blocking(true, ec);
  try_at_once = !ec;
  ec = {};
  for (bool first = true; !stop_requested; first = false) {
    phase = Phase::Idle;
    unfinished = true;
    const bool waited = buffer.size() == 0;
    if (waited) {
      // A new connection has the header time for its whole first head, from its start.
      set_deadline(first ? limits.header_timeout : limits.idle_timeout);
      const std::size_t n =
          co_await socket.async_read_some(buffer.prepare(4096), continued(ec));
      if (ec) break;
      buffer.commit(n);
    }
    if (stop_requested) break;
    phase = Phase::Header;
    // A later head has the header time from its first byte: a sender of a byte now and then
    // holds its place no longer than that.
    if (!first || !waited) set_deadline(limits.header_timeout);

    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(limits.header_limit));
    // The handler decides how much of a body it reads (read_body's limit).
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // A header that came whole with the read is parsed here (as the reading parses what it has
    // first), without a trip through the queue of the worker.
    if (buffer.size() > 0) {
      const std::size_t used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) ec = {};
    }
    if (!ec && !parser->is_header_done()) {
      co_await bhttp::async_read_header(socket, buffer, *parser, continued(ec));
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await write_refusal(431);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        co_await write_refusal(400);
      }
      break;
    }

    phase = Phase::Busy;
    unfinished = false;
    auto& head = parser->get();
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    request.remote_address = peer;
    for (const auto& field : head) request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.set_body_source(this);
    body_done = parser->is_done();
    sent_continue = false;
    clear_deadline();

    Response response;
    try {
      response = co_await (*server->app)(request);
    } catch (const std::exception& e) {
      log::error(kLogTarget, std::string("[Morvid] HTTP handler failed: ") + e.what());
      response = internal_error_response();
    }
    if (closed) break;
    const bool is_head = request.method == "HEAD";
    if (response.events && !is_head) {
      if (server->open_stream(peer)) {
        co_await write_events(response);
        server->stream_ended(peer);
        break;
      }
      // One address holds its share of streams: this one is refused, the connection closes.
      response = Response::json(kBusyStatus, std::string(kBusyBody));
      co_await write_response(response, false, false);
      break;
    }
    const bool keep_alive = head.keep_alive() && body_done && !stop_requested;
    if (!co_await write_response(response, is_head, keep_alive) || !keep_alive) break;
  }
  unfinished = false;
  co_await close_gracefully();
  parser.reset();
  server->session_ended(this);
}

awaitable<bool> Session::write_response(Response& response, bool head, bool keep_alive) {
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(response.status);
  for (const Header& h : response.headers) res.insert(h.name, h.value);
  if (head) {
    res.content_length(response.body.size());
  } else {
    res.body() = std::move(response.body);
    res.prepare_payload();
  }
  res.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::string_body> serializer{res};
  beast::error_code ec;
  // What the socket takes now is written here; the rest, if any, waits for room.
  if (try_at_once) {
    bhttp::write(socket, serializer, ec);
    if (!would_block(ec)) co_return !ec;
    ec = {};
  }
  set_deadline(server->limits.write_timeout);
  co_await bhttp::async_write(socket, serializer, continued(ec));
  clear_deadline();
  co_return !ec;
}

awaitable<void> Session::write_refusal(unsigned status) {
  Response r = Response::empty(status);
  body_done = false;  // the request was not read to its end
  co_await write_response(r, false, false);
}

awaitable<void> Session::watch_peer([[maybe_unused]] std::shared_ptr<Session> self) {
  beast::error_code ec;
  // A readiness report can be stale (one for bytes an earlier read already took): a blocking read
  // here would hold the connection's strand, and with it the stop and the stream's end, for good.
  socket.non_blocking(true, ec);
  while (!closed) {
    co_await socket.async_wait(tcp::socket::wait_read, continued(ec));
    if (ec || closed) co_return;
    char scratch[512];
    socket.read_some(net::buffer(scratch), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) continue;
    if (ec) {
      peer_gone = true;
      wake_timer.cancel();
      co_return;
    }
  }
}

awaitable<void> Session::write_events(Response& response) {
  bhttp::response<bhttp::empty_body> res;
  res.version(11);
  res.result(response.status);
  for (const Header& h : response.headers) res.insert(h.name, h.value);
  res.chunked(true);
  res.keep_alive(false);
  bhttp::response_serializer<bhttp::empty_body> serializer{res};
  beast::error_code ec;
  set_deadline(server->limits.write_timeout);
  co_await bhttp::async_write_header(socket, serializer, continued(ec));
  clear_deadline();
  if (ec) co_return;
  phase = Phase::Streaming;
  // A stop that came while the header was written still ends the stream with its last chunk.
  if (!stop_requested) {
    net::co_spawn(socket.get_executor(), watch_peer(shared_from_this()), net::detached);
    // The wake-up holds no executor of its own: a source may outlive the connection and its runtime.
    std::weak_ptr<Session> weak = weak_from_this();
    response.events->start([weak] {
      if (auto s = weak.lock()) net::post(s->socket.get_executor(), [s] { s->wake_timer.cancel(); });
    });
  }

  auto write_chunk = [&](std::string_view text) -> awaitable<bool> {
    set_deadline(server->limits.write_timeout);
    co_await net::async_write(socket, bhttp::make_chunk(net::buffer(text.data(), text.size())),
                              continued(ec));
    clear_deadline();
    co_return !ec;
  };

  auto deadline = std::chrono::steady_clock::now() + response.keep_alive;
  bool healthy = true;
  while (healthy && !stop_requested && !peer_gone) {
    EventSource::Poll p = response.events->poll();
    if (!p.text.empty()) {
      healthy = co_await write_chunk(p.text);
      deadline = std::chrono::steady_clock::now() + response.keep_alive;
    }
    if (p.ended) break;
    if (!p.text.empty()) continue;
    wake_timer.expires_at(deadline);
    beast::error_code wait_ec;
    co_await wake_timer.async_wait(continued(wait_ec));
    if (!wait_ec && !stop_requested && !peer_gone) {
      healthy = co_await write_chunk(kSseKeepAlive);
      deadline = std::chrono::steady_clock::now() + response.keep_alive;
    }
  }
  if (healthy && !peer_gone && !closed) {
    set_deadline(server->limits.write_timeout);
    co_await net::async_write(socket, bhttp::make_chunk_last(), continued(ec));
    clear_deadline();
  }
  // The source is let go here, before the connection counts as closed.
  response.events.reset();
}

awaitable<void> Session::close_gracefully() {
  beast::error_code ec;
  if (!closed) {
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!body_done && !peer_gone) {
      // Read and drop what the client still sends, so that it reads our answer.
      std::vector<char> scratch(kLingerChunk);
      std::size_t dropped = 0;
      set_deadline(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
      while (dropped < kLingerBytes) {
        const std::size_t n =
            co_await socket.async_read_some(net::buffer(scratch), continued(ec));
        if (ec) break;
        dropped += n;
      }
      clear_deadline();
    }
  }
  closed = true;
  socket.close(ec);
  wake_timer.cancel();
  deadline_timer.cancel();
}

// A connection over a cap: the 503 answer, then a short linger, then the close. It holds no
// session and counts only against the refusals in progress.
awaitable<void> answer_busy(tcp::socket socket, std::shared_ptr<Server::Impl> server) {
  static const std::string kAnswer = "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\n"
                                     "content-length: " + std::to_string(kBusyBody.size()) +
                                     "\r\nretry-after: 1\r\nconnection: close\r\n\r\n" + std::string(kBusyBody);
  beast::tcp_stream stream(std::move(socket));
  beast::error_code ec;
  stream.expires_after(kRefusalWriteTime);
  co_await net::async_write(stream, net::buffer(kAnswer), net::redirect_error(use_awaitable, ec));
  if (!ec) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    char scratch[4096];
    std::size_t dropped = 0;
    stream.expires_after(kRefusalLinger);
    while (!ec && dropped < kRefusalLingerBytes) {
      dropped += co_await stream.async_read_some(net::buffer(scratch), net::redirect_error(use_awaitable, ec));
    }
  }
  stream.close();
  std::lock_guard lock(server->mutex);
  --server->refusals;
}

// ---------------------------------------------------------------------------------------------

Server::Impl::Admission Server::Impl::admit(const std::string& peer, std::shared_ptr<Session>& victim) {
  PeerCount& own = peers[peer];
  if (own.connections >= limits.max_connections_per_peer) {
    if (own.connections == 0) peers.erase(peer);
    return Admission::Refuse;
  }
  if (live - shedding >= limits.max_connections) {
    // Room for a newcomer: the oldest unfinished connection (waiting for its request, or still
    // reading its head) of the address that holds the most, unless the newcomer's own address
    // already holds as many: then no address gains a place at another's cost, and a crowd of
    // slow senders ends with a share each while every newcomer address still gets in.
    std::size_t most = 0;
    for (const auto& w : sessions) {  // oldest first
      auto s = w.lock();
      if (!s || s->shed_requested || !s->unfinished) continue;
      auto count = peers.find(s->peer_address());
      const std::size_t held = count == peers.end() ? 0 : count->second.connections;
      if (held > most) {
        most = held;
        victim = std::move(s);
      }
    }
    if (!victim || most <= own.connections) {
      victim.reset();
      if (own.connections == 0) peers.erase(peer);
      return Admission::Refuse;
    }
    victim->shed_requested = true;
    ++shedding;
  }
  ++own.connections;
  ++live;
  return Admission::Admit;
}

void Server::Impl::session_ended(const Session* session) {
  bool last = false;
  {
    std::lock_guard lock(mutex);
    --live;
    if (session->shed_requested) --shedding;
    if (auto it = peers.find(session->peer_address()); it != peers.end()) {
      if (--it->second.connections == 0 && it->second.streams == 0) peers.erase(it);
    }
    std::erase_if(sessions, [&](const std::weak_ptr<Session>& w) {
      auto s = w.lock();
      return !s || s.get() == session;
    });
    last = live == 0;
  }
  if (last && stopping) {
    net::post(strand, [self = shared_from_this()] { self->all_closed.cancel(); });
  }
}

bool Server::Impl::open_stream(const std::string& peer) {
  std::lock_guard lock(mutex);
  PeerCount& count = peers[peer];
  if (count.streams >= limits.max_streams_per_peer) return false;
  ++count.streams;
  return true;
}

void Server::Impl::stream_ended(const std::string& peer) {
  std::lock_guard lock(mutex);
  if (auto it = peers.find(peer); it != peers.end() && it->second.streams > 0) --it->second.streams;
}

void Server::Impl::refuse(tcp::socket socket) {
  {
    std::lock_guard lock(mutex);
    if (refusals >= limits.max_refusals) return;  // the socket closes as it goes
    ++refusals;
  }
  net::any_io_executor executor = socket.get_executor();
  net::co_spawn(executor, answer_busy(std::move(socket), shared_from_this()), net::detached);
}

void Server::Impl::close_listener() {
  beast::error_code ec;
  acceptor.close(ec);
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex);
    if (listener_closed) return;
    listener_closed = true;
    callbacks.swap(on_listener_closed);
  }
  for (auto& cb : callbacks) cb();
}

void Server::Impl::apply_stop() {
  close_listener();
  retry.cancel();
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(mutex);
    for (auto& w : sessions) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
    if (live == 0) all_closed.cancel();
  }
  for (auto& s : open) s->post([](Session& session) { session.request_stop(); });
  drain.expires_after(limits.drain_timeout);
  drain.async_wait([self = shared_from_this()](const beast::error_code& wait_ec) {
    if (wait_ec) return;
    std::vector<std::shared_ptr<Session>> left;
    {
      std::lock_guard lock(self->mutex);
      for (auto& w : self->sessions) {
        if (auto s = w.lock()) left.push_back(std::move(s));
      }
    }
    for (auto& s : left) s->post([](Session& session) { session.force_close(); });
  });
}

awaitable<Status> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  Status result;
  while (!stopping) {
    beast::error_code ec;
    // A connection's next step mostly follows from the one that ran: it is queued on the worker
    // that ran it, instead of waking the other worker for it (a wake and a task switch per step).
    net::any_io_executor connection_executor =
        net::make_strand(net::prefer(io.get_executor(), net::execution::relationship.continuation));
    tcp::socket socket =
        co_await acceptor.async_accept(connection_executor, net::redirect_error(use_awaitable, ec));
    if (stopping) break;
    if (ec) {
      if (ec == net::error::connection_aborted || ec == net::error::connection_reset || ec.value() == EPROTO) continue;
      if (!acceptor.is_open()) {
        result = make_error(describe_error(ec));
        stopping = true;
        apply_stop();
        break;
      }
      log::error(kLogTarget, "[Morvid] HTTP accept failed: " + describe_error(ec));
      retry.expires_after(kAcceptRetry);
      co_await retry.async_wait(net::redirect_error(use_awaitable, ec));
      continue;
    }
    // No accepted connection reaches a program this one starts (accept() gives none).
    (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    const auto remote = socket.remote_endpoint(ec);
    if (ec) continue;  // gone already
    // Answers go out whole, as written: the tail of one larger than a segment is not held back
    // waiting for the client's acknowledgement of the rest.
    socket.set_option(tcp::no_delay(true), ec);
    std::string peer = remote.address().to_string();
    std::shared_ptr<Session> session;
    std::shared_ptr<Session> victim;
    {
      std::lock_guard lock(mutex);
      if (admit(peer, victim) == Admission::Admit) {
        session = std::make_shared<Session>(std::move(socket), self, std::move(peer));
        sessions.push_back(session);
      }
    }
    if (victim) victim->post([](Session& s) { s.shed(); });
    if (!session) {
      refuse(std::move(socket));
      continue;
    }
    net::co_spawn(connection_executor, session->run(session), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::error(kLogTarget, std::string("[Morvid] HTTP connection failed: ") + ex.what());
      }
    });
  }
  close_listener();
  beast::error_code ec;
  while (true) {
    {
      std::lock_guard lock(mutex);
      if (live == 0) break;
    }
    all_closed.expires_at(net::steady_timer::time_point::max());
    co_await all_closed.async_wait(net::redirect_error(use_awaitable, ec));
  }
  drain.cancel();
  co_return result;
}

Result<std::shared_ptr<Server>> Server::adopt(net::io_context& io, ListenSocket listener,
                                              std::shared_ptr<const Handler> app, ServerLimits limits) {
  auto impl = std::make_shared<Impl>(io, std::move(app), limits);
  beast::error_code ec;
  const int fd = listener.release();
  impl->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return make_error(describe_error(ec));
  }
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() = default;

awaitable<Status> Server::run() {
  auto impl = impl_;
  co_return co_await net::co_spawn(impl->strand, impl->accept_loop(), use_awaitable);
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) return;
  net::post(impl_->strand, [impl = impl_] { impl->apply_stop(); });
}

void Server::when_listener_closed(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->listener_closed) {
      impl_->on_listener_closed.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->live;
}

std::size_t Server::connection_count(std::string_view peer) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->peers.find(peer);
  return it == impl_->peers.end() ? 0 : it->second.connections;
}

std::size_t Server::stream_count(std::string_view peer) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->peers.find(peer);
  return it == impl_->peers.end() ? 0 : it->second.streams;
}

}  // namespace morvid::http
