// The file and system commands of the application shell, bound into the dispatcher.
#pragma once

namespace morvid::lib {
class Dispatcher;
}

namespace morvid::commands {

// sha256_file, get_free_disk_space, get_hostname, print_webview, restart_after_update,
// generate_clinic_id_command, read_pending_migration_marker, delete_pending_migration_marker.
void bind_commands_commands(lib::Dispatcher& dispatcher);

}  // namespace morvid::commands
