# Sourced by the package tests: Wine prefixes of their own, msiexec, the registry and the server.
# Needs: here (tests/e2e), work (a scratch folder), arch (win32 or win64), and fail() (or
# package_test_start).
source "$here/../../scripts/wine-env.sh"

# Counts failed checks in fail(), with the errors of the last msiexec log; at the end, stops the
# prefixes' Wine and says whether everything passed.
package_test_start() {  # PREFIX...
  failures=0
  test_prefixes=("$@")
  trap package_test_finish EXIT
}
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
  if [ -f "$work/msiexec.log" ]; then
    iconv -f UTF-16 -t UTF-8 "$work/msiexec.log" 2>/dev/null | tr -d '\r' | grep -iE 'error|fail|return value 3' | head -5 || true
  fi
}
package_test_finish() {
  local status=$? test_prefix
  for test_prefix in "${test_prefixes[@]}"; do morvane_wine_stop "$test_prefix"; done
  [ "$status" -eq 0 ] && [ "$failures" -eq 0 ] || status=1
  if [ "$status" -eq 0 ]; then echo "ALL CHECKS PASSED"; else echo "$failures check(s) failed"; fi
  exit "$status"
}
seconds() { date +%s%N; }
elapsed() { awk -v from="$1" -v to="$(seconds)" 'BEGIN { printf "%.2f", (to - from) / 1e9 }'; }

# A new, clean prefix (made again on every run: "clean" is what the comparison relies on).
fresh_prefix() {  # PREFIX
  WINEPREFIX=$1 wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$1" "$1.lock"
  # Settled before its first installation or client (morvane_wine_prefix waits for that; a
  # `wineserver -w` would wait for the persistent server's end, which never comes).
  (MORVANE_WINEARCH=$arch morvane_wine_prefix "$1")
  # Wine's cscript registers its own type library the first time it runs: let it do so now,
  # not between the snapshots a test compares.
  in_prefix "$1" cscript //nologo "$(windows_path "$here/package_products.vbs")" \
    '{00000000-0000-0000-0000-000000000000}' >/dev/null 2>&1 || true
}

in_prefix() {  # PREFIX PROGRAM [ARGS...]: a Wine program in that prefix, with a time limit
  local prefix=$1
  shift
  WINEPREFIX=$prefix WINEARCH=$arch WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= \
    timeout 120 wine "$@" </dev/null
}

