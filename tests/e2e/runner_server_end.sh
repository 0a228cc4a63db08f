#!/usr/bin/env bash
# The server's end ends the trees it started: runner_client.exe server-end kills the server
# while two started trees run and checks that their processes end. Under Wine the killed
# server's class registration stays in the wineserver (the next client would get 0x800706BA),
# so the prefix's wineserver is restarted afterwards.
#   runner_server_end.sh BUILD_DIR RUNNER_CLIENT_EXE
set -uo pipefail
build=$(cd "$1" && pwd)
client=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
MORVANE_FRESH_SERVER=1 "$here/run.sh" "$build" exe "$client" server-end
status=$?
source "$here/../../scripts/wine-env.sh"
morvane_wine_stop "$build/wineprefix"
sleep 1
morvane_wine_prefix "$build/wineprefix"
exit "$status"
