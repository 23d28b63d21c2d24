#!/usr/bin/env bash
# The desktop program driven by WebDriver (Debian's WebKitWebDriver): runs the suites of
# web/e2e/desktop in a network namespace of its own, under Xvfb and a private session bus, with a
# fresh data folder. Screenshots of failures go to the build folder.
#
#   native/tests/desktop/webdriver.sh <build-dir> [suite-name-filter]
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/desktop_run.sh"

if [ "${1:-}" != "--inside" ]; then
  build="$(cd "${1:?usage: webdriver.sh <build-dir> [filter]}" && pwd)"
  MORVID_DESKTOP_FILTER="${2:-}" run_isolated "$here/webdriver.sh" "${MORVID_DESKTOP_TIMEOUT:-900}" "$build" desktop-webdriver
  exit $?
fi

bin="$2"
work="$3"
build="$4"
use_work_folder "$work"
root="$(cd "$here/../../.." && pwd)"
export MORVID_BIN="$bin" MORVID_WORK="$work" MORVID_ARTIFACTS="$build" MORVID_LOG_FILE="$log_file" MORVID_BUILD_DIR="$build"
exec node "$root/web/e2e/desktop/run.mjs" ${MORVID_DESKTOP_FILTER:+"$MORVID_DESKTOP_FILTER"}
