#!/bin/bash
# kelvor under load, in a private mount namespace with a tmpfs over /var/lib:
# 500 messages through 50 concurrent clients to the stand-in daemon, each
# delivered by an agent that appends to one mailbox, then checked byte for
# byte; the spooling of a 512 MiB message timed against cat; and kelvor as
# Postfix's content filter under chaos (postfix_chaos.sh).
set -u
BIN=${BIN:?BIN must name the build directory of the programs}
COUNT=${KELVOR_BENCH_COUNT:-500}
CONCURRENCY=${KELVOR_BENCH_CONCURRENCY:-50}
BIG_MIB=${KELVOR_BENCH_MIB:-512}
if [ "$(id -u)" != 0 ]; then
  echo "kelvor bench: needs root for a mount namespace; skipped"
  exit 0
fi
if [ -z "${KELVOR_BENCH_INSIDE:-}" ]; then
  KELVOR_BENCH_INSIDE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

mount -t tmpfs -o size=4g,mode=0755 tmpfs /var/lib || exit 1
mkdir /var/lib/kelvor /var/lib/bench || exit 1
status=0

start_daemon() {
  "$BIN/kelvord" "$@" 2>>/var/lib/bench/kelvord.log &
  daemon=$!
  for _ in $(seq 500); do
    [ -S /var/lib/kelvor/kelvord.sock ] && return 0
    sleep 0.01
  done
  echo "kelvor bench: the daemon did not come up"
  exit 1
}

stop_daemon() {
  kill "$daemon"
  wait "$daemon"
}

echo "-- load: $COUNT messages, $CONCURRENCY clients at a time, one mailbox"
start_daemon -p
"$BIN/kelvor_load" deliver "$BIN/kelvor" /var/lib/bench "$COUNT" "$CONCURRENCY" || status=1
echo "daemon conversations logged: $(grep -c ' status ' /var/lib/bench/kelvord.log)"
stop_daemon
rm -rf /var/lib/bench/*

echo "-- spool: a $BIG_MIB MiB message against cat, on the same tmpfs (daemon answers 0 unread)"
start_daemon -r 0
head -c "$((BIG_MIB * 1024 * 1024))" /dev/urandom >/var/lib/bench/big
"$BIN/kelvor_load" spool "$BIN/kelvor" /var/lib/bench/big /var/lib/kelvor 5 || status=1
head -c 100 /dev/urandom >/var/lib/bench/small
echo "-- spool: a 100-byte message"
"$BIN/kelvor_load" spool "$BIN/kelvor" /var/lib/bench/small /var/lib/kelvor 1 | tail -1 || status=1
stop_daemon

echo "-- behind Postfix: the content filter under chaos"
bash "$(dirname "$0")/postfix_chaos.sh" || status=1
exit $status
