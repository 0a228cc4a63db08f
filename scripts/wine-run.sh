#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix: wine-run.sh PREFIX PROGRAM [ARGS...].
# The prefix is created on first use; its wineserver is started detached, so it never holds
# the caller's output open. morvane_wine_stop (scripts/wine-env.sh) ends it.
# The program's output (standard error joined to standard output) goes through a file: a Wine
# process the program causes to start, such as the desktop process (explorer.exe) for the first
# window, inherits the program's standard handles and may outlive it, and would hold the
# caller's pipe open for as long (ctest waits on it).
set -euo pipefail
prefix=$1
shift
# shellcheck source=scripts/wine-env.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
morvane_wine_prefix "$prefix"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
wine "$@" </dev/null >"$out" 2>&1 || status=$?
cat "$out"
exit "$status"
