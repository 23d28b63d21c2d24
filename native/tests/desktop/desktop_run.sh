# Shared steps of the desktop program's Xvfb tests (sourced, not run).
#
# run_isolated <script> <seconds> <build-dir> <name>: runs "<script> --inside <program> <work>
# <build-dir>" in a network namespace of its own, under Xvfb and a private session bus, with a
# fresh work folder (home, data, runtime) that is removed afterwards.
# use_work_folder <work>: points HOME and the XDG folders of this process at the work folder.

run_isolated() {
  local script="$1" seconds="$2" build="$3" name="$4"
  local bin="$build/native/src/app/morvid"
  if [ ! -x "$bin" ]; then
    echo "$name: $bin not built"
    return 1
  fi
  local work
  work="$(mktemp -d "/tmp/morvid-$name.XXXXXX")"
  mkdir -p "$work/home" "$work/data" "$work/run"
  chmod 700 "$work/run"
  local here
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  timeout "$seconds" "$here/../netns-run" \
    xvfb-run -a -s "-screen 0 1440x900x24" \
    dbus-run-session -- "$script" --inside "$bin" "$work" "$build"
  local rc=$?
  # A run cut off by the time limit says which step it was in (see at_step).
  if [ "$rc" = 124 ]; then
    echo "$name: did not finish within $seconds s; last step begun: $(cat "$work/step" 2>/dev/null || echo unknown)"
  fi
  rm -rf "$work"
  return $rc
}

# at_step <text>: records the step a script run by run_isolated is in, for a run cut off by its
# time limit (a blocked step prints nothing of its own).
at_step() { [ -n "${work:-}" ] && echo "$*" >"$work/step"; return 0; }

use_work_folder() {
  local work="$1"
  export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run"
  export XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" NO_AT_BRIDGE=1 GTK_A11Y=none
  log_file="$XDG_DATA_HOME/com.morvid.clinic/logs/Morvid.log"
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$(($1 * 10))
  shift
  for ((i = 0; i < limit; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

main_window() { timeout 10 xdotool search --onlyvisible --name '^Morvid$' 2>/dev/null | head -n1; }
has_main_window() { [ -n "$(main_window)" ]; }
