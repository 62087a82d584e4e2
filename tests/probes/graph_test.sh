#!/bin/bash
# The graphing set-up of probes/README.md, run as written: its blocks install
# the poll script and the systemd units inside private mount, network and
# host-name namespaces, where the probes read our stand-in /proc, /sys/class
# and web server. Several polls, one of them failing for every probe, must
# leave the right rates in the databases and unknown, never a spike, at the
# failure; every graph must be drawn; systemd must accept the units.
# Usage: graph_test.sh BINDIR MANDIR (the rendered pages). Exit 0 when every
# case holds, 77 when the namespaces can't be had, 1 otherwise.
set -u
BIN=$(cd "${1:?usage: graph_test.sh BINDIR MANDIR}" && pwd)
MANDIR=$(cd "${2:?usage: graph_test.sh BINDIR MANDIR}" && pwd)
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
README=$SOURCE/probes/README.md

if [ -z "${GRAPH_INSIDE:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: private namespaces need root"
    exit 77
  fi
  if ! unshare -m -n -u -p -f --mount-proc true 2>/dev/null; then
    echo "SKIP: no private mount, network, host-name and process namespaces here"
    exit 77
  fi
  GRAPH_INSIDE=1 exec unshare -m -n -u -p -f --mount-proc --kill-child --propagation private bash "$0" "$@"
fi

failures=0
fail() {
  echo "not ok - $*"
  failures=$((failures + 1))
}
ok() { echo "ok - $*"; }
die() {
  echo "not ok - $*"
  exit 1
}

for tool in rrdtool systemd-analyze python3 awk timeout; do
  command -v "$tool" >/dev/null || die "$tool is not installed (make deps installs it)"
done

# The indented blocks of the README's "Graphing the probes" section, without
# their indentation, one after the other with a line "%%" after each.
readme_blocks() {
  awk '
    /^## / { inside = ($0 == "## Graphing the probes"); next }
    !inside { next }
    /^    / { for (; blank > 0; blank--) print ""; print substr($0, 5); open = 1; next }
    /^$/ && open { blank++; next }
    open { print "%%"; open = 0; blank = 0 }
    END { if (open) print "%%" }' "$README"
}

# The lines of the literal blocks in the GRAPHING section of a page as man
# shows it, without their indentation; blank lines left out.
man_code() {
  LC_ALL=C MANWIDTH=200 MANPAGER=cat PAGER=cat MAN_KEEP_FORMATTING= man -l "$1" 2>&1 |
    awk '/^[A-Z]/ { inside = ($0 == "GRAPHING"); next }
         inside && /^           / { print substr($0, 12) }'
}

# block PATTERN: the README block holding a line that matches PATTERN.
block() {
  readme_blocks | awk -v pattern="$1" '
    $0 == "%%" { if (found) { printf "%s", text; exit } text = ""; next }
    { text = text $0 "\n"; if ($0 ~ pattern) found = 1 }'
}

WORK=$(mktemp -d /tmp/graph-test-XXXXXX)
mount -t tmpfs tmpfs "$WORK" || die "no tmpfs for the test's files"
trap 'umount -l "$WORK"; rmdir "$WORK"' EXIT

# The world: a private loopback, a host name that /etc/hosts resolves, a /proc
# with only the test's files (and the real /proc/self), a hardware monitor with
# one chip, empty /usr/local/sbin, /etc/systemd/system and /var/lib.
set_up_world() {
  ip link set lo up &&
    hostname probehost &&
    printf '127.0.0.1 localhost\n127.0.1.1 probehost.example.test probehost\n' >"$WORK/hosts" &&
    mount --bind "$WORK/hosts" /etc/hosts &&
    printf 'hosts: files\n' >"$WORK/nsswitch.conf" &&
    mount --bind "$WORK/nsswitch.conf" /etc/nsswitch.conf &&
    mkdir "$WORK/realproc" && mount --bind /proc "$WORK/realproc" &&
    mount -t tmpfs tmpfs /proc && ln -s "$WORK/realproc/self" /proc/self &&
    ln -s "$WORK/realproc/thread-self" /proc/thread-self && mkdir /proc/net &&
    echo "200000.55 390000.10" >/proc/uptime &&
    mount -t tmpfs tmpfs /sys/class && mkdir -p /sys/class/hwmon/hwmon0 &&
    echo coretemp >/sys/class/hwmon/hwmon0/name &&
    echo "Package id 0" >/sys/class/hwmon/hwmon0/temp1_label &&
    echo "Core 0" >/sys/class/hwmon/hwmon0/temp2_label &&
    mount -t tmpfs tmpfs /usr/local/sbin &&
    mount -t tmpfs tmpfs /etc/systemd/system &&
    mount -t tmpfs tmpfs /var/lib &&
    mkdir /var/lib/lumo || return 1
  if [ -e /etc/sensors.conf ]; then
    : >"$WORK/sensors.conf" && mount --bind "$WORK/sensors.conf" /etc/sensors.conf
  fi
}
set_up_world || die "can't set up the namespaces"

# The probes, found by name as the service finds them; emulated ones through
# their emulator.
mkdir "$WORK/bin"
for probe in lumo-load lumo-netdev lumo-apache lumo-sensors; do
  [ -x "$BIN/$probe" ] || die "no $probe in $BIN"
  printf '#!/bin/sh\nexec %s %s "$@"\n' "${SPORN_EMULATOR:-}" "$BIN/$probe" >"$WORK/bin/$probe"
  chmod 755 "$WORK/bin/$probe"
done
export PATH=$WORK/bin:$PATH
# A sanitizer's leak check needs /proc/<pid>/task, which the private /proc lacks.
export ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0

# The stand-in web server on localhost:80: its status page shows the count in
# $WORK/accesses, or is missing (404) when that file says so.
echo 0 >"$WORK/accesses"
python3 - "$WORK/accesses" <<'PY' &
import socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 80))
server.listen(8)
while True:
    client, _ = server.accept()
    client.recv(4096)
    count = open(sys.argv[1]).read().strip()
    if count == "404":
        client.sendall(b"HTTP/1.1 404 Not Found\r\n\r\nNot Found\n")
    else:
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"
                       b"Total Accesses: " + count.encode() + b"\nTotal kBytes: 1\n")
    client.close()
