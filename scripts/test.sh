#!/usr/bin/env bash
# Sets up the machine if needed, builds everything and runs the whole test suite under Wine in
# the build's own prefix, whose wineserver is ended afterwards.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
cd "$root"
cmake --preset mingw
cmake --build --preset mingw

source "$root/scripts/wine-env.sh"
prefix="$root/build/wineprefix"
trap 'morvane_wine_stop "$prefix"' EXIT
# Made before ctest starts, so that no test's output pipe is inherited by the first wineserver.
morvane_wine_prefix "$prefix"
cd "$root/build"
ctest --output-on-failure -j4 --timeout 300 "$@"
