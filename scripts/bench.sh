#!/usr/bin/env bash
# The benchmark: the captured run against the pipe's limit and against the scripted workaround,
# its growth from 8 to 64 MiB, the server's peak memory and the warm round trip; the second
# class's Run beside RunCmd2 (64 MiB, a second client served meanwhile, one line, a timeout) and
# eight clients' short Runs at once against one client's.
#
#   scripts/bench.sh [BUILD_DIR]          (default: build-bench in the checkout)
#
# Installs what is missing (scripts/setup.sh), configures and builds in its own directory with
# its own Wine prefix (BUILD_DIR/wineprefix), registers the server there, runs every case and
# prints the figures on its last lines. It ends the prefix's wineserver when it stops.
# Figures are medians of repeated runs; nothing is asserted and the exit code says only whether
# the run itself worked. 7 to 11 minutes, most of it the workaround's single 64 MiB run and the
# 64 MiB results crossing from the server to the client.
#
# Environment:
#   MORVANE_BENCH_RUNS=5            runs of each case at 4 KiB, 1 MiB and 8 MiB
#   MORVANE_BENCH_RUNS_INPROCESS=9  the same for the cheap, noisier in-process cases
#   MORVANE_BENCH_RUNS_LARGE=3      runs at 64 MiB
#   MORVANE_BENCH_RUNS_RUNNER=5     runs of Run and of RunCmd2 at 64 MiB side by side (the
#                                   result's crossing to the client varies most from run to run)
#   MORVANE_BENCH_RUNS_ROUNDTRIP=21 runs of the one-line round trip
#   MORVANE_BENCH_RUNS_TIMEOUT=5    runs of the 60-second program with a 1-second timeout
#   MORVANE_BENCH_WORKAROUND_64=1   the workaround at 64 MiB, once (2 to 5 minutes under Wine);
#                                   0 leaves it out
#   MORVANE_BENCH_RUNS_CLIENTS=3    runs of case 10 (8 clients x 20 short Runs, 1 client x 20)
#   MORVANE_BENCH_SCALE="100 1000"  the counts of programs held at once in case 11
#   MORVANE_BENCH_EVENT_LINES=2000  lines of case 12 (the process object's events), one run
#   MORVANE_BENCH_RUNS_DECODE=3     runs of case 13 (a third program's lines while two 64 MiB
#                                   outputs end); run it on two CPUs as
#                                   MORVANE_BENCH_CASES=13 taskset -c 0,1 bash scripts/bench.sh
#   MORVANE_BENCH_STALLED_MIB=50    MiB of lines written to a stalled sink in case 16
#   MORVANE_BENCH_CASES="1 2 ..."   only these cases (numbers as in bench/README.md); all if unset
#   MORVANE_BENCH_SERVER=EXE        register and measure this server executable instead of the
#                                   one built here (another commit's build, for figures before
#                                   and after a change); the clients and fixtures are this
#                                   checkout's
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-bench}
mkdir -p "$build"
build=$(cd "$build" && pwd)

runs=${MORVANE_BENCH_RUNS:-5}
runs_inprocess=${MORVANE_BENCH_RUNS_INPROCESS:-9}
runs_large=${MORVANE_BENCH_RUNS_LARGE:-3}
runs_runner=${MORVANE_BENCH_RUNS_RUNNER:-5}
runs_roundtrip=${MORVANE_BENCH_RUNS_ROUNDTRIP:-21}
runs_timeout=${MORVANE_BENCH_RUNS_TIMEOUT:-5}
workaround_64=${MORVANE_BENCH_WORKAROUND_64:-1}
runs_clients=${MORVANE_BENCH_RUNS_CLIENTS:-3}
scale_counts=${MORVANE_BENCH_SCALE:-100 1000}
event_lines=${MORVANE_BENCH_EVENT_LINES:-2000}
runs_decode=${MORVANE_BENCH_RUNS_DECODE:-3}
stalled_mib=${MORVANE_BENCH_STALLED_MIB:-50}
cases=${MORVANE_BENCH_CASES:-}
server_exe=${MORVANE_BENCH_SERVER:-}
KiB4=4096 MiB1=1048576 MiB8=8388608 MiB64=67108864

