#!/usr/bin/env bash
# The registration switches of the end-to-end server, seen in the registry of the build's prefix:
# registering writes both classes (morvaneCom, morvaneRunner), their ProgIDs, both type libraries and
# their interfaces (and nothing else);
# unregistering takes away exactly that; a bad command line changes nothing and prints the usage.
#   registration.sh BUILD_DIR
# Ends with the server registered machine-wide again, as setup.sh left it.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/wine-env.sh"
morvane_wine_prefix "$build/wineprefix"

server="$build/e2e/App/morvaneCom.exe"
work="$build/e2e/registration"
rm -rf "$work"
mkdir -p "$work"

# Fixed for every build (typelib_check holds the same values).
CLSID='{EAE35AD3-9949-43CD-97AE-E2CE1AF8AC96}'
IID='{EC12C96D-C7E3-44F2-8A73-EB824606C617}'
LIBID='{AC05B76D-2D2F-4024-A325-05BE5CB3A609}'
PROGID='Kelvora.morvaneCom'
# The second class, morvaneRunner, from the second type library (the executable's TYPELIB 2),
# with the interfaces of the objects it hands out.
RUNNER_CLSID='{988FE742-E4B5-4BBF-B1E1-0F536CC9D57E}'
RUNNER_PROGID='Kelvora.morvaneRunner'
RUNNER_LIBID='{FCAB7A6E-B48B-48C9-AC2E-7FBD9EAA318B}'
RUNNER_IIDS=('{7302E022-003D-4850-90BD-8E0CF6979BEE}:_morvaneRunner'
             '{DEC127FE-58E1-4577-86A5-82BC5A35516D}:_RunResult'
             '{E5DB3D93-2F7E-4A63-8E99-314E11430B78}:_RunnerProcess')
# Every key a registration writes, below a classes root.
SERVER_KEYS=("CLSID\\$CLSID" "$PROGID" "TypeLib\\$LIBID" "Interface\\$IID"
             "CLSID\\$RUNNER_CLSID" "$RUNNER_PROGID" "TypeLib\\$RUNNER_LIBID")
LIBRARY_KEYS=("TypeLib\\$LIBID" "Interface\\$IID" "TypeLib\\$RUNNER_LIBID")
for runner_interface in "${RUNNER_IIDS[@]}"; do
  SERVER_KEYS+=("Interface\\${runner_interface%%:*}")
  LIBRARY_KEYS+=("Interface\\${runner_interface%%:*}")
done
TYPELIB_MARSHALLER='{00020424-0000-0000-C000-000000000046}'
MACHINE_CLASSES='HKLM\Software\Classes'
USER_CLASSES='HKCU\Software\Classes'

# A Windows user's hive has HKCU\Software\Classes and its CLSID key; a new Wine prefix has
# neither. Create them: registering creates a missing parent key that unregistering rightly
# leaves (it cannot tell whether the key was there before), which is not what is tested here.
wine reg add "$USER_CLASSES\\CLSID" /f </dev/null >/dev/null 2>&1
# (Also the first Wine process here: one that starts the prefix's services must not do so
# inside a command substitution, whose pipe they would inherit and hold open.)
server_path=$(wine winepath -w "$server" </dev/null 2>/dev/null | tr -d '\r')

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# run_server ARGS...: status, stdout and stderr of one server run.
run_server() {
  set +e
  timeout 60 wine "$server" "$@" </dev/null >"$work/stdout" 2>"$work/stderr"
  status=$?
  set -e
}

expect_exit() {  # EXPECTED_STATUS ARGS...
  local expected=$1
  shift
  run_server "$@"
  [ "$status" -eq "$expected" ] || fail "morvaneCom.exe $* exited with $status, expected $expected"
}

# A classes root exported as UTF-8 text, one "[key]<TAB>line" per value, so that keys that
# appear and values added to existing keys show up alike in a comparison.
export_classes() {  # ROOT FILE
  rm -f "$work/raw.reg"
  if ! timeout 60 wine reg export "$1" "$(winepath_of "$work/raw.reg")" /y </dev/null >/dev/null 2>&1; then
    fail "reg export $1"
    : >"$2"
    return
  fi
  iconv -f UTF-16 -t UTF-8 "$work/raw.reg" | tr -d '\r' |
    awk '/^\[/ { key = $0; print key; next } NF { print key "\t" $0 }' | LC_ALL=C sort >"$2"
}

winepath_of() { printf 'Z:%s' "${1//\//\\}"; }

# Keys (and values) present in AFTER but not in BEFORE must all lie under one of the allowed keys.
expect_added_only_under() {  # BEFORE AFTER WHAT ALLOWED_KEY...
  local before=$1 after=$2 what=$3
  shift 3
  local removed
  removed=$(LC_ALL=C comm -23 "$before" "$after" | head -5)
  if [ -n "$removed" ]; then fail "$what removed or changed entries: $removed"; fi
  local line allowed ok
  while IFS= read -r line; do
    ok=0
    for allowed in "$@"; do
      # Case-insensitive, the registry's own rule; the key itself or anything below it.
      case "${line,,}" in "[${allowed,,}]"*|"[${allowed,,}\\"*) ok=1 ;; esac
    done
    [ "$ok" -eq 1 ] || fail "$what added an entry outside its keys: $line"
  done < <(LC_ALL=C comm -13 "$before" "$after")
}

