#include "sync_server/server_thread.h"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

// The hub's servers on its runtime: 127.0.0.1 always (unless it could not be bound beside a LAN
// listener), the LAN address while there is one. The LAN server is replaced as the address
// moves; replaced servers drain like the others. Called from both workers of the runtime.
class HubListeners : public std::enable_shared_from_this<HubListeners> {
 public:
  HubListeners(asio::io_context& io, std::uint16_t port, std::shared_ptr<const http::Handler> app,
               http::ServerLimits limits, LanFollowOptions follow, std::shared_ptr<mdns::HubLanCell> cell)
      : io_(io), port_(port), app_(std::move(app)), limits_(limits), follow_(std::move(follow)),
        cell_(std::move(cell)), strand_(asio::make_strand(io)), timer_(strand_) {}

  // The servers at the start; lan_ip is what the LAN server (or, under MORVID_TEST, the loopback
  // server) listens on, empty when there is no LAN server.
  void begin(std::shared_ptr<http::Server> lan, std::shared_ptr<http::Server> loopback, std::string lan_ip) {
    {
      std::lock_guard lock(mutex_);
      lan_ = lan;
      loopback_ = loopback;
      lan_ip_ = lan_ip;
    }
    publish(lan_ip);
    if (lan) serve(lan, "lan");
    if (loopback) serve(loopback, "loopback");
    asio::co_spawn(strand_, follow_loop(shared_from_this()), [done = follow_ended_](std::exception_ptr) {
      done->raise();
    });
  }

