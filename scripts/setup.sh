#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages. Idempotent: when every
# tool is already present it only checks and returns.
set -euo pipefail

packages=(
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools
  wine wine32:i386 wine64 libwine-dev:i386
  cmake make googletest python3
  msitools wixl osslsigncode openssl
)

have_all() {
  command -v i686-w64-mingw32-g++-posix >/dev/null &&
  command -v x86_64-w64-mingw32-g++-posix >/dev/null &&
  command -v i686-w64-mingw32-widl >/dev/null &&
  command -v wine >/dev/null && command -v cmake >/dev/null && command -v python3 >/dev/null &&
  command -v wixl >/dev/null && command -v msiinfo >/dev/null && command -v osslsigncode >/dev/null &&
  command -v openssl >/dev/null &&
  [ -d /usr/src/googletest ] &&
  [ -f /usr/include/wine/wine/windows/oaidl.idl ] &&
  [ -f /usr/lib/i386-linux-gnu/wine/i386-windows/stdole2.tlb ] &&
  [ -x /usr/lib/wine/wine64 ]
}

if have_all; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