started=$SECONDS
say() { printf '[%4ds] %s\n' $((SECONDS - started)) "$*"; }
# Whether any of the given case numbers is to run.
wanted() {
  local case
  [ -z "$cases" ] && return 0
  for case in "$@"; do
    [[ " $cases " == *" $case "* ]] && return 0
  done
  return 1
}

say "tools"
bash "$root/scripts/setup.sh"
say "configure and build in $build"
cmake -S "$root" -B "$build" --toolchain "$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release >"$build/bench-configure.log"
cmake --build "$build" -j"$(nproc)" --target morvaneCom probe stamps interruptible morvane_bench morvane_bench_events morvane_bench_decode morvane_bench_interrupt >"$build/bench-build.log"

# One code page for every process: the decode of the output depends on it.
export LANG=C.UTF-8
unset LC_ALL
source "$root/scripts/wine-env.sh"
morvane_wine_prefix "$build/wineprefix"
trap 'bash "$root/tests/e2e/cleanup.sh" "$build"' EXIT
say "register the server in $build/wineprefix"
"$root/tests/e2e/setup.sh" "$build"
if [ -n "$server_exe" ]; then
  say "register $server_exe in its place"
  wine "$build/e2e/App/morvaneCom.exe" /UnRegServer </dev/null >/dev/null 2>&1
  cp "$server_exe" "$build/e2e/App/morvaneCom.exe"
  wine "$build/e2e/App/morvaneCom.exe" /RegServer </dev/null >/dev/null 2>&1
fi

probe=$(windows_path "$build/fixtures/probe.exe")
home=$(windows_path "$build/e2e/App")
script=$(windows_path "$root/bench/workaround.vbs")
scratch="$build/bench/scratch"
mkdir -p "$scratch"
results="$build/bench/results.txt"
: >"$results"

# Output goes through a file: a server started by activation inherits the client's handles
# under Wine and may outlive it.
measure() {
  local out="$build/bench/last-run.out"
  timeout 900 wine "$@" </dev/null >"$out" 2>&1 || { cat "$out"; return 1; }
  grep -v '^RESULT\|^MEMORY\|^LATENCY\|^TIMEOUT\|^SCALE' "$out" | sed 's/^/    /' || true
  grep '^RESULT\|^MEMORY\|^LATENCY\|^TIMEOUT\|^FAILED\|^SCALE' "$out" >>"$results" || true
}

if wanted 1 2; then
  say "cases 1 and 2: RunCmd2 in-process and the bare reader"
  measure "$build/bench/morvane_bench.exe" inprocess "$probe" \
    $KiB4 "$runs_inprocess" $MiB1 "$runs_inprocess" $MiB8 "$runs_inprocess" $MiB64 "$runs_large"
fi
if wanted 3; then
  say "case 3: the server's RunCmd2 through COM, and its memory"
  measure "$build/bench/morvane_bench.exe" com "$probe" "$home" \
    $KiB4 "$runs" $MiB1 "$runs" $MiB8 "$runs" $MiB64 "$runs_large"
fi
if wanted 5; then
  say "case 5: the one-line round trip"
  measure "$build/bench/morvane_bench.exe" roundtrip "$probe" "$home" "$runs_roundtrip"
fi
if wanted 6; then
  say "case 6: the second class's Run against RunCmd2, through COM"
  measure "$build/bench/morvane_bench.exe" runner "$probe" "$home" $MiB64 "$runs_runner"
fi
if wanted 7; then
  say "case 7: a second client's EnginePath while Run or RunCmd2 streams"
  measure "$build/bench/morvane_bench.exe" latency "$probe" "$home" $MiB64 "$runs_large"
  measure "$build/bench/morvane_bench.exe" latency-blocks "$probe" "$home" $MiB64 "$runs_large"
