#!/usr/bin/env bash
# New prefixes made from the build's templates (scripts/wine-env.sh), one of each architecture:
#   wine_prefix_copy.sh BUILD_DIR
# A copy shares Wine's binaries with its template and nothing else; what runs in it changes its
# own registry and files, never the template's (and so never another prefix's); it works. The
# 64-bit template's 32-bit binaries are the 32-bit template's.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/wine-env.sh"
copy() { echo "$build/wineprefix-copy-check-$1"; }
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
remove_copies() {
  local arch
  for arch in win32 win64; do
    morvane_wine_stop "$(copy $arch)"
    rm -rf "$(copy $arch)" "$(copy $arch).lock"
  done
}
finish() {
  local status=$?
  remove_copies
  [ "$status" -eq 0 ] && [ "$failures" -eq 0 ] || status=1
  if [ "$status" -eq 0 ]; then echo "ALL CHECKS PASSED"; else echo "$failures check(s) failed"; fi
  exit "$status"
}
trap finish EXIT
same_file() { [ "$(stat -c %d:%i "$1")" = "$(stat -c %d:%i "$2")" ]; }

check_copy() {  # ARCH
  local prefix template shared binary template_registry output
  prefix=$(copy "$1")
  template="$build/wineprefix-template-$1"
  MORVANE_WINEARCH=$1 morvane_wine_prefix "$prefix"
  [ -f "$template/.morvane-template" ] || fail "$1: no template at $template"

  for binary in drive_c/windows/system32/kernel32.dll drive_c/windows/system32/ole32.dll \
    drive_c/windows/system32/cscript.exe; do
    same_file "$prefix/$binary" "$template/$binary" || fail "$1: $binary is not shared with the template"
  done
  shared=$(cd "$prefix" && find . -type f -links +1 -regextype posix-extended \
    ! -iregex "$morvane_wine_binaries" | head -5 | tr "\n" " " || true)
  [ -z "$shared" ] || fail "$1: files other than Wine's binaries are shared: $shared"

  # A key and a file written in the copy stay in the copy, also once its wineserver saved them.
  template_registry=$(cat "$template/system.reg" "$template/user.reg" | md5sum)
  wine reg add 'HKCU\Software\MorvaneCopyCheck' /v Mark /d copy /f </dev/null >/dev/null 2>&1 ||
    fail "$1: reg add in the copy"
  wine cmd /c "echo copy> C:\\windows\\win.ini" </dev/null >/dev/null 2>&1 ||
    fail "$1: writing win.ini in the copy"
  morvane_wine_end
  grep -qF 'MorvaneCopyCheck' "$prefix/user.reg" || fail "$1: the copy's registry lost its key"
  [ "$(cat "$template/system.reg" "$template/user.reg" | md5sum)" = "$template_registry" ] ||
    fail "$1: the template's registry changed"
  grep -q copy "$template/drive_c/windows/win.ini" && fail "$1: the template's win.ini changed"
  grep -q copy "$prefix/drive_c/windows/win.ini" || fail "$1: the copy's win.ini was not written"

  # The copy still runs programs when it starts again.
  MORVANE_WINEARCH=$1 morvane_wine_prefix "$prefix"
  output=$(wine cmd /c echo works </dev/null 2>&1 | tr -d '\r')
  [ "$output" = works ] || fail "$1: a program in the copy printed '$output'"
  morvane_wine_end
}

remove_copies
# The 32-bit template first: the 64-bit one shares its binaries when it is made after it.
check_copy win32
check_copy win64
same_file "$build/wineprefix-template-win64/drive_c/windows/syswow64/kernel32.dll" \
  "$build/wineprefix-template-win32/drive_c/windows/system32/kernel32.dll" ||
  fail "the 64-bit template's 32-bit kernel32.dll is not the 32-bit template's"
