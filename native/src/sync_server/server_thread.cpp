#include "sync_server/server_thread.h"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.h"
#include "sync_server/lan_address.h"

namespace morvid::sync_server {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::chrono::seconds kReadyWait{10};

// The start's wait for the thread: it serves, or it could not.
struct Readiness {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Status> outcome;

  void settle(Status s) {
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
      outcome = std::move(s);
    }
    cv.notify_all();
  }
  Status wait() {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, kReadyWait, [this] { return outcome.has_value(); })) {
      return make_error("Failed to create sync server runtime: the server thread did not start");
    }
    return *outcome;
  }
};

struct Handover {
  http::ListenSocket lan;
  LanAddress lan_address;
  std::optional<http::ListenSocket> loopback;
  LanAddress loopback_address;
  std::shared_ptr<const http::Handler> app;
  OneShotReceiver shutdown;
  std::shared_ptr<Notice> listeners_closed;
  std::shared_ptr<Notice> thread_ended;
  std::shared_ptr<Readiness> ready;
  ServerEndedUnexpectedly on_unexpected_end;
  http::ServerLimits limits;
};

// Raised by both servers once their listeners are closed.
void raise_when_closed(std::shared_ptr<Notice> all_closed, std::vector<std::shared_ptr<http::Server>> servers) {
  auto left = std::make_shared<std::atomic<std::size_t>>(servers.size());
  for (auto& s : servers) {
    s->when_listener_closed([all_closed, left] {
      if (left->fetch_sub(1) == 1) all_closed->raise();
    });
  }
}

// served_out: raised when the servers ended on their own; the wait is then only being let go.
awaitable<void> hub_shutdown_signal(std::shared_ptr<Notice> notice, OneShotReceiver shutdown,
                                    std::shared_ptr<std::atomic<bool>> served_out) {
  co_await shutdown.wait();
  if (served_out->load()) co_return;
  log::print_stdout("[Morvid] Sync hub shutting down");
  notice->raise();
}

awaitable<void> serve_sync_hub(asio::io_context& io, Handover h) {
  auto lan = http::Server::adopt(io, std::move(h.lan), h.app, h.limits);
  if (!lan) {
    const std::string line = "Failed to adopt sync server listener on " + h.lan_address.text() + ": " + lan.error();
    log::print_stderr("[Morvid] " + line);
    h.loopback.reset();
    h.listeners_closed->raise();
    h.ready->settle(make_error(line));
    co_return;
  }
  std::shared_ptr<http::Server> loopback;
  if (h.loopback) {
    auto adopted = http::Server::adopt(io, std::move(*h.loopback), h.app, h.limits);
    if (adopted) {
      loopback = *adopted;
    } else {
      log::print_stderr("[Morvid] Failed to adopt loopback listener on " + h.loopback_address.text() + ": " +
                        adopted.error());
    }
  }
  std::vector<std::shared_ptr<http::Server>> servers{*lan};
  if (loopback) servers.push_back(loopback);
  raise_when_closed(h.listeners_closed, servers);

  auto notice = std::make_shared<Notice>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto served_out = std::make_shared<std::atomic<bool>>(false);
  notice->on_raise([servers, stopped] {
    stopped->store(true);
    for (auto& s : servers) s->stop();
  });
  const std::shared_ptr<Notice> stop_signal = h.shutdown.notice();
  asio::co_spawn(io, hub_shutdown_signal(notice, h.shutdown, served_out), asio::detached);
  h.ready->settle({});

  Status lan_result;
  Status loopback_result;
  if (!loopback) {
    lan_result = co_await (*lan)->run();
    if (!lan_result) log::print_stderr("[Morvid] Sync server error: " + lan_result.error());
  } else {
    // Both servers side by side; one ending neither stops nor cancels the other.
    auto loopback_done = std::make_shared<Notice>();
    auto loopback_status = std::make_shared<Status>();
    asio::co_spawn(
        io,
        [loopback, loopback_done, loopback_status]() -> awaitable<void> {
          *loopback_status = co_await loopback->run();
          loopback_done->raise();
        },
        asio::detached);
    lan_result = co_await (*lan)->run();
    co_await loopback_done->wait();
    loopback_result = *loopback_status;
    if (!lan_result) log::print_stderr("[Morvid] Sync server error (lan): " + lan_result.error());
    if (!loopback_result) log::print_stderr("[Morvid] Sync server error (loopback): " + loopback_result.error());
  }
  if (!stopped->load()) {
    // The wait on the stop signal is let go while this runtime still runs: a stop fired later
    // must find no wake-up of it left to post into a runtime that is gone.
    served_out->store(true);
    stop_signal->raise();
    if (h.on_unexpected_end) h.on_unexpected_end(!lan_result ? lan_result.error() : "the sync server stopped serving");
  }
}

