#!/usr/bin/env bash
# The registration switches of the end-to-end server, seen in the registry of the build's prefix:
# registering writes both classes (morvaneCom, morvaneRunner), their ProgIDs, both type libraries and
# their interfaces, and machine-wide the server's AppID with its launch permission (and nothing
# else);
# unregistering takes away exactly that; a bad command line changes nothing and prints the usage.
#   registration.sh BUILD_DIR          in the 32-bit prefix (one registry view)
#   registration.sh BUILD_DIR win64    in the 64-bit prefix of clients_win64.sh, whose registry has
#                                      a 32-bit and a 64-bit view: a 64-bit client reads the
#                                      library and interface keys in the 64-bit one, so every one
#                                      of them is checked in both views
# Ends with the server registered machine-wide again, as the prefix's setup left it.
set -euo pipefail
build=$(cd "$1" && pwd)
mode=${2:-win32}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ "$mode" = win64 ]; then
  export MORVANE_WINEARCH=win64
  source "$here/../../scripts/wine-env.sh"
  morvane_wine_prefix "$build/wineprefix64"
  server="$build/e2e/App64/morvaneCom.exe"
  # The server is a 32-bit program: its class keys live in the 32-bit view.
  own_view=/reg:32
  views=(/reg:32 /reg:64)
else
  source "$here/../../scripts/wine-env.sh"
  morvane_wine_prefix "$build/wineprefix"
  server="$build/e2e/App/morvaneCom.exe"
  own_view=
  views=("")
fi
view=$own_view  # the registry view the reg commands below look at
work="$build/e2e/registration.$mode"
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
             '{E5DB3D93-2F7E-4A63-8E99-314E11430B78}:_RunnerProcess'
             '{41C8E6B3-97A2-4D5F-8C10-F3B6A2D9E874}:_morvaneRunner2'
             '{3B9E0C52-8F1D-4A6E-B7C4-59D2E81F06A3}:_RunResult2'
             '{A7F4D1E8-2C6B-4F39-9E05-C18B3D7A5F62}:_RunnerProcess2'
             '{60504DDE-08EA-41FD-A9DD-C22F80156E76}:_morvaneRunner3'
             '{6CB518EB-053C-4CD7-B8E2-D52E2DF8CD94}:_RunnerProcess3')
RUNNER_VERSION=1.2
# The process object's events: a pure dispinterface, marshalled as IDispatch is (PSDispatch).
RUNNER_EVENTS_IID='{6C2A9F37-D4E1-4B08-A356-8E7F0B19C4D5}'
DISPATCH_MARSHALLER='{00020420-0000-0000-C000-000000000046}'
# The server's AppID: the launch permission that unattended clients (scheduled tasks, services)
# need, as SDDL; and the executable's mapping to it. Machine-wide only.
APPID='{610BE411-5803-4B9A-8893-63C7921236CF}'
LAUNCH_PERMISSION='O:BAG:BAD:(A;;0xb;;;SY)(A;;0xb;;;BA)(A;;0xb;;;AU)'
APPID_KEYS=("AppID\\$APPID" "AppID\\morvaneCom.exe")
# Every key a per-user registration writes, below a classes root; the machine-wide one adds the
# AppID's.
SERVER_KEYS=("CLSID\\$CLSID" "$PROGID" "TypeLib\\$LIBID" "Interface\\$IID"
             "CLSID\\$RUNNER_CLSID" "$RUNNER_PROGID" "TypeLib\\$RUNNER_LIBID")
LIBRARY_KEYS=("TypeLib\\$LIBID" "Interface\\$IID" "TypeLib\\$RUNNER_LIBID")
for runner_interface in "${RUNNER_IIDS[@]}"; do
  SERVER_KEYS+=("Interface\\${runner_interface%%:*}")
  LIBRARY_KEYS+=("Interface\\${runner_interface%%:*}")
done
SERVER_KEYS+=("Interface\\$RUNNER_EVENTS_IID")
LIBRARY_KEYS+=("Interface\\$RUNNER_EVENTS_IID")
TYPELIB_MARSHALLER='{00020424-0000-0000-C000-000000000046}'
MACHINE_CLASSES='HKLM\Software\Classes'
USER_CLASSES='HKCU\Software\Classes'

