/*
 * Sends HTTP/1.1 requests over plain TCP and keeps connections for reuse, in one list per host and
 * port. send takes an idle connection or makes one, run_exchange runs the exchange on that
 * connection's strand and posts the outcome to the caller's executor, and send then gives the
 * connection back or lets it close. The client and its running exchanges share one Impl, whose
 * mutex guards the idle lists and the running set. cut_exchanges closes the sockets in that set
 * and waits for it to empty.
 */
#include "common/http/client.h"

#include <fcntl.h>

#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <boost/asio/post.hpp>

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "common/http/beast_util.h"
#include "common/http/error_text.h"

namespace morvid::http {

Result<Endpoint> parse_base_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return make_error("unsupported URL: " + std::string(url));
  std::string_view rest = url.substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
    return make_error("invalid URL: " + std::string(url));
  }
  Endpoint ep;
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    ep.host = std::string(rest);
    return ep;
  }
  ep.host = std::string(rest.substr(0, colon));
  const std::string_view port = rest.substr(colon + 1);
  unsigned value = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole port text must be digits: "80x" stops early and is refused, and "70000" parses but
  // exceeds 65535.
  if (ep.host.empty() || port.empty() || err != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return make_error("invalid URL: " + std::string(url));
  }
  ep.port = static_cast<std::uint16_t>(value);
  return ep;
}

namespace {

// Each connection has its own strand, so its operations and a close from cut_exchanges do not
// overlap. The buffer lives as long as the stream because a read may take in more bytes than one
// reply needs.
struct Connection {
  explicit Connection(net::any_io_executor ex) : stream(net::make_strand(ex)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
};

struct Attempt {
  std::optional<Result<ClientResponse>> result;  // none: retry on a fresh connection
  bool keep_alive = false;
};

std::string endpoint_key(const Endpoint& ep) { return ep.host + ":" + std::to_string(ep.port); }

}  // namespace

struct Client::Impl {
  net::any_io_executor executor;
  ClientOptions options;
  mutable std::mutex mutex;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  std::set<Connection*> running;  // under mutex: exchanges whose outcome is not handed over yet
  std::condition_variable none_running;

  // Stores a bare pointer: the connection itself is owned by the suspended send.
  void begin(Connection* conn) {
    std::lock_guard lock(mutex);
    running.insert(conn);
  }
  void end(Connection* conn) {
    {
      std::lock_guard lock(mutex);
      running.erase(conn);
    }
    none_running.notify_all();
  }

  std::unique_ptr<Connection> take_idle(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    if (it == idle.end() || it->second.empty()) return nullptr;
    // Takes the connection given back last, which has had the least time to be closed by the peer.
    // Moving it out under the mutex leaves one exchange as its owner.
    auto conn = std::move(it->second.back());
    it->second.pop_back();
    return conn;
  }

  void give_back(const std::string& key, std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    // With the list full, conn is not moved and its socket closes when the parameter is destroyed.
    if (list.size() < options.max_idle_per_endpoint) list.push_back(std::move(conn));
  }

  awaitable<Status> connect(Connection& conn, const Endpoint& ep, std::chrono::steady_clock::time_point deadline) {
    beast::error_code ec;
    conn.stream.expires_at(deadline);
    in_addr addr{};
    // A dotted IPv4 address skips the resolver; any other host is looked up and its addresses are
    // tried in turn.
    if (::inet_pton(AF_INET, ep.host.c_str(), &addr) == 1) {
      const tcp::endpoint target(net::ip::make_address_v4(ep.host, ec), ep.port);
      co_await conn.stream.async_connect(target, net::redirect_error(use_awaitable, ec));
    } else {
      tcp::resolver resolver(conn.stream.get_executor());
      auto results = co_await resolver.async_resolve(ep.host, std::to_string(ep.port),
                                                     net::redirect_error(use_awaitable, ec));
      // Must be tested before connecting, since async_connect overwrites ec.
      if (ec) co_return make_error(describe_error(ec));
      co_await conn.stream.async_connect(results, net::redirect_error(use_awaitable, ec));
    }
    if (ec) co_return make_error(describe_error(ec));
    (void)::fcntl(conn.stream.socket().native_handle(), F_SETFD, FD_CLOEXEC);  // no socket reaches a program this one starts
    co_return Status{};
  }

