# Sourced: the Wine settings every test and script of this project uses.
# morvane_wine_prefix PREFIX exports WINEPREFIX and makes the prefix ready (once, under a lock).

morvane_wine_prefix() {
  export WINEPREFIX=$1
  export WINEARCH=${MORVANE_WINEARCH:-win32}
  export WINEDEBUG=${WINEDEBUG:--all}
  # No Mono or Gecko installers: nothing here needs them, and they would want the network.
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.morvane-ready" ]; then
      wineserver -p </dev/null >/dev/null 2>&1 || true
      wine wineboot -i </dev/null >/dev/null 2>&1
      # No display here: the null driver keeps Wine from looking for one in every process.
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
      touch "$WINEPREFIX/.morvane-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
  # Keep one wineserver running, detached from our output, for all the processes to come. When
  # it had to be started, start the prefix's services now too: the first Wine process would
  # otherwise start them, and they would keep that process's output open (ctest waits on it).
  if wineserver -p </dev/null >/dev/null 2>&1; then
    wine wineboot </dev/null >/dev/null 2>&1 || true
  fi
}

morvane_wine_stop() {
  WINEPREFIX=$1 wineserver -k </dev/null >/dev/null 2>&1 || true
}

# The Windows form of a Unix path: Wine maps drive Z: to the root of the file system.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
