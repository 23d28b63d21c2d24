#!/usr/bin/env bash
# Desktop smoke test: the real program under a virtual display, in a network namespace of its
# own, with fresh data and runtime folders. It checks that window "main" appears, that the page
# came from the embedded assets under the content security policy (an inline script is blocked),
# that a command answered through the bridge, that the page's notifications are granted and reach
# the desktop's notification service through libnotify, that a second launch ends at once while the first
# instance stays and shows its window again, and that Morvid.log was written. A screenshot goes
# to <build-dir>/desktop-smoke.png.
#
#   native/tests/desktop/smoke.sh <build-dir>
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

. "$here/desktop_run.sh"

if [ "${1:-}" != "--inside" ]; then
  build="$(cd "${1:?usage: smoke.sh <build-dir>}" && pwd)"
  run_isolated "$here/smoke.sh" 120 "$build" smoke
  exit $?
fi

bin="$2"
work="$3"
shot="$4/desktop-smoke.png"
use_work_folder "$work"
failures=0

fail() {
  echo "smoke: FAIL: $*"
  failures=$((failures + 1))
}

probe_logged() { grep -q '\[webview\]\[INFO\] smoke-probe ' "$log_file" 2>/dev/null; }

# A notification service on this session bus records what the program shows.
/usr/bin/python3 "$here/../plugins/notification_server.py" "$work/notifications.jsonl" >"$work/notify.out" 2>&1 &
notifier=$!
notifier_ready() { grep -q ready "$work/notify.out" 2>/dev/null; }
wait_for 15 notifier_ready || fail "the notification service did not start"

at_step "starting the program"
# MORVID_SMOKE=1 makes the program run its fixed probe in the page once it has loaded.
MORVID_SMOKE=1 "$bin" >"$work/first.out" 2>&1 &
first=$!

at_step "waiting for the window"
if wait_for 30 has_main_window; then
  win="$(main_window)"
  # On a loaded display xwininfo has answered nothing once: each try is bounded and repeated.
  sized() {
    size="$(timeout 5 xwininfo -id "$win" 2>/dev/null | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')"
    [ "$size" = "1280x800" ]
  }
  wait_for 30 sized || fail "window main is ${size:-unknown}, expected 1280x800"
else
  fail "window \"Morvid\" did not appear"
fi

at_step "waiting for the page probe"
if wait_for 30 probe_logged; then
  line="$(grep -m1 '\[webview\]\[INFO\] smoke-probe ' "$log_file")"
  /usr/bin/python3 - "${line#*smoke-probe }" <<'PY' || failures=$((failures + 1))
import json, sys
r = json.loads(sys.argv[1])
policy_tail = ("; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
               "connect-src 'self' ws: wss: http://localhost:* http://*:*; font-src 'self' data:")
csp = (r.get("fallback") or {}).get("csp") or ""
hashes = csp[len("default-src 'self'; script-src 'self' "):-len(policy_tail)].split(" ") if csp else []
checks = [
    ("page address", r.get("href") == "morvid://localhost/index.html"),
    ("document title", r.get("title") == "Morvid Clinic"),
    ("Arabic, right to left", r.get("lang") == "ar" and r.get("dir") == "rtl"),
    ("secure context with WebCrypto", r.get("secure") is True and r.get("subtle") is True),
    ("bridge defined", r.get("bridge") == "gtk"),
    ("web UI rendered", r.get("rendered") is True),
    ("command answered through the bridge",
     isinstance((r.get("command") or {}).get("ok"), str)
     or (r.get("command") or {}).get("error") == "not implemented: get_hostname"),
    ("inline script blocked", r.get("inlineRan") is False),
    ("policy violation reported", any(v.startswith("script-src") for v in r.get("violations", []))),
    ("unknown path serves index.html", (r.get("fallback") or {}).get("status") == 200
     and (r.get("fallback") or {}).get("index") is True
     and (r.get("fallback") or {}).get("type", "").startswith("text/html")),
    ("inline pre-paint script's hash in the policy", (r.get("fallback") or {}).get("inlineHashListed") is True),
    ("policy sent with script hashes", csp.startswith("default-src 'self'; script-src 'self' 'sha256-")
     and csp.endswith(policy_tail) and len(hashes) >= 2
     and all(h.startswith("'sha256-") and len(h) == 53 for h in hashes)),
    ("web view notifications granted", r.get("notificationPermission") == "granted"),
    ("ungranted plug-in call refused",
     r.get("refused") == 'not allowed: plugin:fs|truncate is not granted to the window "main"'),
]
bad = [name for name, ok in checks if not ok]
for name in bad:
    print("smoke: FAIL:", name)
