#include "shell/gtk/print_view.h"

#include <gtk/gtkunixprint.h>

#include <nlohmann/json.hpp>

#include <string>

#include "common/log.h"

namespace morvid::shell::gtk {

namespace {

// Kept on the web view: the open dialog, and the settings of the last print.
constexpr const char* kOpenDialog = "morvid-print-dialog";
constexpr const char* kLastSettings = "morvid-print-settings";
constexpr const char* kLastPageSetup = "morvid-print-page-setup";

// The same choices WebKit's own dialog offers: the page lays itself out, GTK does the rest.
constexpr auto kCapabilities = static_cast<GtkPrintCapabilities>(
    GTK_PRINT_CAPABILITY_NUMBER_UP | GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT | GTK_PRINT_CAPABILITY_PAGE_SET |
    GTK_PRINT_CAPABILITY_REVERSE | GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
    GTK_PRINT_CAPABILITY_SCALE);

// The page was answered when the dialog opened; a failure after "Print" is only logged.
void on_print_failed(WebKitPrintOperation*, GError* error, gpointer) {
  const nlohmann::ordered_json line = {
      {"context", "print"}, {"action", "print-failed"}, {"error", error != nullptr ? error->message : "unknown error"}};
  log::warn("morvid_lib", "[Morvid] " + line.dump());
}

// "finished" follows every print, also a failed one: the operation's own reference ends here.
void on_print_finished(WebKitPrintOperation* operation, gpointer) { g_object_unref(operation); }

void start_print(WebKitWebView* view, GtkPrintSettings* settings, GtkPageSetup* page_setup) {
  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(operation, settings);
  if (page_setup != nullptr) webkit_print_operation_set_page_setup(operation, page_setup);
  g_signal_connect(operation, "failed", G_CALLBACK(on_print_failed), nullptr);
  g_signal_connect(operation, "finished", G_CALLBACK(on_print_finished), nullptr);
  webkit_print_operation_print(operation);
}

// The dialog holds a reference on its web view until it is destroyed.
void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  if (response == GTK_RESPONSE_OK) {
    GtkPrintUnixDialog* print_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
    GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(print_dialog);  // a new reference
    GtkPageSetup* page_setup = gtk_print_unix_dialog_get_page_setup(print_dialog);  // the dialog's
    g_object_set_data_full(G_OBJECT(view), kLastSettings, g_object_ref(settings), g_object_unref);
    if (page_setup != nullptr) {
      g_object_set_data_full(G_OBJECT(view), kLastPageSetup, g_object_ref(page_setup), g_object_unref);
    }
    start_print(view, settings, page_setup);
    g_object_unref(settings);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_dialog_destroyed(GtkWidget*, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  g_object_set_data(G_OBJECT(view), kOpenDialog, nullptr);
  g_object_unref(view);
}

gboolean on_page_print(WebKitWebView* view, WebKitPrintOperation*, gpointer parent) {
  print_web_view(view, GTK_WINDOW(parent));
  return TRUE;  // WebKit's own (blocking) dialog is not shown
}

}  // namespace

void print_web_view(WebKitWebView* view, GtkWindow* parent) {
  if (auto* open = static_cast<GtkWindow*>(g_object_get_data(G_OBJECT(view), kOpenDialog))) {
    gtk_window_present(open);
    return;
  }
  GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, parent);
  GtkPrintUnixDialog* print_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
  gtk_print_unix_dialog_set_manual_capabilities(print_dialog, kCapabilities);
  gtk_print_unix_dialog_set_embed_page_setup(print_dialog, TRUE);
  // Always a settings object: GTK's print-to-file backend crashes on a dialog without one.
  auto* last = static_cast<GtkPrintSettings*>(g_object_get_data(G_OBJECT(view), kLastSettings));
  GtkPrintSettings* settings = last != nullptr ? gtk_print_settings_copy(last) : gtk_print_settings_new();
  gtk_print_unix_dialog_set_settings(print_dialog, settings);
  g_object_unref(settings);
  if (auto* page_setup = static_cast<GtkPageSetup*>(g_object_get_data(G_OBJECT(view), kLastPageSetup))) {
    gtk_print_unix_dialog_set_page_setup(print_dialog, page_setup);
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);

  g_object_set_data(G_OBJECT(view), kOpenDialog, dialog);
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), view);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_dialog_destroyed), g_object_ref(view));
  gtk_widget_show(dialog);
}

void route_page_print(WebKitWebView* view, GtkWindow* parent) {
  g_signal_connect(view, "print", G_CALLBACK(on_page_print), parent);
}

}  // namespace morvid::shell::gtk
