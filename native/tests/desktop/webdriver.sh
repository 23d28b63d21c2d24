#!/usr/bin/env bash
# The desktop program driven by WebDriver (Debian's WebKitWebDriver): runs each suite of
# web/e2e/desktop (*.desktop.mjs) in a network namespace of its own, under an Xvfb and a private
# session bus of its own, with a fresh data folder. Suites run side by side, MORVID_DESKTOP_JOBS at
# a time (default 2): much of a suite's time is the program and the driver waiting on pages and
# timers, and apart from one another they share nothing. The longest suites start first (by their
# times in the build folder's last run, else by the times below), so that no long suite starts
# last and runs alone. Each suite's output is printed whole when it ends. Screenshots of failures
# go to the build folder.
#
#   native/tests/desktop/webdriver.sh <build-dir> [suite-name-filter]
#   MORVID_DESKTOP_TIMEOUT=900   seconds one suite may take
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/desktop_run.sh"

if [ "${1:-}" != "--inside" ]; then
  build="$(cd "${1:?usage: webdriver.sh <build-dir> [filter]}" && pwd)"
  filter="${2:-}"
  suites_dir="$here/../../../web/e2e/desktop"
  suites=()
  for f in "$suites_dir"/*.desktop.mjs; do
    name="$(basename "$f")"
    case "$name" in *"$filter"*) suites+=("$name") ;; esac
  done
  if [ "${#suites[@]}" = 0 ]; then echo "desktop suites: none match '$filter'"; exit 1; fi
  # Seconds each suite took in a 2-core CI run, for a build folder without times of its own.
  declare -A seconds_of=([two-devices.desktop.mjs]=266 [screens-languages.desktop.mjs]=214
    [live-changes.desktop.mjs]=92 [restart.desktop.mjs]=75 [clinic-day.desktop.mjs]=73
    [reception-day.desktop.mjs]=58 [restore-new-computer.desktop.mjs]=46)
  times_file="$build/desktop-suite-seconds"
  if [ -f "$times_file" ]; then
    while read -r name secs; do [[ "$secs" =~ ^[0-9]+$ ]] && seconds_of[$name]=$secs; done <"$times_file"
  fi
  mapfile -t suites < <(for name in "${suites[@]}"; do echo "${seconds_of[$name]:-0} $name"; done | sort -k1,1nr -k2 | cut -d' ' -f2)
  jobs="${MORVID_DESKTOP_JOBS:-2}"
  logs="$(mktemp -d)"
  declare -A name_of=() start_of=()
  failed=0
  # Waits for the next running suite to end, prints its output, notes its status and its time.
  reap() {
    local done_pid rc name
    wait -n -p done_pid "${!name_of[@]}"; rc=$?
    name="${name_of[$done_pid]}"
    unset "name_of[$done_pid]"
    cat "$logs/$name.log"
    [ "$rc" = 0 ] || { failed=$((failed + 1)); echo "desktop ${name%.desktop.mjs}: run ended with status $rc"; }
    seconds_of[$name]=$((SECONDS - start_of[$name]))
  }
  for name in "${suites[@]}"; do
    while [ "${#name_of[@]}" -ge "$jobs" ]; do reap; done
    # The suite's file name is the filter of run.mjs: it keeps exactly that suite.
    MORVID_DESKTOP_FILTER="$name" run_isolated "$here/webdriver.sh" "${MORVID_DESKTOP_TIMEOUT:-900}" "$build" \
      "wd-${name%.desktop.mjs}" >"$logs/$name.log" 2>&1 &
    name_of[$!]="$name"
    start_of[$name]=$SECONDS
    # xvfb-run -a takes the first display number without a lock file: the next suite starts once
    # this one's server has taken its number.
    sleep 3
  done
  while [ "${#name_of[@]}" -gt 0 ]; do reap; done
  rm -rf "$logs"
  # Only an ordering hint for the next run in this build folder.
  for name in "${!seconds_of[@]}"; do echo "$name ${seconds_of[$name]}"; done >"$times_file" 2>/dev/null
  echo "desktop WebDriver: $((${#suites[@]} - failed)) of ${#suites[@]} suites passed"
  [ "$failed" = 0 ]
  exit $?
fi

bin="$2"
work="$3"
build="$4"
use_work_folder "$work"
root="$(cd "$here/../../.." && pwd)"
# Under Xvfb WebKit's GPU painting runs on Mesa's software rasterizer, whose worker thread crashed
# the web process once in a loaded run (a segfault in swrast_dri.so: the session vanished mid-suite);
# painting on the CPU draws the same pages without that thread.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
export MORVID_BIN="$bin" MORVID_WORK="$work" MORVID_ARTIFACTS="$build" MORVID_LOG_FILE="$log_file" MORVID_BUILD_DIR="$build"
exec node "$root/web/e2e/desktop/run.mjs" ${MORVID_DESKTOP_FILTER:+"$MORVID_DESKTOP_FILTER"}
