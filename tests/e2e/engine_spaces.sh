#!/usr/bin/env bash
# morvane from a home directory whose path has spaces: registers a second copy of the server in
# BUILD/e2e/With Space/ with an engine beside it, runs engine_spaces.vbs against it, then gives
# the registration back to BUILD/e2e/App/ (which has no engine, as the other tests expect).
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/wine-env.sh"
morvane_wine_prefix "$build/wineprefix"
home="$build/e2e/With Space"
app="$build/e2e/App"

restore() {
  # The copy's server must be gone before the registration goes back: a running server's class
  # object would serve the next test's clients.
  "$here/run.sh" "$build" wait-server || true
  wine "$home/morvaneCom.exe" /UnRegServer </dev/null >/dev/null 2>&1 || true
  wine "$app/morvaneCom.exe" /RegServer </dev/null >/dev/null 2>&1
  rm -rf "$home"
}
trap restore EXIT

rm -rf "$home"
mkdir -p "$home"
cp "$build/morvaneCom.exe" "$home/morvaneCom.exe"
cp "$build/fixtures/probe.exe" "$home/morvane.dll"
wine "$home/morvaneCom.exe" /RegServer </dev/null >/dev/null 2>&1
# Fresh: a server of the App registration may still be lingering, and COM would reuse it.
MORVANE_E2E_HOME="$home" MORVANE_FRESH_SERVER=1 "$here/run.sh" "$build" vbs "$here/engine_spaces.vbs"
