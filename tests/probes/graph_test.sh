#!/bin/bash
# The graphing set-up of the probes' pages, run as the rendered manual page
# shows it, indentation and all: its commands install the shipped poll script
# and units inside private mount, network and host-name namespaces, where the
# probes read our stand-in /proc, /sys/class and web server. The README shows
# the same commands. Polls at the timer's timing, failing ones among them,
# must leave the right rates in the databases and unknown, never a spike, at
# each failure; a second poll in one step stores nothing; the graphs are drawn,
# and published into the web server's folder by a user that is not root.
# Usage: graph_test.sh BINDIR MANDIR BUILDDIR GRAPHING-DIR. Exit 0 when every
# case holds, 77 when the namespaces can't be had, 1 otherwise.
set -u
usage="usage: graph_test.sh BINDIR MANDIR BUILDDIR GRAPHING-DIR"
BIN=$(cd "${1:?$usage}" && pwd)
MANDIR=$(cd "${2:?$usage}" && pwd)
BUILD=$(cd "${3:?$usage}" && pwd)
GRAPHING=${4:?$usage}
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
README=$SOURCE/probes/README.md

# shellcheck source=../harness/lib.sh
. "$SOURCE/tests/harness/lib.sh"
enter_namespace "$0" -n -u -p -f --mount-proc --kill-child -- "$@"
die() {
  fail "$*"
  finish
  exit 1
}

for tool in rrdtool systemd-analyze python3 awk timeout addgroup setpriv; do
  command -v "$tool" >/dev/null || die "$tool is not installed (make deps installs it)"
done
# The indented blocks of the README's "Graphing the probes" section, as they
# stand, one after the other with a line "%%" after each.
readme_blocks() {
  awk '
    /^## / { inside = ($0 == "## Graphing the probes"); next }
    !inside { next }
    /^    / { print; open = 1; next }
    open { print "%%"; open = 0 }
    END { if (open) print "%%" }' "$README"
}

# The literal blocks of the GRAPHING section of a page as man shows it, as
# they stand, one after the other with a line "%%" after each.
man_blocks() {
  LC_ALL=C.UTF-8 MANWIDTH=200 MANPAGER=cat PAGER=cat MAN_KEEP_FORMATTING= man -l "$1" 2>&1 |
    awk '/^[A-Z]/ { inside = ($0 == "GRAPHING"); next }
         !inside { next }
         /^           / { print; open = 1; next }
         open { print "%%"; open = 0 }
         END { if (open) print "%%" }'
}

# without_indentation: the lines of standard input without their leading blanks.
without_indentation() { sed 's/^ *//'; }

# block N: the Nth block (from 1) of standard input's "%%"-separated blocks.
block() {
  awk -v n="$1" '$0 == "%%" { k++; next } k == n - 1 { print }'
}

WORK=$(mktemp -d /tmp/graph-test-XXXXXX)
mount -t tmpfs tmpfs "$WORK" || die "no tmpfs for the test's files"
trap 'umount -l "$WORK"; rmdir "$WORK"' EXIT

# overlay DIR: DIR writable in this namespace only, over a tmpfs.
overlay() {
  local name
  name=$(echo "$1" | tr / _)
  mkdir -p "$WORK/overlay/$name/upper" "$WORK/overlay/$name/work" &&
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$WORK/overlay/$name/upper,workdir=$WORK/overlay/$name/work" "$1"
}

