// Printing a window's web view through GTK's print dialog, without a nested main loop: the dialog
// is modal for input only, the call returns at once, and the page is printed when the user answers
// "Print". The printer, file and page settings chosen last are offered again for that web view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace morvid::shell::gtk {

// Opens the print dialog for `view` over `parent`, or raises the one already open for it.
void print_web_view(WebKitWebView* view, GtkWindow* parent);

// Routes the page's own print function (window.print()) to print_web_view, so that it neither
// blocks the page nor the event loop.
void route_page_print(WebKitWebView* view, GtkWindow* parent);

}  // namespace morvid::shell::gtk
