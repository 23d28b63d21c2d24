// GTK's own dialogs (file chooser, print, message boxes) in the program's language rather than the
// process locale's: the web UI names its language with each dialog it asks for, and GTK's texts
// and layout direction follow it from then on.
#pragma once

#include <string>
#include <string_view>

namespace morvid::shell::gtk {

// "ar" or "en"; anything else changes nothing. Returns whether the language is now in force.
bool follow_ui_language(std::string_view language);
// A text of GTK's own catalogue ("_Cancel", "_Save") in the language in force.
std::string gtk_text(const char* msgid);

}  // namespace morvid::shell::gtk