# The world: a private loopback, a host name that /etc/hosts resolves, a /proc
# with only the test's files (and the real /proc/self), a hardware monitor with
# one chip, /etc and /usr/share writable here only, the build's installed
# graphing files where the pages say, empty /usr/local/sbin,
# /etc/systemd/system, /var/lib and /var/www.
set_up_world() {
  ip link set lo up &&
    hostname probehost &&
    mkdir "$WORK/realproc" && mount --bind /proc "$WORK/realproc" &&
    overlay /etc && overlay /usr/share &&
    printf '127.0.0.1 localhost\n127.0.1.1 probehost.example.test probehost\n' >/etc/hosts &&
    printf 'passwd: files\ngroup: files\nshadow: files\nhosts: files\n' >/etc/nsswitch.conf &&
    rm -f /etc/sensors.conf /etc/sensors3.conf &&
    mount -t tmpfs tmpfs /proc && ln -s "$WORK/realproc/self" /proc/self &&
    ln -s "$WORK/realproc/thread-self" /proc/thread-self && mkdir /proc/net &&
    echo "200000.55 390000.10" >/proc/uptime &&
    mount -t tmpfs tmpfs /sys/class && mkdir -p /sys/class/hwmon/hwmon0 &&
    echo coretemp >/sys/class/hwmon/hwmon0/name &&
    echo "Package id 0" >/sys/class/hwmon/hwmon0/temp1_label &&
    echo "Core 0" >/sys/class/hwmon/hwmon0/temp2_label &&
    mount -t tmpfs tmpfs /usr/local/sbin &&
    mount -t tmpfs tmpfs /etc/systemd/system || return 1
  if [ ! -d /var/www ]; then
    overlay /var && mkdir /var/www || return 1
  fi
  mount -t tmpfs tmpfs /var/lib && mount -t tmpfs tmpfs /var/www && mkdir /var/www/html &&
    DESTDIR=$WORK/stage cmake --install "$BUILD" --component probes >/dev/null &&
    mkdir -p "$GRAPHING" && cp -- "$WORK/stage$GRAPHING"/* "$GRAPHING"/
}
set_up_world || die "can't set up the namespaces"

# The probes, found by name as the service finds them; emulated ones through
# their emulator. systemctl, which has no systemd to talk to here, notes its
# arguments.
mkdir "$WORK/bin"
for probe in lumo-load lumo-netdev lumo-apache lumo-sensors; do
  [ -x "$BIN/$probe" ] || die "no $probe in $BIN"
  cp -- "$BIN/$probe" "$WORK/bin/$probe.built" || die "can't copy $probe"
  printf '#!/bin/sh\nexec %s %s "$@"\n' "${SPORN_EMULATOR:-}" "$WORK/bin/$probe.built" >"$WORK/bin/$probe"
  chmod 755 "$WORK/bin/$probe"
done
printf '#!/bin/sh\necho "$*" >>%s/systemctl.log\n' "$WORK" >"$WORK/bin/systemctl"
chmod 755 "$WORK/bin/systemctl"
chmod 755 "$WORK"
export PATH=$WORK/bin:/usr/local/sbin:$PATH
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

PAGE=$MANDIR/lumo-netdev.1
man_blocks "$PAGE" >"$WORK/page.blocks"
[ "$(grep -c '^%%$' "$WORK/page.blocks")" = 4 ] || die "the page's GRAPHING section lacks its four blocks: $(cat "$WORK/page.blocks")"
readme_blocks | without_indentation | sed "s|/usr/share/sporn-probes|$GRAPHING|g" >"$WORK/readme.blocks"
for page in lumo-load.1 lumo-netdev.1 lumo-apache.1 lumo-sensors.1; do
  if diff "$WORK/readme.blocks" <(man_blocks "$MANDIR/$page" | without_indentation) >"$WORK/page.diff"; then
    pass "$page shows the README's commands line for line"
  else
    fail "$page shows other commands than the README:"
    sed 's/^/# /' "$WORK/page.diff"
  fi
done

# run_block N: the page's Nth block, pasted as man shows it into a root shell.
run_block() {
  block "$1" <"$WORK/page.blocks" >"$WORK/block$1.sh"
  bash -e "$WORK/block$1.sh"
}

# --- Installing and polling by hand, as the page says --------------------------

NOW=$(date +%s)
T0=$(((NOW / 300 + 2) * 300))

run_block 1 || die "the page's first block failed: $(cat "$WORK/block1.sh")"
[ -x /usr/local/sbin/lumo-poll ] || die "the first block installed no script"
pass "the page's first block installs the script"

# The settings that belong to the machine are at the top, before any other
# line; the stand-ins are what the script names. Each poll runs at an explicit
# time, as though the clock said it.
settings=$(awk '/^[a-z_0-9]+=/ { print $0 } /^[a-z_]+\(\)/ { exit }' /usr/local/sbin/lumo-poll | cut -d= -f1 | tr '\n' ' ')
[ "$settings" = "data graphs probes interface web_server web_port sensor1_chip sensor1_label sensor2_chip sensor2_label sensor_multiplier sensor_title sensor_unit step now at " ] &&
  pass "the settings come first: $settings" || fail "the script's settings are not all at its top: $settings"
# Below the settings, the code names none of their values: titles, legends and
# the probes' arguments follow the settings.
awk '/^step=/ { below = 1 } below && !/^ *#/' /usr/local/sbin/lumo-poll >"$WORK/code"
named=
for value in /var/lib/lumo enp1s0 localhost coretemp 'Package id 0' 'Core 0' temperatures 'degrees C' '-m 10'; do
  grep -qwF -- "$value" "$WORK/code" && named="$named '$value'"
done
[ -z "$named" ] && pass "the code below the settings names none of their values" ||
  fail "the code below the settings names$named"
sed -i 's/^now=.*/now=${POLL_TIME:?}/' /usr/local/sbin/lumo-poll
[ "$(grep -c 'POLL_TIME' /usr/local/sbin/lumo-poll)" = 1 ] || die "the script has no line now=..."

netdev_with() {
  printf 'Inter-|   Receive                                                |  Transmit\n'
  printf ' face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n'
  printf '    lo: 3267 29 0 0 0 0 0 0 3267 29 0 0 0 0 0 0\n'
  [ $# = 0 ] || printf '  enp1s0: %s 7000 0 0 0 0 0 0 %s 3000 0 0 0 0 0 0\n' "$1" "$2"
}

# world N LOADAVG-5MIN RX TX ACCESSES TEMP1 TEMP2: the stand-ins' state for
# poll N. "-" stands for a failure: bad data in /proc/loadavg, no such
# interface, a 404 page, an unreadable temperature; a server of "down" is not
# there at all.
world() {
  local load=$2 rx=$3 tx=$4 accesses=$5 temp1=$6 temp2=$7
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
}

IN0=1000000000
OUT0=5000000000
# Poll 0, by hand as the page's second block says: it makes /var/lib/lumo.
world 0 0.42 $IN0 $OUT0 3000 45000 43000
POLL_TIME=$((T0 + 2)) run_block 2 >"$WORK/poll0.out" 2>&1 || fail "the hand run failed: $(cat "$WORK/poll0.out")"
[ -f /var/lib/lumo/load.rrd ] && [ -f /var/lib/lumo/netdev.png ] && grep -q netdev.png "$WORK/poll0.out" &&
  pass "run by hand, the script makes its folder and draws its graphs" ||
  fail "the hand run left no databases and graphs in /var/lib/lumo: $(cat "$WORK/poll0.out")"

run_block 3 || die "the page's third block failed: $(cat "$WORK/block3.sh")"
[ -f /etc/systemd/system/lumo-poll.service ] && [ -f /etc/systemd/system/lumo-poll.timer ] &&
  grep -qx 'enable --now lumo-poll.timer' "$WORK/systemctl.log" &&
  pass "the third block installs both units and enables the timer" ||
  fail "the third block did not install and enable the units: $(cat "$WORK/systemctl.log")"
# A key that systemd doesn't know is only warned about, naming the unit's file.
if systemd-analyze verify /etc/systemd/system/lumo-poll.service /etc/systemd/system/lumo-poll.timer \
  >"$WORK/verify.out" 2>&1 && ! grep -q lumo-poll "$WORK/verify.out"; then
  pass "systemd-analyze verify accepts the units"
else
  fail "systemd-analyze verify rejects the units:"
  sed 's/^/# /' "$WORK/verify.out"
fi
grep -qx 'OnCalendar=\*:0/5' /etc/systemd/system/lumo-poll.timer &&
  grep -qx 'step=300' /usr/local/sbin/lumo-poll &&
  [ "$(grep -c ':600:' /usr/local/sbin/lumo-poll)" = 4 ] &&
  pass "the timer's five minutes are the databases' step" ||
  fail "the timer's interval, the step and the heartbeats disagree"

# --- Polling -----------------------------------------------------------------

# poll N SECONDS ...: the stand-ins' state, then one run of the script SECONDS
# into step N, as the timer runs it.
poll() {
  local n=$1 into=$2
  shift 2
  world "$n" "$@"
  POLL_TIME=$((T0 + 300 * n + into)) timeout 30 /usr/local/sbin/lumo-poll >"$WORK/poll$n.out" 2>&1 ||
    fail "poll $n ended with status $?: $(cat "$WORK/poll$n.out")"
}

# Poll 3 fails for every probe but the load, in its own way; bad data in
# /proc/loadavg at poll 6 ends every probe before its report is whole. The
# timer polls a second or two into the step; poll 4 runs late in it.
#    n  s    load  received             transmitted             accesses temperatures
poll 1  2    0.50  $((IN0 + 300000))    $((OUT0 + 600000))      6000     46000 44000
poll 2  1    1.25  $((IN0 + 900000))    $((OUT0 + 1200000))     15000    47000 44500
poll 3  2    0.85  -                    -                       -        45500 -
poll 4  250  2.00  $((IN0 + 1200000))   $((OUT0 + 3000000))     30000    44000 43000
poll 5  2    0.07  $((IN0 + 1500000))   $((OUT0 + 3300000))     33000    44000 43500
poll 6  2    -     $((IN0 + 1800000))   $((OUT0 + 3600000))     36000    44000 43500
poll 7  3    0.30  $((IN0 + 2100000))   $((OUT0 + 3900000))     39000    44000 43500

# A second poll in step 7 stores nothing, says so, and fails.
world 7 9.99 $((IN0 + 9000000)) $((OUT0 + 9000000)) 90000 60000 60000
if POLL_TIME=$((T0 + 300 * 7 + 100)) timeout 30 /usr/local/sbin/lumo-poll >"$WORK/again.out" 2>&1; then
  fail "a second poll in one step succeeded"
elif grep -qx "lumo-poll: load.rrd holds this step's values already" "$WORK/again.out"; then
  pass "a second poll in one step stores nothing and says so"
else
  fail "a second poll in one step said: $(cat "$WORK/again.out")"
fi

poll 8  2    0.30  1000                 2000                    down     44000 43500

# The values stored for the steps of polls 1 to 8, "U" for unknown.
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

expect_stored() {
  local what=$1 file=$2 ds=$3 want=$4 got
  got=$(stored "$file" "$ds")
  if [ "$got" = "$want" ]; then
    pass "$what: $got"
  else
    fail "$what: stored $got, expected $want"
  fi
}

# Gauges hold the reading of each poll, unknown for its step when it fails; a
# counter's rate needs two good polls, so a failed poll leaves its step and
# the next unknown, and a counter that drops (the reset of poll 8) its step.
# The web server is gone at poll 8. Poll 4, late in its step, counts for it.
expect_stored "load in hundredths, unknown at the bad data" load.rrd load "50 125 85 200 7 U 30 30"
expect_stored "bytes received per second" netdev.rrd in "1000 2000 U U 1000 U U U"
expect_stored "bytes transmitted per second" netdev.rrd out "2000 2000 U U 1000 U U U"
expect_stored "accesses per second" apache.rrd accesses "10 30 U U 10 U U U"
expect_stored "first temperature in tenths" sensors.rrd first "460 470 455 440 440 U 440 440"
expect_stored "second temperature, unknown where unreadable" sensors.rrd second "440 445 U 430 435 U 435 435"

for png in load netdev apache sensors; do
  file=/var/lib/lumo/$png.png
  if [ "$(head -c 8 "$file" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] &&
    [ "$(stat -c %s "$file")" -gt 2000 ] && [ ! -e "$file.new" ]; then
    pass "rrdtool graph drew $png.png"
  else
    fail "no graph $png.png"
  fi
done

# --- Publishing --------------------------------------------------------------

# The page's fourth block, then a poll as the service would run it: as a user
# of its own, owning the state folder, with the drop-in's group.
run_block 4 >"$WORK/block4.out" 2>&1 || die "the page's fourth block failed: $(cat "$WORK/block4.out")"
dropin=/etc/systemd/system/lumo-poll.service.d/publish.conf
[ -f "$dropin" ] && getent group lumo-graphs >/dev/null &&
  [ "$(stat -c '%G %a' /var/www/html/lumo)" = "lumo-graphs 2775" ] &&
  grep -qx 'graphs=/var/www/html/lumo' /usr/local/sbin/lumo-poll &&
  pass "the fourth block makes the group, the folder, the setting and the drop-in" ||
  fail "the fourth block did not set up publishing: $(cat "$WORK/block4.out")"
if systemd-analyze verify /etc/systemd/system/lumo-poll.service >"$WORK/verify.out" 2>&1 &&
  ! grep -q lumo-poll "$WORK/verify.out" && grep -qx 'SupplementaryGroups=lumo-graphs' "$dropin" &&
  grep -qx 'ReadWritePaths=/var/www/html/lumo' "$dropin"; then
  pass "systemd-analyze verify accepts the unit with the drop-in, which names the group and the folder"
else
  fail "the drop-in: $(cat "$WORK/verify.out")"
fi

SERVICE_UID=61234
chown -R "$SERVICE_UID:$SERVICE_UID" /var/lib/lumo && chmod 700 /var/lib/lumo &&
  chmod -R go-w "$WORK/bin" || die "can't hand the state folder to the service's user"
world 9 0.30 3000 4000 down 44000 43500
if POLL_TIME=$((T0 + 300 * 9 + 2)) setpriv --reuid="$SERVICE_UID" --regid="$SERVICE_UID" \
  --groups="$(getent group lumo-graphs | cut -d: -f3)" --inh-caps=-all /usr/local/sbin/lumo-poll >"$WORK/poll9.out" 2>&1; then
  pass "the service's user polls and draws into the published folder"
else
  fail "the service's user could not poll: $(cat "$WORK/poll9.out")"
fi
for png in load netdev apache sensors; do
  [ "$(stat -c '%a %G' "/var/www/html/lumo/$png.png" 2>/dev/null)" = "644 lumo-graphs" ] ||
    fail "$png.png is not published readable by all: $(ls -l /var/www/html/lumo)"
done
[ "$(rrdtool last /var/lib/lumo/load.rrd)" = $((T0 + 2700)) ] && [ -z "$(ls /var/www/html/lumo | grep -v '\.png$')" ] &&
  pass "the databases stay in the state folder; only the graphs are published" ||
  fail "published: $(ls /var/www/html/lumo)"

finish