# Where the package puts the server: 32-bit programs' Program Files.
program_files() {  # PREFIX
  if [ "$arch" = win64 ]; then echo "$1/drive_c/Program Files (x86)"; else echo "$1/drive_c/Program Files"; fi
}
install_folder() { echo "$(program_files "$1")/Kelvora/morvaneCom"; }
# Where a per-user package puts it: the user's %LOCALAPPDATA%\Programs.
user_install_folder() {  # PREFIX
  local local_app_data
  local_app_data=$(in_prefix "$1" cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
  local_app_data=$(in_prefix "$1" winepath -u "$local_app_data" 2>/dev/null | tr -d '\r')
  echo "${local_app_data%/}/Programs/Kelvora/morvaneCom"
}

# msiexec's status in $status; its log in $work/msiexec.log (shown when a check fails).
msiexec_run() {  # PREFIX /i|/x PACKAGE [PROPERTY=VALUE...]
  set +e
  in_prefix "$1" msiexec "$2" "$(windows_path "$3")" "${@:4}" /qn /l*v "$(windows_path "$work/msiexec.log")" \
    >/dev/null 2>&1
  status=$?
  set -e
}

upgrade_code() {  # PACKAGE
  msiinfo export "$1" Property | tr -d '\r' | awk -F '\t' '$1 == "UpgradeCode" { print toupper($2) }'
}
product_code() {  # PACKAGE
  msiinfo export "$1" Property | tr -d '\r' | awk -F '\t' '$1 == "ProductCode" { print toupper($2) }'
}

launch_condition() {  # PACKAGE CONDITION -> its message, if the package has that launch condition
  msiinfo export "$1" LaunchCondition | tr -d '\r' | awk -F '\t' -v condition="$2" '$1 == condition { print $2 }'
}
# Each package of a pair refuses the other platform's Windows ("VersionNT64"), naming the package
# to use instead; an installed product is always repaired or removed.
expect_launch_conditions() {  # PACKAGE OTHER_PACKAGE (the x64 one on win64)
  local x86=$1 x64=$2
  [ "$arch" = win64 ] && x86=$2 x64=$1
  launch_condition "$x86" "Installed OR NOT VersionNT64" | grep -qF "install $(basename "$x64")" ||
    fail "$(basename "$x86") has no launch condition [Installed OR NOT VersionNT64] naming $(basename "$x64"): $(launch_condition "$x86" "Installed OR NOT VersionNT64")"
  launch_condition "$x64" "Installed OR VersionNT64" | grep -qF "install $(basename "$x86")" ||
    fail "$(basename "$x64") has no launch condition [Installed OR VersionNT64] naming $(basename "$x86"): $(launch_condition "$x64" "Installed OR VersionNT64")"
}

# "product {CODE} VERSION" for every installed product of the package's upgrade code.
installed_products() {  # PREFIX PACKAGE
  local code
  code=$(upgrade_code "$2")
  in_prefix "$1" cscript //nologo "$(windows_path "$here/package_products.vbs")" "$code" \
    >"$work/products.out" 2>&1 || true
  tr -d '\r' <"$work/products.out" | grep '^product ' || true
  grep -q '^ALL CHECKS PASSED' "$work/products.out" || fail "could not list the installed products: $(tr -d '\r' <"$work/products.out")"
}

expect_product_codes() {  # PREFIX PACKAGE EXPECTED_CODE...
  local prefix=$1 package=$2 actual expected
  shift 2
  actual=$(installed_products "$prefix" "$package" | awk '{ print toupper($2) }' | sort | tr '\n' ' ')
  expected=$(printf '%s\n' "$@" | sed '/^$/d' | sort | tr '\n' ' ')
  [ "$actual" = "$expected" ] || fail "installed products: expected [${expected% }], got [${actual% }]"
}

expect_products() {  # PREFIX PACKAGE EXPECTED_VERSION... (none: nothing installed)
  local prefix=$1 package=$2
  shift 2
  local actual expected
  actual=$(installed_products "$prefix" "$package" | awk '{ print $3 }' | sort | tr '\n' ' ')
  expected=$(printf '%s\n' "$@" | sed '/^$/d' | sort | tr '\n' ' ')
  [ "$actual" = "$expected" ] || fail "installed versions: expected [${expected% }], got [${actual% }]"
}

# The product's registry keys and values (see package_registry.py), in both views on win64.
# The whole export stays beside them as OUTPUT.reg, the ProgIDs found as OUTPUT.progids and the
# AppID keys as OUTPUT.appids.
product_keys() {  # PREFIX OUTPUT
  local views=()
  [ "$arch" = win64 ] && views=(/reg:64)
  rm -f "$2.reg"
  if ! in_prefix "$1" reg export 'HKLM\Software\Classes' "$(windows_path "$2.reg")" /y \
      "${views[@]}" >/dev/null 2>&1; then
    fail "reg export in $1"
    : >"$2"
    return
  fi
  python3 "$here/package_registry.py" keys "$here/../../component" "$2.reg" >"$2"
  python3 "$here/package_registry.py" progids "$here/../../component" "$2.reg" >"$2.progids"
  python3 "$here/package_registry.py" appids "$here/../../component" "$2.reg" >"$2.appids"
}

expect_same_keys() {  # EXPECTED ACTUAL WHAT
  if ! cmp -s "$1" "$2"; then
    fail "$3: the registry differs from /RegServer's (< /RegServer, > package):"
    diff "$1" "$2" | head -20 || true
  fi
}

# Both hives of a prefix (HKLM in both views on win64): $work/NAME.hkcu.reg and NAME.hklm.reg.
snapshot() {  # PREFIX NAME
  local views=() root
  [ "$arch" = win64 ] && views=(/reg:64)
  for root in HKCU HKLM; do
    rm -f "$work/$2.${root,,}.reg"
    in_prefix "$1" reg export "$root" "$(windows_path "$work/$2.${root,,}.reg")" /y "${views[@]}" \
      >/dev/null 2>&1 || fail "reg export $root in $1"
  done
}
# The product's rows of a snapshot under one root's classes (see package_registry.py rows).
rows_of() {  # SNAPSHOT HKCU|HKLM
  python3 "$here/package_registry.py" rows "$here/../../component" "$1.${2,,}.reg" "$2"
}

# Every class, library and interface the IDL declares has its key in a registration, and the
# classes name an AppID that has its key and the executable's mapping (KEYS.appids).
expect_every_identifier() {  # KEYS WHAT
  local kind guid name
  while IFS=$'\t' read -r kind guid name; do
    grep -qiF "\\$kind\\$guid]" "$1" || fail "$2 has no $kind key for $name $guid"
  done < <(python3 "$here/package_registry.py" identifiers "$here/../../component")
  grep -qix 'appid\\{[0-9a-f-]*}' "$1.appids" && grep -qix 'appid\\morvanecom\.exe' "$1.appids" ||
    fail "$2 has no AppID key and executable mapping: [$(tr '\n' ' ' <"$1.appids")]"
}

# An older version (0.9) installs, and the package of this version replaces it in place.
expect_upgrade() {  # PREFIX OLDER PACKAGE VERSION
  msiexec_run "$1" /i "$2"
  [ "$status" -eq 0 ] || fail "installing 0.9: msiexec exited with $status"
  expect_products "$1" "$3" 0.9
  local started
  started=$(seconds)
  msiexec_run "$1" /i "$3"
  echo "upgrade from 0.9: $(elapsed "$started") s"
  [ "$status" -eq 0 ] || fail "upgrading to $4: msiexec exited with $status"
  expect_products "$1" "$3" "$4"
}

# The older version over the installed one is refused, and the installed one stays.
expect_refused_downgrade() {  # PREFIX OLDER PACKAGE VERSION FOLDER
  msiexec_run "$1" /i "$2"
  [ "$status" -ne 0 ] || fail "installing 0.9 over $4 was accepted (exit code 0)"
  expect_products "$1" "$3" "$4"
  [ -f "$5/morvaneCom.exe" ] || fail "the refused downgrade removed morvaneCom.exe"
}

# An idle server ends a few seconds after its last object; uninstalling while it runs would
# leave its executable behind (Wine cannot delete a running program's file, nor can Windows).
wait_for_no_server() {  # PREFIX
  local tries
  for tries in $(seq 150); do
    [ -z "$(morvane_server_processes "$1")" ] && return 0
    sleep 0.1
  done
  fail "a server process of $1 still runs after 15 s"
}

# Creates Kelvora.morvaneCom from cscript and captures a line; the installed log records it.
expect_capture() {  # PREFIX WHAT
  local out="$work/client.out"
  in_prefix "$1" cscript //nologo "$(windows_path "$here/package_client.vbs")" >"$out" 2>&1 || true
  if ! grep -qx 'captured: captured by the installed server' <(tr -d '\r' <"$out") ||
     ! grep -q '^ALL CHECKS PASSED' "$out"; then
    fail "$2: the client did not capture the line: $(tr -d '\r' <"$out" | head -5)"
  fi
  grep -qF '[RunCmd2] strReturn=captured by the installed server' "$(install_folder "$1")/_debug.log" ||
    fail "$2: the installed server's _debug.log has no entry of the call"
  wait_for_no_server "$1"
}
