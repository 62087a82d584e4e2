#!/bin/bash
# Each probe's whole run, start to exit, against procps' `uptime` on the same
# machine in the same run: ROUNDS rounds of RUNS runs each, the programs taking
# turns, the best round of each counted. Goal: no probe above 1.5 times uptime.
set -u
BIN=${BIN:?BIN must name the directory of the built programs}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../lib.sh"
RUNS=${RUNS:-300}
ROUNDS=${ROUNDS:-3}
UPTIME=$(command -v uptime) || { echo "procps' uptime is not installed"; exit 1; }

# A status-page stand-in on a free loopback port for lumo-apache.
PORT_FILE=$(mktemp)
python3 - "$PORT_FILE" <<'PY' &
import os, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(16)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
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

names=(uptime lumo-load lumo-netdev lumo-apache)
commands=("$UPTIME" "$BIN/lumo-load -m 100" "$BIN/lumo-netdev lo" "$BIN/lumo-apache -p $PORT 127.0.0.1")
declare -A best
for ((round = 0; round < ROUNDS; round++)); do
  for k in "${!names[@]}"; do
    # shellcheck disable=SC2086
    bench_time_runs "$RUNS" ${commands[k]} || { echo "failed: ${commands[k]}"; exit 1; }
    best[${names[k]}]=$(bench_least "${best[${names[k]}]:-}" "$WALL")
  done
done
printf '%d runs each, best of %d rounds\n' "$RUNS" "$ROUNDS"
for name in "${names[@]}"; do
  awk -v n="$name" -v s="${best[$name]}" -v r="$RUNS" 'BEGIN { printf "%-12s %8.3f ms per run\n", n, s * 1000 / r }'
done
for name in "${names[@]:1}"; do bench_ratio "$name" "${best[$name]}" uptime "${best[uptime]}" "<= 1.5"; done
