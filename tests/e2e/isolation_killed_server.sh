#!/usr/bin/env bash
# Runs the killed-server scenario, then restarts the prefix's wineserver: the killed server's
# class registration would otherwise stay there and fail the next client's activation.
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$here/run.sh" "$build" exe "$2" killed-server
status=$?
source "$here/../../scripts/wine-env.sh"
morvane_wine_stop "$build/wineprefix"
morvane_wine_prefix "$build/wineprefix"
exit "$status"
