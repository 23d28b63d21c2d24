// GTK's dialogs follow the program's language: after "ar" GTK's own texts come from its Arabic
// catalogue whatever the process locale, after "en" they are English again; other names change
// nothing.
#include <gtest/gtest.h>

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "shell/gtk/dialog_language.h"

namespace morvid::shell::gtk {
namespace {

TEST(DialogLanguage, GtkTextsFollowTheProgramsLanguageNotTheProcessLocale) {
  std::setlocale(LC_ALL, "C");
  bindtextdomain("gtk30", "/usr/share/locale");
  bind_textdomain_codeset("gtk30", "UTF-8");
  ASSERT_EQ(gtk_text("_Cancel"), "_Cancel");

  EXPECT_TRUE(follow_ui_language("ar"));
  const std::string arabic = gtk_text("_Cancel");
  EXPECT_NE(arabic, "_Cancel");
  EXPECT_NE(arabic.find('\xD8'), std::string::npos) << arabic;  // an Arabic letter's first byte
  EXPECT_STREQ(std::getenv("LANGUAGE"), "ar");

  EXPECT_FALSE(follow_ui_language("fr"));
  EXPECT_EQ(gtk_text("_Cancel"), arabic);

  EXPECT_TRUE(follow_ui_language("en"));
  EXPECT_EQ(gtk_text("_Cancel"), "_Cancel");
}

}  // namespace
}  // namespace morvid::shell::gtk