PY
SERVER=$!
for _ in $(seq 400); do
  (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null && break
  sleep 0.05
done
(exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null || die "the stand-in web server did not come up"
stop_server() {
  [ -n "$SERVER" ] || return 0
  kill "$SERVER"
  wait "$SERVER" 2>/dev/null
  SERVER=
}
trap 'stop_server; umount -l "$WORK"; rmdir "$WORK"' EXIT

# --- The pages ---------------------------------------------------------------

[ -n "$(readme_blocks)" ] || die "the README has no \"Graphing the probes\" blocks"
for page in lumo-load.1 lumo-netdev.1 lumo-apache.1 lumo-sensors.1; do
  if diff <(readme_blocks | grep -v -e '^%%$' -e '^$') <(man_code "$MANDIR/$page") >"$WORK/page.diff"; then
    ok "$page shows the README's set-up line for line"
  else
    fail "$page shows another set-up than the README:"
    sed 's/^/# /' "$WORK/page.diff"
  fi
done

# --- Installing, as the README says ------------------------------------------

install_block=$(block '^cat >/usr/local/sbin/lumo-poll')
units_block=$(block '^cat >/etc/systemd/system/lumo-poll.service')
[ -n "$install_block" ] && [ -n "$units_block" ] || die "the README lacks the blocks that install the script and the units"
bash -e -c "$install_block" && bash -e -c "$units_block" || die "the README's blocks failed"
[ -x /usr/local/sbin/lumo-poll ] && [ -f /etc/systemd/system/lumo-poll.service ] &&
  [ -f /etc/systemd/system/lumo-poll.timer ] || die "the blocks did not install the script and the units"
ok "the README's blocks install the script and both units"

# A key that systemd doesn't know is only warned about, naming the unit's file.
if systemd-analyze verify /etc/systemd/system/lumo-poll.service /etc/systemd/system/lumo-poll.timer \
  >"$WORK/verify.out" 2>&1 && ! grep -q lumo-poll "$WORK/verify.out"; then
  ok "systemd-analyze verify accepts the units"
else
  fail "systemd-analyze verify rejects the units:"
  sed 's/^/# /' "$WORK/verify.out"
fi
grep -qx 'OnCalendar=\*:0/5' /etc/systemd/system/lumo-poll.timer &&
  grep -q -- '--step 300 ' /usr/local/sbin/lumo-poll &&
  [ "$(grep -c ':600:' /usr/local/sbin/lumo-poll)" = 4 ] &&
  ok "the timer's five minutes are the databases' step" ||
  fail "the timer's interval, the step and the heartbeats disagree"

# Each poll stores its values at an explicit time, on step boundaries in the
# future, and draws the graphs ending there; the script is otherwise unchanged.
sed -i -e 's/"N:/"$POLL_TIME:/' -e 's/--end now/--end $POLL_TIME/' /usr/local/sbin/lumo-poll
[ "$(grep -c 'POLL_TIME' /usr/local/sbin/lumo-poll)" = 2 ] || die "the script's update time or graph end moved"

# --- Polling -----------------------------------------------------------------

NOW=$(date +%s)
T0=$(((NOW / 300 + 2) * 300))
IN0=1000000000
OUT0=5000000000

netdev_with() {
  printf 'Inter-|   Receive                                                |  Transmit\n'
  printf ' face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n'
  printf '    lo: 3267 29 0 0 0 0 0 0 3267 29 0 0 0 0 0 0\n'
  [ $# = 0 ] || printf '  enp1s0: %s 7000 0 0 0 0 0 0 %s 3000 0 0 0 0 0 0\n' "$1" "$2"
}

# poll N LOADAVG-5MIN RX TX ACCESSES TEMP1 TEMP2: the stand-ins' state for
# poll N, then one run of the script at T0 + 300 N. "-" stands for a failure:
# bad data in /proc/loadavg, no such interface, a 404 page, an unreadable
# temperature; a server of "down" is not there at all.
poll() {
  local n=$1 load=$2 rx=$3 tx=$4 accesses=$5 temp1=$6 temp2=$7
  if [ "$load" = - ]; then echo "0.42 0.29" >/proc/loadavg; else echo "0.10 $load 0.05 1/99 1234" >/proc/loadavg; fi
  if [ "$rx" = - ]; then netdev_with >/proc/net/dev; else netdev_with "$rx" "$tx" >/proc/net/dev; fi
  case $accesses in
    -) echo 404 >"$WORK/accesses" ;;
    down) stop_server ;;
    *) echo "$accesses" >"$WORK/accesses" ;;
  esac
  for pair in "1 $temp1" "2 $temp2"; do
    set -- $pair
    if [ "$2" = - ]; then rm -f "/sys/class/hwmon/hwmon0/temp$1_input"; else echo "$2" >"/sys/class/hwmon/hwmon0/temp$1_input"; fi
  done
  POLL_TIME=$((T0 + 300 * n)) timeout 30 /usr/local/sbin/lumo-poll >"$WORK/poll$n.out" 2>&1 ||
    fail "poll $n ended with status $?: $(cat "$WORK/poll$n.out")"
}