# A Windows user's hive has HKCU\Software\Classes and its CLSID key; a new Wine prefix has
# neither. Create them, and the Interface and TypeLib keys: registering creates a missing parent
# key that unregistering rightly leaves (it cannot tell whether the key was there before), which
# is not what is tested here.
for parent in CLSID Interface TypeLib; do
  wine reg add "$USER_CLASSES\\$parent" /f </dev/null >/dev/null 2>&1
done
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
  # shellcheck disable=SC2086 # the view is one switch or none
  if ! timeout 60 wine reg export "$1" "$(winepath_of "$work/raw.reg")" /y $view </dev/null >/dev/null 2>&1; then
    fail "reg export $1"
    : >"$2"
    return
  fi
  iconv -f UTF-16 -t UTF-8 "$work/raw.reg" | tr -d '\r' |
    awk '/^\[/ { key = $0; print key; next } NF { print key "\t" $0 }' |
    logical_keys | LC_ALL=C sort >"$2"
}

# Wine's export names a redirected key by where the 32-bit view keeps it (...\Wow6432Node\...),
# and the 64-bit view shows that place as a subkey: give every key its name within the view.
logical_keys() {
  case "$view" in
    /reg:32) sed 's/^\(\[[^]]*\)\\Wow6432Node\\/\1\\/I' ;;
    /reg:64) grep -viF '\Wow6432Node' || true ;;
    *) cat ;;
  esac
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
  # shellcheck disable=SC2086 # the view is one switch or none
  if ! output=$(timeout 60 wine reg query "$1" "${query[@]}" $view </dev/null 2>/dev/null); then
    echo "<missing>"
    return
  fi
  printf '%s\n' "$output" | tr -d '\r' | sed -n 's/^    .*    REG_[A-Z_]*\(    \)\{0,1\}//p' | head -1
}

