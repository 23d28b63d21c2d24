#include "shell/gtk/dialog_language.h"

#include <gtk/gtk.h>
#include <libintl.h>

#include <clocale>
#include <cstring>
#include <string>

namespace morvid::shell::gtk {

namespace {
std::string in_force;  // the main thread's; dialogs open there only
}

bool follow_ui_language(std::string_view language) {
  if (language != "ar" && language != "en") return false;
  if (in_force == language) return true;
  // gettext reads LANGUAGE only outside the "C" locale; C.UTF-8 keeps the program's other habits.
  const char* messages = std::setlocale(LC_MESSAGES, nullptr);
  if (messages == nullptr || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0) {
    std::setlocale(LC_MESSAGES, "C.UTF-8");
  }
  g_setenv("LANGUAGE", language == "ar" ? "ar" : "en", TRUE);
  // Setting the text domain again makes gettext drop the translations it has looked up.
  textdomain(textdomain(nullptr));
  if (gdk_display_get_default() != nullptr) {
    gtk_widget_set_default_direction(language == "ar" ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
  }
  in_force = std::string(language);
  return true;
}

std::string gtk_text(const char* msgid) { return g_dgettext("gtk30", msgid); }

}  // namespace morvid::shell::gtk
