/*
 * Binds command names to coroutines that fetch a shared session record through the app handle,
 * read their text arguments by name and return the plain function's result. The joiner's commands
 * share one record, keyed by session token, and their order matters: deriving takes the SPAKE2
 * state left by the start, and decrypting takes the key left by deriving. Approve and deny work on
 * the host's record instead.
 */
#include "pairing_server/pairing_commands.h"

#include "lib/dispatcher.h"
#include "pairing_server/host_commands.h"
#include "pairing_server/joiner_commands.h"

namespace morvid::pairing_server {

using lib::CommandArgs;
using lib::CommandContext;
using lib::CommandOutput;
using Task = boost::asio::awaitable<CommandOutput>;

void bind_pairing_server_commands(lib::Dispatcher& dispatcher) {
  // None of the bodies waits: each runs to its end once started, holding a lock only briefly.
  dispatcher.bind_task("pairing_start_join", [](CommandArgs args, CommandContext ctx) -> Task {
    // The handle is a temporary shared_ptr that lives until the call returns, so the record cannot
    // go away under the reference passed in.
    co_return pairing_start_join(*joiner_inner_state(ctx.app), args.text("pin"));
  });
  dispatcher.bind_task("pairing_derive_session", [](CommandArgs args, CommandContext ctx) -> Task {
    co_return pairing_derive_session(*joiner_inner_state(ctx.app), args.text("sessionToken"), args.text("msgBHex"));
  });
  dispatcher.bind_task("pairing_session_proof", [](CommandArgs args, CommandContext ctx) -> Task {
    co_return pairing_session_proof(*joiner_inner_state(ctx.app), args.text("sessionToken"), args.text("sessionId"));
  });
  dispatcher.bind_task("pairing_decrypt_key", [](CommandArgs args, CommandContext ctx) -> Task {
    co_return pairing_decrypt_key(*joiner_inner_state(ctx.app), args.text("sessionToken"),
                                  args.text("encryptedKeyHex"));
  });
  dispatcher.bind_task("pairing_approve", [](CommandArgs args, CommandContext ctx) -> Task {
    // Takes the host's session id, not a joiner's token: the two maps have separate keys and
    // separate locks.
    co_return pairing_approve(*pairing_inner_state(ctx.app), args.text("sessionId"));
  });
  dispatcher.bind_task("pairing_deny", [](CommandArgs args, CommandContext ctx) -> Task {
    co_return pairing_deny(*pairing_inner_state(ctx.app), args.text("sessionId"));
  });
}

}  // namespace morvid::pairing_server
