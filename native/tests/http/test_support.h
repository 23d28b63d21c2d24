// Helpers shared by the HTTP and hub tests: an io_context on worker threads, a test server on a
// loopback port, blocking client calls, raw sockets, and curl as an independent client.
#pragma once

#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/http/client.h"
#include "common/http/server.h"

namespace morvid::test {

class IoThreads {
 public:
  explicit IoThreads(std::size_t n = 2) : guard_(boost::asio::make_work_guard(io)) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Runs make() on io and waits for its value.
template <class T>
T run_blocking(boost::asio::io_context& io, std::function<boost::asio::awaitable<T>()> make) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await make()); }, boost::asio::use_future)
      .get();
  return std::move(*out);
}

// A server of one application on 127.0.0.1 and a free port.
class TestServer {
 public:
  explicit TestServer(http::Handler app, http::ServerLimits limits = {}) {
    auto listener = http::ListenSocket::bind("127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error());
    port = listener->local_port();
    (void)listener->set_nonblocking();
    auto server = http::Server::adopt(threads.io, std::move(*listener),
                                      std::make_shared<const http::Handler>(std::move(app)), limits);
    if (!server) throw std::runtime_error(server.error());
    this->server = *server;
    done = boost::asio::co_spawn(
        threads.io, [s = this->server]() -> boost::asio::awaitable<Status> { co_return co_await s->run(); },
        boost::asio::use_future);
  }
  ~TestServer() {
    server->stop();
    if (done.valid()) done.wait();
  }
  // Stops and waits at most limit for the server to finish; true when it did.
  bool stop_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    server->stop();
    return done.wait_for(limit) == std::future_status::ready;
  }

  IoThreads threads{2};
  std::shared_ptr<http::Server> server;
  std::future<Status> done;
  std::uint16_t port = 0;
};

// One request with a fresh client (or the given one) on io.
inline Result<http::ClientResponse> fetch(boost::asio::io_context& io, std::uint16_t port, http::ClientRequest req,
                                          http::Client* client = nullptr,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::optional<http::Client> own;
  if (client == nullptr) {
    http::ClientOptions opts;
    opts.timeout = timeout;
    own.emplace(io.get_executor(), opts);
    client = &*own;
  }
  return run_blocking<Result<http::ClientResponse>>(
      io, [&]() { return client->send(http::Endpoint{"127.0.0.1", port}, std::move(req)); });
}

inline http::ClientRequest get(std::string target) {
  http::ClientRequest r;
  r.target = std::move(target);
  return r;
}

// A POST of a JSON body with the clinic header, as the pairing web UI sends its requests.
inline http::ClientRequest json_post(std::string target, std::string body, const std::string& clinic_id) {
  http::ClientRequest r;
  r.method = "POST";
  r.target = std::move(target);
  r.headers.add("content-type", "application/json");
  r.headers.add("x-morvid-clinicid", clinic_id);
  r.body = std::move(body);
  return r;
}

// Gives a socket the source address source_ip (any 127.0.0.0/8 address stands for another peer
// on the loopback interface); false when it cannot be bound.
inline bool bind_source(int fd, const char* source_ip) {
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, source_ip, &source.sin_addr);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
}

// A raw TCP connection to 127.0.0.1:port (-1 on failure), from source_ip when given.
inline int connect_raw(std::uint16_t port, const char* source_ip = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (source_ip != nullptr && !bind_source(fd, source_ip)) {
    ::close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes, the text contains until (when given), or limit passes.
struct RawRead {
  std::string data;
  bool closed = false;
};
inline RawRead read_raw(int fd, std::chrono::milliseconds limit, std::string_view until = {}) {
  RawRead out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.data.append(buf, static_cast<std::size_t>(n));
    if (!until.empty() && out.data.find(until) != std::string::npos) return out;
  }
}

// Runs a shell command and returns its standard output.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

}  // namespace morvid::test
