/*
 * Draws uniform six-digit PINs and runs the coroutine that replaces the shared one after each
 * period. The loop waits before it draws, so the PIN already in the slot stays valid for the first
 * period. A stop signal sets a flag and cancels the timer, which ends the loop without another
 * PIN.
 */
#include "pairing_server/pairing_pin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/random.h"
#include "shell/app_handle.h"

namespace morvid::pairing_server {

namespace asio = boost::asio;

std::string pin_from_draw(std::uint32_t draw) {
  char buf[8];
  // The padding keeps leading zeros: a draw of 7,000,042 leaves 42 and gives "000042". Six digits
  // and the terminator fit the 8 bytes.
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(draw % 1'000'000u));
  return buf;
}

std::string generate_pairing_pin() {
  while (true) {
    std::array<std::uint8_t, 4> b{};
    random_fill(b);
    const std::uint32_t v = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    // Reducing all 2^32 values would favour the PINs 000000 to 967295 with one extra draw each;
    // redrawing the top 967,296 values leaves 4,294 draws per PIN.
    if (v < kPinDrawBound) return pin_from_draw(v);
  }
}

asio::awaitable<void> pin_rotation_task(std::chrono::milliseconds period, std::shared_ptr<PairingPinSlot> slot,
                                        sync_server::OneShotReceiver stop, shell::AppHandle& app) {
  const auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // The wake-up runs on this task's strand, after the task has begun its wait.
  stop.notice()->on_raise([timer, stopped, executor] {
    // The flag is set before the cancel is posted, because a cancel that arrives after the timer
    // has fired changes nothing; the loop therefore goes by the flag and ignores ec.
    stopped->store(true);
    asio::post(executor, [timer] { timer->cancel(); });
  });
  while (!stopped->load()) {
    timer->expires_after(period);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped->load()) break;
    std::string pin = generate_pairing_pin();
    {
      // The lock covers only the store and is released before the event goes out, so a listener
      // that reads the slot finds the new PIN already there.
      std::lock_guard lock(slot->mutex);
      slot->value = pin;
    }
    (void)app.emit(kPinRotatedEvent, nlohmann::json{{"pin", pin}});
  }
}

void spawn_pin_rotation(asio::io_context& io, std::chrono::milliseconds period, std::shared_ptr<PairingPinSlot> slot,
                        sync_server::OneShotReceiver stop, shell::AppHandle& app) {
  // The strand keeps the wait and the posted cancel from touching the timer at the same time, even
  // if several threads run io. The task holds app by reference, so app must outlive it.
  asio::co_spawn(asio::make_strand(io), pin_rotation_task(period, std::move(slot), std::move(stop), app),
                 asio::detached);
}

}  // namespace morvid::pairing_server
