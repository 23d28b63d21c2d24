/*
 * Hands out the process's one hub record and takes it back to its stopped form. Stop signals fire
 * before the shared cells are released. Destruction goes through the same clearing, then waits a
 * bounded time for the server thread.
 */
#include "sync_server/hub_state.h"

#include <stdexcept>

#include "device_auth/replay_guard.h"
#include "shell/app_handle.h"
#include "sync_server/document_store.h"

namespace morvid::sync_server {

SyncHubLock& sync_hub_state(shell::AppHandle& app) {
  if (SyncHubLock* lock = app.states().try_get<SyncHubLock>()) return *lock;
  throw std::logic_error("state() called before manage() for " + shell::demangled_type_name(typeid(SyncHubLock)));
}

SyncHubState::~SyncHubState() {
  // Copied first because clear_hub_record resets server_ended, which would leave nothing to wait
  // on. It is empty when no hub runs, and then there is no wait.
  std::shared_ptr<Notice> ended = server_ended;
  clear_hub_record(*this);
  if (ended) (void)ended->wait_blocking(kServerEndWait);
}

void clear_hub_record(SyncHubState& state) {
  if (state.server_shutdown) state.server_shutdown->fire();
  state.server_shutdown.reset();
  if (state.task_shutdown) state.task_shutdown->fire();
  state.task_shutdown.reset();
  state.running = false;
  state.port = 0;
  state.started_at.reset();
  std::string().swap(state.ip);
  std::string().swap(state.boot_nonce);
  std::string().swap(state.device_id);
  state.store.reset();
  state.migrating.reset();
  state.primary.reset();
  state.open_streams.reset();
  state.refusals.reset();
  state.replay_guard.reset();
  state.clinic_keys.reset();
  state.key_generation.reset();
  state.lan.reset();
  state.pairing_pin.reset();
  state.listeners_closed.reset();
  state.server_ended.reset();
}

}  // namespace morvid::sync_server
