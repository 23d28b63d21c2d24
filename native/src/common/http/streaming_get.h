// A GET whose reply body is read as it arrives, for server-sent events: connect, send and read the
// head within one deadline, then the body piece by piece, each piece within an idle limit. The
// connection is its own (never pooled, never reused) and cut() ends it from any thread.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/http/client.h"
#include "common/result.h"

namespace morvid::http {

class StreamingGet {
 public:
  // The connection works on `executor`, which must be a strand (or a single-threaded context):
  // the coroutine awaiting open() and read_some() runs on it, and cut() posts to it.
  explicit StreamingGet(boost::asio::any_io_executor executor);
  ~StreamingGet();
  StreamingGet(const StreamingGet&) = delete;
  StreamingGet& operator=(const StreamingGet&) = delete;

  // Connects, sends the request and reads the reply's head, all within `deadline`. The answer
  // carries the status and headers; for a status outside 200 to 299 also the body, read whole
  // (at most refusal_limit bytes) within the same deadline, and the connection is then done.
  // Error: the transport failure's description ("operation timed out" when the deadline passed).
  boost::asio::awaitable<Result<ClientResponse>> open(Endpoint endpoint, ClientRequest request,
                                                      std::chrono::milliseconds deadline,
                                                      std::size_t refusal_limit = 64 * 1024);

  // The next piece of the body as it arrives; none once the body has ended. Error: the transport
  // failure, "operation timed out" when not one byte came within idle_limit, or the cut.
  boost::asio::awaitable<Result<std::optional<std::string>>> read_some(std::chrono::milliseconds idle_limit);

  // From any thread, any number of times: the connection closes, and what waits on it fails.
  void cut();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvid::http