void run_sync_server_thread(Handover h) {
  ::pthread_setname_np(::pthread_self(), os_thread_name(kServerThreadName).c_str());
  auto ready = h.ready;
  auto listeners_closed = h.listeners_closed;
  auto thread_ended = h.thread_ended;
  auto stop_signal = h.shutdown.notice();
  try {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });
    auto done = asio::co_spawn(io, serve_sync_hub(io, std::move(h)), asio::use_future);
    done.wait();
    stop_signal->wait_raise_settled(std::chrono::seconds(1));
    // Whatever is still spawned on the runtime is dropped with it.
    guard.reset();
    io.stop();
    for (auto& w : workers) w.join();
  } catch (const std::exception& e) {
    const std::string line = std::string("Failed to create sync server runtime: ") + e.what();
    log::print_stderr("[Morvid] " + line);
    ready->settle(make_error(line));
  }
  listeners_closed->raise();
  // Nothing of the hub's runtime is left that could reach the application.
  thread_ended->raise();
}

}  // namespace

std::string os_thread_name(const std::string& name) { return name.substr(0, 15); }

Result<StartedServer> start_sync_server(std::uint16_t port, std::shared_ptr<const http::Handler> app,
                                        ServerEndedUnexpectedly on_unexpected_end, http::ServerLimits limits) {
  auto [sender, receiver] = make_oneshot();
  const LanAddress lan_address = detect_lan_ip(port);
  auto lan = http::ListenSocket::bind(lan_address.ip, port);
  if (!lan) return make_error("Failed to bind sync server on " + lan_address.text() + ": " + lan.error());
  if (Status nb = lan->set_nonblocking(); !nb) {
    return make_error("Failed to set sync server listener non-blocking on " + lan_address.text() + ": " + nb.error());
  }
  log::print_stdout("[Morvid] Sync hub started on " + lan_address.text());

  const LanAddress loopback_address{kLoopbackIp, port};
  std::optional<http::ListenSocket> loopback;
  if (lan_address.ip != kLoopbackIp) {
    auto bound = http::ListenSocket::bind(kLoopbackIp, port);
    if (!bound) {
      log::print_stderr("[Morvid] Failed to bind loopback self-replication listener on " + loopback_address.text() +
                        ": " + bound.error());
    } else if (Status nb = bound->set_nonblocking(); !nb) {
      log::print_stderr("[Morvid] Failed to set loopback listener non-blocking on " + loopback_address.text() + ": " +
                        nb.error());
    } else {
      log::print_stdout("[Morvid] Sync hub started on " + loopback_address.text());
      loopback = std::move(*bound);
    }
  }

  auto ready = std::make_shared<Readiness>();
  auto listeners_closed = std::make_shared<Notice>();
  auto thread_ended = std::make_shared<Notice>();
  Handover handover{std::move(*lan),  lan_address,  std::move(loopback), loopback_address,
                    std::move(app),   std::move(receiver), listeners_closed, thread_ended,
                    ready,            std::move(on_unexpected_end), limits};
  try {
    std::thread(run_sync_server_thread, std::move(handover)).detach();
  } catch (const std::system_error& e) {
    return make_error(std::string("Failed to spawn sync server thread: ") + e.what());
  }
  if (Status serving = ready->wait(); !serving) return std::move(serving).take_error();
  return StartedServer{std::move(sender), listeners_closed, thread_ended};
}

}  // namespace morvid::sync_server
