#!/usr/bin/env bash
# Runs one end-to-end client against the registered server:
#   run.sh BUILD_DIR vbs|js SCRIPT      a VBScript or JScript file (with the shared helpers) under cscript
#   run.sh BUILD_DIR exe PROGRAM [ARGS] a Windows client program
#   run.sh BUILD_DIR wait-server        only wait until no server process of this prefix runs
# Environment:
#   MORVANE_FRESH_SERVER=1  wait until no server process of this prefix runs, before the client
#                           (so that its activation starts a new server, in the client's locale and
#                           from the current registration) and after it (so that the next client
#                           does not inherit that server).
#   MORVANE_E2E_HOME=DIR    the server's home directory the client is told about (default BUILD_DIR/e2e/App)
#   MORVANE_TEST_TIMEOUT=S  the client's time limit in seconds (default 60); the test's own limit
#                           in ctest leaves room after it for the clean-up below
# A client that overruns its limit is ended, and so is every other process of the prefix (the
# wineserver is restarted): a hung server or a stuck client must not carry into the next test.
# The same happens before a client when the previous one's run.sh was itself ended midway.
# The client's output goes through a file: under Wine, a server started by activation inherits
# the client's standard handles, and a lingering server would hold ctest's pipe open.
set -euo pipefail
build=$(cd "$1" && pwd)
kind=$2
file=${3:-}
shift $(($# < 3 ? $# : 3))
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/wine-env.sh"
morvane_wine_prefix "$build/wineprefix"

export MORVANE_HOME
MORVANE_HOME=$(windows_path "${MORVANE_E2E_HOME:-$build/e2e/App}")
export MORVANE_FIXTURES
MORVANE_FIXTURES=$(windows_path "$build/fixtures")
export MORVANE_SCRATCH
MORVANE_SCRATCH=$(windows_path "$build/e2e/scratch")
mkdir -p "$build/e2e/scratch" "$build/e2e/run"

# Waits until no server process of this prefix runs. An idle server ends a few seconds after its
# last object goes. One that is still there after that is held by references of a client that has
# ended without releasing them (Wine's cscript does not release a script's objects on
# WScript.Quit, and Wine never cleans up such references): restarting the prefix's wineserver
# is then the only way to end it and its class registration.
wait_for_no_server() {
  local tries
  for tries in $(seq 40); do
    [ -z "$(morvane_server_processes)" ] && return 0
    sleep 0.1
  done
  echo "run.sh: a server process outlived its clients; restarting the wineserver of $WINEPREFIX" >&2
  morvane_wine_restart
  if [ -n "$(morvane_server_processes)" ]; then
    echo "run.sh: a server process of $WINEPREFIX still runs after the restart" >&2
    return 1
  fi
}

if [ "$kind" = wait-server ]; then
  wait_for_no_server
  exit
fi
# Present while a client runs, one per run.sh (two may run at once). One whose run.sh is gone
# means that run.sh was ended during its client, leaving whatever that client left.
running="$build/e2e/run/client-running.$$"
still_running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "${state:0:1}" != Z ]
}
for marker in "$build"/e2e/run/client-running.*; do
  [ -f "$marker" ] && ! still_running "${marker##*.}" || continue
  echo "run.sh: an earlier client never finished ($(cat "$marker")); restarting the wineserver of $WINEPREFIX" >&2
  rm -f "$marker"
  morvane_wine_restart
done
if [ "${MORVANE_FRESH_SERVER:-}" = 1 ]; then wait_for_no_server; fi

# The large-output tests leave tens of MiB in the server's log, and a script reads the log whole
# (Wine's TextStream cannot skip), which then takes minutes. Clients only look at what they add
# after their own mark, so a log that large starts empty again. The tests run one at a time.
# A log that a test has made read-only stays as it is.
server_log="$build/e2e/App/_debug.log"
if [ -f "$server_log" ] && [ "$(stat -c %s "$server_log")" -gt 4194304 ]; then
  { : >"$server_log"; } 2>/dev/null || true
fi

limit=${MORVANE_TEST_TIMEOUT:-60}
name=$(basename "$file")
out="$build/e2e/run/$name.out"
echo "$kind $file $*" >"$running"
case "$kind" in
  vbs|js)
    combined="$build/e2e/run/$name"
    cat "$here/lib.$kind" "$file" > "$combined"
    set +e
    timeout -k 5 "$limit" wine cscript //nologo "$(windows_path "$combined")" "$@" </dev/null >"$out" 2>&1
    status=$?
    ;;
  exe)
    set +e
    timeout -k 5 "$limit" wine "$file" "$@" </dev/null >"$out" 2>&1
    status=$?
    ;;
  *) rm -f "$running"; echo "unknown client kind: $kind" >&2; exit 2 ;;
esac
set -e
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  cat "$out"
  echo "run.sh: the client did not end within its limit of $limit s; ending every process of $WINEPREFIX"
  morvane_wine_restart
  rm -f "$running"
  exit "$status"
fi
rm -f "$running"
if [ "${MORVANE_FRESH_SERVER:-}" = 1 ]; then wait_for_no_server || status=1; fi
cat "$out"
if [ "$status" -eq 0 ] && [ "$kind" != exe ] && ! grep -q '^ALL CHECKS PASSED' "$out"; then
  echo "the script stopped before its end (a run-time error ends Wine's cscript with exit code 0)"
  exit 1
fi
exit "$status"
