#!/bin/bash
# The monitoring probes: lumo-load, lumo-netdev and lumo-apache, first on this
# machine's own kernel files, then on stand-in files inside a private mount
# namespace (nothing on the real system changes), and lumo-apache against a
# real Apache web server of the demo's own (or a scripted stand-in).
set -u
: "${BIN:?}"
command -v section >/dev/null || section() { printf '\n==== %s ====\n' "$*"; }

WORK=$(mktemp -d /tmp/probes-demo-XXXXXX)
SERVER=
cleanup() {
  if [ -n "$SERVER" ]; then
    kill "$SERVER" 2>/dev/null
    wait "$SERVER" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# Shows a command, its output and its exit status.
show() {
  printf '$ %s\n' "$*" | sed "s|$BIN/||g"
  "$@"
  printf '(exit status %d)\n\n' "$?"
}

# Runs "$@" in a private mount namespace whose /proc holds only the files of
# $WORK/proc (and /proc/self from the real one).
with_proc() {
  unshare -m --propagation private bash -c '
    mkdir -p "$1/realproc" && mount --bind /proc "$1/realproc" &&
    mount -t tmpfs tmpfs /proc && ln -s "$1/realproc/self" /proc/self &&
    cp -r "$1/proc/." /proc/ || exit 99
    shift; "$@"' with_proc "$WORK" "$@"
}
export -f show
export BIN

section "lumo-load on this machine"
show "$BIN/lumo-load"
show "$BIN/lumo-load" -m 100
show "$BIN/lumo-load" -x

section "lumo-load on stand-in kernel files"
mkdir -p "$WORK/proc/net"
echo "200000.55 390000.10" > "$WORK/proc/uptime"
echo "0.42 2.50 0.25 1/123 4567" > "$WORK/proc/loadavg"
echo "cat /proc/loadavg: $(cat "$WORK/proc/loadavg")   (2.50 rounds to the even 2)"
with_proc show "$BIN/lumo-load"
echo "0.42 0.29" > "$WORK/proc/loadavg"
echo "cat /proc/loadavg: $(cat "$WORK/proc/loadavg")   (only two numbers)"
with_proc show "$BIN/lumo-load" -m 100
echo "0.42 0.29 0.25 1/123 4567" > "$WORK/proc/loadavg"

section "lumo-netdev on this machine"
show "$BIN/lumo-netdev" lo

section "lumo-netdev on a stand-in /proc/net/dev"
cat > "$WORK/proc/net/dev" <<'DEV'
Inter-|   Receive                                                |  Transmit
 face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed
    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    0     0       0          0
  eth0: 8589934592 7000000   0    0    0     0          0         0 4294967296 3000000  0    0    0     0       0          0
  eth1:    1111      11    0    0    0     0          0         0     2222      22    0    0    0     0       0          0
 eth10:99999999      99    0    0    0     0          0         0 88888888      88    0    0    0     0       0          0
DEV
sed 's/^/    /' "$WORK/proc/net/dev"
echo
with_proc show "$BIN/lumo-netdev"
with_proc show "$BIN/lumo-netdev" eth1
with_proc show "$BIN/lumo-netdev" eth10
rm "$WORK/proc/net/dev"
echo "(no /proc/net/dev: the value lines are left out)"
with_proc show "$BIN/lumo-netdev"

section "lumo-apache"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
if [ -x /usr/sbin/apache2 ]; then
  mkdir -p "$WORK/apache/docs" && chmod 755 "$WORK" "$WORK/apache"
  cat > "$WORK/apache/httpd.conf" <<CONF
ServerRoot $WORK/apache
ServerName localhost
Listen 127.0.0.1:$PORT
PidFile $WORK/apache/httpd.pid
DefaultRuntimeDir $WORK/apache
ErrorLog $WORK/apache/error.log
User nobody
Group nogroup
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule authz_host_module /usr/lib/apache2/modules/mod_authz_host.so
LoadModule status_module /usr/lib/apache2/modules/mod_status.so
DocumentRoot $WORK/apache/docs
<Location "/server-status">
  SetHandler server-status
  Require ip 127.0.0.1
</Location>
CONF
  echo "A real Apache on 127.0.0.1:$PORT with this configuration:"
  sed 's/^/    /' "$WORK/apache/httpd.conf"
  /usr/sbin/apache2 -f "$WORK/apache/httpd.conf" -DFOREGROUND &
  SERVER=$!
else
  echo "apache2 is not installed: a scripted stand-in answers on 127.0.0.1:$PORT"
  python3 - "$PORT" <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4)
count = 0
while True:
    c, _ = s.accept(); c.recv(4096); count += 1
    c.sendall(b"localhost\nTotal Accesses: %d\nTotal kBytes: 1\n" % count); c.close()
PY
  SERVER=$!
fi
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.1
done
show "$BIN/lumo-apache" -p "$PORT" 127.0.0.1
show "$BIN/lumo-apache" 127.0.0.1 -p "$PORT" -m 10
show "$BIN/lumo-apache" -p "$PORT" -s no-such-page 127.0.0.1
show "$BIN/lumo-apache" -q no-such-host.invalid
show "$BIN/lumo-apache" no-such-host.invalid
show "$BIN/lumo-apache"
kill "$SERVER"
wait "$SERVER" 2>/dev/null
SERVER=
echo "(server stopped)"

section "a report that cannot be written"
echo '$ lumo-load >/dev/full'
"$BIN/lumo-load" >/dev/full
printf '(exit status %d)\n' "$?"
