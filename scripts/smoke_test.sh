#!/usr/bin/env bash
# Smoke test of the real program under a virtual X server: the window opens with its title, draws something,
# writes its log in the documented format, stores its settings and exits with status 0 when closed; a file
# given on the command line shows its rows and follows lines appended to it; a FIFO given as the file does not
# keep it from exiting; a reader of its standard output that goes away does not end it; without a home
# directory it reports the logger failure and still opens; a read-only or full application folder does not end
# it. Every wait is for its condition, with a generous bound.
# Usage: smoke_test.sh <quillet binary> <x11_close binary>
set -uo pipefail
quillet=$1
x11_close=$2
work=$(mktemp -d /tmp/quillet-smoke-XXXXXX)
xvfb_pid=""
app_pid=""
mounts=()
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  [ -n "${SMOKE_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "smoke: FAIL: $*" >&2; [ -f "$work/stdout" ] && tail -20 "$work/stdout" >&2; [ -f "$work/stderr" ] && tail -20 "$work/stderr" >&2; exit 1; }

for tool in Xvfb xdotool import convert; do command -v "$tool" >/dev/null || fail "$tool is not installed (run scripts/setup.sh)"; done

# Polls a condition every 0.1 s until it holds or `bound` seconds have passed; the status says which.
wait_for() {
  local bound=$1
  shift
  local until=$((SECONDS + bound))
  while ! "$@"; do
    [ "$SECONDS" -ge "$until" ] && return 1
    sleep 0.1
  done
}

# A free display chosen by the server itself.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for 30 test -s "$work/display"
exec 3>&-
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"

# Starts quillet with the given environment prefix and waits for its window to be mapped (its id goes into $win).
# A virtual X server that is too busy to take the connection makes quillet end with its no-display error; that
# start is made again (at most three times), as it says nothing about the program.
win=""
no_display="no display to open the window on"
# Holds once the window is there ($win set) or quillet has ended ($app_pid emptied).
window_or_exit() {
  if ! kill -0 "$app_pid" 2>/dev/null; then
    wait "$app_pid"
    app_pid=""
    return 0
  fi
  win=$(xdotool search --onlyvisible --name '^Quillet$' 2>/dev/null | head -1)
  [ -n "$win" ]
}
start_app() {
  local attempt
  for attempt in 1 2 3; do
    "$@" >"$work/stdout" 2>"$work/stderr" &
    app_pid=$!
    win=""
    wait_for 60 window_or_exit || fail "no window titled Quillet"
    [ -n "$win" ] && return 0
    grep -q "$no_display" "$work/stdout" || fail "quillet exited early"
    echo "smoke: the X server did not take the connection (start $attempt); starting again"
  done
  fail "quillet could not reach the X server in three starts"
}

# Ends within a few seconds of the close request, whatever its readers do.
app_gone() { ! kill -0 "$app_pid" 2>/dev/null; }
close_app() {
  "$x11_close" "$win" || fail "cannot send the close request"
  wait_for 15 app_gone || { kill -9 "$app_pid"; app_pid=""; fail "quillet did not exit within 15 s of the close request"; }
  wait "$app_pid"
  local rc=$?
  app_pid=""
  [ "$rc" -eq 0 ] || fail "quillet exited with status $rc"
}

# Screenshots: shot NAME takes one; shot_until NAME CONDITION... takes one and checks the condition.
shot() { import -window root "$work/$1.png" 2>/dev/null; }
colours() { convert "$work/$1.png" -format '%k' info: 2>/dev/null || echo 0; }
pixels_differ() { [ "$(compare -metric AE "$work/$1.png" "$work/$2.png" null: 2>&1 | awk '{print ($1 + 0 > 0) ? "yes" : "no"}')" = yes ]; }
not_blank() { [ "$(colours "$1")" -gt 2 ]; }
shot_until() {
  local name=$1
  shift
  shot "$name" && "$@"
}
# Two screenshots in a row that are the same: the window has stopped changing.
steady() {
  shot "$1.before" || return 1
  shot "$1" || return 1
  ! pixels_differ "$1.before" "$1"
}

# --- A run with a home directory and a log file on the command line.
home="$work/home"
mkdir -p "$home"
printf '2024-05-02T14:03:07.123456789Z first line\nsecond line\n' > "$work/some.log"
start_app env -u XDG_DATA_HOME HOME="$home" KUBECONFIG="$work/missing-kubeconfig" "$quillet" "$work/some.log"
wait_for 60 shot_until shot not_blank shot || fail "the screenshot is blank ($(colours shot) colours)"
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

# --- The empty log area, then a 1000-line file given on the command line: its rows are drawn, the picture
# settles while nothing changes, and lines appended to the file appear without any input (follow mode).
start_app env -u XDG_DATA_HOME HOME="$home" KUBECONFIG="$work/missing-kubeconfig" "$quillet"
wait_for 60 shot_until empty not_blank empty || fail "the empty log area is blank"
wait_for 60 steady empty || fail "the empty window never stops changing"
close_app
python3 - "$work/big.log" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(1000):
        f.write("2024-05-02T14:%02d:%02d.%09dZ request %d handled%s\n" % (i // 60 % 60, i % 60, i, i, " error" if i % 7 == 0 else ""))
PY
start_app env -u XDG_DATA_HOME HOME="$home" KUBECONFIG="$work/missing-kubeconfig" "$quillet" "$work/big.log"
wait_for 60 shot_until rows1 pixels_differ empty rows1 || fail "the opened file draws nothing"
wait_for 60 steady rows2 || fail "the picture keeps changing while nothing happens"
# The copy of the log on standard output is flushed once a second.
wait_for 60 grep -q "Loading log from path: $work/big.log" "$work/stdout" || fail "the file was not opened"
for i in 1 2 3 4 5; do echo "2024-05-02T15:00:0$i.000000000Z appended line $i" >> "$work/big.log"; done
wait_for 60 shot_until rows3 pixels_differ rows2 rows3 || fail "appended lines did not appear"
close_app

# --- A FIFO given as the log file: nothing is ever written to it, and the program still exits when closed.
mkfifo "$work/pipe.log"
start_app env -u XDG_DATA_HOME HOME="$home" KUBECONFIG="$work/missing-kubeconfig" "$quillet" "$work/pipe.log"
wait_for 60 shot_until fifo not_blank fifo || fail "the window with the FIFO is blank"
close_app

# --- Standard output a pipe whose reader goes after the first record (`quillet | head -1`): the program runs on,
# its log file goes on and says once that the copy on standard output broke, and it exits with 0 when closed.
# At the trace level records keep coming without input: the file tab logs each look at the end of its file.
pipe_home="$work/pipe-home"
pipe_logs="$pipe_home/.local/share/quillet/logs"
broken="Failed to copy the log to standard output: Broken pipe"
mkdir -p "$pipe_home"
mkfifo "$work/console"
env -u XDG_DATA_HOME HOME="$pipe_home" SPDLOG_LEVEL=trace KUBECONFIG="$work/missing-kubeconfig" "$quillet" \
  "$work/big.log" >"$work/console" 2>"$work/stderr" &
app_pid=$!
timeout 60 head -1 "$work/console" >"$work/first" || fail "nothing came on standard output"
[[ "$(cat "$work/first")" =~ $re ]] || fail "the first record on standard output: $(cat "$work/first")"
# Holds once the log file has a record after the one about the broken copy; quillet ending fails at once.
records_after_break() {
  if ! kill -0 "$app_pid" 2>/dev/null; then
    wait "$app_pid"
    local rc=$?
    app_pid=""
    fail "quillet ended with status $rc once the reader of its standard output had gone"
  fi
  local f
  f=$(ls "$pipe_logs"/quillet_*.log 2>/dev/null | head -1)
  [ -n "$f" ] && awk -v b="$broken" 'seen { n++ } index($0, b) { seen = 1 } END { exit !(n > 0) }' "$f"
}
wait_for 60 records_after_break || fail "the log file never said that the copy on standard output broke"
wait_for 60 window_or_exit || fail "no window titled Quillet"
[ -n "$win" ] || fail "quillet ended with the reader of its standard output gone"
close_app
[ "$(grep -c "$broken" "$pipe_logs"/quillet_*.log)" -eq 1 ] || fail "the broken copy is not told exactly once"

# --- Without a home directory (no HOME and no entry in the password database): the logger fails with its
# message, the window still opens. Needs another user id, so root runs it; others only have the unit test.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  chmod 755 "$work"
  start_app env -u HOME -u XDG_DATA_HOME setpriv --reuid 54321 --regid 54321 --clear-groups "$quillet"
  grep -qx "Failed to init logger: Failed to get project dirs" "$work/stderr" || fail "missing logger failure message"
  close_app
else
  echo "smoke: the run without any home directory needs root (setpriv); covered by the unit tests here"
fi

# --- A display that nobody serves: quillet says so and exits with status 1 instead of running without a window.
env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER HOME="$home" DISPLAY=":$(( $(head -1 "$work/display") + 997 ))" \
  KUBECONFIG="$work/missing-kubeconfig" timeout 60 "$quillet" >"$work/stdout" 2>"$work/stderr"
rc=$?
[ "$rc" -eq 1 ] || fail "with no display quillet exited with status $rc (124: it ran on without a window)"
grep -q "Failed to run: $no_display" "$work/stdout" || fail "with no display quillet did not say why it stopped"

# Mounts a tmpfs of the given size on a new folder, or fails (without the right to mount).
mount_tmpfs() {
  mkdir -p "$1"
  mount -t tmpfs -o "size=$2" tmpfs "$1" 2>/dev/null || return 1
  mounts+=("$1")
}

# --- A read-only application folder: the copy of the log on standard output still works, one line says that
# settings and the log file cannot be written, the stored settings stay as they were, and it exits with 0.
# Without the right to mount, the folder's write permissions are taken away instead.
ro="$work/ro"
if mount_tmpfs "$ro" 1m; then sealed=remount; else mkdir -p "$ro"; sealed=chmod; fi
mkdir -p "$ro/quillet/logs"
cp "$data/storage.json" "$ro/quillet/storage.json"
if [ "$sealed" = remount ]; then mount -o remount,ro "$ro" || fail "cannot remount $ro read-only"; else chmod -R a-w "$ro"; fi
start_app env XDG_DATA_HOME="$ro" HOME="$home" KUBECONFIG="$work/missing-kubeconfig" "$quillet" "$work/big.log"
wait_for 60 grep -q "Loading log from path: $work/big.log" "$work/stdout" || fail "no log records on standard output with a read-only folder"
close_app
[ "$(grep -c 'settings and the log file cannot be written' "$work/stderr")" -eq 1 ] || fail "not one line about the read-only folder"
[ "$(wc -l < "$work/stderr")" -eq 1 ] || fail "more than one line on standard error with a read-only folder"
grep -q 'ERROR' "$work/stdout" && fail "errors logged with a read-only folder: $(grep ERROR "$work/stdout" | head -3)"
cmp -s "$data/storage.json" "$ro/quillet/storage.json" || fail "the stored settings changed in a read-only folder"

# --- A full disk: the log file cannot take a byte; the program runs, keeps its copy on standard output and
# exits with 0 (the last flush of the log at exit used to end it).
full="$work/full"
if mount_tmpfs "$full" 256k; then
  mkdir -p "$full/quillet/logs"
  dd if=/dev/zero of="$full/filler" bs=4k 2>/dev/null
  start_app env XDG_DATA_HOME="$full" HOME="$home" KUBECONFIG="$work/missing-kubeconfig" "$quillet" "$work/big.log"
  wait_for 60 grep -q "Loading log from path: $work/big.log" "$work/stdout" || fail "no log records on standard output with a full disk"
  close_app
else
  echo "smoke: no tmpfs can be mounted here for the full disk; the unit tests use /dev/full instead"
fi

echo "smoke: OK"
