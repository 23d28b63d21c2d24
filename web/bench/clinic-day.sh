#!/usr/bin/env bash
# The clinic-day benchmark (clinic-day-bench.mjs) in a network namespace of its own, under Xvfb and
# a private session bus, with the program built in build/:
#   web/bench/clinic-day.sh [--patients N] [--rounds R] [--starts S] [--rebuild] [--data DIR]
# The clinic of each size is built on the first run and kept (default /var/tmp/morvid-clinic-day-N).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
exec "$root/native/tests/netns-run" xvfb-run -a -s "-screen 0 1440x900x24" \
  dbus-run-session -- node "$here/clinic-day-bench.mjs" "$@"