  // Stops every server; listeners_closed is raised once all their listeners are closed, finished
  // once every server has drained.
  void stop(std::shared_ptr<Notice> listeners_closed) {
    std::vector<std::shared_ptr<http::Server>> servers;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      stop_requested_ = true;
      servers = live_;
      done = running_ == 0;
    }
    cancel_follow();
    raise_when_closed(std::move(listeners_closed), servers);
    for (auto& s : servers) s->stop();
    if (done) finished_->raise();
  }

  bool stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_requested_;
  }
  const std::shared_ptr<Notice>& finished() const { return finished_; }
  // Raised once the follow loop has ended (after a stop or the end of serving).
  const std::shared_ptr<Notice>& follow_ended() const { return follow_ended_; }
  // The error of the end when the servers ended on their own.
  std::string end_reason() const {
    std::lock_guard lock(mutex_);
    return end_reason_;
  }

 private:
  static void raise_when_closed(std::shared_ptr<Notice> all_closed,
                                const std::vector<std::shared_ptr<http::Server>>& servers) {
    if (servers.empty()) {
      all_closed->raise();
      return;
    }
    auto left = std::make_shared<std::atomic<std::size_t>>(servers.size());
    for (const auto& s : servers) {
      s->when_listener_closed([all_closed, left] {
        if (left->fetch_sub(1) == 1) all_closed->raise();
      });
    }
  }

  void publish(const std::string& lan_ip) {
    std::lock_guard lock(cell_->mutex);
    cell_->value = lan_ip;
  }

  void serve(std::shared_ptr<http::Server> server, std::string label) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
      live_.push_back(server);
    }
    asio::co_spawn(
        io_,
        [self = shared_from_this(), server, label]() -> awaitable<void> {
          Status result = co_await server->run();
          self->served_out(server, label, std::move(result));
        },
        asio::detached);
  }

  void served_out(const std::shared_ptr<http::Server>& server, const std::string& label, Status result) {
    if (!result) log::print_stderr("[Morvid] Sync server error (" + label + "): " + result.error());
    bool lost_lan = false;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      --running_;
      std::erase(live_, server);
      if (!stopping_) {
        if (server == lan_) {
          lan_.reset();
          lan_ip_.clear();
          lost_lan = true;
        } else if (server == loopback_) {
          loopback_.reset();
          if (lan_ip_ == kLoopbackIp) {
            lan_ip_.clear();
            lost_lan = true;
          }
        }
        if (!lan_ && !loopback_) {
          // Nothing serves any more: the hub has ended on its own.
          stopping_ = true;
          end_reason_ = !result ? result.error() : "the sync server stopped serving";
        }
      }
      done = stopping_ && running_ == 0;
    }
    if (lost_lan) lan_changed("");
    if (done) {
      cancel_follow();
      finished_->raise();
    }
  }

  // On the follow loop's strand, so the loop is either waiting (and wakes) or sees the stop first.
  void cancel_follow() {
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  void lan_changed(const std::string& lan_ip) {
    publish(lan_ip);
    if (follow_.on_change) follow_.on_change(lan_ip);
  }

  static awaitable<void> follow_loop(std::shared_ptr<HubListeners> self) {
    for (;;) {
      {
        std::lock_guard lock(self->mutex_);
        if (self->stopping_) co_return;
      }
      self->timer_.expires_after(self->follow_.period);
      boost::system::error_code ec;
      co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      self->follow_once();
    }
  }

  static void log_line(log::Level level, std::string_view action, const std::string& detail) {
    log::write(level, kLogTarget,
               "[Morvid] " + nlohmann::ordered_json{{"context", "sync-hub"}, {"action", action}, {"detail", detail}}
                                 .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }

  std::string endpoint_text(const std::string& ip) const {
    return ip.empty() ? std::string("none") : LanAddress{ip, port_}.text();
  }

  // One look at the machine's LAN address; the LAN listener follows it. Only the follow loop
  // calls it, one look at a time.
  void follow_once() {
    const LanAddress found = follow_.find ? follow_.find(port_) : find_lan_ip(port_);
    const std::string want = found.fallback ? std::string() : found.ip;
    std::string have;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      have = lan_ip_;
    }
    if (want == have) {
      last_failure_.clear();
      return;
    }
    if (want.empty() || want == kLoopbackIp) {
      // The address is gone (the cable is out, the Wi-Fi dropped): its listener serves nobody.
      std::shared_ptr<http::Server> old;
      {
        std::lock_guard lock(mutex_);
        old = std::exchange(lan_, nullptr);
        lan_ip_.clear();
      }
      if (old) old->stop();
      log_line(log::Level::Warn, "lan-listener-lost",
               "was=" + endpoint_text(have) + " the machine has no LAN address now; serving 127.0.0.1 alone");
      lan_changed("");
      return;
    }
    const std::string target = endpoint_text(want);
    auto bound = http::ListenSocket::bind(want, port_);
    Status ready = bound ? bound->set_nonblocking() : Status(make_error(bound.error()));
    Result<std::shared_ptr<http::Server>> adopted = make_error(std::string());
    if (ready) {
      adopted = http::Server::adopt(io_, std::move(*bound), app_, limits_);
      if (!adopted) ready = make_error(adopted.error());
    }
    if (!ready) {
      // Said once for each address and error, then tried again quietly at every look.
      const std::string failure = target + ": " + ready.error();
      if (failure != last_failure_) {
        last_failure_ = failure;
        log_line(log::Level::Error, "lan-listener-bind-failed", failure);
      }
      return;
    }
    last_failure_.clear();
    std::shared_ptr<http::Server> old;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        (*adopted)->stop();
        return;
      }
      old = std::exchange(lan_, *adopted);
      lan_ip_ = want;
    }
    serve(*adopted, "lan");
    if (old) old->stop();
    log::print_stdout("[Morvid] Sync hub started on " + target);
    log_line(log::Level::Info, "lan-listener-moved", "from=" + endpoint_text(have) + " to=" + target);
    lan_changed(want);
  }

  static constexpr std::string_view kLogTarget = "morvid_lib::sync_server";

  asio::io_context& io_;
  const std::uint16_t port_;
  const std::shared_ptr<const http::Handler> app_;
  const http::ServerLimits limits_;
  const LanFollowOptions follow_;
  const std::shared_ptr<mdns::HubLanCell> cell_;
  const std::shared_ptr<Notice> finished_ = std::make_shared<Notice>();
  const std::shared_ptr<Notice> follow_ended_ = std::make_shared<Notice>();
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;  // the follow loop's, on its strand
  std::string last_failure_;  // the follow loop's own

  mutable std::mutex mutex_;
  std::shared_ptr<http::Server> lan_;
  std::shared_ptr<http::Server> loopback_;
  std::string lan_ip_;
  std::vector<std::shared_ptr<http::Server>> live_;  // every server whose run has not ended
  std::size_t running_ = 0;
  bool stopping_ = false;
  bool stop_requested_ = false;
  std::string end_reason_;
};

struct Handover {
  std::optional<http::ListenSocket> lan;  // none when the machine has no LAN address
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
  LanFollowOptions follow;
  std::shared_ptr<mdns::HubLanCell> lan_cell;
};

// served_out: raised when the servers ended on their own; the wait is then only being let go.
awaitable<void> hub_shutdown_signal(std::shared_ptr<HubListeners> listeners, std::shared_ptr<Notice> listeners_closed,
                                    OneShotReceiver shutdown, std::shared_ptr<std::atomic<bool>> served_out) {
  co_await shutdown.wait();
  if (served_out->load()) co_return;
  log::print_stdout("[Morvid] Sync hub shutting down");
  listeners->stop(std::move(listeners_closed));
}

