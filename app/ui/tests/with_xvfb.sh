#!/usr/bin/env bash
# Runs a command on a private Xvfb display with the xcb platform and Mesa's llvmpipe, so that
# pictures show what the GL renderer draws (the offscreen and software paths drop effects).
# Xvfb picks a free display number itself and is ended by its own PID.
set -euo pipefail
fdfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 "${KORVID_XVFB_SCREEN:-1280x1024x24}" -nolisten tcp -noreset 3>"$fdfile" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -f "$fdfile"' EXIT
for _ in $(seq 1 100); do
  [ -s "$fdfile" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
export DISPLAY=":$(head -n1 "$fdfile")"
export QT_QPA_PLATFORM=xcb
export LIBGL_ALWAYS_SOFTWARE=1
export GALLIUM_DRIVER=llvmpipe
unset QT_QUICK_BACKEND
# The usable area a desktop's panel leaves ("x, y, width, height"), as a window manager publishes it.
if [ -n "${KORVID_XVFB_WORKAREA:-}" ]; then
  xprop -root -f _NET_SUPPORTED 32a -set _NET_SUPPORTED _NET_WORKAREA
  xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA "$KORVID_XVFB_WORKAREA"
fi
"$@"
