// HTTP/1.1 server of the shared layer. A listening socket is bound on one thread (so that bind
// errors reach the caller at once) and adopted into an io_context on another; the server then
// accepts and serves one application until stopped. Connections have a header-read timeout, an
// idle keep-alive timeout, a header size limit and caps on their number; event streams are
// exempt from the idle timeout. A stop closes the listener at once, ends event streams, lets
// exchanges in progress finish and cuts whatever is still open after the drain time.
//
// One peer cannot hold the server: connections and event streams are capped per source address,
// and when the overall cap is reached a newcomer still gets in by shedding the oldest unfinished
// connection (idle, or still sending its head) of the address that holds the most, as long as
// that address holds more than the newcomer's. A head must be complete within the header time
// of its first byte (of the connection's start, for the first one). What is refused gets a 503
// answer, not a bare close.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/error_text.h"
#include "common/http/message.h"
#include "common/result.h"

namespace boost::asio {
class io_context;
}

namespace morvid::http {

// "a.b.c.d:port"
std::string format_endpoint(const std::string& ipv4, std::uint16_t port);

// An owned TCP socket bound to an IPv4 address and listening. Closed when destroyed.
class ListenSocket {
 public:
  ListenSocket() = default;
  ListenSocket(ListenSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ListenSocket& operator=(ListenSocket&& other) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ~ListenSocket() { close(); }

  // Binds (with address reuse, so a port left in TIME_WAIT binds again) and listens. Error: the
  // os_error_text of the failure.
  static Result<ListenSocket> bind(const std::string& ipv4, std::uint16_t port);
  // Error: the os_error_text of the failure.
  Status set_nonblocking();
  int fd() const { return fd_; }
  // The port it is bound to (0 when it is not valid).
  std::uint16_t local_port() const;
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership of the descriptor.
  int release() { return std::exchange(fd_, -1); }
  void close();

 private:
  explicit ListenSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct ServerLimits {
  std::chrono::milliseconds header_timeout{5'000};  // to a head's last byte: from its first, or the connection's start
  std::chrono::milliseconds idle_timeout{60'000};    // waiting for the next request on a connection
  std::chrono::milliseconds body_timeout{30'000};    // collecting one request body
  std::chrono::milliseconds write_timeout{30'000};   // writing one response or one event
  std::chrono::milliseconds drain_timeout{5'000};    // after a stop, before open connections are cut
  std::size_t header_limit = 32 * 1024;              // bytes of request line and header fields
  std::size_t max_connections = 512;                 // over every source address
  std::size_t max_connections_per_peer = 32;         // of one source address
  std::size_t max_streams_per_peer = 16;             // event streams of one source address
  std::size_t max_refusals = 1024;                   // 503 answers in progress; beyond, a bare close
};

// The answer to a connection or event stream over its cap.
inline constexpr unsigned kBusyStatus = 503;
inline constexpr std::string_view kBusyBody = R"({"error":"too many connections"})";

class Server {
 public:
  // Takes the listener over into io. Error: the os_error_text of the failure (the socket is
  // then closed).
  static Result<std::shared_ptr<Server>> adopt(boost::asio::io_context& io, ListenSocket listener,
                                               std::shared_ptr<const Handler> app, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves until stop(); completes once every connection has closed. An error only
  // when accepting could not go on (the listener failed).
  boost::asio::awaitable<Status> run();
  // From any thread, any number of times; a stop before run() is kept.
  void stop();
  // Connections open now (refusals being answered not included).
  std::size_t connection_count() const;
  // Connections and event streams open now from one source address.
  std::size_t connection_count(std::string_view peer) const;
  std::size_t stream_count(std::string_view peer) const;
  // Runs fn once the listening socket is closed (at once when it already is); from any thread.
  void when_listener_closed(std::function<void()> fn);

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvid::http
