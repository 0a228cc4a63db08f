#!/usr/bin/env bash
# A per-user Windows Installer package, installed and removed by Wine's msiexec in prefixes of
# its own:
#   package_user.sh BUILD_DIR win32|win64 PACKAGE VERSION OTHER_PACKAGE MACHINE_PACKAGE
# win32: the per-user package for 32-bit Windows in a 32-bit prefix; win64: the x64 one in a 64-bit
# prefix. OTHER_PACKAGE is the other platform's per-user package, MACHINE_PACKAGE the machine-wide
# package of this platform, both of the same version.
# Checks: what the package declares (platform, no ALLUSERS, no elevation needed, its launch
# conditions (the platform's, and none for all users), each folder's removal, an upgrade code of its own, every row under HKCU, on x64 the interfaces' rows in a
# 64-bit component); the quiet install puts the files under the user's LocalAppData and writes
# exactly the rows /RegServerPerUser writes (compared with a second, clean prefix), under HKCU,
# and nothing under HKLM but Windows Installer's own records; both classes from 32-bit and 64-bit
# cscript; uninstalling leaves nothing; an older version is upgraded in place, and refused over a
# newer one; the other platform's package installs nothing; on win64, an older per-user package
# for 32-bit Windows is replaced, and beside the machine-wide package both are installed, a client
# is served, and removing either leaves the other's files and rows whole.
# Under Wine, unlike Windows: COM does not read HKCU\Software\Classes (a class registered only
# per user answers 429), HKCU\Software\Classes is one key for both views, a per-user product's
# Uninstall entry goes under HKLM, and no integrity level or elevation prompt exists. So
# activation from the per-user rows is judged by the rows, the views by the package's tables.
set -euo pipefail
build=$(cd "$1" && pwd)
arch=$2
package=$3
version=$4
other_package=$5
machine_package=$6
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
suffix=${arch#win}
work="$build/e2e/package-user$suffix"
prefix="$build/wineprefix-msiu$suffix"
reference="$build/wineprefix-msiu$suffix-ref"
idl="$here/../../component"
rm -rf "$work"
mkdir -p "$work"

source "$here/package_lib.sh"
package_test_start "$prefix" "$reference"

for file in "$package" "$other_package" "$machine_package"; do
  [ -f "$file" ] || { fail "no package at $file"; exit 1; }
done
platform=x86 other_platform=x64 template=Intel
[ "$arch" = win64 ] && platform=x64 other_platform=x86 template=x64

# --- What the package declares ------------------------------------------------------------------
property() {  # PACKAGE NAME
  msiinfo export "$1" Property | tr -d '\r' | awk -F '\t' -v name="$2" '$1 == name { print $2 }'
}
msiinfo suminfo "$package" | grep -qx "Template: $template;1033" ||
  fail "the package's platform is not $template: $(msiinfo suminfo "$package" | grep Template)"
[ "$(property "$package" ProductVersion)" = "$version" ] || fail "the package's ProductVersion is not $version"
# Per user: no ALLUSERS, and Word Count with msidbSumInfoSourceTypeLUAPackage (8): Windows then
# installs it for the user who runs it and asks for no elevation ("ALLUSERS", "Word Count Summary").
msiinfo export "$package" Property | tr -d '\r' | grep -q '^ALLUSERS'$'\t' &&
  fail "the package sets ALLUSERS=$(property "$package" ALLUSERS)"
word_count=$(msiinfo suminfo "$package" | sed -n 's/^Source: \([0-9]*\).*/\1/p')
[ -n "$word_count" ] && [ $((word_count & 8)) -eq 8 ] ||
  fail "the package's Word Count [$word_count] does not say that no elevation is needed (8)"
# An upgrade code of its own, shared with the other platform's per-user package: either replaces
# the other's older versions, and neither takes the machine-wide product for one of its own.
[ "$(upgrade_code "$package")" = "$(upgrade_code "$other_package")" ] ||
  fail "the two per-user packages have different upgrade codes"
[ "$(upgrade_code "$package")" != "$(upgrade_code "$machine_package")" ] ||
  fail "the per-user package has the machine-wide package's upgrade code"
expect_launch_conditions "$package" "$other_package"
# An install for all users is refused by name: the package to use then is the machine-wide one.
machine_only="Installed OR NOT ALLUSERS"
launch_condition "$package" "$machine_only" | grep -qF "install $(basename "$machine_package")" ||
  fail "$(basename "$package") has no launch condition [$machine_only] naming $(basename "$machine_package"): $(launch_condition "$package" "$machine_only")"
# Each folder the package makes is removed on uninstall: its own RemoveFile row, on that folder.
for folder_property in ServerFolder KelvoraFolder UserProgramsFolder; do
  msiinfo export "$package" RemoveFile | tr -d '\r' |
    awk -F '\t' -v key="Remove$folder_property" -v dir="$folder_property" '$1 == key && $4 == dir && $5 == 2 { found = 1 } END { exit !found }' ||
    fail "the package's RemoveFile table does not remove $folder_property on uninstall: $(msiinfo export "$package" RemoveFile | tr -d '\r' | tail -n +4 | tr '\t\n' ' ;')"
done
# Every row under HKCU (Root 1), none under HKLM (2) or the installation's root (-1, which is
# HKLM when installed for all users).
roots=$(msiinfo export "$package" Registry | tr -d '\r' | tail -n +4 | cut -f 2 | sort -u | tr '\n' ' ')
[ "$roots" = "1 " ] || fail "the package's registry rows have the roots [$roots], not HKCU (1) alone"
# The rows of each view in a component of that view (msidbComponentAttributes64bit, 256): on x64
# Windows a 64-bit client reads the interfaces' keys in the 64-bit view, and HKCU's CLSID and
# Interface keys are redirected ("Registry Keys Affected by WOW64"). Wine cannot show the views
# apart here (one HKCU classes key), so the tables are read.
msiinfo export "$package" Component | tr -d '\r' | tail -n +4 | awk -F '\t' '{ print $1 "\t" $4 }' \
  >"$work/components"
msiinfo export "$package" Registry | tr -d '\r' | tail -n +4 |
  awk -F '\t' 'NR == FNR { bits[$1] = int($2 / 256) % 2 ? 64 : 32; next }
               $4 != "-" { print bits[$6] "\t" tolower($3) }' "$work/components" - | sort -u >"$work/view-rows"
expect_rows_in_view() {  # VIEW KEY
  grep -qxF "$1"$'\t'"${2,,}" "$work/view-rows" ||
    fail "the package has no row of $2 in a $1-bit component"
}
while IFS=$'\t' read -r kind guid name; do
  key="software\\classes\\$kind\\${guid,,}"
  case "$kind" in clsid) key+='\localserver32' ;; interface) key+='\proxystubclsid32' ;; typelib) key='' ;; esac
  [ -n "$key" ] || continue
  expect_rows_in_view 32 "$key"
  if [ "$platform" = x64 ] && [ "$kind" = interface ]; then
    expect_rows_in_view 64 "$key"
  fi
  if [ "$kind" = clsid ] && grep -qxF "64"$'\t'"$key" "$work/view-rows"; then
    fail "the package writes the 32-bit server's class $name in the 64-bit view"
  fi
