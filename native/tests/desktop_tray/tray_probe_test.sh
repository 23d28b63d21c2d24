#!/usr/bin/env bash
# The desktop tray through the real indicator under Xvfb and a private session bus: menu layout,
# status line and tooltip set by update_tray_state, menu events, and quit with code 0.
# Run as: netns-run xvfb-run -a dbus-run-session tray_probe_test.sh <tray_probe>
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/tray_dbus.sh"
probe="$1"
export NO_AT_BRIDGE=1
out=$(mktemp)
"$probe" conflict >"$out" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; rm -f "$out"' EXIT

bus=$(tray_bus_name 15) || fail "the tray menu never appeared on the session bus"
for i in $(seq 50); do grep -q '^state ' "$out" && break; sleep 0.1; done
grep -qx 'state null' "$out" || fail "update_tray_state answered: $(cat "$out")"

layout=$(tray_layout "$bus")
for label in 'Open Morvid' 'Sync conflict' 'Backup Now' 'Pair Device...' 'Quit'; do
  echo "$layout" | grep -q "'label': <'$label'>" || fail "menu lacks '$label': $layout"
done
echo "$layout" | grep -q "'enabled': <false>, 'label': <'Sync conflict'>" || fail "the status line is not disabled: $layout"
[ "$(echo "$layout" | grep -o "'type': <'separator'>" | wc -l)" = 2 ] || fail "expected two separators: $layout"
tray_title "$bus" | grep -q "Morvid — Sync conflict" || fail "tooltip: $(tray_title "$bus")"

tray_click "$bus" 'Backup Now' || fail "cannot choose Backup Now"
tray_click "$bus" 'Pair Device...' || fail "cannot choose Pair Device..."
tray_click "$bus" 'Sync conflict' || fail "cannot choose the status line"
for i in $(seq 50); do [ "$(grep -c '^event ' "$out")" -ge 2 ] && break; sleep 0.1; done
tray_click "$bus" 'Quit' || fail "cannot choose Quit"
wait $pid
code=$?
[ $code = 0 ] || fail "quit ended the program with $code"
[ "$(grep '^event ' "$out")" = "$(printf 'event tray-backup-now\nevent tray-pair-device')" ] ||
  fail "events: $(grep '^event ' "$out")"
echo "tray probe: ok"