if bad:
    print("smoke: probe said", json.dumps(r))
sys.exit(1 if bad else 0)
PY
else
  fail "the page probe did not report (no smoke-probe line in Morvid.log)"
fi

at_step "waiting for the notification"
notified() { grep -q '"summary": "Smoke", "body": "probe"' "$work/notifications.jsonl" 2>/dev/null; }
wait_for 15 notified || fail "the page's notification did not reach the notification service"

# The first frame may follow the probe by a moment: wait until the screen shows more than blank.
at_step "waiting for the first frame"
painted() {
  timeout 10 import -window root "$shot" 2>/dev/null && [ "$(timeout 10 convert "$shot" -format %k info: 2>/dev/null)" -gt 8 ]
}
wait_for 15 painted || fail "the window stayed blank (see $shot)"

# A second launch hands over to the first and ends at once, without a window of its own; the
# first instance shows its (here: unmapped) main window again.
at_step "second launch"
win="$(main_window)"
if [ -n "$win" ]; then
  timeout 10 xdotool windowunmap "$win"
  no_main_window() { ! has_main_window; }
  wait_for 5 no_main_window || fail "window main could not be hidden for the second-launch check"
fi
start=$(date +%s%N)
timeout 10 "$bin" >"$work/second.out" 2>&1
second_rc=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
[ "$second_rc" -eq 0 ] || fail "second launch exited with $second_rc"
[ "$elapsed_ms" -lt 5000 ] || fail "second launch took ${elapsed_ms} ms"
kill -0 "$first" 2>/dev/null || fail "the first instance ended after the second launch"
if wait_for 5 has_main_window; then
  count="$(xdotool search --onlyvisible --name '^Morvid$' 2>/dev/null | wc -l)"
  [ "$count" -eq 1 ] || fail "$count visible Morvid windows after the second launch"
else
  fail "the second launch did not show the first instance's window"
fi

[ -s "$log_file" ] || fail "no Morvid.log in the data folder's logs"
[ -d "$XDG_DATA_HOME/com.morvid.clinic/webview/storage" ] || fail "no website data under the data folder's webview"

at_step "ending the program"
kill "$first" 2>/dev/null
# A process that has ended but is not yet reaped still answers kill -0: its state is Z.
ended() { ! kill -0 "$first" 2>/dev/null || [ "$(awk '{print $3}' "/proc/$first/stat" 2>/dev/null)" = Z ]; }
if ! wait_for 20 ended; then
  fail "the program did not end within 20 s of SIGTERM; its threads:"
  timeout 30 gdb -batch -p "$first" -ex "thread apply all bt" 2>/dev/null | grep -E '^(Thread|#)' | head -n 120
  kill -9 "$first" 2>/dev/null
fi
wait "$first" 2>/dev/null
kill "$notifier" 2>/dev/null

if [ "$failures" -gt 0 ]; then
  echo "smoke: program output:"
  sed 's/^/  | /' "$work/first.out" | grep -v 'dbus-daemon' | tail -n 40
  echo "smoke: $failures check(s) failed"
  exit 1
fi
echo "smoke: ok (window, embedded page under its policy, bridge, second launch ${elapsed_ms} ms, log)"
