#!/usr/bin/env bash
# Runs one end-to-end client against the registered server:
#   run.sh BUILD_DIR vbs|js SCRIPT      a VBScript or JScript file (with the shared helpers) under cscript
#   run.sh BUILD_DIR exe PROGRAM [ARGS] a Windows client program
# The client's output goes through a file: under Wine, a server started by activation inherits
# the client's standard handles, and a lingering server would hold ctest's pipe open.
set -euo pipefail
build=$(cd "$1" && pwd)
kind=$2
file=$3
shift 3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/wine-env.sh"
morvane_wine_prefix "$build/wineprefix"

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
export MORVANE_HOME
MORVANE_HOME=$(windows_path "$build/e2e/App")
export MORVANE_FIXTURES
MORVANE_FIXTURES=$(windows_path "$build/fixtures")
export MORVANE_SCRATCH
MORVANE_SCRATCH=$(windows_path "$build/e2e/scratch")
mkdir -p "$build/e2e/scratch" "$build/e2e/run"

name=$(basename "$file")
out="$build/e2e/run/$name.out"
case "$kind" in
  vbs|js)
    combined="$build/e2e/run/$name"
    cat "$here/lib.$kind" "$file" > "$combined"
    set +e
    timeout "${MORVANE_TEST_TIMEOUT:-240}" wine cscript //nologo "$(windows_path "$combined")" "$@" >"$out" 2>&1
    status=$?
    ;;
  exe)
    set +e
    timeout "${MORVANE_TEST_TIMEOUT:-240}" wine "$file" "$@" >"$out" 2>&1
    status=$?
    ;;
  *) echo "unknown client kind: $kind" >&2; exit 2 ;;
esac
set -e
cat "$out"
if [ "$status" -eq 0 ] && [ "$kind" != exe ] && ! grep -q '^ALL CHECKS PASSED' "$out"; then
  echo "the script stopped before its end (a run-time error ends Wine's cscript with exit code 0)"
  exit 1
fi
exit "$status"
