#!/usr/bin/env bash
# reliability_read_only.sh BUILD_DIR CLIENT: the read-only log and the unwritable home directory.
# Running as root, Wine ignores read-only mode bits, so both are made immutable with chattr.
set -uo pipefail
build=$(cd "$1" && pwd)
client=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
home="$build/e2e/App"
log="$home/_debug.log"
saved="$build/e2e/_debug.log.read-only-test"

restore() {
  chattr -i "$log" "$home" 2>/dev/null
  if [ -e "$saved" ]; then mv -f "$saved" "$log"; fi
}
trap restore EXIT

rm -f "$home/morvane.dll"
touch "$log"
if ! chattr +i "$log" 2>/dev/null; then
  echo "SKIPPED: chattr +i is not permitted here, so no file can be made read-only for Wine running as root"
  exit 77
fi
status=0
"$here/run.sh" "$build" exe "$client" read-only-log file || status=1
chattr -i "$log"

# The home directory: no log in it, and no file can be created there.
mv -f "$log" "$saved"
if chattr +i "$home" 2>/dev/null; then
  "$here/run.sh" "$build" exe "$client" read-only-log home || status=1
else
  echo "SKIPPED the home directory case: chattr +i is not permitted on $home"
fi
exit $status