done < <(python3 "$here/package_registry.py" identifiers "$idl")
if [ "$platform" = x86 ] && grep -q '^64' "$work/view-rows"; then
  fail "the package for 32-bit Windows has a 64-bit component"
fi

# --- Two clean prefixes, made side by side ------------------------------------------------------
started=$(seconds)
fresh_prefix "$prefix" &
fresh_prefix "$reference" &
wait
echo "two new $arch prefixes: $(elapsed "$started") s"
folder=$(user_install_folder "$prefix")
user_programs=$(dirname "$(dirname "$folder")")

# --- The reference: /RegServerPerUser of the same program, in the folder the package installs to
reference_folder=$(user_install_folder "$reference")
mkdir -p "$reference_folder"
cp "$build/morvaneCom.exe" "$reference_folder/morvaneCom.exe"
in_prefix "$reference" "$reference_folder/morvaneCom.exe" /RegServerPerUser >/dev/null 2>&1 ||
  fail "/RegServerPerUser in the reference prefix"
snapshot "$reference" regserver
rows_of "$work/regserver" HKCU >"$work/regserver.hkcu.rows"
rows_of "$work/regserver" HKLM >"$work/regserver.hklm.rows"
# Wine's RegisterTypeLibForUser writes under HKLM what Windows' writes under HKCU (the libraries'
# and interfaces' keys, and nothing else); the server's own writes, made after it, win. Those
# rows are what /RegServerPerUser writes on Windows.
cut -f 1 "$work/regserver.hklm.rows" | grep -qvE '^\[(typelib|interface)\\' &&
  fail "/RegServerPerUser wrote more than library and interface keys under HKLM: $(cut -f 1 "$work/regserver.hklm.rows" | grep -vE '^\[(typelib|interface)\\' | head -3 | tr '\n' ' ')"
