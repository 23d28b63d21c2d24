#!/usr/bin/env bash
# The desktop program under Xvfb with a private session bus: the post-update cycle (marker,
# ".last-seen-version", the "installer-progress" notice closed within 3.5 s), a second start
# with the same version (nothing written, no notice), closing "main" keeps the process, and the
# tray's Quit ends it with code 0.
# Run as: netns-run xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session desktop_tray_test.sh <morvid>
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/tray_dbus.sh"
app="$1"
[ -x "$app" ] || fail "no desktop program at $app"
export NO_AT_BRIDGE=1
export XDG_DATA_HOME="$(mktemp -d)"
export XDG_CONFIG_HOME="$XDG_DATA_HOME/config" XDG_CACHE_HOME="$XDG_DATA_HOME/cache"
dir="$XDG_DATA_HOME/com.morvid.clinic"
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$XDG_DATA_HOME"' EXIT

# Visible windows of the given inner size ("420x180").
windows_of_size() {
  local id
  for id in $(xdotool search --onlyvisible --name 'Morvid' 2>/dev/null); do
    if xdotool getwindowgeometry "$id" 2>/dev/null | grep -q "Geometry: $1\$"; then echo "$id"; fi
  done
}

wait_for_window() {  # size, seconds
  local deadline=$((SECONDS + $2)) w
  while [ $SECONDS -lt $deadline ]; do
    w=$(windows_of_size "$1" | head -1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}

quit_through_tray() {
  local bus
  bus=$(tray_bus_name 20) || fail "the tray menu never appeared"
  tray_click "$bus" 'Quit' || fail "cannot choose Quit"
  wait $pid
  local code=$?
  pid=
  [ $code = 0 ] || fail "Quit ended the program with code $code"
}

# 1. The first start after an update from 0.3.30.
mkdir -p "$dir"
printf '0.3.30\n' >"$dir/.last-seen-version"
"$app" >"$XDG_DATA_HOME/run1.log" 2>&1 &
pid=$!
notice=$(wait_for_window 420x180 90) || fail "no installer-progress notice appeared: $(tail -5 "$XDG_DATA_HOME/run1.log")"
shown=$(date +%s%N)
cmp -s "$dir/.pending-migration-0.3.30" <(printf '0.3.31') || fail "marker content: $(od -c "$dir/.pending-migration-0.3.30" | head -2)"
cmp -s "$dir/.last-seen-version" <(printf '0.3.31') || fail ".last-seen-version: $(od -c "$dir/.last-seen-version" | head -2)"
while [ -n "$(windows_of_size 420x180)" ]; do
  [ $(( ($(date +%s%N) - shown) / 1000000 )) -le 4300 ] || fail "the notice stayed open longer than 3.5 s"
  sleep 0.1
done
[ -z "$(ls -A "$dir" | grep '\.tmp$')" ] || fail "temporary files left: $(ls -A "$dir")"

# 2. Closing "main" only hides it.
main=$(wait_for_window 1280x800 90) || fail "the main window did not appear"
"$here/x11_close.py" "$main" || fail "cannot send the close request"
sleep 1
kill -0 $pid 2>/dev/null || fail "closing main ended the program"
[ -z "$(windows_of_size 1280x800)" ] || fail "main is still shown after its close request"
quit_through_tray

# 3. A second start with the same version writes no marker and shows no notice.
rm -f "$dir/.pending-migration-0.3.30"
"$app" >"$XDG_DATA_HOME/run2.log" 2>&1 &
pid=$!
wait_for_window 1280x800 90 >/dev/null || fail "the main window did not appear on the second start"
if wait_for_window 420x180 4 >/dev/null; then fail "a notice appeared without an update"; fi
[ -z "$(ls -A "$dir" | grep '^\.pending-migration-')" ] || fail "a marker was written: $(ls -A "$dir")"
cmp -s "$dir/.last-seen-version" <(printf '0.3.31') || fail ".last-seen-version changed"
quit_through_tray
echo "desktop tray: ok"
