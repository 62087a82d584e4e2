#!/bin/bash
# kelvor under load, in a private mount namespace with a tmpfs over /var/lib:
# 500 messages through 50 concurrent clients to the stand-in daemon, each
# delivered by an agent that appends to one mailbox, then checked byte for
# byte, against the same agents taking the messages themselves (the floor);
# the spooling of a 512 MiB message timed against cat; and kelvor as
# Postfix's content filter under chaos (postfix_chaos.sh). Rounds alternate
# between kelvor and what it is held to; the best round of each counts.
set -u
BIN=${BIN:?BIN must name the build directory of the programs}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../lib.sh"
source "$HERE/../../tests/harness/lib.sh"
ROUNDS=${KELVOR_BENCH_ROUNDS:-3}
COUNT=${KELVOR_BENCH_COUNT:-500}
CONCURRENCY=${KELVOR_BENCH_CONCURRENCY:-50}
BIG_MIB=${KELVOR_BENCH_MIB:-512}
enter_namespace "$0" -- "$@"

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

WORK=/var/lib/bench
echo "-- load: $COUNT messages, $CONCURRENCY clients at a time, one mailbox, best of $ROUNDS rounds"
"$BIN/kelvor_load" messages "$WORK" "$COUNT" || exit 1
start_daemon -p
ours="" floor=""
for ((round = 0; round < ROUNDS; round++)); do
  rm -f "$WORK/mailbox"
  bench_time /dev/null /dev/null "$BIN/kelvor_load" deliver "$BIN/kelvor" "$WORK" "$COUNT" "$CONCURRENCY" || status=1
  ours=$(bench_least "$ours" "$WALL")
  if ! checked=$("$BIN/kelvor_load" check "$WORK" "$COUNT") || [ "$round" = 0 ]; then
    echo "$checked"
    [[ $checked == *"load check: PASS"* ]] || status=1
  fi
  rm -f "$WORK/mailbox"
  bench_time /dev/null /dev/null "$BIN/kelvor_load" deliver - "$WORK" "$COUNT" "$CONCURRENCY" || status=1
  floor=$(bench_least "$floor" "$WALL")
done
awk -v n="$COUNT" -v o="$ours" -v f="$floor" 'BEGIN {
  printf "through kelvor: %.2f s, %.0f msgs/s; the agents alone: %.2f s, %.0f msgs/s\n", o, n / o, f, n / f }'
bench_ratio kelvor "$ours" "agents alone" "$floor"
echo "daemon conversations logged: $(grep -c ' status ' "$WORK/kelvord.log")"
stop_daemon
rm -rf "${WORK:?}"/*

# spool FILE ROUNDS: kelvor spooling FILE against cat alone (the peer), and
# against cat, and dd with kelvor's 8 KiB blocks, each followed by removing
# the copy: what kelvor's own run, which removes its spool, costs at the least.
# A first unmeasured round lets the file system's pages settle.
spool() {
  local file=$1 rounds=$2 round side k="" c="" c_rm="" d_rm="" rss=0 ok=0
  for ((round = 0; round <= rounds; round++)); do
    for side in 0 1; do
      if [ $(((side + round) % 2)) = 0 ]; then
        bench_time "$file" "$WORK/copy" cat || ok=1
        [ "$round" -gt 0 ] && c=$(bench_least "$c" "$WALL")
        bench_time "$file" /dev/null sh -c 'cat > "$1" && rm "$1"' sh "$WORK/copy" || ok=1
        [ "$round" -gt 0 ] && c_rm=$(bench_least "$c_rm" "$WALL")
        bench_time "$file" /dev/null sh -c 'dd bs=8192 status=none of="$1" && rm "$1"' sh "$WORK/copy" || ok=1
        [ "$round" -gt 0 ] && d_rm=$(bench_least "$d_rm" "$WALL")
      else
        bench_time "$file" /dev/null "$BIN/kelvor" big@example.org box@example.org || ok=1
        [ "$round" -gt 0 ] && k=$(bench_least "$k" "$WALL")
        [ "${KIB:-0}" -gt "$rss" ] && rss=$KIB
      fi
    done
  done
  awk -v k="$k" -v c="$c" -v cr="$c_rm" -v dr="$d_rm" -v r="$rounds" 'BEGIN {
    printf "best of %d: kelvor %.3f s, cat %.3f s, cat+rm %.3f s, dd bs=8k+rm %.3f s\n", r, k, c, cr, dr }'
  bench_ratio kelvor "$k" cat "$c" "<= 1.25"
  bench_ratio kelvor "$k" "(cat+rm)" "$c_rm"
  bench_ratio kelvor "$k" "(dd bs=8k+rm)" "$d_rm"
  awk -v r="$rss" 'BEGIN { printf "kelvor peak RSS: %d KiB = %.2f MiB (goal < 2 MiB)\n", r, r / 1024 }'
  [ "$ok" = 0 ] || echo "spool check: FAIL (a run did not exit 0)"
  return $ok
}

echo "-- spool: a $BIG_MIB MiB message against cat, on the same tmpfs (daemon answers 0 unread)"
start_daemon -r 0
head -c "$((BIG_MIB * 1024 * 1024))" /dev/urandom > "$WORK/big"
spool "$WORK/big" 5 || status=1
rm -f "$WORK/big"
head -c 100 /dev/urandom > "$WORK/small"
echo "-- spool: a 100-byte message"
spool "$WORK/small" 3 || status=1
stop_daemon

echo "-- behind Postfix: the content filter under chaos"
bash "$HERE/postfix_chaos.sh" || status=1
exit $status