# Poll 3 fails for every probe but the load, in its own way; bad data in
# /proc/loadavg at poll 6 ends every probe before its report is whole.
#    n  load  received             transmitted             accesses temperatures
poll 0  0.42  $IN0                 $OUT0                   3000     45000 43000
poll 1  0.50  $((IN0 + 300000))    $((OUT0 + 600000))      6000     46000 44000
poll 2  1.25  $((IN0 + 900000))    $((OUT0 + 1200000))     15000    47000 44500
poll 3  0.85  -                    -                       -        45500 -
poll 4  2.00  $((IN0 + 1200000))   $((OUT0 + 3000000))     30000    44000 43000
poll 5  0.07  $((IN0 + 1500000))   $((OUT0 + 3300000))     33000    44000 43500
poll 6  -     $((IN0 + 1800000))   $((OUT0 + 3600000))     36000    44000 43500
poll 7  0.30  $((IN0 + 2100000))   $((OUT0 + 3900000))     39000    44000 43500
poll 8  0.30  1000                 2000                    down     44000 43500

# The values stored for the steps ending at polls 1 to 8, "U" for unknown.
stored() {
  rrdtool fetch "/var/lib/lumo/$1" AVERAGE --start "$T0" --end $((T0 + 2400)) |
    awk -v first=$((T0 + 300)) -v last=$((T0 + 2400)) -v ds="$2" '
      NR == 1 { for (i = 1; i <= NF; i++) if ($i == ds) column = i + 1 }
      /^[0-9]+:/ { t = $1 + 0
        if (t < first || t > last) next
        v = $column
        out = out (out == "" ? "" : " ") (v ~ /nan/ ? "U" : sprintf("%g", v)) }
      END { print out }'
}

expect() {
  local what=$1 file=$2 ds=$3 want=$4 got
  got=$(stored "$file" "$ds")
  if [ "$got" = "$want" ]; then
    ok "$what: $got"
  else
    fail "$what: stored $got, expected $want"
  fi
}

# Gauges hold the reading of each poll; a counter's rate needs two good polls,
# so a failed poll leaves two steps unknown, and a counter that drops (the
# reset of poll 8) one. The web server is gone at poll 8.
expect "load in hundredths, unknown at the bad data" load.rrd load "50 125 85 200 7 U 30 30"
expect "bytes received per second" netdev.rrd in "1000 2000 U U 1000 U U U"
expect "bytes transmitted per second" netdev.rrd out "2000 2000 U U 1000 U U U"
expect "accesses per second" apache.rrd accesses "10 30 U U 10 U U U"
expect "first temperature in tenths" sensors.rrd first "460 470 455 440 440 U 440 440"
expect "second temperature, unknown where unreadable" sensors.rrd second "440 445 U 430 435 U 435 435"

for png in load netdev apache sensors; do
  file=/var/lib/lumo/$png.png
  if [ "$(head -c 8 "$file" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] &&
    [ "$(stat -c %s "$file")" -gt 2000 ]; then
    ok "rrdtool graph drew $png.png"
  else
    fail "no graph $png.png"
  fi
done

echo "$failures failed"
[ "$failures" = 0 ]
