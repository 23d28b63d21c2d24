/*
 * Looks up the shared pairing records and counts the host's sessions for the limits on new ones.
 * The lookups hand out shared handles without locking; the counting functions expect the caller to
 * hold the lock already.
 */
#include "pairing_server/pairing_state.h"

#include <cstdlib>
#include <string>

#include "common/log.h"
#include "shell/app_handle.h"

namespace morvid::pairing_server {

namespace {

// Start-up registers both records before anything runs; a missing one is a broken build.
template <class T>
std::shared_ptr<shell::Locked<T>> managed_handle(shell::AppHandle& app) {
  auto* shared = app.states().try_get<shell::SharedLocked<T>>();
  if (shared == nullptr) {
    log::print_stderr("state() called before manage() for " +
                      shell::demangled_type_name(typeid(shell::SharedLocked<T>)));
    std::abort();
  }
  return shared->handle;
}

}  // namespace

PairingInnerHandle pairing_inner_state(shell::AppHandle& app) { return managed_handle<PairingInner>(app); }

JoinerInnerHandle joiner_inner_state(shell::AppHandle& app) { return managed_handle<JoinerInner>(app); }

std::string session_not_found_text(std::string_view id) { return "session " + std::string(id) + " not found"; }

// A session expiring at 60 s counts as live before that, stays in the map uncounted until 660 s,
// and is erased by the first call from then on. Until that erasure a late request can still find
// it.
std::size_t reclaim_and_count_live(PairingInner& inner, PairingInstant now) {
  std::size_t live = 0;
  for (auto it = inner.sessions.begin(); it != inner.sessions.end();) {
    if (now >= it->second.expires_at + kExpiredSessionRetention) {
      // erase returns the next element, so this path must skip the increment below.
      it = inner.sessions.erase(it);
      continue;
    }
    if (it->second.live_at(now)) ++live;
    ++it;
  }
  return live;
}

std::size_t count_live_from(const PairingInner& inner, std::string_view source_address, PairingInstant now) {
  std::size_t live = 0;
  for (const auto& [id, session] : inner.sessions) {
    // Tests expiry alone, not live_at, so a wrong PIN does not free a place for its address until
    // the session lapses. An empty address matches the sessions stored without one.
    if (session.source_address == source_address && !session.expired_at(now)) ++live;
  }
  return live;
}

}  // namespace morvid::pairing_server