awaitable<void> serve_sync_hub(asio::io_context& io, Handover h) {
  // The first listener decides the start: the LAN one when there is one, else 127.0.0.1.
  const bool has_lan = h.lan.has_value();
  std::shared_ptr<http::Server> lan;
  std::shared_ptr<http::Server> loopback;
  if (has_lan) {
    auto adopted = http::Server::adopt(io, std::move(*h.lan), h.app, h.limits);
    if (!adopted) {
      const std::string line =
          "Failed to adopt sync server listener on " + h.lan_address.text() + ": " + adopted.error();
      log::print_stderr("[Morvid] " + line);
      h.loopback.reset();
      h.listeners_closed->raise();
      h.ready->settle(make_error(line));
      co_return;
    }
    lan = *adopted;
  }
  if (h.loopback) {
    auto adopted = http::Server::adopt(io, std::move(*h.loopback), h.app, h.limits);
    if (adopted) {
      loopback = *adopted;
    } else if (has_lan) {
      log::print_stderr("[Morvid] Failed to adopt loopback listener on " + h.loopback_address.text() + ": " +
                        adopted.error());
    } else {
      const std::string line =
          "Failed to adopt sync server listener on " + h.loopback_address.text() + ": " + adopted.error();
      log::print_stderr("[Morvid] " + line);
      h.listeners_closed->raise();
      h.ready->settle(make_error(line));
      co_return;
    }
  }
  // Under MORVID_TEST the LAN address is 127.0.0.1 itself, served by the loopback listener.
  const std::string lan_ip = has_lan || !h.lan_address.fallback ? h.lan_address.ip : std::string();
  auto listeners =
      std::make_shared<HubListeners>(io, h.lan_address.port, h.app, h.limits, std::move(h.follow), h.lan_cell);
  auto served_out = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<Notice> stop_signal = h.shutdown.notice();
  asio::co_spawn(io, hub_shutdown_signal(listeners, h.listeners_closed, h.shutdown, served_out), asio::detached);
  listeners->begin(lan, loopback, lan_ip);
  h.ready->settle({});

  co_await listeners->finished()->wait();
  co_await listeners->follow_ended()->wait();
  if (!listeners->stop_requested()) {
    // The wait on the stop signal is let go while this runtime still runs: a stop fired later
    // must find no wake-up of it left to post into a runtime that is gone.
    served_out->store(true);
    stop_signal->raise();
    h.listeners_closed->raise();
    if (h.on_unexpected_end) h.on_unexpected_end(listeners->end_reason());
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
                                        ServerEndedUnexpectedly on_unexpected_end, http::ServerLimits limits,
                                        LanFollowOptions follow, std::shared_ptr<mdns::HubLanCell> lan_cell) {
  auto [sender, receiver] = make_oneshot();
  const LanAddress lan_address = detect_lan_ip(port);
  const LanAddress loopback_address{kLoopbackIp, port};
  // The first listener: the LAN address when the machine has one, else 127.0.0.1.
  const LanAddress& first = lan_address.ip != kLoopbackIp ? lan_address : loopback_address;
  auto bound_first = http::ListenSocket::bind(first.ip, port);
  if (!bound_first) return make_error("Failed to bind sync server on " + first.text() + ": " + bound_first.error());
  if (Status nb = bound_first->set_nonblocking(); !nb) {
    return make_error("Failed to set sync server listener non-blocking on " + first.text() + ": " + nb.error());
  }
  log::print_stdout("[Morvid] Sync hub started on " + first.text());

  std::optional<http::ListenSocket> lan;
  std::optional<http::ListenSocket> loopback;
  if (&first == &loopback_address) {
    loopback = std::move(*bound_first);
  } else {
    lan = std::move(*bound_first);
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

  if (!lan_cell) lan_cell = std::make_shared<mdns::HubLanCell>();
  auto ready = std::make_shared<Readiness>();
  auto listeners_closed = std::make_shared<Notice>();
  auto thread_ended = std::make_shared<Notice>();
  Handover handover{std::move(lan),       lan_address,        std::move(loopback),
                    loopback_address,     std::move(app),     std::move(receiver),
                    listeners_closed,     thread_ended,       ready,
                    std::move(on_unexpected_end), limits,     std::move(follow),
                    lan_cell};
  try {
    std::thread(run_sync_server_thread, std::move(handover)).detach();
  } catch (const std::system_error& e) {
    return make_error(std::string("Failed to spawn sync server thread: ") + e.what());
  }
  if (Status serving = ready->wait(); !serving) return std::move(serving).take_error();
  return StartedServer{std::move(sender), listeners_closed, thread_ended};
}

}  // namespace morvid::sync_server
