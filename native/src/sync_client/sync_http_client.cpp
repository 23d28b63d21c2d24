/*
 * Makes one HTTP client on first use, running on a detached thread with its own I/O context, and
 * hands out references to it from then on. It also supplies the timeouts for that client and for
 * the signed GET's own. An atomic copy of the pointer lets the cut at shutdown look for the client
 * without creating it.
 */
#include "sync_client/sync_http_client.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

namespace morvid::sync_client {

namespace {

struct SharedClient {
  boost::asio::io_context io{1};
  // Keeps run() from returning while nothing is pending; declared after `io`, from which it is
  // built.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::unique_ptr<http::Client> client;
};

SharedClient* make_shared_client() {
  // Never destroyed: pooled connections may still be open when the process ends.
  auto* shared = new SharedClient;
  try {
    shared->client = std::make_unique<http::Client>(shared->io.get_executor(), sync_http_client_options());
  } catch (const std::exception&) {
    // The fallback keeps the layer's defaults, whose whole-exchange deadline is never lifted.
    shared->client = std::make_unique<http::Client>(shared->io.get_executor(), http::ClientOptions{});
  }
  std::thread([shared] {
    pthread_setname_np(pthread_self(), "morvid-sync-cli");  // "morvid-sync-client", cut to 15 bytes
    shared->io.run();
  }).detach();
  return shared;
}

}  // namespace

http::ClientOptions sync_http_client_options() {
  http::ClientOptions options;
  options.timeout = kSyncRequestTimeout;
  return options;
}

http::ClientOptions signed_get_client_options() {
  http::ClientOptions options;
  options.timeout = kSignedGetTimeout;
  return options;
}

namespace {
std::atomic<SharedClient*> made{nullptr};
}  // namespace

http::Client& sync_http_client() {
  // The static's initialisation runs once, and concurrent first callers wait for it.
  static SharedClient* shared = [] {
    SharedClient* s = make_shared_client();
    made.store(s);
    return s;
  }();
  return *shared->client;
}

bool cut_sync_requests(std::chrono::milliseconds limit) {
  SharedClient* shared = made.load();
  // A null pointer means no client was made, so the cut reports success at once.
  return shared == nullptr || shared->client->cut_exchanges(limit);
}

}  // namespace morvid::sync_client
