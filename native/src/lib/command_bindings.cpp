#include "lib/command_bindings.h"

namespace morvid::lib {

Dispatcher make_dispatcher() {
  Dispatcher d;
  // Module binders are added here as the modules land, one line each.
  return d;
}

}  // namespace morvid::lib
