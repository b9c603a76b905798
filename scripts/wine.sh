# Sourced by the test and main-job scripts: a Wine session for one run.
#   wine_start DIR   fresh prefix in DIR/prefix, an Xvfb display with a compositing
#                    manager, a lasting wineserver
#   wine_stop        stops what wine_start started, by process id
# Exports WINEPREFIX, DISPLAY, WINEDEBUG and WINEDLLOVERRIDES for the programs run meanwhile.

wine_xvfb_pid=
wine_server_pid=
wine_xcomp_pid=

wine_start() {
  local dir=$1
  rm -rf "$dir/prefix"
  mkdir -p "$dir/prefix"
  export WINEPREFIX=$dir/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # The display must exist before the prefix's first process, else Wine settles on 1024x768.
  local fdfile=$dir/xvfb.display
  rm -f "$fdfile"
  # Sessions in namespaces of their own all take display 0 (each sees the others'
  # lock as stale), and Xvfb compiles its keymap into a file named by the display: two
  # starting at once may fail on it ("Failed to activate virtual core keyboard"), and
  # the next try succeeds.
  local i try
  for try in 1 2 3; do
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fdfile" >"$dir/xvfb.log" 2>&1 &
    wine_xvfb_pid=$!
    for i in $(seq 1 100); do
      [ -s "$fdfile" ] && break
      kill -0 "$wine_xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -s "$fdfile" ] && break
    kill "$wine_xvfb_pid" 2>/dev/null
    wait "$wine_xvfb_pid" 2>/dev/null
    wine_xvfb_pid=
    sleep "$try"
  done
  [ -s "$fdfile" ] || { echo "wine: Xvfb did not start: $(tail -3 "$dir/xvfb.log" | tr '\n' ' ')" >&2; return 1; }
  export DISPLAY=:$(head -1 "$fdfile")
  # Layered windows blend their partial alpha only under a compositing manager.
  if command -v xcompmgr >/dev/null; then
    xcompmgr >"$dir/xcompmgr.log" 2>&1 &
    wine_xcomp_pid=$!
  fi
  /usr/lib/wine/wineserver -p >/dev/null 2>&1 &
  wine_server_pid=$!
  /usr/lib/wine/wine64 wineboot -i >"$dir/wineboot.log" 2>&1 || true
  /usr/lib/wine/wine64 winecfg /v win10 >>"$dir/wineboot.log" 2>&1 || true
  # A program that crashes prints Wine's backtrace and ends, instead of waiting at a
  # crash dialog that nobody closes until the test's time-out.
  /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    >>"$dir/wineboot.log" 2>&1 || true
  # Wine's Direct3D here is OpenGL drawn in software on Xvfb: the first DXGI factory
  # made a GL context for it, which on a busy machine took more than a minute and
  # held the capture's start (a program thread seen in ChoosePixelFormat under
  # CreateDXGIFactory1). Wine duplicates no desktop either way, and the factory
  # without a renderer still lists the outputs.
  /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Direct3D' /v renderer /t REG_SZ /d no3d /f \
    >>"$dir/wineboot.log" 2>&1 || true
}

wine_stop() {
  if [ -n "${WINEPREFIX:-}" ]; then
    /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
  fi
  if [ -n "$wine_server_pid" ]; then kill "$wine_server_pid" 2>/dev/null || true; wait "$wine_server_pid" 2>/dev/null || true; fi
  if [ -n "$wine_xcomp_pid" ]; then kill "$wine_xcomp_pid" 2>/dev/null || true; wait "$wine_xcomp_pid" 2>/dev/null || true; fi
  if [ -n "$wine_xvfb_pid" ]; then kill "$wine_xvfb_pid" 2>/dev/null || true; wait "$wine_xvfb_pid" 2>/dev/null || true; fi
  wine_server_pid=
  wine_xvfb_pid=
  wine_xcomp_pid=
}

# The Windows form of a Unix path: Wine maps the Unix root to drive Z:.
wine_path() {
  local p=$1
  echo "Z:${p//\//\\}"
}
