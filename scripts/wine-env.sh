# Sourced: the Wine settings every test and script of this project uses.
# morvane_wine_prefix PREFIX exports WINEPREFIX and makes the prefix ready: created on first use,
# its wineserver running detached, its start-up over (under a lock, so callers never overlap).
# MORVANE_WINE_TEMPLATE=0 makes a new prefix with Wine's own set-up instead of from the template.

morvane_wine_prefix() {
  export WINEPREFIX=$1
  export WINEARCH=${MORVANE_WINEARCH:-win32}
  export WINEDEBUG=${WINEDEBUG:--all}
  # No Mono or Gecko installers: nothing here needs them, and they would want the network.
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    morvane_wine_from_template
    morvane_wine_boot
  ) 9>"$WINEPREFIX.lock"
}

# Wine's own programs and libraries in a prefix: written by Wine only when it updates a prefix to
# another Wine version, and then with the same content for every prefix.
morvane_wine_binaries='.*\.(dll|exe|drv|sys|ocx|acm|cpl|tlb|ax|ds|nls|mui|com|vxd|sdb|ttf|ttc|fon|msstyles|[a-z]+16)$'

# A new prefix starts as a copy of the pristine prefix of its architecture that lies beside it
# (wineprefix-template-win32 or -win64: made once, then never run): Wine's binaries are hard links
# to the template's, the registry and every other file a copy of the prefix's own. So a prefix
# costs a few MiB of disk instead of 0.6 GiB (1.3 GiB for win64), which lets the tests' many
# prefixes fit a small disk, and a fresh one is ready in seconds. The copy is as clean as a prefix
# Wine has just made: nothing ever ran in the template after its set-up.
morvane_wine_from_template() {
  [ -e "$WINEPREFIX/system.reg" ] && return 0
  [ "${MORVANE_WINE_TEMPLATE:-1}" = 0 ] && return 0
  local template
  template=$(morvane_wine_template "$WINEPREFIX" "$WINEARCH")
  (
    flock 9
    morvane_wine_make_template "$template"
  ) 9>"$template.lock"
  cp -al "$template/." "$WINEPREFIX/"
  rm -f "$WINEPREFIX/.morvane-ready" "$WINEPREFIX/.morvane-template"
  # Replaces each link by a copy (never writes through it, which would change the template).
  (cd "$template" &&
    find . -type f ! -name .morvane-template ! -name .morvane-ready -regextype posix-extended \
      ! -iregex "$morvane_wine_binaries" -print0 |
      xargs -0 -r cp -p --parents --remove-destination -t "$WINEPREFIX")
}

# The template of an architecture for a prefix: beside it.
morvane_wine_template() { echo "$(dirname "$1")/wineprefix-template-$2"; }  # PREFIX ARCH

# Made by Wine's own set-up, then ended (the wineserver saves the registry as it ends).
morvane_wine_make_template() {  # TEMPLATE
  [ -f "$1/.morvane-template" ] && return 0
  rm -rf "$1"
  mkdir -p "$1"
  (
    export WINEPREFIX=$1
    morvane_wine_boot
    morvane_wine_end
  )
  [ "$WINEARCH" = win64 ] && morvane_wine_share_32bit_binaries "$1"
  touch "$1/.morvane-template"
}

# A 64-bit prefix's 32-bit binaries (syswow64) are the 32-bit prefix's (system32): where they are
# the same file, the 64-bit template links to the 32-bit one's, if there is one. 0.5 GiB less.
morvane_wine_share_32bit_binaries() {  # TEMPLATE64
  local win32 wow64="$1/drive_c/windows/syswow64" file twin
  win32=$(morvane_wine_template "$1" win32)
  [ -f "$win32/.morvane-template" ] || return 0
  win32="$win32/drive_c/windows/system32"
  while IFS= read -r -d '' file; do
    twin="$win32/${file#"$wow64/"}"
    if [ -f "$twin" ] && cmp -s "$file" "$twin"; then ln -f "$twin" "$file"; fi
  done < <(find "$wow64" -type f -regextype posix-extended -iregex "$morvane_wine_binaries" -print0)
  return 0
}

