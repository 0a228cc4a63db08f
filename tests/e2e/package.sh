#!/usr/bin/env bash
# The Windows Installer package, installed and removed by Wine's msiexec in prefixes of its own:
#   package.sh BUILD_DIR win32|win64 PACKAGE VERSION OTHER_PACKAGE
# win32: the 32-bit package in a 32-bit prefix; win64: the x64 package in a 64-bit prefix, whose
# registry has both views. OTHER_PACKAGE is the other platform's package of the same version.
# Checks: the quiet install writes exactly the keys and values that /RegServer writes (compared
# with a second, clean prefix); the installed server is created from cscript and captures a line;
# uninstalling leaves no file, key, ProgID, AppID or folder; an older version is upgraded in place
# to one product; installing the older one again is refused; the other platform's package installs
# nothing; on win64, the x64 package replaces a 32-bit package of its version that an earlier
# build (without the launch condition) let onto 64-bit Windows.
# Wine's msiexec cuts exit codes to 8 bits and answers 0 for removing what is not installed:
# every step is checked by its effects.
set -euo pipefail
build=$(cd "$1" && pwd)
arch=$2
package=$3
version=$4
other_package=$5
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
suffix=${arch#win}
work="$build/e2e/package$suffix"
prefix="$build/wineprefix-msi$suffix"
reference="$build/wineprefix-msi$suffix-ref"
rm -rf "$work"
mkdir -p "$work"

source "$here/package_lib.sh"
package_test_start "$prefix" "$reference"

[ -f "$package" ] || { fail "no package at $package"; exit 1; }
[ -f "$other_package" ] || { fail "no package at $other_package"; exit 1; }

# --- What the package declares: its platform, version and the log's access list ---------------
template=Intel
[ "$arch" = win64 ] && template=x64
msiinfo suminfo "$package" | grep -qx "Template: $template;1033" ||
  fail "the package's platform is not $template: $(msiinfo suminfo "$package" | grep Template)"
msiinfo export "$package" Property | tr -d '\r' | grep -qxF "ProductVersion"$'\t'"$version" ||
  fail "the package's ProductVersion is not $version"
# Users may only append to the log (SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_APPEND_DATA);
# Wine's msiexec does not apply this table, Windows Installer 5.0 does.
msiinfo export "$package" MsiLockPermissionsEx | tr -d '\r' |
  grep -qxF "DebugLogAccess"$'\t'"DebugLog"$'\t'"File"$'\t'"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x100084;;;BU)"$'\t' ||
  fail "the package does not limit users to appending to _debug.log"
expect_launch_conditions "$package" "$other_package"

# --- Two clean prefixes, made side by side ----------------------------------------------------
started=$(seconds)
fresh_prefix "$prefix" &
fresh_prefix "$reference" &
wait
echo "two new $arch prefixes: $(elapsed "$started") s"

# --- The reference: /RegServer of the same program, in the folder the package installs to -----
mkdir -p "$(install_folder "$reference")"
cp "$build/morvaneCom.exe" "$(install_folder "$reference")/morvaneCom.exe"
in_prefix "$reference" "$(install_folder "$reference")/morvaneCom.exe" /RegServer >/dev/null 2>&1 ||
  fail "/RegServer in the reference prefix"
product_keys "$reference" "$work/regserver.keys"
expect_every_identifier "$work/regserver.keys" "/RegServer"

# --- A quiet install writes what /RegServer writes ---------------------------------------------
product_keys "$prefix" "$work/before.keys"
[ -s "$work/before.keys" ] && fail "the new prefix already has keys of the product"
started=$(seconds)
msiexec_run "$prefix" /i "$package"
echo "install: $(elapsed "$started") s"
[ "$status" -eq 0 ] || fail "msiexec /i exited with $status"
folder=$(install_folder "$prefix")
[ -f "$folder/morvaneCom.exe" ] || fail "no $folder/morvaneCom.exe"
[ -f "$folder/_debug.log" ] || fail "no $folder/_debug.log"
product_keys "$prefix" "$work/installed.keys"
expect_same_keys "$work/regserver.keys" "$work/installed.keys" "installed package"
expect_products "$prefix" "$package" "$version"

# --- The installed server works ---------------------------------------------------------------
expect_capture "$prefix" "installed package"

# --- A rebuilt package of the installed version is the same product, not a second one ---------
platform=x86
[ "$arch" = win64 ] && platform=x64
bash "$here/../../packaging/build_msi.sh" "$version" "$platform" "$build/morvaneCom.exe" \
  "$work/rebuilt.msi" >/dev/null
msiexec_run "$prefix" /i "$work/rebuilt.msi"
echo "installing a rebuilt $version over $version: msiexec exited with $status"
expect_products "$prefix" "$package" "$version"

# --- Uninstalling leaves nothing: no file, no folder, no key, no ProgID, no product ------------
# Nothing else under the classes either: at most the installer's own empty containers, which
# Windows has from the start.
classes_text() { iconv -f UTF-16 -t UTF-8 "$1" | tr -d '\r' | sed '/^$/d'; }
installer_containers='^\[HKEY_LOCAL_MACHINE\\Software\\Classes\\Installer(\\(Features|Products|UpgradeCodes))?\]$'
expect_nothing_left() {  # WHAT
  [ ! -e "$(program_files "$prefix")/Kelvora" ] ||
    fail "$1 left $(find "$(program_files "$prefix")/Kelvora" | head -5 | tr '\n' ' ')"
  product_keys "$prefix" "$work/removed.keys"
  [ -s "$work/removed.keys" ] && fail "$1 left keys: $(head -5 "$work/removed.keys" | tr '\n' ' ')"
  local progid left
  while IFS= read -r progid; do
    in_prefix "$prefix" reg query "HKLM\\Software\\Classes\\$progid" >/dev/null 2>&1 &&
      fail "$1 left the ProgID $progid"
  done <"$work/regserver.keys.progids"
  local appid
  while IFS= read -r appid; do
    in_prefix "$prefix" reg query "HKLM\\Software\\Classes\\$appid" >/dev/null 2>&1 &&
      fail "$1 left the key $appid"
  done <"$work/regserver.keys.appids"
  left=$(diff <(classes_text "$work/before.keys.reg") <(classes_text "$work/removed.keys.reg") |
    sed -n 's/^[<>] //p' | grep -vE "$installer_containers" || true)
  [ -z "$left" ] || fail "$1 changed HKLM\\Software\\Classes: $(printf '%s' "$left" | head -8 | tr '\n' ' ')"
  expect_products "$prefix" "$package"
}
started=$(seconds)
msiexec_run "$prefix" /x "$package"
echo "uninstall: $(elapsed "$started") s"
[ "$status" -eq 0 ] || fail "msiexec /x exited with $status"
expect_nothing_left "uninstall"

# --- An older version is upgraded in place; the older one is refused afterwards ---------------
older="$work/morvaneCom-0.9.msi"
bash "$here/../../packaging/build_msi.sh" 0.9 "$platform" "$build/morvaneCom.exe" "$older" >/dev/null
expect_upgrade "$prefix" "$older" "$package" "$version"
product_keys "$prefix" "$work/upgraded.keys"
expect_same_keys "$work/regserver.keys" "$work/upgraded.keys" "upgraded package"
expect_capture "$prefix" "upgraded package"

expect_refused_downgrade "$prefix" "$older" "$package" "$version" "$folder"
product_keys "$prefix" "$work/refused.keys"
expect_same_keys "$work/regserver.keys" "$work/refused.keys" "after the refused downgrade"

msiexec_run "$prefix" /x "$package"
expect_nothing_left "uninstalling the upgrade"
# Removing what is not installed: Wine's msiexec answers 0, Windows 1605; either way nothing changes.
msiexec_run "$prefix" /x "$package"
echo "removing what is not installed: msiexec exited with $status"
expect_nothing_left "a second uninstall"

# --- The other platform's package installs nothing ---------------------------------------------
# The 32-bit package on 64-bit Windows stops at its launch condition (1603). The x64 package on
# 32-bit Windows is refused for its platform (1633, "Template Summary") before the launch
# conditions are looked at: Wine does so too, so its own condition is not seen acting here.
msiexec_run "$prefix" /i "$other_package"
echo "the other platform's package: msiexec exited with $status"
[ "$status" -ne 0 ] || fail "installing $(basename "$other_package") was accepted (exit code 0)"
expect_nothing_left "the refused $(basename "$other_package")"

# --- The x64 package replaces a 32-bit one of its version ----------------------------------------
# A 32-bit package of an earlier build had no launch condition and installed on 64-bit Windows:
# here the current one without it (the same product code). Installing the x64 package of the same
# version removes it first (the upgrade row includes this version), so that the two are never
# installed together.
if [ "$arch" = win64 ]; then
  earlier="$work/earlier-x86.msi"
  cp "$other_package" "$earlier"
  msibuild "$earlier" -q "DELETE FROM \`LaunchCondition\` WHERE \`Condition\` = 'Installed OR NOT VersionNT64'"
  msiexec_run "$prefix" /i "$earlier"
  [ "$status" -eq 0 ] || fail "installing the 32-bit package without its launch condition: msiexec exited with $status"
  expect_product_codes "$prefix" "$package" "$(product_code "$earlier")"
  msiexec_run "$prefix" /i "$package"
  [ "$status" -eq 0 ] || fail "installing $(basename "$package") over the 32-bit package: msiexec exited with $status"
  expect_product_codes "$prefix" "$package" "$(product_code "$package")"
  product_keys "$prefix" "$work/replaced.keys"
  expect_same_keys "$work/regserver.keys" "$work/replaced.keys" "the x64 package in place of the 32-bit one"
  msiexec_run "$prefix" /x "$package"
  expect_nothing_left "uninstalling the x64 package that replaced the 32-bit one"
fi
