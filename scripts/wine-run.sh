#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix: wine-run.sh PREFIX PROGRAM [ARGS...].
# The prefix is created on first use; its wineserver is started detached, so it never holds
# the caller's output open. scripts/wine-stop.sh PREFIX ends it.
set -euo pipefail
prefix=$1
shift
# shellcheck source=scripts/wine-env.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
morvane_wine_prefix "$prefix"
exec wine "$@"