python3 "$here/package_registry.py" overlay "$work/regserver.hklm.rows" "$work/regserver.hkcu.rows" \
  >"$work/expected.rows"
while IFS=$'\t' read -r kind guid name; do
  grep -qiF "[$kind\\$guid]" "$work/expected.rows" || fail "/RegServerPerUser has no $kind key for $name $guid"
done < <(python3 "$here/package_registry.py" identifiers "$idl")
grep -qi '^\[appid\\' "$work/expected.rows" && fail "/RegServerPerUser wrote an AppID"

# --- A quiet install writes what /RegServerPerUser writes, all under HKCU ------------------------
snapshot "$prefix" before
[ -n "$(rows_of "$work/before" HKCU)$(rows_of "$work/before" HKLM)" ] &&
  fail "the new prefix already has keys of the product"
started=$(seconds)
msiexec_run "$prefix" /i "$package"
echo "install: $(elapsed "$started") s"
[ "$status" -eq 0 ] || fail "msiexec /i exited with $status"
cmp -s "$folder/morvaneCom.exe" "$build/morvaneCom.exe" || fail "no $folder/morvaneCom.exe of this build"
[ -f "$folder/_debug.log" ] || fail "no $folder/_debug.log"
this_product=$(product_code "$package")
this_product_pattern=$(printf '%s' "$this_product" | sed 's/[{}]/\\&/g')
expect_user_rows() {  # SNAPSHOT WHAT
  rows_of "$work/$1" HKCU >"$work/$1.hkcu.rows"
  if ! cmp -s "$work/expected.rows" "$work/$1.hkcu.rows"; then
    fail "$2: HKCU's rows differ from /RegServerPerUser's (< /RegServerPerUser, > package):"
    diff "$work/expected.rows" "$work/$1.hkcu.rows" | head -20 || true
  fi
}
# Outside the product's rows: Windows Installer's own records (which Windows, too, keeps under
# HKLM for a per-user product: UserData\<user's SID>) and its empty containers, the Uninstall
# entry (Windows: under HKCU; Wine writes it under HKLM), and Wine's display driver keys (one per
# session).
hklm_bookkeeping='^[+~-]\[HKEY_LOCAL_MACHINE\\(Software\\(Wow6432Node\\)?(Microsoft\\Windows\\CurrentVersion\\(Installer(\\.*)?|Uninstall\\'"$this_product_pattern"')|Classes\\Installer(\\(Features|Products|UpgradeCodes))?)|System\\CurrentControlSet\\Control\\Video\\.*)\]$'
# Windows Installer's records of the user's products, the classes' containers, and the settings
# of Wine's console host (made by the first console program that a client starts).
hkcu_bookkeeping='^[+~-]\[HKEY_CURRENT_USER\\(Software\\(Microsoft\\Installer(\\.*)?|Classes(\\Wow6432Node)?(\\(CLSID|Interface|TypeLib))?)|Console(\\.*)?)\]$'
expect_no_other_changes() {  # BEFORE AFTER WHAT
  local root left
  for root in hkcu hklm; do
    local allowed=$hkcu_bookkeeping
    [ "$root" = hklm ] && allowed=$hklm_bookkeeping
    left=$(python3 "$here/package_registry.py" changes "$idl" "$work/$1.$root.reg" "$work/$2.$root.reg" |
      grep -viE "$allowed" || true)
    [ -z "$left" ] || fail "$3 changed ${root^^} outside the product: $(printf '%s' "$left" | head -6 | tr '\n' ' ')"
  done
}
expect_nothing_under_hklm() {  # SNAPSHOT WHAT
  [ -n "$(rows_of "$work/$1" HKLM)" ] && fail "$2 wrote product keys under HKLM: $(rows_of "$work/$1" HKLM | head -3 | tr '\n' ' ')"
  expect_no_other_changes before "$1" "$2"
}
# Windows lists a per-user product under HKCU; Wine lists it under HKLM.
uninstall_entry() {  # PREFIX -> where the product's Uninstall entry is, if anywhere
  local root views=()
  [ "$arch" = win64 ] && views=(/reg:64)
  for root in HKCU HKLM; do
    if in_prefix "$1" reg query "$root\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$this_product" \
        /v DisplayName "${views[@]}" >/dev/null 2>&1; then
      echo "$root"
      return
    fi
  done
}
snapshot "$prefix" installed
expect_user_rows installed "installed package"
expect_nothing_under_hklm installed "installed package"
expect_products "$prefix" "$package" "$version"
case "$(uninstall_entry "$prefix")" in
  HKCU) ;;
  HKLM) echo "Wine writes the per-user product's Uninstall entry under HKLM (Windows: under HKCU)" ;;
  *) fail "the installed product has no Uninstall entry" ;;
