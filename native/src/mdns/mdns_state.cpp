/*
 * Creates the discovery record with its shared cells, looks up the registered lock and hands out
 * the cells. The accessors hold the lock just long enough to copy a handle; the atomics are then
 * used without it.
 */
#include "mdns/mdns_state.h"

#include <stdexcept>

#include "mdns/mdns_daemon.h"
#include "shell/app_handle.h"

namespace morvid::mdns {

// The cells must exist from the start: clear_primary_flag dereferences its cell without a null
// check.
MdnsState new_mdns_state() {
  MdnsState s;
  s.primary = std::make_shared<std::atomic<bool>>(false);
  s.primary_hint = std::make_shared<shell::Locked<std::optional<PrimaryHint>>>();
  s.keyless = std::make_shared<std::atomic<bool>>(false);
  return s;
}

MdnsLock& mdns_state(shell::AppHandle& app) {
  if (MdnsLock* lock = app.states().try_get<MdnsLock>()) return *lock;
  throw std::logic_error("state() called before manage() for " + shell::demangled_type_name(typeid(MdnsLock)));
}

SharedFlag shared_primary_flag(MdnsLock& state) {
  std::lock_guard guard(state.mutex);
  return state.value.primary;
}

SharedFlag shared_keyless_flag(MdnsLock& state) {
  std::lock_guard guard(state.mutex);
  return state.value.keyless;
}

SharedPrimaryHint shared_primary_hint(MdnsLock& state) {
  std::lock_guard guard(state.mutex);
  return state.value.primary_hint;
}

void clear_primary_flag(MdnsLock& state) {
  std::lock_guard guard(state.mutex);
  state.value.primary->store(false);
}

}  // namespace morvid::mdns
