#!/bin/bash
# kelvor hands two messages to the stand-in scanner daemon kelvord: a clean one
# is delivered to a mailbox by a local delivery agent, a marked one is dropped.
# Everything happens in a private mount namespace with a tmpfs over /var/lib.
set -u
. "$HERE/../tests/harness/lib.sh"
[ -n "${SPORN_ENTERED:-}" ] || section "kelvor: mail delivery client and the stand-in scanner daemon"
enter_namespace "$0" -- "$@"

show() {
  printf '$ %s\n' "$*"
  "$@"
}

mount -t tmpfs -o mode=0755 tmpfs /var/lib || exit 1
mkdir /var/lib/kelvor /var/lib/mail /var/lib/demo
work=/var/lib/demo

echo "# the daemon serves two clients, then ends"
printf '$ %s\n' "kelvord -n 2 &"
"$BIN/kelvord" -n 2 2>"$work/kelvord.log" &
daemon=$!
for _ in $(seq 500); do
  [ -S /var/lib/kelvor/kelvord.sock ] && break
  sleep 0.01
done

printf 'From: bob@example.org\nTo: alice@example.org\nSubject: lunch\n\nNoon at the usual place?\n' >"$work/clean"
printf 'From: spam@example.net\nTo: alice@example.org\nSubject: offer\nX-Kelvord-Verdict: drop\n\nBuy now!\n' \
  >"$work/marked"
agent=(-- /bin/sh -c 'cat >> /var/lib/mail/alice')

echo
echo "# a clean message, delivered by the agent after '--'"
printf '$ %s\n' "kelvor bob@example.org alice@example.org -- /bin/sh -c 'cat >> /var/lib/mail/alice' < clean"
"$BIN/kelvor" bob@example.org alice@example.org "${agent[@]}" <"$work/clean"
echo "exit status: $?"

echo
echo "# a message carrying the daemon's marker line: status 99, dropped"
printf '$ %s\n' "kelvor spam@example.net alice@example.org -- /bin/sh -c 'cat >> /var/lib/mail/alice' < marked"
"$BIN/kelvor" spam@example.net alice@example.org "${agent[@]}" <"$work/marked"
echo "exit status: $?"

for _ in $(seq 500); do
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.01
done
kill "$daemon" 2>/dev/null
wait "$daemon"
echo
echo "# what the daemon saw"
sed 's/^/  /' "$work/kelvord.log"

echo
echo "# with the daemon gone, a run fails temporarily (75) and leaves no spool"
printf '$ %s\n' "kelvor bob@example.org alice@example.org < clean"
"$BIN/kelvor" bob@example.org alice@example.org <"$work/clean"
echo "exit status: $?"

echo
show cat /var/lib/mail/alice
show ls -A /var/lib/kelvor
