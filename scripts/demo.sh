#!/usr/bin/env bash
# Sets up the machine if needed, builds the server, registers it in the build's own Wine prefix
# and runs examples/demo.vbs against it: RunCmd, RunCmd2 and morvane, then the new log entries.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
cd "$root"
cmake --preset mingw >/dev/null
cmake --build --preset mingw >/dev/null

source "$root/scripts/wine-env.sh"
prefix="$root/build/wineprefix"
trap 'morvane_wine_stop "$prefix"' EXIT
morvane_wine_prefix "$prefix"

# A stand-in for the conversion engine: the test probe, which prints what it is asked to.
cp "$root/build/fixtures/probe.exe" "$root/build/morvane.dll"
wine "$root/build/morvaneCom.exe" /RegServer
out=$(mktemp)
wine cscript //nologo "$(windows_path "$root/examples/demo.vbs")" "$(windows_path "$root/build")" >"$out" 2>&1 || true
cat "$out"
rm -f "$out"
