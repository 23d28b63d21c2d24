/*
 * Shows a page's select pop-up as a GTK menu in the page's own text direction. The signal handler
 * takes the request over and asks the page for its direction by script; the answer arrives later
 * and either builds the menu or drops the request. One heap-allocated record travels through the
 * callbacks as their user data, and it is freed once, either when the answer comes too late or in
 * an idle call after the menu has deactivated.
 */
#include "shell/gtk/option_menu.h"

#include <string>
#include <string_view>

namespace morvid::shell::gtk {

namespace {

// The page's direction is asked for when a select opens; its pop-up follows in
// the answer.
constexpr std::string_view kDirectionScript =
    "document.documentElement.dir || "
    "getComputedStyle(document.documentElement).direction";

// State of one request from the signal to its end. It holds its own references to the view and the
// options, since both are used after the signal handler has returned, and it copies the rectangle
// for the same reason.
struct Pending {
  WebKitWebView *view;
  WebKitOptionMenu *options;
  GdkRectangle rect;
  GtkWidget *menu = nullptr;
  bool activated = false;
  bool closed =
      false; // WebKit closed it before it was shown, or the menu has gone
  gulong close_handler = 0;
};

// The close handler carries this record as its data, so it is disconnected before the record is
// deleted; otherwise a later close would reach freed memory.
void release(Pending *p) {
  if (p->close_handler != 0)
    g_signal_handler_disconnect(p->options, p->close_handler);
  g_object_unref(p->options);
  g_object_unref(p->view);
  delete p;
}

// Can run while the script's answer is still awaited. There is no menu then, and the flag alone
// makes on_direction drop the request.
void on_webkit_close(WebKitOptionMenu *, gpointer data) {
  auto *p = static_cast<Pending *>(data);
  p->closed = true;
  if (p->menu)
    gtk_menu_popdown(GTK_MENU(p->menu));
}

void on_item_activate(GtkMenuItem *item, gpointer data) {
  auto *p = static_cast<Pending *>(data);
  p->activated = true;
  webkit_option_menu_activate_item(
      p->options,
      GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "morvid-index")));
}

// Returning G_SOURCE_REMOVE makes this run once per scheduling, which matters because the record
// is gone afterwards.
gboolean finish_after_deactivate(gpointer data) {
  auto *p = static_cast<Pending *>(data);
  // An item's activation follows the menu's deactivation: only a menu closed
  // without a choice is closed here.
  if (!p->activated && !p->closed)
    webkit_option_menu_close(p->options);
  gtk_widget_destroy(p->menu);
  release(p);
  return G_SOURCE_REMOVE;
}

// Deferred to the idle loop so that an item's activation, which comes after this signal, still
// finds the menu and the record alive.
void on_menu_deactivate(GtkMenuShell *, gpointer data) {
  g_idle_add(finish_after_deactivate, data);
}

void show(Pending *p, GtkTextDirection direction) {
  GtkWidget *menu = gtk_menu_new();
  p->menu = menu;
  gtk_widget_set_direction(menu, direction);
  const guint count = webkit_option_menu_get_n_items(p->options);
  GtkWidget *selected = nullptr;
  for (guint i = 0; i < count; ++i) {
    WebKitOptionMenuItem *option = webkit_option_menu_get_item(p->options, i);
    const char *label = webkit_option_menu_item_get_label(option);
    GtkWidget *item = gtk_menu_item_new_with_label(label ? label : "");
    gtk_widget_set_direction(item, direction);
    if (GtkWidget *text = gtk_bin_get_child(GTK_BIN(item)))
      gtk_widget_set_direction(text, direction);
    if (webkit_option_menu_item_is_group_label(option) ||
        !webkit_option_menu_item_is_enabled(option))
      gtk_widget_set_sensitive(item, FALSE);
    else {
      // The index counts group labels and disabled items too, as WebKit's own list does: with a
      // group label at 0, the first option below it carries 1.
      g_object_set_data(G_OBJECT(item), "morvid-index", GUINT_TO_POINTER(i));
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), p);
    }
    if (webkit_option_menu_item_is_selected(option))
      selected = item;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  // At least as wide as the select; under it, or above it where the screen has
  // no room below.
  gtk_widget_set_size_request(menu, p->rect.width, -1);
  g_object_set(menu, "anchor-hints",
               GDK_ANCHOR_FLIP_Y | GDK_ANCHOR_SLIDE | GDK_ANCHOR_RESIZE,
               "menu-type-hint", GDK_WINDOW_TYPE_HINT_COMBO, nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(on_menu_deactivate), p);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(p->view), nullptr);
  // GTK flips west to east for a right-to-left menu: the menu's start edge
  // meets the select's.
  gtk_menu_popup_at_rect(
      GTK_MENU(menu), gtk_widget_get_window(GTK_WIDGET(p->view)), &p->rect,
      GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  if (selected)
    gtk_menu_shell_select_item(GTK_MENU_SHELL(menu), selected);
}

// A failed script or a non-string result leaves the direction left-to-right.
void on_direction(GObject *source, GAsyncResult *result, gpointer data) {
  auto *p = static_cast<Pending *>(data);
  GtkTextDirection direction = GTK_TEXT_DIR_LTR;
  if (JSCValue *value = webkit_web_view_evaluate_javascript_finish(
          WEBKIT_WEB_VIEW(source), result, nullptr)) {
    if (jsc_value_is_string(value)) {
      char *text = jsc_value_to_string(value);
      if (std::string_view(text) == "rtl")
        direction = GTK_TEXT_DIR_RTL;
      g_free(text);
    }
    g_object_unref(value);
  }
  // The view may have been hidden during the wait. WebKit is told of the close unless it closed
  // the menu itself.
  if (p->closed || !gtk_widget_get_mapped(GTK_WIDGET(p->view))) {
    if (!p->closed)
      webkit_option_menu_close(p->options);
    release(p);
    return;
  }
  show(p, direction);
}

gboolean on_show_option_menu(WebKitWebView *view, WebKitOptionMenu *options,
                             GdkEvent *, GdkRectangle *rect, gpointer) {
  auto *p = new Pending{WEBKIT_WEB_VIEW(g_object_ref(view)),
                        WEBKIT_OPTION_MENU(g_object_ref(options)), *rect};
  p->close_handler =
      g_signal_connect(options, "close", G_CALLBACK(on_webkit_close), p);
  webkit_web_view_evaluate_javascript(
      view, kDirectionScript.data(),
      static_cast<gssize>(kDirectionScript.size()), nullptr, nullptr, nullptr,
      on_direction, p);
  // TRUE tells WebKit that the pop-up is handled here, so its own is not shown.
  return TRUE;
}

} // namespace

void route_option_menus(WebKitWebView *view) {
  g_signal_connect(view, "show-option-menu", G_CALLBACK(on_show_option_menu),
                   nullptr);
}

} // namespace morvid::shell::gtk
