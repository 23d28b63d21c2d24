#include "lib/command_bindings.h"

#include "tray/tray.h"

namespace morvid::lib {

Dispatcher make_dispatcher() {
  Dispatcher d;
  // Module binders are added here as the modules land, one line each.
  tray::bind_tray_commands(d);
  return d;
}

}  // namespace morvid::lib