esac

# --- Both classes from 32-bit and 64-bit cscript ------------------------------------------------
# The rows above are in place. Wine's COM does not read HKCU\Software\Classes: a client there
# gets 429, which on Wine is a skip, and anything else a failure.
expect_user_classes() {  # PREFIX WHAT
  local cscript out="$work/classes.out" cscripts=("C:\\windows\\system32\\cscript.exe")
  [ "$arch" = win64 ] && cscripts+=("C:\\windows\\syswow64\\cscript.exe")
  for cscript in "${cscripts[@]}"; do
    in_prefix "$1" "$cscript" //nologo "$(windows_path "$here/package_classes.vbs")" >"$out" 2>&1 || true
    if grep -q '^ALL CHECKS PASSED' "$out" &&
       grep -qx 'served: Kelvora.morvaneCom: captured by the installed server' <(tr -d '\r' <"$out") &&
       grep -qx 'served: Kelvora.morvaneRunner: run by the installed runner' <(tr -d '\r' <"$out"); then
      grep -qF '[RunCmd2] strReturn=captured by the installed server' "$folder/_debug.log" ||
        fail "$2: the per-user server's _debug.log has no entry of the call"
    elif [ "$(grep -c '^not created: Kelvora\.morvane\(Com\|Runner\): error 429 ' <(tr -d '\r' <"$out"))" -eq 2 ]; then
      echo "SKIPPED ($2, $cscript): Wine's COM does not read HKCU\\Software\\Classes (error 429 for both classes); the per-user rows are checked above"
    else
      fail "$2 ($cscript): $(tr -d '\r' <"$out" | head -4 | tr '\n' ' ')"
    fi
    wait_for_no_server "$1"
  done
}
expect_user_classes "$prefix" "installed package"

