#!/usr/bin/env bash
# Runs one of the examples a user copies, as it stands (no test helpers around it), against the
# registered server, and checks that its output holds the lines it promises:
#   clients_example.sh BUILD_DIR SCRIPT|PROGRAM EXPECTED_LINE_REGEX...
# A script runs under cscript, anything else as a program. Output goes through a file, as in
# run.sh: a server started by activation inherits the client's standard handles under Wine.
set -euo pipefail
build=$(cd "$1" && pwd)
example=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/wine-env.sh"
morvane_wine_prefix "$build/wineprefix"

mkdir -p "$build/e2e/run"
out="$build/e2e/run/example.$(basename "$example").out"
# From and back to a prefix without a server process, as the other client tests (clients.cmake).
"$here/run.sh" "$build" wait-server
set +e
case "$example" in
  *.vbs|*.js) timeout -k 5 "${MORVANE_TEST_TIMEOUT:-60}" wine cscript //nologo "$(windows_path "$example")" >"$out" 2>&1 ;;
  *) timeout -k 5 "${MORVANE_TEST_TIMEOUT:-60}" wine "$example" >"$out" 2>&1 ;;
esac
status=$?
set -e
"$here/run.sh" "$build" wait-server || status=1
tr -d '\r' <"$out" >"$out.lf"
cat "$out.lf"
failed=0
if [ "$status" -ne 0 ]; then echo "FAIL the example ended with exit code $status"; failed=1; fi
for expected in "$@"; do
  if grep -Eq -- "$expected" "$out.lf"; then
    echo "ok   the output has a line matching: $expected"
  else
    echo "FAIL the output has no line matching: $expected"
    failed=1
  fi
done
exit "$failed"