expect_value() {  # KEY NAME EXPECTED
  local actual
  actual=$(reg_value "$1" "$2")
  [ "$actual" = "$3" ] || fail "$1 ${2:-(default)}${view:+ ($view)}: expected [$3], got [$actual]"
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

# The type library for both platforms and the interface, marshalled by the type-library
# marshaller, in every view: 32- and 64-bit clients each read their own.
expect_library_keys() {  # CLASSES_ROOT
  local root=$1
  for view in "${views[@]}"; do
    expect_value "$root\\TypeLib\\$LIBID\\1.0" "" "Kelvora"
    expect_value "$root\\TypeLib\\$LIBID\\1.0\\0\\win32" "" "$server_path"
    expect_value "$root\\TypeLib\\$LIBID\\1.0\\0\\win64" "" "$server_path"
    expect_value "$root\\Interface\\$IID" "" "_morvaneCom"
    expect_value "$root\\Interface\\$IID\\ProxyStubClsid32" "" "$TYPELIB_MARSHALLER"
    expect_value "$root\\Interface\\$IID\\TypeLib" "" "$LIBID"
    expect_value "$root\\Interface\\$IID\\TypeLib" "Version" "1.0"
    # The name, as the packages write it and VBA's References dialog lists it, not the library's
    # help string, which RegisterTypeLib puts there.
    expect_value "$root\\TypeLib\\$RUNNER_LIBID\\$RUNNER_VERSION" "" "KelvoraRunner"
    # The second library is loaded by its resource index after the executable's path.
    expect_value "$root\\TypeLib\\$RUNNER_LIBID\\$RUNNER_VERSION\\0\\win32" "" "$server_path\\2"
    expect_value "$root\\TypeLib\\$RUNNER_LIBID\\$RUNNER_VERSION\\0\\win64" "" "$server_path\\2"
    local entry
    for entry in "${RUNNER_IIDS[@]}"; do
      expect_value "$root\\Interface\\${entry%%:*}" "" "${entry#*:}"
      expect_value "$root\\Interface\\${entry%%:*}\\ProxyStubClsid32" "" "$TYPELIB_MARSHALLER"
      expect_value "$root\\Interface\\${entry%%:*}\\TypeLib" "" "$RUNNER_LIBID"
      expect_value "$root\\Interface\\${entry%%:*}\\TypeLib" "Version" "$RUNNER_VERSION"
    done
    expect_value "$root\\Interface\\$RUNNER_EVENTS_IID" "" "_RunnerProcessEvents"
    expect_value "$root\\Interface\\$RUNNER_EVENTS_IID\\ProxyStubClsid32" "" "$DISPATCH_MARSHALLER"
    expect_value "$root\\Interface\\$RUNNER_EVENTS_IID\\TypeLib" "" "$RUNNER_LIBID"
  done
  view=$own_view
}

# The AppID in every view (AppID is one key shared by both views from Windows 7 on, "Registry Keys
# Affected by WOW64"; 64-bit COM reads it in the 64-bit one), with exactly these values: no RunAs,
# no AccessPermission. The launch permission is decoded from its bytes (security_descriptor.py).
# Wine does not check launch permissions ("LaunchPermission", "DefaultLaunchPermission"): what a
# batch-logon task or a service is allowed here is read from the registry, not tried.
expect_appid_keys() {
  local names permission
  for view in "${views[@]}"; do
    expect_value "$MACHINE_CLASSES\\AppID\\$APPID" "" "morvaneCom"
    expect_value "$MACHINE_CLASSES\\AppID\\morvaneCom.exe" "AppID" "$APPID"
    # shellcheck disable=SC2086 # the view is one switch or none
    names=$(timeout 60 wine reg query "$MACHINE_CLASSES\\AppID\\$APPID" $view </dev/null 2>/dev/null |
      tr -d '\r' | sed -n 's/^    \(.*\)    REG_[A-Z_]*.*/\1/p' | LC_ALL=C sort | tr '\n' ' ')
    [ "$names" = "(Default) LaunchPermission " ] ||
      fail "AppID\\$APPID${view:+ ($view)} has the values [$names], expected [(Default) LaunchPermission]"
    permission=$(python3 "$here/security_descriptor.py" "$(reg_value "$MACHINE_CLASSES\\AppID\\$APPID" LaunchPermission)")
    [ "$permission" = "$LAUNCH_PERMISSION" ] ||
      fail "LaunchPermission${view:+ ($view)}: expected [$LAUNCH_PERMISSION], got [$permission]"
  done
  view=$own_view
  expect_value "$MACHINE_CLASSES\\CLSID\\$CLSID" "AppID" "$APPID"
  expect_value "$MACHINE_CLASSES\\CLSID\\$RUNNER_CLSID" "AppID" "$APPID"
}

# shellcheck disable=SC2086 # the view is one switch or none
key_exists() { timeout 60 wine reg query "$1" $view </dev/null >/dev/null 2>&1; }

# After unregistering, none of the server's keys may be left under either root, whatever was there
# before (a leftover from an earlier run would otherwise hide in the baseline).
expect_no_keys() {  # WHAT
  local root key
  for view in "${views[@]}"; do
    for root in "$MACHINE_CLASSES" "$USER_CLASSES"; do
      for key in "${SERVER_KEYS[@]}" "${APPID_KEYS[@]}"; do
        if key_exists "$root\\$key"; then fail "$1 left $root\\$key${view:+ ($view)}"; fi
      done
    done
  done
  view=$own_view
}

# export_views ROOT NAME: the classes root in every view, as NAME.<view> files.
export_views() {
  for view in "${views[@]}"; do export_classes "$1" "$work/$2.${view#/reg:}"; done
  view=$own_view
}

# compare_views EXPECTED ACTUAL WHAT: expect_same_export for every view.
compare_views() {
  local tag
  for view in "${views[@]}"; do
    tag=${view#/reg:}
    expect_same_export "$work/$1.$tag" "$work/$2.$tag" "$3${view:+ ($view)}"
  done
  view=$own_view
}

# added_only_under_views BEFORE AFTER WHAT ALLOWED_KEY...: expect_added_only_under for every view.
added_only_under_views() {
  local before=$1 after=$2 what=$3 tag
  shift 3
  for view in "${views[@]}"; do
    tag=${view#/reg:}
    expect_added_only_under "$work/$before.$tag" "$work/$after.$tag" "$what${view:+ ($view)}" "$@"
  done
  view=$own_view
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
export_views "$MACHINE_CLASSES" machine.none
export_views "$USER_CLASSES" user.none

# What the switches print does not depend on the registry's views: checked in the 32-bit prefix
# only (an export of the 64-bit prefix's classes takes several seconds).
if [ "$mode" = win32 ]; then
# --- Bad command lines: exit code 2, the usage on standard error, the registry untouched -----
for arguments in "/Bogus" "/RegServer /UnRegServer" "/RegServerPerUser /RegServer" "RegServer" "/"; do
  # shellcheck disable=SC2086 # the case is a list of arguments
  run_server $arguments
  [ "$status" -eq 2 ] || fail "morvaneCom.exe $arguments exited with $status, expected 2"
  for word in usage: /RegServer /UnRegServer /RegServerPerUser /UnRegServerPerUser; do
    grep -qF -- "$word" "$work/stderr" || fail "morvaneCom.exe $arguments: no \"$word\" in the usage on stderr"
  done
done
export_views "$MACHINE_CLASSES" machine.after-bad
export_views "$USER_CLASSES" user.after-bad
compare_views machine.none machine.after-bad "bad command lines (machine)"
compare_views user.none user.after-bad "bad command lines (user)"

# --- Feedback where a person typed the switch ------------------------------------------------
# From a command prompt without redirection the server (a graphical program) has no standard
# error: it prints into the console of its parent. (Wine hands a graphical child its parent's
# console, where Windows lets it attach to it; either way the text must show up there.)
console_text=$work/console.txt
run_in_console() {  # ARGS...: the console's text in $console_text, its first line "exit N"
  rm -f "$console_text"
  timeout 90 wine "$build/tests/e2e/console_feedback.exe" "$(winepath_of "$console_text")" \
    "$server_path" "$@" </dev/null >/dev/null 2>&1 || fail "console_feedback.exe could not run the server $*"
  touch "$console_text"
  sed -i 's/\r$//' "$console_text"
}
console_shows() {  # TEXT: somewhere on the console, rows joined (a long line wraps)
  tr -d '\n' <"$console_text" | grep -qF -- "$1"
}
run_in_console /Bogus
[ "$(head -1 "$console_text")" = "exit 2" ] || fail "/Bogus in a console: $(head -1 "$console_text"), expected exit 2"
for word in usage: /RegServer /UnRegServer /RegServerPerUser /UnRegServerPerUser; do
  console_shows "$word" || fail "/Bogus in a console: no \"$word\" on the console"
done

# A registration that fails for real: no stable key can be made under a volatile one. The reason
# (the system's text and the status) goes to standard error and to the console; exit code 1.
class_key_path="Software\\Classes\\CLSID\\$CLSID"
wine "$build/tests/e2e/volatile_key.exe" HKLM "$class_key_path" </dev/null >/dev/null 2>&1 ||
  fail "volatile_key.exe could not make HKLM\\$class_key_path volatile"
child_must_be_volatile='(0x800703FD)'  # HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE)
expect_exit 1 /RegServer
grep -qE "^morvaneCom\.exe /RegServer: .+ \(0x800703FD\)" "$work/stderr" ||
  fail "a failed /RegServer: no reason on stderr: [$(head -c 300 "$work/stderr")]"
run_in_console /RegServer
[ "$(head -1 "$console_text")" = "exit 1" ] || fail "a failed /RegServer in a console: $(head -1 "$console_text"), expected exit 1"
console_shows "morvaneCom.exe /RegServer: " && console_shows "$child_must_be_volatile" ||
  fail "a failed /RegServer in a console: no reason on the console: [$(tr -d '\n' <"$console_text" | head -c 300)]"
timeout 60 wine reg delete "HKLM\\$class_key_path" /f </dev/null >/dev/null 2>&1 || true
expect_exit 0 /UnRegServer
expect_no_keys "a failed /RegServer, then /UnRegServer"
export_views "$MACHINE_CLASSES" machine.after-failure
compare_views machine.none machine.after-failure "a failed /RegServer, then /UnRegServer"
fi

# --- Machine-wide --------------------------------------------------------------------------
expect_exit 0 /RegServer
expect_class_keys "$MACHINE_CLASSES"
expect_library_keys "$MACHINE_CLASSES"
expect_appid_keys
export_views "$MACHINE_CLASSES" machine.registered
export_views "$USER_CLASSES" user.machine-registered
mapfile -t machine_keys < <(full_keys "$MACHINE_CLASSES" "${SERVER_KEYS[@]}" "${APPID_KEYS[@]}")
added_only_under_views machine.none machine.registered "/RegServer" "${machine_keys[@]}"
compare_views user.none user.machine-registered "/RegServer leaves the user's classes alone"

expect_exit 0 /UnRegServer
expect_no_keys "/UnRegServer"
export_views "$MACHINE_CLASSES" machine.unregistered
compare_views machine.none machine.unregistered "/RegServer then /UnRegServer"

# --- Another version of a type library is another registration's ---------------------------
# A newer build registers another version of the same library beside this one (its own
# TypeLib\{LIBID}\<version> key) and, registering last, points the interfaces' keys at its
# version. Unregistering this build takes away its own version and leaves all of that, also when
# nothing of its own is left to remove. The versions are read from what /RegServer wrote, so
# that the check holds whatever version the IDL gives a library.
# subkeys KEY: the names of a key's immediate subkeys.
subkeys() {
  # shellcheck disable=SC2086 # the view is one switch or none
  timeout 60 wine reg query "$1" $view </dev/null 2>/dev/null | tr -d '\r' |
    awk -F '\\' -v parent="${1##*\\}" '/^HKEY_/ && NF > 1 && toupper($(NF - 1)) == toupper(parent) { print $NF }'
}
# other_version VERSION: the next minor version, hexadecimal as RegisterTypeLib writes versions.
other_version() {
  printf '%x.%x' "$((16#${1%%.*}))" "$((16#${1#*.} + 1))"
}
# The two libraries with their interfaces.
LIBRARY_INTERFACES=("$LIBID:$IID" "$RUNNER_LIBID:$(printf '%s,' "${RUNNER_IIDS[@]%%:*}")")
expect_exit 0 /RegServer
declare -A own_version=() newer_version=()
for entry in "${LIBRARY_INTERFACES[@]}"; do
  libid=${entry%%:*}
  mapfile -t versions < <(subkeys "$MACHINE_CLASSES\\TypeLib\\$libid")
  [ "${#versions[@]}" -eq 1 ] || fail "/RegServer wrote ${#versions[@]} versions of $libid: ${versions[*]}"
  own_version[$libid]=${versions[0]:-0.0}
  newer_version[$libid]=$(other_version "${own_version[$libid]}")
done
newer_path='C:\newer\morvaneCom.exe'
for view in "${views[@]}"; do
  for entry in "${LIBRARY_INTERFACES[@]}"; do
    libid=${entry%%:*}
    newer_key="$MACHINE_CLASSES\\TypeLib\\$libid\\${newer_version[$libid]}"
    # shellcheck disable=SC2086 # the view is one switch or none
    { timeout 60 wine reg add "$newer_key" /ve /d "newer build" /f $view &&
      timeout 60 wine reg add "$newer_key\\0\\win32" /ve /d "$newer_path" /f $view; } </dev/null >/dev/null 2>&1 ||
      fail "could not write $newer_key${view:+ ($view)}"
    IFS=, read -ra interfaces <<<"${entry#*:}"
    for interface in "${interfaces[@]}"; do
      # shellcheck disable=SC2086 # the view is one switch or none
      timeout 60 wine reg add "$MACHINE_CLASSES\\Interface\\$interface\\TypeLib" /v Version \
        /d "${newer_version[$libid]}" /f $view </dev/null >/dev/null 2>&1 ||
        fail "could not point Interface\\$interface at ${newer_version[$libid]}${view:+ ($view)}"
    done
  done
done
view=$own_view
expect_newer_registration_kept() {  # WHAT
  for view in "${views[@]}"; do
    for entry in "${LIBRARY_INTERFACES[@]}"; do
      libid=${entry%%:*}
      expect_value "$MACHINE_CLASSES\\TypeLib\\$libid\\${newer_version[$libid]}" "" "newer build"
      expect_value "$MACHINE_CLASSES\\TypeLib\\$libid\\${newer_version[$libid]}\\0\\win32" "" "$newer_path"
      if key_exists "$MACHINE_CLASSES\\TypeLib\\$libid\\${own_version[$libid]}"; then
        fail "$1 left its own version ${own_version[$libid]} of $libid${view:+ ($view)}"
      fi
      IFS=, read -ra interfaces <<<"${entry#*:}"
      for interface in "${interfaces[@]}"; do
        expect_value "$MACHINE_CLASSES\\Interface\\$interface\\TypeLib" "" "$libid"
        expect_value "$MACHINE_CLASSES\\Interface\\$interface\\TypeLib" "Version" "${newer_version[$libid]}"
        expect_value "$MACHINE_CLASSES\\Interface\\$interface\\ProxyStubClsid32" "" "$TYPELIB_MARSHALLER"
      done
    done
  done
  view=$own_view
  for key in "CLSID\\$CLSID" "$PROGID" "CLSID\\$RUNNER_CLSID" "$RUNNER_PROGID"; do
    if key_exists "$MACHINE_CLASSES\\$key"; then fail "$1 left $key"; fi
  done
}
expect_exit 0 /UnRegServer
expect_newer_registration_kept "/UnRegServer beside a newer version"
# With nothing of its own left, unregistering again is no error and leaves the newer version.
expect_exit 0 /UnRegServer
for entry in "${LIBRARY_INTERFACES[@]}"; do
  libid=${entry%%:*}
  expect_value "$MACHINE_CLASSES\\TypeLib\\$libid\\${newer_version[$libid]}\\0\\win32" "" "$newer_path"
done
# The newer build's keys go, and the registry is as before this section (the per-user section's
# comparisons with the unregistered baseline see anything left).
for view in "${views[@]}"; do
  for entry in "${LIBRARY_INTERFACES[@]}"; do
    IFS=, read -ra interfaces <<<"${entry#*:}"
    keys=("TypeLib\\${entry%%:*}")
    for interface in "${interfaces[@]}"; do keys+=("Interface\\$interface"); done
    for key in "${keys[@]}"; do
      # shellcheck disable=SC2086 # the view is one switch or none
      timeout 60 wine reg delete "$MACHINE_CLASSES\\$key" /f $view </dev/null >/dev/null 2>&1 || true
    done
  done
done
view=$own_view

# --- The executable's name mapped to another AppID is not ours to remove --------------------
foreign_appid='{00000000-0000-0000-0000-0000000000AB}'
# shellcheck disable=SC2086 # the view is one switch or none
timeout 60 wine reg add "$MACHINE_CLASSES\\AppID\\morvaneCom.exe" /v AppID /d "$foreign_appid" /f $own_view \
  </dev/null >/dev/null 2>&1 || fail "could not map morvaneCom.exe to another AppID"
expect_exit 0 /UnRegServer
expect_value "$MACHINE_CLASSES\\AppID\\morvaneCom.exe" "AppID" "$foreign_appid"
# shellcheck disable=SC2086 # the view is one switch or none
timeout 60 wine reg delete "$MACHINE_CLASSES\\AppID\\morvaneCom.exe" /f $own_view </dev/null >/dev/null 2>&1 || true

# --- Per user ------------------------------------------------------------------------------
# Wine 8 differs from Windows here: RegisterTypeLibForUser writes the type library and interface
# keys machine-wide too, and activation never looks at HKCU\Software\Classes (so the per-user
# registration is checked by reading the registry, not by creating the class). Every key must be
# under HKCU, in every view; in HKLM, the library keys are tolerated (Wine's), nothing else.
expect_exit 0 /RegServerPerUser
expect_class_keys "$USER_CLASSES"
expect_library_keys "$USER_CLASSES"
# COM reads an AppID from HKLM\Software\Classes\AppID alone ("RunAs": not interchangeable with
# HKEY_CLASSES_ROOT\AppID), so the per-user registration names none and writes none (the
# comparisons below see any AppID key).
expect_value "$USER_CLASSES\\CLSID\\$CLSID" "AppID" "<missing>"
expect_value "$USER_CLASSES\\CLSID\\$RUNNER_CLSID" "AppID" "<missing>"
export_views "$MACHINE_CLASSES" machine.user-registered
export_views "$USER_CLASSES" user.registered
mapfile -t user_keys < <(full_keys "$USER_CLASSES" "${SERVER_KEYS[@]}")
mapfile -t user_library_keys < <(full_keys "$MACHINE_CLASSES" "${LIBRARY_KEYS[@]}")
added_only_under_views user.none user.registered "/RegServerPerUser" "${user_keys[@]}"
added_only_under_views machine.none machine.user-registered "/RegServerPerUser (machine)" \
  "${user_library_keys[@]}"

expect_exit 0 /UnRegServerPerUser
expect_no_keys "/UnRegServerPerUser"
export_views "$MACHINE_CLASSES" machine.user-unregistered
export_views "$USER_CLASSES" user.unregistered
compare_views user.none user.unregistered "/RegServerPerUser then /UnRegServerPerUser"
compare_views machine.none machine.user-unregistered "/RegServerPerUser then /UnRegServerPerUser (machine)"

# --- Back to the state the other end-to-end tests expect ------------------------------------
expect_exit 0 /RegServer
export_views "$MACHINE_CLASSES" machine.restored
compare_views machine.registered machine.restored "registering again"

if [ "$failures" -eq 0 ]; then
  echo "ALL CHECKS PASSED"
else
  echo "$failures check(s) failed"
fi
