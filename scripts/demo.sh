#!/usr/bin/env bash
# Sets up the machine if needed, builds the server, registers it in the build's own Wine prefix
# and runs examples/demo.vbs against it: RunCmd, RunCmd2 and morvane, morvaneRunner's Run (an exit
# code, a timeout, an argument array), then the new log entries.
# Exits with the demo's status: non-zero, with the reason printed, when any step fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
cd "$root"
# The build speaks only when it fails. Its known warnings (widl cannot write a Double's default
# value, which component/double_defaults.py then writes) are the build's business, not the demo's:
# `cmake --build --preset mingw` shows them.
build_log=$(mktemp)
if ! { cmake --preset mingw && cmake --build --preset mingw; } >"$build_log" 2>&1; then
  cat "$build_log" >&2
  rm -f "$build_log"
  echo "demo.sh: the build failed (its output is above)" >&2
  exit 1
fi
rm -f "$build_log"

source "$root/scripts/wine-env.sh"
prefix="$root/build/wineprefix"
trap 'morvane_wine_stop "$prefix"' EXIT
morvane_wine_prefix "$prefix"

# A stand-in for the conversion engine: the test probe, which prints what it is asked to.
cp "$root/build/fixtures/probe.exe" "$root/build/morvane.dll"
if ! wine "$root/build/morvaneCom.exe" /RegServer </dev/null >/dev/null 2>&1; then
  echo "demo.sh: morvaneCom.exe /RegServer failed in $prefix" >&2
  exit 1
fi
# Through a file: under Wine the server started by activation inherits the client's output.
out=$(mktemp)
status=0
timeout "${MORVANE_DEMO_TIMEOUT:-120}" wine cscript //nologo "$(windows_path "$root/examples/demo.vbs")" \
  "$(windows_path "$root/build")" </dev/null >"$out" 2>&1 || status=$?
cat "$out"
rm -f "$out"
if [ "$status" -eq 124 ]; then
  echo "demo.sh: the demo did not end within ${MORVANE_DEMO_TIMEOUT:-120} s" >&2
elif [ "$status" -ne 0 ]; then
  echo "demo.sh: the demo failed (exit code $status)" >&2
fi
exit "$status"