# --- Uninstalling leaves nothing ----------------------------------------------------------------
expect_nothing_left() {  # WHAT
  [ ! -e "$user_programs" ] || fail "$1 left $(find "$user_programs" | head -5 | tr '\n' ' ')"
  snapshot "$prefix" removed
  [ -n "$(rows_of "$work/removed" HKCU)$(rows_of "$work/removed" HKLM)" ] &&
    fail "$1 left keys: $(rows_of "$work/removed" HKCU | head -5 | tr '\n' ' ')"
  expect_no_other_changes before removed "$1"
  [ -z "$(uninstall_entry "$prefix")" ] || fail "$1 left the Uninstall entry"
  expect_products "$prefix" "$package"
}
started=$(seconds)
msiexec_run "$prefix" /x "$package"
echo "uninstall: $(elapsed "$started") s"
[ "$status" -eq 0 ] || fail "msiexec /x exited with $status"
expect_nothing_left "uninstall"

# --- An older version is upgraded in place; the older one is refused afterwards -----------------
older="$work/morvaneCom-0.9-user.msi"
bash "$here/../../packaging/build_msi.sh" 0.9 "$platform" "$build/morvaneCom.exe" "$older" user >/dev/null
expect_upgrade "$prefix" "$older" "$package" "$version"
snapshot "$prefix" upgraded
expect_user_rows upgraded "upgraded package"
expect_nothing_under_hklm upgraded "upgraded package"
expect_refused_downgrade "$prefix" "$older" "$package" "$version" "$folder"
snapshot "$prefix" refused
expect_user_rows refused "after the refused downgrade"
msiexec_run "$prefix" /x "$package"
expect_nothing_left "uninstalling the upgrade"

# --- The other platform's package installs nothing ----------------------------------------------
msiexec_run "$prefix" /i "$other_package"
echo "the other platform's package: msiexec exited with $status"
[ "$status" -ne 0 ] || fail "installing $(basename "$other_package") was accepted (exit code 0)"
expect_nothing_left "the refused $(basename "$other_package")"

# --- A machine-wide install (ALLUSERS) is refused, and installs nothing --------------------------
# Windows Installer would record a machine-wide product of this user's files and HKCU rows.
for allusers in 1 2; do
  msiexec_run "$prefix" /i "$package" "ALLUSERS=$allusers"
  echo "ALLUSERS=$allusers: msiexec exited with $status"
  # 1603, which Wine's msiexec cuts to 8 bits (67).
  [ "$status" -eq 1603 ] || [ "$status" -eq 67 ] ||
    fail "installing with ALLUSERS=$allusers: msiexec exited with $status, not 1603 (a failed launch condition)"
  # Windows logs the condition's message; Wine's quiet install logs only that LaunchConditions
  # failed (its "Return value 0"), the other conditions holding here.
  log=$(tr -d '\0\r' <"$work/msiexec.log")
  grep -qF "$(launch_condition "$package" "$machine_only")" <<<"$log" ||
    grep -qE 'Action ended [^:]*:[0-9:]*: LaunchConditions\. Return value 0\.' <<<"$log" ||
    fail "installing with ALLUSERS=$allusers did not stop at the launch condition [$machine_only]: $(grep -E 'LaunchConditions|Error' <<<"$log" | head -3 | tr '\n' ' ')"
  grep -q 'InstallFiles' <<<"$log" && fail "installing with ALLUSERS=$allusers went on past the launch conditions"
  expect_nothing_left "the refused install with ALLUSERS=$allusers"
done

[ "$arch" = win64 ] || exit 0

