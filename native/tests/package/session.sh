#!/usr/bin/env bash
# The user's session of installed_test.sh (as the clinic's user, in the throw-away root, under
# Xvfb and a session bus of its own):
#   1. the program started as the applications menu starts it (gio launch of the menu entry) is
#      the package's, shows its window, answers a command from its page, keeps its data in the
#      user's folder, and quits through its tray;
#   2. with an update newer than the package in the user's application folder, the launcher on
#      the PATH starts that update (here through WebDriver, login_entry.mjs); launch at login,
#      switched on from its page, starts the launcher; it quits through the tray.
#
#   session.sh <the package's program> <the launcher>
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/tray_dbus.sh"
. "$here/desktop_run.sh"
packaged="$1"
launcher="$2"
data="$HOME/.local/share/com.morvid.clinic"
log="$data/logs/Morvid.log"
# MORVID_SMOKE=1: the page runs its fixed probe (one command through the bridge) and logs it.
export MORVID_SMOKE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
started=()
trap 'for p in "${started[@]}"; do kill "$p" 2>/dev/null; done' EXIT

fail() {
  echo "package test: FAIL: $*"
  [ -f "$log" ] && tail -n 20 "$log" | sed 's/^/  | /'
  exit 1
}
probes() { grep -c '\[webview\]\[INFO\] smoke-probe ' "$log" 2>/dev/null || true; }
probe_count_is() { [ "$(probes)" -ge "$1" ]; }
# The program of this user whose image is the given file (the launcher replaces itself by it).
pid_of() {
  local p
  for p in $(pgrep -u "$(id -u)" -x morvid); do
    if [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$1" ]; then echo "$p"; return 0; fi
  done
  return 1
}
running() { kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
ended() { ! running "$1"; }

# checks_probe: the newest probe line says the page is the embedded one and a command answered.
check_probe() {
  local line
  line="$(grep '\[webview\]\[INFO\] smoke-probe ' "$log" | tail -n1)"
  /usr/bin/python3 - "${line#*smoke-probe }" <<'PY' || fail "the page's probe: $line"
import json, sys
r = json.loads(sys.argv[1])
ok = (r.get("href") == "morvid://localhost/index.html" and r.get("rendered") is True
      and isinstance((r.get("command") or {}).get("ok"), str))
sys.exit(0 if ok else 1)
PY
}

quit_through_tray() {
  local bus
  bus="$(tray_bus_name 30)" || fail "the tray menu never appeared on the session bus"
  tray_click "$bus" 'Quit' || fail "cannot choose Quit in the tray menu"
}

# 1. From the applications menu.
gio launch /usr/share/applications/com.morvid.clinic.desktop || fail "gio launch of the menu entry failed"
wait_for 60 pid_of "$packaged" >/dev/null || fail "the menu entry did not start $packaged"
pid="$(pid_of "$packaged")"
started+=("$pid")
wait_for 60 has_main_window || fail "window \"Morvid\" did not appear"
class="$(timeout 10 xprop -id "$(main_window)" WM_CLASS 2>/dev/null)"
case "$class" in *'"Morvid"'*) ;; *) fail "the window's class is \"$class\", the entry's StartupWMClass is Morvid" ;; esac
wait_for 90 probe_count_is 1 || fail "the page did not answer (no smoke-probe line in $log)"
check_probe
echo "package test: started from the menu entry ($packaged), the page answered a command"
quit_through_tray
wait_for 30 ended "$pid" || fail "Quit in the tray did not end the program"

# 2. An update in the user's folder, newer than the package: the launcher starts it. Switched on
# from its page, launch at login starts the launcher (which chooses again at each login), not the
# update's own path.
update="$data/app/versions/99.0.0/morvid"
mkdir -p "$(dirname "$update")"
cp "$packaged" "$update" && chmod 755 "$update"
ln -sfn versions/99.0.0 "$data/app/current"
node "$here/login_entry.mjs" "$launcher" >"$HOME/login-entry.out" 2>&1 &
driver=$!
started+=("$driver")
wait_for 60 pid_of "$update" >/dev/null || fail "the launcher did not start the update $update"
pid="$(pid_of "$update")"
started+=("$pid")
echo "package test: the launcher started the newer update in the user's folder"
enabled() { grep -q '^enabled$' "$HOME/login-entry.out"; }
wait_for 90 enabled || fail "launch at login was not switched on: $(cat "$HOME/login-entry.out")"
entry="$HOME/.config/autostart/Morvid.desktop"
grep -qx "Exec=\"$launcher\"" "$entry" && grep -qx "TryExec=$launcher" "$entry" ||
  fail "the login entry does not start the launcher $launcher: $(grep Exec "$entry" | tr '\n' ' ')"
echo "package test: the login entry starts $launcher"
quit_through_tray
wait_for 30 ended "$pid" || fail "Quit in the tray did not end the update"
wait "$driver" || fail "$(cat "$HOME/login-entry.out")"
started=()
