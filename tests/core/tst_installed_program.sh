#!/usr/bin/env bash
# The program installed into an empty DESTDIR runs from the installed files alone: in a mount
# namespace of its own, where the installed tree stands in for /usr/local/share/pelmora, the
# checkout it was built for is an empty directory and /var/lib/pelmora holds a device's small
# files, it loads the installed configuration, model and scene and draws the scene. No sound
# server, phone bridge or chat server: it runs on without them. Needs root (mounts).
#   tst_installed_program.sh <cmake> <build directory> <the program's checkout directory>
set -euo pipefail
cmake=$1
build=$2
checkout=$3

# Bounds of the waits, in tenths of a second.
START_BOUND=600
EXIT_BOUND=150

fail() { echo "FAIL: $*" >&2; exit 1; }
# Running (an ended child not yet reaped is a zombie).
alive() {
    local state
    state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

work=$(mktemp -d /tmp/pelmora-installed.XXXXXX)
program_pid=
xvfb_pid=
cleanup() {
    [ -n "$program_pid" ] && kill -KILL "$program_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# 1. Exactly the program and its files, at the paths the program falls back to.
root=$work/root
DESTDIR=$root "$cmake" --install "$build" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install failed"; }
expected="usr/local/bin/pelmora
usr/local/share/pelmora/models/silero_vad.LICENSE
usr/local/share/pelmora/models/silero_vad.onnx
usr/local/share/pelmora/pelmora.xml
usr/local/share/pelmora/qml/AvatarVideo.qml
usr/local/share/pelmora/qml/Indicator.qml
usr/local/share/pelmora/qml/main.qml"
installed=$(cd "$root" && find . -type f -printf '%P\n' | LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "installed files:
$installed
expected:
$expected"
[ -x "$root/usr/local/bin/pelmora" ] || fail "the installed program is not executable"
echo "installed: $(echo "$installed" | wc -l) files"

# 2. A screen of its own, on its abstract socket only (see tests/support/xvfb_server.cpp).
exec 3< <(exec Xvfb -displayfd 1 -screen 0 1280x720x24 -nolisten tcp -nolisten unix 2>/dev/null)
xvfb_pid=$!
read -r -t 20 display_number <&3 || fail "Xvfb did not start"

# 3. The installed program in its own mount namespace.
home=$work/home
mkdir -p "$home/config" "$home/tmp" "$home/runtime"
chmod 700 "$home/runtime"
inside='
set -eu
root=$1 checkout=$2
mkdir -p /usr/local/share/pelmora /var/lib/pelmora
mount --bind "$root/usr/local/share/pelmora" /usr/local/share/pelmora
mount -t tmpfs -o mode=755 pelmora-state /var/lib/pelmora
mkdir /var/lib/pelmora/text-logs /var/lib/pelmora/sounds
echo 7 >/var/lib/pelmora/device_id
echo device-secret >/var/lib/pelmora/xmpp_password
echo guest-secret >/var/lib/pelmora/client_xmpp_password
chmod 600 /var/lib/pelmora/xmpp_password /var/lib/pelmora/client_xmpp_password
if [ -d "$checkout" ]; then mount -t tmpfs -o mode=755 pelmora-no-checkout "$checkout"; fi
exec "$root/usr/local/bin/pelmora"
'
log=$work/program.log
HOME=$home XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/runtime TMPDIR=$home/tmp \
    DISPLAY=:$display_number QT_QPA_PLATFORM=xcb PULSE_SERVER=unix:$home/runtime/no-pulse \
    QT_LOGGING_RULES="qt.scenegraph.time.renderloop.debug=true" \
    unshare --mount --propagation private -- bash -c "$inside" inside "$root" "$checkout" \
    >"$log" 2>&1 </dev/null &
program_pid=$!

# 4. Its first frame drawn (the scene graph's render loop reports each frame).
ready=0
for _ in $(seq "$START_BOUND"); do
    grep -q "Frame rendered" "$log" && { ready=1; break; }
    alive "$program_pid" || break
    sleep 0.1
done
if [ $ready -ne 1 ]; then
    cat "$log"
    alive "$program_pid" && fail "no frame within $((START_BOUND / 10)) s"
    fail "the program ended before its first frame"
fi
echo "ready: $(grep -m1 "Frame rendered" "$log")"

# 5. It drew the installed scene, whole: no error in it, its background on the screen, and the
# guests' chat code made from the installed configuration.
if grep -E "qml|QML" "$log" | grep -vE "^qt\.scenegraph" >"$work/scene-lines"; then
    cat "$log"
    fail "the scene reported: $(cat "$work/scene-lines")"
fi
# A frame or two after the first, the scene's own colour near the bottom right corner.
colour=
for _ in $(seq 50); do
    DISPLAY=:$display_number import -window root "$work/screen.png" 2>/dev/null &&
        colour=$(convert "$work/screen.png" -format '%[hex:p{1200,700}]' info: 2>/dev/null) &&
        [ "${colour:0:6}" = "0B0D10" ] && break
    sleep 0.2
done
[ "${colour:0:6}" = "0B0D10" ] || { cat "$log"; fail "the screen shows #$colour, not the scene's #0B0D10"; }
[ -s "$home/tmp/code.png" ] || { cat "$log"; fail "no chat code in TMPDIR"; }
alive "$program_pid" || { cat "$log"; fail "the program ended"; }

# 6. The end: SIGTERM, then SIGKILL if it is still there after a bound (the start is what is
# tested here).
kill -TERM "$program_pid"
for _ in $(seq "$EXIT_BOUND"); do
    alive "$program_pid" || break
    sleep 0.1
done
if alive "$program_pid"; then
    echo "note: still running $((EXIT_BOUND / 10)) s after SIGTERM: $(grep -E '^State' "/proc/$program_pid/status" 2>/dev/null)"
    kill -KILL "$program_pid" 2>/dev/null || true
fi
program_pid=
echo "PASS"
