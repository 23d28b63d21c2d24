// The hub's shared record (SyncHubState), registered empty at start-up behind one lock.
#pragma once

namespace morvid::sync_server {

struct SyncHubState {};

}  // namespace morvid::sync_server
