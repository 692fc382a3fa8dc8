#!/bin/sh
# own_xvfb.sh <test> [args...]
# Runs one GUI test on an X server of its own. Tests that share a server
# take the keyboard focus from each other: every window a test shows asks
# to be activated, and with no window manager the server hands it the focus
# at once, so a key press meant for another test's window reaches no item.
# The server's number comes from -displayfd, so parallel tests never collide,
# and it is given a parent-death signal, so it ends with the test however
# the test ends (the test replaces this shell below).
dir=$(mktemp -d "${TMPDIR:-/tmp}/korvalin-xvfb.XXXXXX") || exit 1
setpriv --pdeathsig KILL Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$dir/display" 2>"$dir/log" </dev/null &
server=$!
tries=0
until grep -q '^[0-9][0-9]*$' "$dir/display" 2>/dev/null; do
    if ! kill -0 "$server" 2>/dev/null || [ "$tries" -ge 600 ]; then
        echo "own_xvfb.sh: Xvfb did not start:" >&2
        cat "$dir/log" >&2
        kill -9 "$server" 2>/dev/null
        rm -rf "$dir"
        exit 1
    fi
    tries=$((tries + 1))
    sleep 0.05
done
DISPLAY=:$(head -n 1 "$dir/display")
export DISPLAY
unset WAYLAND_DISPLAY XAUTHORITY
rm -rf "$dir"
exec "$@"
