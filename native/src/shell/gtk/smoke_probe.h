// The desktop smoke test's probe. Only when the process was started with MORVID_SMOKE=1 does the
// shell evaluate this fixed script in the main window once its first page has loaded; nothing
// else can trigger it (no command, event or page can ask for it, and it takes no input). It
// reports what it saw through the bridge to the log plug-in, so it lands in Morvid.log.
#pragma once

#include <string>

namespace morvid::shell::gtk {

bool smoke_probe_requested();
const std::string& smoke_probe_script();

}  // namespace morvid::shell::gtk
