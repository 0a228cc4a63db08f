#!/usr/bin/env bash
# Builds a Windows Installer package from morvaneCom.wxs with wixl:
#   build_msi.sh VERSION PLATFORM SERVER_EXE OUTPUT.msi [SCOPE]
# PLATFORM is x86 (32-bit Windows) or x64 (64-bit Windows: the registration in both registry
# views). SCOPE is machine (the default: every user, by an administrator) or user (the installing
# user alone, no administrator needed). With MORVANE_SIGN_CERT set (see sign.sh), the package is
# signed after it is built; SERVER_EXE is packed as it is (the build signs it first).
set -euo pipefail
if [ $# -ne 4 ] && [ $# -ne 5 ]; then
  echo "usage: build_msi.sh VERSION x86|x64 SERVER_EXE OUTPUT.msi [machine|user]" >&2
  exit 2
fi
version=$1 platform=$2 server=$3 output=$4 scope=${5:-machine}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
case "$platform" in x86|x64) ;; *) echo "build_msi.sh: unknown platform $platform" >&2; exit 2 ;; esac
case "$scope" in machine|user) ;; *) echo "build_msi.sh: unknown scope $scope" >&2; exit 2 ;; esac

# The file name of a package: morvaneCom-VERSION[-user][-x64].msi.
package_name() {  # PLATFORM [SCOPE]
  local name="morvaneCom-$version"
  [ "${2:-$scope}" = user ] && name+=-user
  [ "$1" = x64 ] && name+=-x64
  echo "$name.msi"
}
other_platform=x64
[ "$platform" = x64 ] && other_platform=x86

# wixl takes the files' Source paths relative to where it runs (an absolute one crashes it):
# everything it packs is staged in a folder of its own.
stage="$output.stage"
rm -rf "$stage"
mkdir -p "$stage"
cp "$here/morvaneCom.wxs" "$stage/"
cp "$server" "$stage/morvaneCom.exe"
: >"$stage/_debug.log"
wxi() {  # VIEW OUTPUT [PART]
  python3 "$here/registry_wxi.py" "$here/registry.rows" "$1" "$scope" "$stage/$2" "${@:3}"
}
wxi 64 registry64.wxi
if [ "$scope" = machine ]; then
  wxi 32 registry32.wxi
else
  # The per-user package's 32-bit view in two components (see morvaneCom.wxs).
  wxi 32 registry32-classes.wxi classes
  wxi 32 registry32-libraries.wxi libraries
fi

# One product code per version, platform and scope, the same in every build of it: installing a
# rebuilt package of the installed version is then a reinstall of that product, never a second
# product beside it (the upgrade only replaces lower versions). The machine-wide packages' names
# are those of the first builds, which had no scope.
product_name=$platform
[ "$scope" = user ] && product_name="user-$platform"
product_code=$(python3 -c 'import sys, uuid
print(str(uuid.uuid5(uuid.UUID("1d3c52b4-6a43-4a5e-9f07-4e3a1b0b7c21"), "morvaneCom/" + sys.argv[1] + "/" + sys.argv[2])).upper())' \
  "$product_name" "$version")
(cd "$stage" && wixl --arch "$platform" -D "Version=$version" -D "Platform=$platform" \
  -D "Scope=$scope" -D "OtherPackage=$(package_name "$other_platform")" \
  -D "MachinePackage=$(package_name "$platform" machine)" \
  -D "ProductCode=$product_code" -o package.msi morvaneCom.wxs)
if [ "$scope" = machine ]; then
  # wixl knows no permission elements: the log's access list goes in as a table of its own.
  msibuild "$stage/package.msi" -i "$here/MsiLockPermissionsEx.idt"
else
  # wixl 0.101 ignores RemoveFolder's Directory and puts every row on the component's folder
  # (UserProgramsFolder): each goes back to the folder its name says.
  for folder in ServerFolder KelvoraFolder; do
    msibuild "$stage/package.msi" \
      -q "UPDATE \`RemoveFile\` SET \`DirProperty\` = '$folder' WHERE \`FileKey\` = 'Remove$folder'"
  done
fi
# The upgrade row detects the versions below this one; with msidbUpgradeAttributesVersionMaxInclusive
# (0x200) it detects this version too ("Upgrade Table"), which wixl 0.101's MajorUpgrade cannot say
# (it ignores AllowSameVersionUpgrades). This version of the same platform is this very product
# (one product code per version and platform), which FindRelatedProducts never finds: it runs
# only when a product is first installed ("FindRelatedProducts Action"). So what the row adds is
# the same version of the other platform's package, which the install then removes. Attributes
# is part of the table's key: the row is replaced, not updated.
upgrade_code=$(msiinfo export "$stage/package.msi" Property | tr -d '\r' |
  awk -F '\t' '$1 == "UpgradeCode" { print toupper($2) }')
msibuild "$stage/package.msi" \
  -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'" \
  -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`)
      VALUES ('$upgrade_code', '$version', 513, 'WIX_UPGRADE_DETECTED')"
if [ -n "${MORVANE_SIGN_CERT:-}" ]; then
  bash "$here/sign.sh" "$stage/package.msi"
fi
mv "$stage/package.msi" "$output"
rm -rf "$stage"
echo "built $output"
