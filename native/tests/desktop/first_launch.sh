#!/usr/bin/env bash
# The real program's first launch: a fresh data folder, in a network namespace of its own under
# Xvfb. The window carries the compiled-in icon; a new clinic is typed in with the keyboard; the
# recovery key screen's Print button opens GTK's print dialog, answered with its print-to-file
# printer. The PDF's text holds the key and the product's name; the program logs no GLib critical.
# Screenshots of the key screen and of the dialog, and the PDF, go to the build folder:
# desktop-recovery-key.png, desktop-print-dialog.png and desktop-recovery-key.pdf.
#
#   native/tests/desktop/first_launch.sh <build-dir>
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

. "$here/desktop_run.sh"

if [ "${1:-}" != "--inside" ]; then
  build="$(cd "${1:?usage: first_launch.sh <build-dir>}" && pwd)"
  run_isolated "$here/first_launch.sh" 170 "$build" first-launch
  exit $?
fi

bin="$2"
work="$3"
build="$4"
use_work_folder "$work"
mkdir -p "$work/out"
out="$work/program.out"
pid=

fail() {
  echo "first launch: FAIL: $*"
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  echo "first launch: program output:"
  grep -v 'dbus-daemon' "$out" 2>/dev/null | tail -n 30 | sed 's/^/  | /'
  echo "first launch: web UI log:"
  grep -a '\[webview\]' "$log_file" 2>/dev/null | tail -n 15 | sed 's/^/  | /'
  import -window root "$build/desktop-first-launch-failure.png" 2>/dev/null
  exit 1
}

logged() { grep -aq "$1" "$log_file" 2>/dev/null; }
# GTK's print dialog speaks the UI's language (Arabic on a first launch): "اطبع", or "Print".
print_dialog() { xdotool search --onlyvisible --name '^(Print|اطبع)$' 2>/dev/null | head -n1; }
has_print_dialog() { [ -n "$(print_dialog)" ]; }
pdf_with_text() {
  local f
  f="$(find "$work" -name '*.pdf' -size +0 2>/dev/null | head -n1)"
  [ -n "$f" ] && pdftotext "$f" "$work/printed.txt" 2>/dev/null && [ -s "$work/printed.txt" ]
}

# Keys go to the focused window: the page first gets the focus by a click on its empty margin.
keys() { xdotool key --delay 120 "$@"; }

# Print to File writes into the folder the program runs in.
cd "$work/out" || exit 1
"$bin" >"$out" 2>&1 &
pid=$!

wait_for 30 has_main_window || fail "window \"Morvid\" did not appear"
win="$(main_window)"
xprop -id "$win" _NET_WM_ICON 2>/dev/null | grep -q 'Icon (32 x 32)' || fail "the window has no 32 x 32 icon"
wait_for 60 logged '"action":"scan-finished"' || fail "the first-launch screen did not finish its scan"
xdotool windowfocus --sync "$win" mousemove --window "$win" 40 760 click 1
sleep 0.5

# First launch: language toggle, then "new clinic"; the password field has the focus.
keys Tab Tab Return
sleep 1
xdotool type --delay 60 'clinic-pass-2024'
keys Return
wait_for 60 logged '"action":"recovery-key-generated"' || fail "no recovery key was generated"
sleep 1
import -window root "$build/desktop-recovery-key.png"

# The key screen: the copy button, then Print.
xdotool mousemove --window "$win" 40 760 click 1
keys Tab Tab Return
wait_for 20 has_print_dialog || fail "the print dialog did not open"
dialog="$(print_dialog)"
kill -0 "$pid" 2>/dev/null || fail "the program ended"
sleep 1
import -window root "$build/desktop-print-dialog.png"

# The dialog: choose the first printer (Print to File, the only one here), then Print.
xdotool windowfocus --sync "$dialog"
keys Down Return
wait_for 30 pdf_with_text || fail "no PDF with text was written"
pdf="$(find "$work" -name '*.pdf' | head -n1)"
cp "$pdf" "$build/desktop-recovery-key.pdf"

failures=0
grep -Eq '\b[0-9A-Z]{4}(-[0-9A-Z]{4}){7}\b' "$work/printed.txt" || { echo "first launch: FAIL: no key in the printout"; failures=1; }
grep -q 'Morvid' "$work/printed.txt" || { echo "first launch: FAIL: no product name in the printout"; failures=1; }
if grep -aq 'CRITICAL' "$out"; then
  echo "first launch: FAIL: the program logged a critical:"
  grep -a 'CRITICAL' "$out" | head -n 5 | sed 's/^/  | /'
  failures=1
fi
if logged 'print-dialog-failed'; then echo "first launch: FAIL: the page saw the print fail"; failures=1; fi
kill -0 "$pid" 2>/dev/null || { echo "first launch: FAIL: the program ended while printing"; failures=1; }
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
pid=
if [ "$failures" -gt 0 ]; then
  echo "first launch: printed text:"
  sed 's/^/  | /' "$work/printed.txt"
  exit 1
fi
echo "first launch: ok (window icon; printed $(basename "$pdf"), $(stat -c %s "$pdf") bytes, the key and the product name in its text)"
