#!/usr/bin/env bash
# End-to-end run of the demo under a virtual X server, driven as a user drives it: scripts/demo.sh starts the
# fake cluster and Quillet; xdotool chooses the context, ticks the namespace "shop", selects all its pods, presses
# "Load logs" and closes the tab with its close button, every click a press and a release apart in time.
# Checks that every container of the namespace was streamed, that the tab showed rows and that the close button
# closed it; closing the window then ends the demo and its server.
# Usage: demo_test.sh <quillet binary> <x11_close binary> [folder for the screenshots]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quillet=$1
x11_close=$2
shots=${3:-}
work=$(mktemp -d /tmp/quillet-demo-test-XXXXXX)
xvfb_pid=""
demo_pid=""
cleanup() {
  [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "demo test: FAIL: $*" >&2
  [ -f "$work/demo.out" ] && tail -20 "$work/demo.out" >&2
  exit 1
}
# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1
  shift
  for _ in $(seq 1 "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

for tool in Xvfb xdotool import convert python3; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (run scripts/setup.sh)"
done

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for 100 test -s "$work/display" || fail "Xvfb did not start"
exec 3>&-
export DISPLAY=":$(head -1 "$work/display")"

mkdir -p "$work/home"
HOME="$work/home" XDG_DATA_HOME="$work/home/data" DEMO_DIR="$work/demo" QUILLET_BIN="$quillet" \
  "$root/scripts/demo.sh" >"$work/demo.out" 2>&1 &
demo_pid=$!
win=""
find_window() { win=$(xdotool search --name '^Quillet$' 2>/dev/null | head -1); [ -n "$win" ]; }
wait_for 300 find_window || fail "no window titled Quillet"
log_has() { grep -q "$1" "$work/demo.out"; }

# Positions in the window, from the sidebar's fixed layout at zoom 1 (menu bar, context selector, namespace
# rows, then the pod pane below the middle of the sidebar).
click() {
  xdotool mousemove --window "$win" "$1" "$2" || fail "cannot move the pointer"
  xdotool mousedown 1
  sleep 0.1  # a human click: the button is down for a tenth of a second, across several frames
  xdotool mouseup 1
}
shot() {
  import -window root "$work/$1.png" || fail "screenshot failed"
  [ -n "$shots" ] && convert "$work/$1.png" -crop 1600x800+160+140 "$shots/$1.png"
  return 0
}

wait_for 300 log_has "Loading namespaces in context 'quillet-demo'" || fail "the demo context was not queried"
click 180 31  # the context selector
sleep 0.3
click 60 54   # its only entry, quillet-demo
namespaces_shown() { shot ns; [ "$(convert "$work/ns.png" -crop 100x65+180+215 -format '%k' info:)" -gt 2 ]; }
wait_for 300 namespaces_shown || fail "the namespace rows did not appear"
click 31 101  # "shop"
wait_for 300 log_has "Loading pods for namespaces 'shop'" || fail "ticking shop did not query its pods"
pods_shown() { shot pods; [ "$(convert "$work/pods.png" -crop 175x35+185+495 -format '%k' info:)" -gt 2 ]; }
wait_for 300 pods_shown || fail "the pod rows did not appear"
click 12 324  # "Select all pods"
sleep 0.3
click 60 292  # "Load logs"
wait_for 300 log_has "Starting log stream" || fail "Load logs started no stream"

# Every container of both pods is streamed.
streamed() {
  python3 - "$work/demo/served.jsonl" <<'PY'
import json, sys
keys = {json.loads(l)["key"] for l in open(sys.argv[1])}
want = {"shop/storefront-7d9f8c6b5-x2k4z/web", "shop/storefront-7d9f8c6b5-x2k4z/nginx",
        "shop/cart-5c8d7f9b4-q8m2n/cart", "shop/cart-5c8d7f9b4-q8m2n/redis"}
sys.exit(0 if want <= keys else 1)
PY
}
wait_for 300 streamed || fail "not every container of shop was streamed"
rows_shown() { shot rows; [ "$(convert "$work/rows.png" -crop 600x300+650+300 -format '%k' info:)" -gt 4 ]; }
wait_for 300 rows_shown || fail "the tab shows no rows"

# The close button sits at the right end of the active tab, whose fill is the selection colour.
tab_end=$(convert "$work/rows.png" -crop 1200x1+560+177 -depth 8 txt:- |
  awk -F'[ ,:]+' '/#004780/ { x = $1 } END { print x }')
[ -n "$tab_end" ] || fail "no active tab in the tab bar"
close_x=$((tab_end + 560 - 160 - 13))
click "$close_x" 37
wait_for 100 log_has "Close tab: #" || fail "the close button did not close the tab"
shot closed

"$x11_close" "$win" || fail "cannot send the close request"
ended() { ! kill -0 "$demo_pid" 2>/dev/null; }
wait_for 300 ended || fail "the demo did not end with its window"
wait "$demo_pid"
rc=$?
demo_pid=""
[ "$rc" -eq 0 ] || fail "the demo exited with status $rc"
server_gone() { ! grep -q . <(pgrep -f "$work/demo/server.json"); }
wait_for 100 server_gone || fail "the fake API server outlived the demo"
echo "demo test: OK"
