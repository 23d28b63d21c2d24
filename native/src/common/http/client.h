// HTTP/1.1 client of the shared layer: one exchange at a time per call, a deadline over the whole
// exchange (connect, send, whole reply), and a pool of kept-alive connections per endpoint. A
// kept-alive connection that the server closed meanwhile is replaced once, transparently.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/message.h"
#include "common/result.h"

namespace morvid::http {

struct Endpoint {
  std::string host;  // dotted IPv4 or a host name
  std::uint16_t port = 80;
};

// "http://host[:port]" with an optional trailing "/"; anything else is refused with a text.
Result<Endpoint> parse_base_url(std::string_view url);

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";  // path and query, sent as given
  Headers headers;           // "host" and the body length are added when absent
  std::string body;
};

struct ClientResponse {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::string body;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{15'000};  // the whole exchange
  std::size_t max_idle_per_endpoint = 8;
  std::size_t body_limit = 72 * 1024 * 1024;  // a reply body beyond this fails the exchange
};

class Client {
 public:
  explicit Client(boost::asio::any_io_executor executor, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Error: a description of the transport failure ("operation timed out" when the deadline
  // passed); a reply of any status is a success.
  boost::asio::awaitable<Result<ClientResponse>> send(Endpoint endpoint, ClientRequest request);
  // Kept-alive connections waiting in the pool.
  std::size_t idle_connections() const;

  // Cuts the exchanges in progress (they fail at once) and waits, at most limit, until each has
  // handed its outcome to its caller's executor. For the end of a runtime whose tasks await this
  // client while it runs on an executor of its own: afterwards nothing of the client posts into
  // that runtime any more. True when none is left. The client stays usable.
  bool cut_exchanges(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvid::http
