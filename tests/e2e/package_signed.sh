#!/usr/bin/env bash
# The signing settings, with a throwaway self-signed certificate made here:
#   package_signed.sh SOURCE_DIR BUILD_DIR
# configures a build directory of its own (BUILD_DIR/signed) with MORVANE_SIGN_CERT and
# MORVANE_SIGN_PASSWORD_FILE, builds the packages, and checks that osslsigncode accepts the
# program and the four packages (and the program inside a machine-wide and a per-user package)
# with that certificate as the trusted root; that the main build's files are not signed; that the
# signed server, installed from the signed package and registered by /RegServer, is created from
# cscript and works; and that the signed per-user package installs the signed server.
# Windows would also check the signature against its own trusted roots (Wine does not look).
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
arch=win32
work="$build/e2e/package-signed"
signed="$build/signed"
prefix="$build/wineprefix-msi-signed"
rm -rf "$work"
mkdir -p "$work"

source "$here/package_lib.sh"
package_test_start "$prefix"

# The prefix is made while the certificate and the signed build are.
fresh_prefix "$prefix" >/dev/null 2>&1 &
prefix_made=$!

# --- A throwaway code-signing certificate, its key in a password-protected PKCS#12 file -------
printf 'throwaway-%s\n' "$RANDOM$RANDOM" >"$work/password"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=morvaneCom test signer" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/signer.pfx" \
  -passout "file:$work/password"
rm -f "$work/key.pem"

# --- The signed build: its own directory, so that the main build stays unsigned ----------------
cmake -S "$source_dir" -B "$signed" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DMORVANE_SIGN_CERT="$work/signer.pfx" -DMORVANE_SIGN_PASSWORD_FILE="$work/password" >"$work/configure.log"
# Linked (and so signed) again on every run: the certificate is new each time.
rm -f "$signed/morvaneCom.exe"
if ! cmake --build "$signed" --target msi -j 4 >"$work/build.log" 2>&1; then
  tail -20 "$work/build.log"
  fail "the signed build failed"
  exit 1
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$signed/CMakeCache.txt")

expect_signed() {  # FILE
  if ! osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.out" 2>&1; then
    fail "osslsigncode does not accept $1: $(grep -iE 'fail|error' "$work/verify.out" | head -3 | tr '\n' ' ')"
  fi
}
expect_unsigned() {  # FILE
  if osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >/dev/null 2>&1; then
    fail "$1 is signed, though its build has no certificate"
  fi
}
packages=("$signed/morvaneCom-$version.msi" "$signed/morvaneCom-$version-x64.msi"
          "$signed/morvaneCom-$version-user.msi" "$signed/morvaneCom-$version-user-x64.msi")
for file in "$signed/morvaneCom.exe" "${packages[@]}"; do expect_signed "$file"; done
# The program inside the packages is the signed one.
for package in "${packages[0]}" "${packages[2]}"; do
  rm -rf "$work/extracted"
  msiextract -C "$work/extracted" "$package" >/dev/null
  expect_signed "$(find "$work/extracted" -name morvaneCom.exe | head -1)"
done
for file in "$build/morvaneCom.exe" "$build/morvaneCom-$version.msi" "$build/morvaneCom-$version-user.msi"; do
  [ -f "$file" ] && expect_unsigned "$file"
done

# --- The signed server, installed from the signed package, then registered by /RegServer -------
wait "$prefix_made"
msiexec_run "$prefix" /i "${packages[0]}"
[ "$status" -eq 0 ] || fail "installing the signed package: msiexec exited with $status"
expect_capture "$prefix" "signed package"
msiexec_run "$prefix" /x "${packages[0]}"
[ ! -e "$(install_folder "$prefix")" ] || fail "uninstalling the signed package left its folder"

# The signed per-user package installs the signed server into the user's folder.
msiexec_run "$prefix" /i "${packages[2]}"
[ "$status" -eq 0 ] || fail "installing the signed per-user package: msiexec exited with $status"
expect_signed "$(user_install_folder "$prefix")/morvaneCom.exe"
msiexec_run "$prefix" /x "${packages[2]}"
[ ! -e "$(user_install_folder "$prefix")" ] || fail "uninstalling the signed per-user package left its folder"

folder=$(install_folder "$prefix")
mkdir -p "$folder"
cp "$signed/morvaneCom.exe" "$folder/morvaneCom.exe"
in_prefix "$prefix" "$folder/morvaneCom.exe" /RegServer >/dev/null 2>&1 || fail "/RegServer of the signed server"
expect_capture "$prefix" "signed server after /RegServer"
in_prefix "$prefix" "$folder/morvaneCom.exe" /UnRegServer >/dev/null 2>&1 || fail "/UnRegServer of the signed server"
