/*
 * Registers the dialog operations and runs their boxes without blocking. The pick and message_box
 * functions build a GTK dialog, hand the caller's reply to its "response" signal as heap data and
 * return; the signal's handler later takes that data back, closes the dialog and answers. The
 * pickers also enter the chosen paths in the shared fs scope before the page learns them. Options
 * arrive as loosely typed JSON, so a missing or mistyped one falls back to a default instead of
 * failing the call.
 */
#include "shell/gtk/dialog_plugin.h"

#include <filesystem>
#include <string>
#include <vector>

#include "shell/gtk/dialog_language.h"
#include "shell/plugins/plugin_args.h"

namespace morvid::shell::gtk {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Carries one picker from pick to on_pick_response, which frees it. Both flags stay false for a
// save, so a save is answered with a single path or null.
struct PickRequest {
  std::shared_ptr<plugins::FsScope> scope;
  plugins::PluginReply reply;
  bool multiple = false;
  bool folder = false;
};

// Calling find on a JSON value that is not an object gives end(), so any value may be passed in.
// The result does not tell a missing option from an empty text.
std::string text_option(const json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_option(const json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

void add_filters(GtkFileChooser* chooser, const json& options) {
  auto filters = options.find("filters");
  if (filters == options.end() || !filters->is_array()) return;
  // An entry with the extensions ["png", "jpg"] becomes one filter with the patterns "*.png" and
  // "*.jpg". Entries that are not objects and extensions that are not texts are skipped, and the
  // rest still count.
  for (const json& f : *filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_option(f, "name").c_str());
    if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
      for (const json& e : *exts) {
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
}

// Answers null when the user cancels, an array when several files were allowed (even if one was
// picked), and otherwise a plain text.
void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back what pick released to the signal, so the request is freed on the early error return
  // as well.
  std::unique_ptr<PickRequest> request(static_cast<PickRequest*>(data));
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    std::vector<std::string> picked;
    for (GSList* it = files; it != nullptr; it = it->next) {
      // The name is copied before its GLib string is freed; the list cells go separately below.
      // After that nothing of GTK's is left to free if a path is refused.
      picked.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
    for (const std::string& p : picked) {
      // The scope is widened before the page gets its answer, so the page can use the path at
      // once. The first path the scope refuses turns the whole answer into that error.
      if (auto s = request->scope->allow(p, request->folder); !s) {
        g_object_unref(dialog);
        return request->reply(std::move(s).take_error());
      }
    }
    if (request->multiple) {
      answer = json::array();
      for (const auto& p : picked) answer.push_back(p);
    } else if (!picked.empty()) {
      answer = picked.front();
    }
  }
  g_object_unref(dialog);
  request->reply(std::move(answer));
}

void pick(bool save, const std::shared_ptr<plugins::FsScope>& scope, GtkWindow* parent, const json& args,
          plugins::PluginReply reply) {
  // The pickers read their settings from a nested "options" object, while message_box reads them
  // from the top level of the arguments.
  const json options = args.contains("options") && args["options"].is_object() ? args["options"] : json::object();
  auto request = std::make_unique<PickRequest>();
  request->scope = scope;
  request->reply = std::move(reply);
  request->folder = !save && flag_option(options, "directory");
  request->multiple = !save && flag_option(options, "multiple");
  const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                           : (request->folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                              : GTK_FILE_CHOOSER_ACTION_OPEN);
  // Must come before the gtk_text calls below: the button labels are translated as they are looked
  // up. Without a language the one in force stays.
  follow_ui_language(text_option(options, "language"));
  const std::string title = text_option(options, "title");
  const std::string accept = gtk_text(save ? "_Save" : "_Open");
  const std::string cancel = gtk_text("_Cancel");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, accept.c_str(), cancel.c_str());
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request->multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options);
  const std::string start = text_option(options, "defaultPath");
  if (!start.empty()) {
    std::error_code ec;
    const fs::path p(start);
    // With the error code, a path that cannot be examined counts as no directory instead of
    // throwing. A save starting at "/home/u/report.pdf" then opens in "/home/u" with "report.pdf"
    // filled in; a bare "report.pdf" has no parent and sets just the name.
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    } else {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // From here the handler owns the request. The dialog's own reference is likewise kept until
  // then, because a native dialog is not held by a parent container.
  g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), request.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

enum class Buttons { Ok, YesNo, OkCancel };

// OK and Yes answer true; every other response, closing the box included, answers false.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<plugins::PluginReply> reply(static_cast<plugins::PluginReply*>(data));
  // The box goes before the reply runs, so it is no longer on screen when the page continues.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*reply)(json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
}

void message_box(Buttons buttons, GtkWindow* parent, const json& args, plugins::PluginReply reply) {
  follow_ui_language(text_option(args, "language"));
  const std::string message = text_option(args, "message");
  const std::string kind = text_option(args, "kind");
  // An explicit "error" or "warning" wins; otherwise the buttons decide, so a plain message shows
  // as information and a box with a choice as a question.
  const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING
                              : buttons == Buttons::Ok ? GTK_MESSAGE_INFO
                                                       : GTK_MESSAGE_QUESTION;
  const GtkButtonsType shown = buttons == Buttons::YesNo ? GTK_BUTTONS_YES_NO
                               : buttons == Buttons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                              : GTK_BUTTONS_OK;
  // The text goes through "%s" because GTK expects a printf format here; a message such as "50%
  // done" would otherwise be read as one.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, shown,
                                             "%s", message.c_str());
  const std::string title = text_option(args, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new plugins::PluginReply(std::move(reply)));
  gtk_widget_show(dialog);
}

}  // namespace

void add_dialog_operations(plugins::PluginRegistry& registry, std::shared_ptr<plugins::FsScope> scope,
                           std::function<GtkWindow*()> parent) {
  // The parent is looked up at each call, not at registration, so the dialog gets the window that
  // exists when it opens.
  registry.add_operation("dialog", "open", [scope, parent](AppHandle&, const json& args, plugins::PluginReply reply) {
    pick(false, scope, parent(), args, std::move(reply));
  });
  registry.add_operation("dialog", "save", [scope, parent](AppHandle&, const json& args, plugins::PluginReply reply) {
    pick(true, scope, parent(), args, std::move(reply));
  });
  registry.add_operation("dialog", "message", [parent](AppHandle&, const json& args, plugins::PluginReply reply) {
    // A message has nothing to decide, so its button result is replaced by null.
    message_box(Buttons::Ok, parent(), args, [reply = std::move(reply)](Result<json>) { reply(json(nullptr)); });
  });
  registry.add_operation("dialog", "ask", [parent](AppHandle&, const json& args, plugins::PluginReply reply) {
    message_box(Buttons::YesNo, parent(), args, std::move(reply));
  });
  registry.add_operation("dialog", "confirm", [parent](AppHandle&, const json& args, plugins::PluginReply reply) {
    message_box(Buttons::OkCancel, parent(), args, std::move(reply));
  });
  // The UI's language, told at start and at every change: the print dialog, opened by the page
  // itself, speaks it too.
  registry.add_operation("dialog", "language", [](AppHandle&, const json& args, plugins::PluginReply reply) {
    reply(json(follow_ui_language(text_option(args, "language"))));
  });
}

}  // namespace morvid::shell::gtk
