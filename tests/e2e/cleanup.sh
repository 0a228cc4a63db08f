#!/usr/bin/env bash
# Unregisters the end-to-end server and ends the prefix's wineserver.
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/wine-env.sh"
morvane_wine_prefix "$build/wineprefix"
wine "$build/e2e/App/morvaneCom.exe" /UnRegServer </dev/null >/dev/null 2>&1
morvane_wine_stop "$build/wineprefix"