expect_same_export() {  # EXPECTED ACTUAL WHAT
  cmp -s "$1" "$2" || fail "$3: the registry differs: $(diff "$1" "$2" | head -6 | tr '\n' ' ')"
}

# reg_value KEY [NAME]: the value's data, "<missing>" when the key or the value does not exist.
reg_value() {
  local query
  if [ -n "${2:-}" ]; then query=(/v "$2"); else query=(/ve); fi
  local output
  if ! output=$(timeout 60 wine reg query "$1" "${query[@]}" </dev/null 2>/dev/null); then
    echo "<missing>"
    return
  fi
  printf '%s\n' "$output" | tr -d '\r' | sed -n 's/^    .*    REG_[A-Z_]*\(    \)\{0,1\}//p' | head -1
}

expect_value() {  # KEY NAME EXPECTED
  local actual
  actual=$(reg_value "$1" "$2")
  [ "$actual" = "$3" ] || fail "$1 ${2:-(default)}: expected [$3], got [$actual]"
}

# The class and its ProgID, both ways, under one classes root.
expect_class_keys() {  # CLASSES_ROOT
  local root=$1
  expect_value "$root\\CLSID\\$CLSID" "" "morvaneCom"
  # Quoted, so that a path with spaces cannot start another program.
  expect_value "$root\\CLSID\\$CLSID\\LocalServer32" "" "\"$server_path\""
  expect_value "$root\\CLSID\\$CLSID\\ProgID" "" "$PROGID"
  expect_value "$root\\CLSID\\$CLSID\\TypeLib" "" "$LIBID"
  expect_value "$root\\$PROGID" "" "morvaneCom"
  expect_value "$root\\$PROGID\\CLSID" "" "$CLSID"
  expect_value "$root\\CLSID\\$RUNNER_CLSID" "" "morvaneRunner"
  expect_value "$root\\CLSID\\$RUNNER_CLSID\\LocalServer32" "" "\"$server_path\""
  expect_value "$root\\CLSID\\$RUNNER_CLSID\\ProgID" "" "$RUNNER_PROGID"
  expect_value "$root\\CLSID\\$RUNNER_CLSID\\TypeLib" "" "$RUNNER_LIBID"
  expect_value "$root\\$RUNNER_PROGID" "" "morvaneRunner"
  expect_value "$root\\$RUNNER_PROGID\\CLSID" "" "$RUNNER_CLSID"
}

# The type library and the interface, marshalled by the type-library marshaller.
expect_library_keys() {  # CLASSES_ROOT
  local root=$1
  expect_value "$root\\TypeLib\\$LIBID\\1.0\\0\\win32" "" "$server_path"
  expect_value "$root\\Interface\\$IID" "" "_morvaneCom"
  expect_value "$root\\Interface\\$IID\\ProxyStubClsid32" "" "$TYPELIB_MARSHALLER"
  expect_value "$root\\Interface\\$IID\\TypeLib" "" "$LIBID"
  expect_value "$root\\Interface\\$IID\\TypeLib" "Version" "1.0"
  # The second library is loaded by its resource index after the executable's path.
  expect_value "$root\\TypeLib\\$RUNNER_LIBID\\1.0\\0\\win32" "" "$server_path\\2"
  local entry
  for entry in "${RUNNER_IIDS[@]}"; do
    expect_value "$root\\Interface\\${entry%%:*}" "" "${entry#*:}"
    expect_value "$root\\Interface\\${entry%%:*}\\ProxyStubClsid32" "" "$TYPELIB_MARSHALLER"
    expect_value "$root\\Interface\\${entry%%:*}\\TypeLib" "" "$RUNNER_LIBID"
  done
}

key_exists() { timeout 60 wine reg query "$1" </dev/null >/dev/null 2>&1; }

# After unregistering, none of the server's keys may be left under either root, whatever was there
# before (a leftover from an earlier run would otherwise hide in the baseline).
expect_no_keys() {  # WHAT
  local root key
  for root in "$MACHINE_CLASSES" "$USER_CLASSES"; do
    for key in "${SERVER_KEYS[@]}"; do
      if key_exists "$root\\$key"; then fail "$1 left $root\\$key"; fi
    done
  done
}

