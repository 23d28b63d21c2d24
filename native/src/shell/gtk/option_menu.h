// The pop-up of a <select> in the web view: shown as a GTK menu that takes the
// page's direction, so that in a right-to-left page it opens under the select
// aligned with its right edge, lists its options right-aligned, and stays on
// screen (flipped above the select or shortened where the space below runs
// out). WebKit's own pop-up follows GTK's default direction, which is the
// program's locale, not the page's.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace morvid::shell::gtk {

void route_option_menus(WebKitWebView *view);

} // namespace morvid::shell::gtk