fi
if wanted 8; then
  say "case 8: one line, Run against RunCmd2"
  measure "$build/bench/morvane_bench.exe" runner-roundtrip "$probe" "$home" "$runs_roundtrip"
fi
if wanted 9; then
  say "case 9: a 60-second program with a grandchild, Run with a 1-second timeout"
  measure "$build/bench/morvane_bench.exe" timeout "$probe" "$home" "$runs_timeout"
fi
if wanted 10; then
  say "case 10: 8 clients x 20 short Runs at once, against 1 client x 20"
  measure "$build/bench/morvane_bench.exe" runner-clients "$probe" 8 20 "$runs_clients"
fi
if wanted 11; then
  say "case 11: programs held at once ($scale_counts), the server's cost per program"
  # shellcheck disable=SC2086
  measure "$build/bench/morvane_bench.exe" scale "$probe" $scale_counts
fi
if wanted 12; then
  say "case 12: events to one sink and to four, and one sink's delay beside a blocked one"
  measure "$build/bench/morvane_bench_events.exe" "$(windows_path "$build/fixtures/stamps.exe")" \
    "$event_lines" 5 5000
fi
if wanted 13; then
  say "case 13: a third program's lines while two 64 MiB outputs end and are taken (CPUs: $(taskset -pc $$ 2>/dev/null | sed 's/.*: //'))"
  measure "$build/bench/morvane_bench_decode.exe" "$probe" "$(windows_path "$build/fixtures/stamps.exe")" \
    64 "$runs_decode"
fi
if wanted 14; then
  say "case 14: a console program asked to stop (Interrupt) against ended (Terminate)"
  measure "$build/bench/morvane_bench_interrupt.exe" \
    "$(windows_path "$build/fixtures/interruptible.exe")" "$(windows_path "$scratch")" 11
fi
if wanted 15; then
  say "case 15: programs held at once ($scale_counts), each with one sink at rest"
  # shellcheck disable=SC2086
  measure "$build/bench/morvane_bench.exe" scale-advised "$probe" $scale_counts
fi
if wanted 16; then
  say "case 16: the server's memory while $stalled_mib MiB of lines wait for a stalled sink"
  measure "$build/bench/morvane_bench.exe" stalled-sink "$probe" "$stalled_mib"
fi
if wanted 3; then
  say "case 3 from VBScript"
  measure cscript //nologo "$script" server "$probe" "$(windows_path "$scratch")" \
    $KiB4 "$runs" $MiB1 "$runs"
fi
if wanted 4; then
  say "case 4: the workaround"
  measure cscript //nologo "$script" workaround "$probe" "$(windows_path "$scratch")" \
    $KiB4 "$runs" $MiB1 "$runs"
  if [ "$workaround_64" != 0 ]; then
    say "case 4 at 64 MiB, once (its ReadAll grows worse than linearly under Wine)"
    measure cscript //nologo "$script" workaround "$probe" "$(windows_path "$scratch")" $MiB64 1
  fi
fi
say "done"

echo
echo "morvaneCom benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs," \
  "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo);" \
  "$(. /etc/os-release && echo "$PRETTY_NAME"); $(wine --version); 32-bit prefix, LANG=$LANG"
if [ -n "$server_exe" ]; then echo "server: $server_exe"; fi
if grep -q '^FAILED' "$results"; then grep '^FAILED' "$results"; fi
{ grep -v '^SCALE\|^RESULT decode' "$results" || true; } | awk -f "$root/bench/report.awk"
if grep -q '^SCALE' "$results"; then
  echo "=== case 11: programs held at once ==="
  grep '^SCALE' "$results" | sed 's/^SCALE /  /'
fi
grep '^RESULT event' "$results" | sed 's/^RESULT /  case 12  /' || true
grep '^RESULT decode' "$results" | sed 's/^RESULT decode, /  case 13  /' || true