  // One exchange on conn, run on the connection's strand.
  awaitable<Attempt> exchange(Connection& conn, const Endpoint& ep, const ClientRequest& request, bool reused,
                              std::chrono::steady_clock::time_point deadline) {
    Attempt attempt;
    beast::error_code ec;
    if (!reused) {
      Status connected = co_await connect(conn, ep, deadline);
      if (!connected) {
        attempt.result = Result<ClientResponse>(make_error(connected.error()));
        co_return attempt;
      }
    }
    bhttp::request<bhttp::string_body> req;
    req.version(11);
    req.method_string(request.method);
    req.target(request.target);
    for (const Header& h : request.headers) req.insert(h.name, h.value);
    if (!request.headers.contains("host")) req.set(bhttp::field::host, endpoint_key(ep));
    req.body() = request.body;
    // Derives the length header from the body, so it has to follow the body's assignment.
    req.prepare_payload();
    req.keep_alive(true);

    conn.stream.expires_at(deadline);
    co_await bhttp::async_write(conn.stream, req, net::redirect_error(use_awaitable, ec));
    if (ec) {
      // A timeout is final even on a reused connection: the second round would share the same
      // expired deadline.
      if (reused && ec != beast::error::timeout) co_return attempt;  // the pool's connection was gone
      attempt.result = Result<ClientResponse>(make_error(describe_error(ec)));
      co_return attempt;
    }

    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(options.body_limit);
    // A reply to HEAD may announce a length but carries no body; without this the read would wait
    // for bytes that never come.
    if (request.method == "HEAD") parser.skip(true);
    co_await bhttp::async_read(conn.stream, conn.buffer, parser, net::redirect_error(use_awaitable, ec));
    if (ec) {
      // Retries only if no byte of a reply was parsed; once one has begun, the error goes to the
      // caller.
      if (reused && !parser.got_some() && ec != beast::error::timeout) co_return attempt;
      attempt.result = Result<ClientResponse>(make_error(describe_error(ec)));
      co_return attempt;
    }
    // Lifts the deadline so that it does not hang over the connection while idle.
    conn.stream.expires_never();
    auto res = parser.release();
    ClientResponse out;
    out.status = res.result_int();
    out.reason = std::string(res.reason());
    for (const auto& field : res) out.headers.add(std::string(field.name_string()), std::string(field.value()));
    out.body = std::move(res.body());
    attempt.keep_alive = res.keep_alive();
    attempt.result = Result<ClientResponse>(std::move(out));
    co_return attempt;
  }
};

Client::Client(net::any_io_executor executor, ClientOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->options = options;
}

// Neither cuts nor waits for exchanges: each holds its own reference to Impl.
Client::~Client() = default;

namespace {

// One exchange on its connection's strand, its outcome posted to the awaiting coroutine's
// executor; the exchange counts as running until that post is made, so that cut_exchanges knows
// when nothing of it can reach the caller's runtime any more.
awaitable<Attempt> run_exchange(std::shared_ptr<Client::Impl> impl, Connection& conn, const Endpoint& endpoint,
                                const ClientRequest& request, bool reused,
                                std::chrono::steady_clock::time_point deadline) {
  // The references captured here point into send's frame, which stays suspended until the handler
  // is called.
  return net::async_initiate<const net::use_awaitable_t<>&, void(Attempt)>(
      [impl, &conn, &endpoint, &request, reused, deadline](auto handler) {
        // Registered before the spawn, so that cut_exchanges cannot miss an exchange that has
        // already started.
        impl->begin(&conn);
        net::co_spawn(conn.stream.get_executor(), impl->exchange(conn, endpoint, request, reused, deadline),
                      [impl, &conn, handler = std::move(handler)](std::exception_ptr e, Attempt attempt) mutable {
                        // An exception becomes an ordinary error result, which send returns
                        // without a retry.
                        if (e) {
                          attempt = Attempt{};
                          attempt.result = Result<ClientResponse>(make_error("the exchange failed unexpectedly"));
                        }
                        // Fetched before the handler is moved into the posted function.
                        auto executor = net::get_associated_executor(handler);
                        net::post(executor, [handler = std::move(handler), attempt = std::move(attempt)]() mutable {
                          handler(std::move(attempt));
                        });
                        // Here &conn serves only as the set's key: the resumed send may already
                        // have destroyed the connection, so end must not look inside it.
                        impl->end(&conn);
                      });
      },
      net::use_awaitable);
}

}  // namespace

// Returns true once nothing is running, at once if nothing was, and false if the limit passes
// first. It blocks the calling thread, so another thread must be running the executor for the
// closes to take place.
bool Client::cut_exchanges(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  for (Connection* conn : impl_->running) {
    // On the connection's strand, where its exchange hands its outcome over: still running
    // there means the connection is still there.
    net::post(conn->stream.get_executor(), [impl = impl_, conn] {
      std::lock_guard guard(impl->mutex);
      if (impl->running.count(conn) == 0) return;
      beast::error_code ignored;
      // Closing makes the socket's pending operation fail, so the exchange leaves by its own error
      // path and reaches end.
      conn->stream.socket().close(ignored);
    });
  }
  // The wait releases the mutex, which the posted closes and end both need.
  return impl_->none_running.wait_for(lock, limit, [this] { return impl_->running.empty(); });
}

awaitable<Result<ClientResponse>> Client::send(Endpoint endpoint, ClientRequest request) {
  auto impl = impl_;
  // Set once for both rounds: with a timeout of 10 s, a stale connection noticed after 1 s leaves
  // 9 s for the fresh one.
  const auto deadline = std::chrono::steady_clock::now() + impl->options.timeout;
  const std::string key = endpoint_key(endpoint);
  // Only the first round may use an idle connection; the second always opens a new one, so a
  // second stale connection cannot use up the retry.
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<Connection> conn = round == 0 ? impl->take_idle(key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) conn = std::make_unique<Connection>(impl->executor);
    Attempt attempt = co_await run_exchange(impl, *conn, endpoint, request, reused, deadline);
    if (!attempt.result) continue;
    // After an error or a reply that ends the connection, conn is not given back and closes on
    // leaving the loop body.
    if (attempt.result->ok() && attempt.keep_alive) impl->give_back(key, std::move(conn));
    co_return std::move(*attempt.result);
  }
  co_return make_error("connection closed before the reply");
}

// Also counts connections the peer has closed meanwhile, as nothing reads from them while idle.
std::size_t Client::idle_connections() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& [key, list] : impl_->idle) n += list.size();
  return n;
}

}  // namespace morvid::http
