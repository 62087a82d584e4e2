#!/bin/bash
# Each probe's whole run, start to exit, against procps' `uptime` on the same
# machine in the same run. Prints the time per run and the ratio to `uptime`
# (goal: no probe above 1.5).
set -u
BIN=${BIN:?BIN must name the directory of the built programs}
RUNS=${RUNS:-300}
UPTIME=$(command -v uptime) || { echo "procps' uptime is not installed"; exit 1; }

# A status-page stand-in on a free loopback port for lumo-apache.
PORT_FILE=$(mktemp)
python3 - "$PORT_FILE" <<'PY' &
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(16)
with open(sys.argv[1], "w") as f:
    f.write(str(s.getsockname()[1]))
page = b"localhost\nServerVersion: Apache/2.4\nTotal Accesses: 4242\nTotal kBytes: 17\n"
while True:
    c, _ = s.accept()
    data = b""
    while b"\0" not in data:
        got = c.recv(4096)
        if not got:
            break
        data += got
    c.sendall(page)
    c.close()
PY
PEER=$!
trap 'kill $PEER 2>/dev/null; wait $PEER 2>/dev/null; rm -f "$PORT_FILE"' EXIT
for _ in $(seq 100); do [ -s "$PORT_FILE" ] && break; sleep 0.05; done
PORT=$(cat "$PORT_FILE")

# Microseconds for RUNS runs of the command.
time_runs() {
  local start end i
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  start=$(date +%s%N)
  for ((i = 0; i < RUNS; i++)); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a / b }'; }

base=$(time_runs "$UPTIME") || exit 1
printf '%d runs each\n' "$RUNS"
printf '%-12s %8.3f ms per run\n' uptime "$(div "$base" "$((RUNS * 1000))")"
report() {
  local name=$1 us
  shift
  us=$(time_runs "$@") || return
  printf '%-12s %8.3f ms per run   ratio to uptime %.2f (goal <= 1.5)\n' "$name" \
    "$(div "$us" "$((RUNS * 1000))")" "$(div "$us" "$base")"
}
report lumo-load "$BIN/lumo-load" -m 100
report lumo-netdev "$BIN/lumo-netdev" lo
report lumo-apache "$BIN/lumo-apache" -p "$PORT" 127.0.0.1
