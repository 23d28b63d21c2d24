#!/usr/bin/env bash
# The hub beside its floor (libsodium alone) and its peer (PouchDB 9 + express-pouchdb): installs
# the peer from npm into a scratch folder outside the repository (once), then runs hub_vs_peers in
# a network namespace of its own, where both servers listen on loopback.
#
#   native/tests/sync_server/bench/hub_vs_peers.sh [--small] [--check] [--build <dir>] [hub_vs_peers options]
#
# Full size (the default): 10,000 and 100,000 documents at 1 and 8 connections, 20,000 signed
# requests, memory at 100,000 documents. --small: a short run that checks the path works (CI).
# --check: exit non-zero when a figure misses its bound.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
build="${MORVID_BUILD_DIR:-$root/build}"
scratch="${MORVID_BENCH_SCRATCH:-${XDG_CACHE_HOME:-$HOME/.cache}/morvid-bench/pouchdb9}"
args=(--docs 10000,100000 --connections 1,8 --requests 20000 --memory-docs 100000)
extra=()
invocation="$0 $*"
while [ $# -gt 0 ]; do
  case "$1" in
    --small) args=(--docs 1000 --connections 1,8 --requests 300 --memory-docs 2000); shift ;;
    --build) build="$2"; shift 2 ;;
    *) extra+=("$1"); shift ;;
  esac
done
case "$scratch" in "$root"/*) echo "the scratch folder must lie outside the repository" >&2; exit 2 ;; esac

if [ ! -f "$scratch/node_modules/express-pouchdb/package.json" ] || [ ! -f "$scratch/node_modules/pouchdb/package.json" ]; then
  mkdir -p "$scratch"
  echo "installing PouchDB 9 + express-pouchdb into $scratch"
  (cd "$scratch" && npm install --no-audit --no-fund --loglevel=error --no-save \
     pouchdb@9 pouchdb-adapter-memory@9 express-pouchdb@4 express@4 >/dev/null)
fi
cp "$here/pouchdb_server.js" "$scratch/server.js"

echo "command: $invocation"

exec "$root/native/tests/netns-run" "$build/native/tests/sync_server/bench/hub_vs_peers" \
  --morvid-node "$build/native/tools/morvid-node" --pouchdb-dir "$scratch" "${args[@]}" "${extra[@]}"