# --- An older per-user package for 32-bit Windows is replaced by this one ------------------------
# Without its launch condition (as if an earlier build had none) it installs on 64-bit Windows;
# the x64 package of a newer version replaces it, as any upgrade does.
earlier="$work/earlier-x86.msi"
bash "$here/../../packaging/build_msi.sh" 0.9 x86 "$build/morvaneCom.exe" "$earlier" user >/dev/null
msibuild "$earlier" -q "DELETE FROM \`LaunchCondition\` WHERE \`Condition\` = 'Installed OR NOT VersionNT64'"
msiexec_run "$prefix" /i "$earlier"
[ "$status" -eq 0 ] || fail "installing the 0.9 package for 32-bit Windows without its launch condition: msiexec exited with $status"
msiexec_run "$prefix" /i "$package"
[ "$status" -eq 0 ] || fail "installing $(basename "$package") over it: msiexec exited with $status"
expect_product_codes "$prefix" "$package" "$this_product"
snapshot "$prefix" replaced
expect_user_rows replaced "the x64 package in place of the older one"
msiexec_run "$prefix" /x "$package"
expect_nothing_left "uninstalling the x64 package that replaced the older one"

# --- Beside the machine-wide package -----------------------------------------------------------
# Both are installed; a client is served (on Windows a non-elevated client by the per-user server,
# an elevated one by the machine-wide server; Wine's COM reads HKLM alone, so here the machine-wide
# one serves); removing either leaves the other's files and rows whole.
machine_folder=$(install_folder "$prefix")
msiexec_run "$prefix" /i "$machine_package"
[ "$status" -eq 0 ] || fail "installing $(basename "$machine_package"): msiexec exited with $status"
snapshot "$prefix" machine
rows_of "$work/machine" HKLM >"$work/machine.hklm.rows"
[ -s "$work/machine.hklm.rows" ] || fail "the machine-wide package wrote no rows"
msiexec_run "$prefix" /i "$package"
[ "$status" -eq 0 ] || fail "installing $(basename "$package") beside it: msiexec exited with $status"
expect_products "$prefix" "$package" "$version"
expect_products "$prefix" "$machine_package" "$version"
expect_machine_whole() {  # SNAPSHOT WHAT
  rows_of "$work/$1" HKLM >"$work/$1.hklm.rows"
  cmp -s "$work/machine.hklm.rows" "$work/$1.hklm.rows" ||
    fail "$2: the machine-wide rows changed: $(diff "$work/machine.hklm.rows" "$work/$1.hklm.rows" | head -4 | tr '\n' ' ')"
  [ -f "$machine_folder/morvaneCom.exe" ] || fail "$2: the machine-wide morvaneCom.exe is gone"
}
expect_user_whole() {  # SNAPSHOT WHAT
  expect_user_rows "$1" "$2"
  [ -f "$folder/morvaneCom.exe" ] && [ -f "$folder/_debug.log" ] || fail "$2: the per-user files are gone"
}
snapshot "$prefix" both
expect_machine_whole both "both installed"
expect_user_whole both "both installed"
expect_capture "$prefix" "both installed (the machine-wide server)"

msiexec_run "$prefix" /x "$package"
snapshot "$prefix" machine-left
expect_machine_whole machine-left "the per-user package removed"
[ -n "$(rows_of "$work/machine-left" HKCU)" ] && fail "removing the per-user package left HKCU rows"
[ ! -e "$user_programs" ] || fail "removing the per-user package left $user_programs"
expect_capture "$prefix" "the per-user package removed"

msiexec_run "$prefix" /i "$package"
[ "$status" -eq 0 ] || fail "installing $(basename "$package") again: msiexec exited with $status"
msiexec_run "$prefix" /x "$machine_package"
snapshot "$prefix" user-left
expect_user_whole user-left "the machine-wide package removed"
[ -n "$(rows_of "$work/user-left" HKLM)" ] && fail "removing the machine-wide package left HKLM rows"
[ ! -e "$(program_files "$prefix")/Kelvora" ] || fail "removing the machine-wide package left its folder"
expect_products "$prefix" "$machine_package"
expect_user_classes "$prefix" "the machine-wide package removed"
msiexec_run "$prefix" /x "$package"
expect_nothing_left "uninstalling the per-user package last"