full_keys() {  # CLASSES_ROOT KEY... -> the keys as reg export spells their root
  local root=${1/#HKLM/HKEY_LOCAL_MACHINE}
  root=${root/#HKCU/HKEY_CURRENT_USER}
  shift
  local key
  for key in "$@"; do printf '%s\n' "$root\\$key"; done
}

restore() {
  local status=$?
  run_server /UnRegServerPerUser
  run_server /RegServer
  [ "$status" -eq 0 ] && [ "$failures" -eq 0 ] || status=1
  exit "$status"
}
trap restore EXIT

# --- Unregistered: the baseline; unregistering again is no error ---------------------------
expect_exit 0 /UnRegServer
expect_exit 0 /UnRegServer
expect_exit 0 /UnRegServerPerUser
expect_no_keys "/UnRegServer and /UnRegServerPerUser"
export_classes "$MACHINE_CLASSES" "$work/machine.none"
export_classes "$USER_CLASSES" "$work/user.none"

# --- Bad command lines: exit code 2, the usage on standard error, the registry untouched -----
for arguments in "/Bogus" "/RegServer /UnRegServer" "/RegServerPerUser /RegServer" "RegServer" "/"; do
  # shellcheck disable=SC2086 # the case is a list of arguments
  run_server $arguments
  [ "$status" -eq 2 ] || fail "morvaneCom.exe $arguments exited with $status, expected 2"
  for word in usage: /RegServer /UnRegServer /RegServerPerUser /UnRegServerPerUser; do
    grep -qF -- "$word" "$work/stderr" || fail "morvaneCom.exe $arguments: no \"$word\" in the usage on stderr"
  done
done
export_classes "$MACHINE_CLASSES" "$work/machine.after-bad"
export_classes "$USER_CLASSES" "$work/user.after-bad"
expect_same_export "$work/machine.none" "$work/machine.after-bad" "bad command lines (machine)"
expect_same_export "$work/user.none" "$work/user.after-bad" "bad command lines (user)"

# --- Machine-wide --------------------------------------------------------------------------
expect_exit 0 /RegServer
expect_class_keys "$MACHINE_CLASSES"
expect_library_keys "$MACHINE_CLASSES"
export_classes "$MACHINE_CLASSES" "$work/machine.registered"
export_classes "$USER_CLASSES" "$work/user.machine-registered"
mapfile -t machine_keys < <(full_keys "$MACHINE_CLASSES" "${SERVER_KEYS[@]}")
expect_added_only_under "$work/machine.none" "$work/machine.registered" "/RegServer" "${machine_keys[@]}"
expect_same_export "$work/user.none" "$work/user.machine-registered" "/RegServer leaves the user's classes alone"

expect_exit 0 /UnRegServer
expect_no_keys "/UnRegServer"
export_classes "$MACHINE_CLASSES" "$work/machine.unregistered"
expect_same_export "$work/machine.none" "$work/machine.unregistered" "/RegServer then /UnRegServer"

# --- Per user ------------------------------------------------------------------------------
# Wine 8 differs from Windows here: RegisterTypeLibForUser writes the type library and interface
# keys machine-wide, and activation never looks at HKCU\Software\Classes (so the per-user
# registration is checked by reading the registry, not by creating the class). Windows would put
# every key under HKCU; accept the library keys under either root, and nothing else in HKLM.
expect_exit 0 /RegServerPerUser
expect_class_keys "$USER_CLASSES"
if key_exists "$USER_CLASSES\\Interface\\$IID"; then
  library_root=$USER_CLASSES
else
  library_root=$MACHINE_CLASSES
fi
expect_library_keys "$library_root"
export_classes "$MACHINE_CLASSES" "$work/machine.user-registered"
export_classes "$USER_CLASSES" "$work/user.registered"
mapfile -t user_keys < <(full_keys "$USER_CLASSES" "${SERVER_KEYS[@]}")
mapfile -t user_library_keys < <(full_keys "$MACHINE_CLASSES" "${LIBRARY_KEYS[@]}")
expect_added_only_under "$work/user.none" "$work/user.registered" "/RegServerPerUser" "${user_keys[@]}"
expect_added_only_under "$work/machine.none" "$work/machine.user-registered" "/RegServerPerUser (machine)" \
  "${user_library_keys[@]}"

expect_exit 0 /UnRegServerPerUser
expect_no_keys "/UnRegServerPerUser"
export_classes "$MACHINE_CLASSES" "$work/machine.user-unregistered"
export_classes "$USER_CLASSES" "$work/user.unregistered"
expect_same_export "$work/user.none" "$work/user.unregistered" "/RegServerPerUser then /UnRegServerPerUser"
expect_same_export "$work/machine.none" "$work/machine.user-unregistered" \
  "/RegServerPerUser then /UnRegServerPerUser (machine)"

# --- Back to the state the other end-to-end tests expect ------------------------------------
expect_exit 0 /RegServer
export_classes "$MACHINE_CLASSES" "$work/machine.restored"
expect_same_export "$work/machine.registered" "$work/machine.restored" "registering again"

if [ "$failures" -eq 0 ]; then
  echo "ALL CHECKS PASSED"
else
  echo "$failures check(s) failed"
fi
