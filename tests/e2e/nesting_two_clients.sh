#!/usr/bin/env bash
# Two clients overlapping on one server process: the inner client's RunCmd2 runs to completion
# while the outer client's RunCmd2 waits between two reads of a slowly writing probe. Each gets
# its own output, and the log shows the inner call's entries between the outer call's.
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
log="$build/e2e/App/_debug.log"
scratch="$build/e2e/scratch"
mkdir -p "$scratch"
rm -f "$scratch"/nesting-*-created.txt "$scratch/nesting-outer-started.txt"
mark=$(stat -c %s "$log" 2>/dev/null || echo 0)

"$here/run.sh" "$build" vbs "$here/nesting_outer.vbs" >"$scratch/nesting-outer.txt" 2>&1 &
outer=$!
"$here/run.sh" "$build" vbs "$here/nesting_inner.vbs" >"$scratch/nesting-inner.txt" 2>&1 &
inner=$!
wait "$outer"
outer_status=$?
wait "$inner"
inner_status=$?
echo "--- outer client"
cat "$scratch/nesting-outer.txt"
echo "--- inner client"
cat "$scratch/nesting-inner.txt"
echo "--- log"

failures=0
if [ "$outer_status" -ne 0 ]; then failures=$((failures + 1)); fi
if [ "$inner_status" -ne 0 ]; then failures=$((failures + 1)); fi
check() {
  if [ "$1" = 0 ]; then echo "ok   $2"; else echo "FAIL $2"; failures=$((failures + 1)); fi
}

# The entries appended meanwhile, one per line ("<line number>:<entry>"), with their stamps.
tail -c +"$((mark + 1))" "$log" | tr -d '\r' >"$scratch/nesting-log.txt"
line_of() {
  grep -nF -- "$1" "$scratch/nesting-log.txt" | cut -d: -f1
}
outer_cmd=$(line_of '; [RunCmd2] strCmd = ' | while read -r n; do sed -n "${n}p" "$scratch/nesting-log.txt" | grep -qF ' out A: ' && echo "$n"; done)
inner_cmd=$(line_of '; [RunCmd2] strCmd = ' | while read -r n; do sed -n "${n}p" "$scratch/nesting-log.txt" | grep -qF ' out B: ' && echo "$n"; done)
inner_return=$(line_of '; [RunCmd2] strReturn=B:parent ')
outer_return=$(line_of '; [RunCmd2] strReturn=A:parent ')
echo "outer strCmd at line ${outer_cmd:-none}, inner strCmd ${inner_cmd:-none}," \
     "inner strReturn ${inner_return:-none}, outer strReturn ${outer_return:-none}"
one_each=1
for n in "$outer_cmd" "$inner_cmd" "$inner_return" "$outer_return"; do
  case "$n" in ''|*[!0-9]*) one_each=0 ;; esac
done
check "$((1 - one_each))" "each of the four entries is logged once"
if [ "$one_each" = 1 ]; then
  [ "$outer_cmd" -lt "$inner_cmd" ] && [ "$inner_cmd" -lt "$inner_return" ] && [ "$inner_return" -lt "$outer_return" ]
  check $? "the inner call's strCmd and strReturn lie between the outer call's"
  outer_parent=$(sed -n "${outer_return}p" "$scratch/nesting-log.txt" | sed 's/.*strReturn=A:parent //')
  inner_parent=$(sed -n "${inner_return}p" "$scratch/nesting-log.txt" | sed 's/.*strReturn=B:parent //')
  [ -n "$outer_parent" ] && [ "$outer_parent" = "$inner_parent" ]
  check $? "one server process (id $outer_parent / $inner_parent) started both probes"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "ALL CHECKS PASSED"
