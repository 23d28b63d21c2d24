// The six pairing commands of the web UI, bound to the dispatcher.
#pragma once

namespace morvid::lib {
class Dispatcher;
}

namespace morvid::pairing_server {

// pairing_start_join, pairing_derive_session, pairing_session_proof, pairing_decrypt_key,
// pairing_approve, pairing_deny.
void bind_pairing_server_commands(lib::Dispatcher& dispatcher);

}  // namespace morvid::pairing_server
