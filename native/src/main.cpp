// The desktop program's entry: start-up on the GTK shell, nothing else.
#include "lib/run.h"
#include "shell/gtk/gtk_shell.h"

int main() {
  morvid::shell::gtk::GtkShell shell;
  morvid::lib::run(shell);
}
