// The hub's six-digit pairing PIN and its rotation: a new PIN every 300 s while the hub runs with
// a clinic password, announced to the web UI with "pairing-pin-rotated" {"pin": ...}.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shell/state_registry.h"
#include "sync_server/notice.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::pairing_server {

using PairingPinSlot = shell::Locked<std::string>;

inline constexpr std::chrono::milliseconds kPinRotationPeriod = std::chrono::seconds(300);
inline constexpr std::string_view kPinRotatedEvent = "pairing-pin-rotated";
// The largest multiple of 1,000,000 below 2^32: draws at or above it are drawn again.
inline constexpr std::uint32_t kPinDrawBound = 4'294'000'000u;

// Six decimal digits, leading zeros kept, every value equally likely.
std::string generate_pairing_pin();
// The PIN of one accepted draw (below kPinDrawBound).
std::string pin_from_draw(std::uint32_t draw);

// Every period: a new PIN into the slot (under its own lock, no other lock taken), then the
// event. Ends at once when the stop signal fires or its sending end is dropped. Must run on a
// strand (spawn_pin_rotation does so).
boost::asio::awaitable<void> pin_rotation_task(std::chrono::milliseconds period, std::shared_ptr<PairingPinSlot> slot,
                                               sync_server::OneShotReceiver stop, shell::AppHandle& app);
// Starts the task on a strand of io; nobody awaits it.
void spawn_pin_rotation(boost::asio::io_context& io, std::chrono::milliseconds period,
                        std::shared_ptr<PairingPinSlot> slot, sync_server::OneShotReceiver stop,
                        shell::AppHandle& app);

}  // namespace morvid::pairing_server
