#!/usr/bin/env bash
# A 64-bit Wine prefix (WINEARCH=win64, BUILD_DIR/wineprefix64) with the 32-bit server registered
# in it, for 64-bit clients, as 64-bit Office or PowerShell would use the server:
#   clients_win64.sh BUILD_DIR setup              create the prefix once, copy and register the server
#   clients_win64.sh BUILD_DIR run PROGRAM [ARGS] run one client (its exit code is the verdict)
#   clients_win64.sh BUILD_DIR cleanup            unregister, end the prefix's wineserver
# The client's output goes through a file, as in run.sh: a server started by activation inherits
# the client's standard handles under Wine.
set -euo pipefail
build=$(cd "$1" && pwd)
action=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export MORVANE_WINEARCH=win64
source "$here/../../scripts/wine-env.sh"
morvane_wine_prefix "$build/wineprefix64"

home="$build/e2e/App64"

# Waits until no server process of this prefix runs (an idle one ends about 2.5 s after its last
# object), so that no client's activation meets a previous client's server as it revokes its class.
wait_for_no_server() {
  local tries
  for tries in $(seq 100); do
    [ -z "$(morvane_server_processes)" ] && return 0
    sleep 0.1
  done
  echo "clients_win64.sh: a server process of $WINEPREFIX still runs after 10 s" >&2
  return 1
}

case "$action" in
  setup)
    mkdir -p "$home"
    cp "$build/morvaneCom.exe" "$home/morvaneCom.exe"
    rm -f "$home/_debug.log" "$home/morvane.dll"
    # The 32-bit server registers itself as it would on 64-bit Windows: from a 32-bit process.
    wine "$home/morvaneCom.exe" /RegServer </dev/null >/dev/null 2>&1
    echo "registered $home/morvaneCom.exe in $WINEPREFIX"
    ;;
  run)
    program=$1
    shift
    export MORVANE_HOME MORVANE_FIXTURES MORVANE_SCRATCH
    MORVANE_HOME=$(windows_path "$home")
    MORVANE_FIXTURES=$(windows_path "$build/fixtures")
    MORVANE_SCRATCH=$(windows_path "$build/e2e/scratch64")
    mkdir -p "$build/e2e/scratch64" "$build/e2e/run64"
    out="$build/e2e/run64/$(basename "$program").$(printf '%s' "$*" | tr -c 'A-Za-z0-9' '_').out"
    wait_for_no_server
    set +e
    timeout "${MORVANE_TEST_TIMEOUT:-240}" wine "$program" "$@" >"$out" 2>&1
    status=$?
    set -e
    wait_for_no_server || status=1
    cat "$out"
    exit "$status"
    ;;
  cleanup)
    wine "$home/morvaneCom.exe" /UnRegServer </dev/null >/dev/null 2>&1 || true
    morvane_wine_stop "$build/wineprefix64"
    ;;
  *) echo "unknown action: $action" >&2; exit 2 ;;
esac
