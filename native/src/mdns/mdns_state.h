// The discovery record (MdnsState), registered at start-up behind one lock (the discovery lock),
// and the three shared cells through which the hub reads and sets this device's role without
// that lock: the primary flag, the primary hint (behind a lock of its own, only ever taken while
// the discovery lock is held by discovery) and the keyless flag. The cells are made once with the
// record and never replaced, so handles handed to the hub stay linked for the whole run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/state_registry.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::mdns {

class Daemon;

// The hub that won the last collision against this one.
struct PrimaryHint {
  std::string device_id;
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const PrimaryHint&) const = default;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedPrimaryHint = std::shared_ptr<shell::Locked<std::optional<PrimaryHint>>>;

// Where the hub that this device runs listens on the LAN, kept by the hub's server as its LAN
// listener follows the machine's address: the dotted address, empty while it has none (it then
// listens on 127.0.0.1 alone). Its lock is a leaf: nothing else is taken while it is held.
using HubLanCell = shell::Locked<std::string>;

struct MdnsState {
  std::string clinic_id;  // what the hub last advertised
  std::string device_id;  // untrimmed
  std::shared_ptr<Daemon> daemon;  // the responder publishing the record; none when not advertising
  SharedFlag primary;
  SharedPrimaryHint primary_hint;
  SharedFlag keyless;
  std::uint64_t advertised_at = 0;  // Unix seconds of the last registration or refresh
  std::uint16_t port = 0;
  bool advertising = false;
  bool collision_detected = false;
  bool identity_unresolved = false;
  bool advertised_keyless = false;
  // The LAN cell of the hub this device runs; none while it runs none. A running hub is
  // published only at the address in it, and not at all while it holds none.
  std::shared_ptr<HubLanCell> hub_lan;
  // The address the published record carries; empty while nothing is published (advertising
  // without a LAN address to give).
  std::string published_ip;
};

// Empty texts, no responder, fresh cells (false, no hint, false), zeros and false flags.
MdnsState new_mdns_state();

using MdnsLock = shell::Locked<MdnsState>;

// The discovery lock registered at start-up; a programming error ("state() called before
// manage() for " and the type) when it was never registered.
MdnsLock& mdns_state(shell::AppHandle& app);

// New handles to the shared cells; each takes and releases the discovery lock itself.
SharedFlag shared_primary_flag(MdnsLock& state);
SharedFlag shared_keyless_flag(MdnsLock& state);
SharedPrimaryHint shared_primary_hint(MdnsLock& state);
// Stores false in the primary flag under the discovery lock.
void clear_primary_flag(MdnsLock& state);

}  // namespace morvid::mdns
