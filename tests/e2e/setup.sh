#!/usr/bin/env bash
# Puts a copy of the server (and its fixtures) in the end-to-end home directory and registers it
# machine-wide in the build's own prefix.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/wine-env.sh"
morvane_wine_prefix "$build/wineprefix"
home="$build/e2e/App"
mkdir -p "$home"
cp "$build/morvaneCom.exe" "$home/morvaneCom.exe"
rm -f "$home/_debug.log" "$home/morvane.dll"
wine "$home/morvaneCom.exe" /RegServer </dev/null >/dev/null 2>&1
echo "registered $home/morvaneCom.exe"
