#!/usr/bin/env bash
# Smoke test of the real program under a virtual X server: the window opens with its title, draws something,
# writes its log in the documented format, stores its settings and exits with status 0 when closed; a file
# given on the command line shows its rows and follows lines appended to it; without a home directory it
# reports the logger failure and still opens.
# Usage: smoke_test.sh <quillet binary> <x11_close binary>
set -uo pipefail
quillet=$1
x11_close=$2
work=$(mktemp -d /tmp/quillet-smoke-XXXXXX)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "smoke: FAIL: $*" >&2; [ -f "$work/stdout" ] && tail -20 "$work/stdout" >&2; [ -f "$work/stderr" ] && tail -20 "$work/stderr" >&2; exit 1; }

for tool in Xvfb xdotool import convert; do command -v "$tool" >/dev/null || fail "$tool is not installed (run scripts/setup.sh)"; done

# A free display chosen by the server itself.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 50); do [ -s "$work/display" ] && break; sleep 0.1; done
exec 3>&-
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"

# Starts quillet with the given environment prefix and waits for its window (its id goes into $win).
win=""
start_app() {
  "$@" >"$work/stdout" 2>"$work/stderr" &
  app_pid=$!
  win=""
  for _ in $(seq 1 100); do
    win=$(xdotool search --name '^Quillet$' 2>/dev/null | head -1)
    [ -n "$win" ] && break
    kill -0 "$app_pid" 2>/dev/null || fail "quillet exited early"
    sleep 0.2
  done
  [ -n "$win" ] || fail "no window titled Quillet"
}

close_app() {
  "$x11_close" "$win" || fail "cannot send the close request"
  local rc=""
  for _ in $(seq 1 100); do
    if ! kill -0 "$app_pid" 2>/dev/null; then wait "$app_pid"; rc=$?; break; fi
    sleep 0.1
  done
  app_pid=""
  [ -n "$rc" ] || fail "quillet did not exit after the close request"
  [ "$rc" -eq 0 ] || fail "quillet exited with status $rc"
}

# --- A run with a home directory and a log file on the command line.
home="$work/home"
mkdir -p "$home"
printf '2024-05-02T14:03:07.123456789Z first line\nsecond line\n' > "$work/some.log"
start_app env -u XDG_DATA_HOME HOME="$home" KUBECONFIG="$work/missing-kubeconfig" "$quillet" "$work/some.log"
sleep 1.5
import -window root "$work/shot.png" || fail "screenshot failed"
colours=$(convert "$work/shot.png" -format '%k' info:)
[ "${colours:-0}" -gt 2 ] || fail "the screenshot is blank ($colours colours)"
close_app

data="$home/.local/share/quillet"
[ -f "$data/storage.json" ] || fail "no storage file in $data"
python3 - "$data/storage.json" <<'PY' || fail "the storage file holds no settings text under \"config\""
import json, sys
d = json.load(open(sys.argv[1]))
assert isinstance(d.get("config"), str) and d["config"].startswith("("), d
PY
logfile=$(ls "$data"/logs/quillet_*.log 2>/dev/null | head -1)
[ -n "$logfile" ] || fail "no log file in $data/logs"
[[ "$(basename "$logfile")" =~ ^quillet_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\.log$ ]] || fail "log file name $logfile"
first=$(head -1 "$logfile")
re='^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} [+-][0-9]{2}:[0-9]{2}\] (ERROR|WARN|INFO|DEBUG|TRACE) \[[^]]+\] [^:]+:[0-9]+: .*$'
[[ "$first" =~ $re ]] || fail "first log record does not match the format: $first"
grep -qF "$first" "$work/stdout" || fail "the log record was not copied to standard output"

# --- The empty log area, then a 1000-line file given on the command line: its rows are drawn, the picture is
# steady while nothing changes, and lines appended to the file appear without any input (follow mode).
pixels_differ() { compare -metric AE "$1" "$2" null: 2>&1 | awk '{print ($1 + 0 > 0) ? "yes" : "no"}'; }
start_app env -u XDG_DATA_HOME HOME="$home" KUBECONFIG="$work/missing-kubeconfig" "$quillet"
sleep 1.5
import -window root "$work/empty.png" || fail "screenshot failed"
close_app
python3 - "$work/big.log" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(1000):
        f.write("2024-05-02T14:%02d:%02d.%09dZ request %d handled%s\n" % (i // 60 % 60, i % 60, i, i, " error" if i % 7 == 0 else ""))
PY
start_app env -u XDG_DATA_HOME HOME="$home" KUBECONFIG="$work/missing-kubeconfig" "$quillet" "$work/big.log"
sleep 2
import -window root "$work/rows1.png" || fail "screenshot failed"
sleep 1
import -window root "$work/rows2.png" || fail "screenshot failed"
[ "$(pixels_differ "$work/empty.png" "$work/rows1.png")" = yes ] || fail "the opened file draws nothing"
[ "$(pixels_differ "$work/rows1.png" "$work/rows2.png")" = no ] || fail "the picture changes while nothing happens"
grep -q "Loading log from path: $work/big.log" "$work/stdout" || fail "the file was not opened"
for i in 1 2 3 4 5; do echo "2024-05-02T15:00:0$i.000000000Z appended line $i" >> "$work/big.log"; done
sleep 2
import -window root "$work/rows3.png" || fail "screenshot failed"
[ "$(pixels_differ "$work/rows2.png" "$work/rows3.png")" = yes ] || fail "appended lines did not appear"
close_app

# --- Without a home directory: the logger fails with its message, the window still opens.
start_app env -u HOME -u XDG_DATA_HOME "$quillet"
grep -qx "Failed to init logger: Failed to get project dirs" "$work/stderr" || fail "missing logger failure message"
close_app

echo "smoke: OK"