# Starts the prefix's wineserver if none runs, and boots the session it serves. The server is
# persistent and detached from our output: a wineserver started by a test's process would hold
# that test's output open. It needs the prefix's directory to exist.
#
# Wine's loader boots a session itself: the first process runs wineboot (which also makes a new
# prefix) and waits for it. So one quiet process does it; an explicit `wineboot -i` on top of that
# initialises the prefix a second time and starts a second services.exe, after which COM cannot
# start RpcSs ("Failed to start RpcSs service") and activation fails.
morvane_wine_boot() {
  local started=
  # Neither the server nor the processes it serves may keep the lock's descriptor (9) open.
  if wineserver -p </dev/null >/dev/null 2>&1 9>&-; then started=1; fi
  if [ -z "$started" ] && [ -f "$WINEPREFIX/.morvane-ready" ]; then return 0; fi
  # No display here: the null driver keeps Wine from looking for one in every process.
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 9>&-
  morvane_wine_settle
  touch "$WINEPREFIX/.morvane-ready"
}

# The ids of the Windows processes of this prefix, or with "server" of its wineserver.
morvane_wine_processes() {
  local exe pid names=(-lname '*/wine' -o -lname '*/wine64' -o -lname '*/wine-preloader' -o
    -lname '*/wine64-preloader')
  [ "${1:-}" = server ] && names=(-lname '*/wineserver*')
  for exe in $(find /proc -mindepth 2 -maxdepth 2 -name exe \( "${names[@]}" \) 2>/dev/null); do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    grep -qzxF "WINEPREFIX=$WINEPREFIX" "/proc/$pid/environ" 2>/dev/null && echo "$pid"
  done
  return 0
}

# The ids of the morvaneCom.exe processes (any registration's copy) of a prefix, by default
# $WINEPREFIX.
morvane_server_processes() {
  local prefix=${1:-$WINEPREFIX} cmdline pid
  for cmdline in $(grep -lais 'morvaneCom\.exe' /proc/[0-9]*/cmdline); do
    pid=${cmdline#/proc/}
    pid=${pid%/cmdline}
    grep -qzxF "WINEPREFIX=$prefix" "/proc/$pid/environ" 2>/dev/null && echo "$pid"
  done
  return 0
}

# Waits until the session's start-up is over: the services go on starting (and a new prefix's
# explorer goes) for a few seconds after the first process returns. Settled means the same
# processes for a whole second. `wineserver -w` cannot tell this: it waits for a persistent
# server's end, which never comes. Bounded: a prefix that never settles costs 60 s, then goes on.
morvane_wine_settle() {
  local previous= current steady=0 deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    current=$(morvane_wine_processes | tr '\n' ' ')
    if [ "$current" = "$previous" ]; then
      steady=$((steady + 1))
      [ "$steady" -ge 10 ] && return 0
    else
      steady=0
    fi
    previous=$current
    sleep 0.1
  done
  echo "wine-env.sh: the Wine session of $WINEPREFIX was still starting after 60 s" >&2
  return 0
}

# Ends every process of the prefix (a hung server, a stuck client, their class registrations in
# the wineserver) and starts a new, settled session.
morvane_wine_restart() {
  morvane_wine_end
  morvane_wine_prefix "$WINEPREFIX"
}

# Ends every process of $WINEPREFIX and its wineserver, and waits (up to 10 s) until they are gone.
morvane_wine_end() {
  local tries
  wineserver -k </dev/null >/dev/null 2>&1 9>&- || true
  for tries in $(seq 100); do
    [ -z "$(morvane_wine_processes)$(morvane_wine_processes server)" ] && break
    sleep 0.1
  done
}

morvane_wine_stop() {
  WINEPREFIX=$1 wineserver -k </dev/null >/dev/null 2>&1 || true
}

# The Windows form of a Unix path: Wine maps drive Z: to the root of the file system.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
