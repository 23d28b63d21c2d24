#include "mdns/find_clinic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "mdns/async_mutex.h"
#include "mdns/mdns_log.h"
#include "mdns/udp_listen.h"
#include "shell/runtime.h"

// Awaited calls are bound to a name first: GCC 12 may destroy the temporaries of a co_await
// full-expression twice.

namespace morvid::mdns {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// What the race and an abandoned UDP leg share. The socket and the lock's guard are touched only
// on the leg's strand.
struct UdpLeg {
  explicit UdpLeg(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Signal> lock_wake = std::make_shared<Signal>();
  udp::socket* socket = nullptr;
  AsyncMutex::Guard guard;

  // Closes the socket and hands port 4243 on at once; a confirmation in flight is dropped.
  void abandon(std::shared_ptr<UdpLeg> self) {
    abandoned->store(true);
    lock_wake->set();
    asio::post(strand, [self] {
      if (self->socket) {
        boost::system::error_code ignored;
        self->socket->close(ignored);
      }
      self->guard.release();
    });
  }
};

asio::awaitable<std::optional<HubRecord>> udp_find_leg(std::shared_ptr<UdpLeg> leg, std::string clinic_id,
                                                       FindOptions o) {
  auto locking = udp_listener_lock().lock(leg->lock_wake);
  leg->guard = co_await std::move(locking);
  if (leg->abandoned->load()) {
    leg->guard.release();
    co_return std::nullopt;
  }
  if (!leg->guard.owns()) co_return std::nullopt;
  auto bound = bind_announce_listener(co_await asio::this_coro::executor, o.udp_port);
  if (!bound) {
    log_mdns_warn("udp-listen-bind-failed: " + bound.error());
    leg->guard.release();
    co_return std::nullopt;
  }
  udp::socket& socket = *bound;
  leg->socket = &socket;
  // However the frame ends, an abandon posted later must not find the socket.
  struct Detach {
    UdpLeg& leg;
    ~Detach() { leg.socket = nullptr; }
  } detach{*leg};
  const auto finish = [&] {
    leg->socket = nullptr;
    boost::system::error_code ignored;
    socket.close(ignored);
    leg->guard.release();
  };
  const std::uint64_t heartbeat = o.clock();
  const auto deadline = std::chrono::steady_clock::now() + o.udp_window;
  std::array<std::uint8_t, kUdpBufferSize + 1> buffer{};
  std::optional<Datagram> d;
  // Only the first datagram counts; one too large for the buffer is dropped and listening goes on.
  do {
    auto receiving = receive_before(socket, buffer, deadline);
    d = co_await std::move(receiving);
  } while (d && d->oversized && !leg->abandoned->load());
  if (leg->abandoned->load()) {
    finish();
    co_return std::nullopt;
  }
  if (!d) {
    log_mdns_action("udp-listen-timeout", "no UDP announce within window");
    finish();
    co_return std::nullopt;
  }
  auto a = parse_udp_announce(std::span(buffer.data(), d->size), d->sender, clinic_id);
  if (!a) {
    finish();
    co_return std::nullopt;
  }
  auto confirming = udp_tcp_confirm(*a, d->sender, heartbeat, o.probes, leg->abandoned);
  auto hub = co_await std::move(confirming);
  finish();
  if (leg->abandoned->load()) co_return std::nullopt;
  co_return hub;
}

struct Race {
  enum class Leg { None, Mdns, Udp };
  std::mutex mutex;
  std::optional<HubRecord> hub;
  Leg winner = Leg::None;
  int running = 2;
  Signal done;

  // The first leg with a hub wins at once; a leg without one drops out.
  void finish(Leg leg, std::optional<HubRecord> found) {
    bool wake = false;
    {
      std::lock_guard g(mutex);
      if (winner != Leg::None) return;
      --running;
      if (found) {
        hub = std::move(found);
        winner = leg;
        wake = true;
      } else {
        wake = running == 0;
      }
    }
    if (wake) done.set();
  }
};

}  // namespace

asio::awaitable<std::optional<HubRecord>> browse_for_clinic(shell::Runtime& runtime, std::string clinic_id,
                                                            FindOptions options) {
  auto race = std::make_shared<Race>();
  asio::post(runtime.blocking(), [race, clinic_id, options] {
    std::optional<HubRecord> found;
    try {
      auto r = browse_clinic_mdns(clinic_id, options.mdns_limit, options.mdns);
      if (r) found = std::move(*r);
    } catch (...) {
      // a failed task ends the leg without a hub
    }
    race->finish(Race::Leg::Mdns, std::move(found));
  });
  auto leg = std::make_shared<UdpLeg>(asio::make_strand(co_await asio::this_coro::executor));
  asio::co_spawn(leg->strand, udp_find_leg(leg, clinic_id, options),
                 [race](std::exception_ptr, std::optional<HubRecord> found) {
                   race->finish(Race::Leg::Udp, std::move(found));
                 });
  co_await race->done.wait();

  Race::Leg winner;
  std::optional<HubRecord> hub;
  {
    std::lock_guard g(race->mutex);
    winner = race->winner;
    hub = race->hub;
  }
  if (winner == Race::Leg::Mdns) leg->abandon(leg);  // the mDNS browse simply runs out on its own
  if (winner != Race::Leg::None) {
    log_mdns_action("parallel-winner", winner == Race::Leg::Mdns ? "mDNS path won" : "UDP broadcast path won");
  }
  log_mdns_action("browse_for_clinic", "clinic=" + clinic_id + " found=" + (hub ? "true" : "false"));
  co_return hub;
}

}  // namespace morvid::mdns
