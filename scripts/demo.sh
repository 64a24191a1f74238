#!/usr/bin/env bash
# Tries Quillet without a cluster: starts the project's fake Kubernetes API server on 127.0.0.1 with three
# namespaces and pods of two containers each that keep writing log lines with levels, writes a kubeconfig for it
# into a temporary folder and starts Quillet with KUBECONFIG pointing at it. Closing Quillet stops the server.
#
# Usage: scripts/demo.sh
# QUILLET_BIN=path runs that binary instead of building the program; DEMO_DIR=path keeps the server's files
# (config, kubeconfig, served.jsonl: every log line served) there instead of a folder removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ -n "${QUILLET_BIN:-}" ]; then
  quillet=$QUILLET_BIN
else
  BUILD_TARGETS=quillet "$root/scripts/build.sh" >&2
  quillet=${BUILD_DIR:-$root/build}/quillet
fi

if [ -n "${DEMO_DIR:-}" ]; then
  work=$DEMO_DIR
  mkdir -p "$work"
  keep=1
else
  work=$(mktemp -d /tmp/quillet-demo-XXXXXX)
  keep=0
fi
server_pid=""
cleanup() {
  exec 5>&- 2>/dev/null || true  # the server ends when its standard input closes
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [ "$keep" = 1 ] || rm -rf "$work"
}
app_pid=""
trap cleanup EXIT
# Stopping the script stops Quillet too (and then the server).
trap '[ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null; exit 130' INT TERM

python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
pods = {
    "shop": [("storefront-7d9f8c6b5-x2k4z", ["web", "nginx"]), ("cart-5c8d7f9b4-q8m2n", ["cart", "redis"])],
    "payments": [("billing-6c5b4d8f7-tt7rw", ["billing", "audit"]), ("ledger-0", ["ledger", "backup"])],
    "platform": [("ingress-84f6d9c7b-lm3vp", ["controller", "metrics"]), ("auth-66b7c9d5f-zr4hk", ["auth", "envoy"])],
}
config = {"namespaces": list(pods), "pods": [], "live_logs": {}}
intervals = [0.7, 1.1, 1.9, 0.9, 1.3, 2.3]
k = 0
for ns, entries in pods.items():
    for name, containers in entries:
        config["pods"].append({
            "metadata": {"namespace": ns, "name": name, "creationTimestamp": "2024-01-01T00:00:00Z"},
            "spec": {"containers": [{"name": c} for c in containers]},
            "status": {"phase": "Running"},
        })
        for c in containers:
            interval = intervals[k % len(intervals)]
            k += 1
            config["live_logs"][f"{ns}/{name}/{c}"] = {
                "interval": interval, "history": int(1800 / interval / 4),
                "record": os.path.join(work, "served.jsonl")}
with open(os.path.join(work, "server.json"), "w") as f:
    json.dump(config, f)
PY

# The server reads its standard input until it closes: a pipe whose writing end only this script holds, so the
# server also ends when the script is killed.
mkfifo "$work/hold"
python3 "$root/log_viewer/tests/support/fake_api_server.py" "$work/server.json" <"$work/hold" >"$work/ready" &
server_pid=$!
exec 5>"$work/hold"
port=""
for _ in $(seq 1 100); do
  port=$(awk '$1 == "READY" { print $2 }' "$work/ready" 2>/dev/null)
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "demo: the fake API server did not start" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "demo: the fake API server did not report its port" >&2; exit 1; }

cat >"$work/kubeconfig" <<EOF
apiVersion: v1
kind: Config
clusters:
- name: quillet-demo
  cluster:
    server: http://127.0.0.1:$port
users:
- name: demo
  user:
    token: demo
contexts:
- name: quillet-demo
  context:
    cluster: quillet-demo
    user: demo
    namespace: shop
current-context: quillet-demo
EOF

echo "demo: fake API server on 127.0.0.1:$port, kubeconfig $work/kubeconfig" >&2
KUBECONFIG="$work/kubeconfig" "$quillet" "$@" &
app_pid=$!
status=0
wait "$app_pid" || status=$?
app_pid=""
exit "$status"
