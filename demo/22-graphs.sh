#!/bin/bash
# The probes graphed: the shipped poll script (probes/graphing/lumo-poll), its
# settings edited as the README says, polls this machine's load, its loopback
# interface and a stand-in web server for a minute at a 4-second step instead
# of five minutes, and draws the graphs. The files stay in a folder under /tmp,
# whose name the demo prints.
set -u
: "${BIN:?}"
HERE=${HERE:-$(cd "$(dirname "$0")" && pwd)}
command -v section >/dev/null || section() { printf '\n==== %s ====\n' "$*"; }
section "graphing the probes with rrdtool: a minute at a 4-second step"
if ! command -v rrdtool >/dev/null; then
  echo "rrdtool is not installed (make deps installs it)"
  exit 0
fi

STEP=4
POLLS=16
DIR=$(mktemp -d /tmp/lumo-graphs-XXXXXX)
IFACE=lo
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# The stand-in web server: its access count grows at 20 per second, then at 50,
# then at 5; for six seconds in the middle its status page is missing (404).
# Beside it, a transfer over the loopback at 200 kB/s, then 1 MB/s, then 400 kB/s.
python3 - "$PORT" <<'PY' &
import socket, sys, threading, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(8)
start = time.time()

def transfer():
    sink = socket.socket()
    sink.bind(("127.0.0.1", 0))
    sink.listen(1)
    sender = socket.create_connection(sink.getsockname())
    receiver, _ = sink.accept()
    def drain():
        while receiver.recv(1 << 16):
            pass
    threading.Thread(target=drain, daemon=True).start()
    while True:
        t = time.time() - start
        sender.sendall(b"x" * (20000 if t < 20 else 100000 if t < 40 else 40000))
        time.sleep(0.1)

threading.Thread(target=transfer, daemon=True).start()
while True:
    client, _ = server.accept()
    client.recv(4096)
    t = time.time() - start
    count = 1000 + 20 * min(t, 20) + 50 * min(max(t - 20, 0), 20) + 5 * max(t - 40, 0)
    if 28 <= t < 34:
        client.sendall(b"HTTP/1.1 404 Not Found\r\n\r\nNot Found\n")
    else:
        client.sendall(b"HTTP/1.1 200 OK\r\n\r\nTotal Accesses: %d\n" % count)
    client.close()
PY
SERVER=$!
trap 'kill "$SERVER" 2>/dev/null; wait "$SERVER" 2>/dev/null' EXIT
for _ in $(seq 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.05
done

# The shipped script with this demo's folder, probes, interface and server,
# and its step; the sensors are left out (this machine may have none).
sed -e "s|^data=.*|data=$DIR|" -e "s|^graphs=.*|graphs=$DIR|" -e "s|^probes=.*|probes='load netdev apache'|" \
  -e "s|^interface=.*|interface=$IFACE|" -e "s|^web_server=.*|web_server=127.0.0.1|" -e "s|^web_port=.*|web_port=$PORT|" \
  -e "s|^step=300|step=$STEP|" -e "s|:600:|:$((2 * STEP)):|g" "$HERE/../probes/graphing/lumo-poll" >"$DIR/lumo-poll"
chmod 755 "$DIR/lumo-poll"
echo "The shipped poll script's settings, for this demo (interface $IFACE, step $STEP s):"
sed -n '/^data=/,/^sensor_unit=/p' "$DIR/lumo-poll" | grep -v '^#' | grep -v '^sensor' | sed 's/^/    /'
echo
echo "polling $POLLS times, every $STEP seconds..."
# Like the timer, a fifth of a second into each step.
start=$((($(date +%s) / STEP + 1) * STEP * 1000000000 + 200000000))
for ((i = 0; i < POLLS; i++)); do
  wait_ms=$(((start + i * STEP * 1000000000 - $(date +%s%N)) / 1000000))
  [ "$wait_ms" -le 0 ] || sleep "$((wait_ms / 1000)).$(printf '%03d' $((wait_ms % 1000)))"
  PATH=$BIN:$PATH "$DIR/lumo-poll"
done

echo
echo "accesses per second as stored (U: unknown, at the first poll and where the page was missing):"
rrdtool fetch "$DIR/apache.rrd" AVERAGE --start "end-$(((POLLS - 1) * STEP))s" \
  --end "$(($(rrdtool last "$DIR/apache.rrd") - STEP))" | sed -n '3,$p' |
  awk '{ printf "  %s%s", ($2 ~ /nan/ ? "U" : sprintf("%.1f", $2)), (NR % 10 ? "" : "\n") }
       END { if (NR % 10) print "" }'
echo
echo "The graphs:"
for png in load netdev apache; do
  echo "  $DIR/$png.png"
done
