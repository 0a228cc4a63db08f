#!/usr/bin/env bash
# A new prefix made from the build's template (scripts/wine-env.sh):
#   wine_prefix_copy.sh BUILD_DIR
# It shares Wine's binaries with the template and nothing else; what runs in it changes its own
# registry and files, never the template's (and so never another prefix's); it works.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/wine-env.sh"
prefix="$build/wineprefix-copy-check"
template="$build/wineprefix-template-win32"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
finish() {
  local status=$?
  morvane_wine_stop "$prefix"
  rm -rf "$prefix" "$prefix.lock"
  [ "$status" -eq 0 ] && [ "$failures" -eq 0 ] || status=1
  if [ "$status" -eq 0 ]; then echo "ALL CHECKS PASSED"; else echo "$failures check(s) failed"; fi
  exit "$status"
}
trap finish EXIT

morvane_wine_stop "$prefix"
rm -rf "$prefix" "$prefix.lock"
morvane_wine_prefix "$prefix"
[ -f "$template/.morvane-template" ] || fail "no template at $template"

same_file() { [ "$(stat -c %d:%i "$1")" = "$(stat -c %d:%i "$2")" ]; }
for binary in drive_c/windows/system32/kernel32.dll drive_c/windows/system32/ole32.dll \
  drive_c/windows/system32/cscript.exe; do
  same_file "$prefix/$binary" "$template/$binary" || fail "$binary is not shared with the template"
done
shared=$(cd "$prefix" && find . -type f -links +1 -regextype posix-extended \
  ! -iregex "$morvane_wine_binaries" | head -5 | tr "\n" " " || true)
[ -z "$shared" ] || fail "files other than Wine's binaries are shared: $shared"

# A key and a file written in the copy stay in the copy, also once its wineserver saved them.
template_registry=$(cat "$template/system.reg" "$template/user.reg" | md5sum)
wine reg add 'HKCU\Software\MorvaneCopyCheck' /v Mark /d copy /f </dev/null >/dev/null 2>&1 ||
  fail "reg add in the copy"
wine cmd /c "echo copy> C:\\windows\\win.ini" </dev/null >/dev/null 2>&1 || fail "writing win.ini in the copy"
morvane_wine_end
grep -qF 'MorvaneCopyCheck' "$prefix/user.reg" || fail "the copy's registry lost its key"
[ "$(cat "$template/system.reg" "$template/user.reg" | md5sum)" = "$template_registry" ] ||
  fail "the template's registry changed"
grep -q copy "$template/drive_c/windows/win.ini" && fail "the template's win.ini changed"
grep -q copy "$prefix/drive_c/windows/win.ini" || fail "the copy's win.ini was not written"

# The copy still runs programs when it starts again.
morvane_wine_prefix "$prefix"
output=$(wine cmd /c echo works </dev/null 2>&1 | tr -d '\r')
[ "$output" = works ] || fail "a program in the copy printed '$output'"
