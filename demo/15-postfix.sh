#!/bin/bash
# kelvor as Postfix's after-queue content filter: a real Postfix in private
# mount, network and process namespaces takes mail over SMTP on its own
# loopback, has kelvor and the stand-in daemon judge it, and delivers to
# Maildirs. A clean message arrives, a marked one is dropped, and during a
# daemon outage mail waits in the queue until the daemon is back.
set -u
source "$HERE/../tests/harness/postfix/world.sh"
if [ -z "${WORLD_INSIDE:-}" ]; then
  section "kelvor behind Postfix: the after-queue content filter"
fi
world_enter "$0" "$@"

world_setup "$BIN"
trap world_stop EXIT
log_mark=0

# Postfix's log lines since the last call, without its start-up chatter.
new_log() {
  tail -c +$((log_mark + 1)) "$WORLD_MAILLOG" | grep -E 'relay=|status=|removed' | cut -d' ' -f4- |
    sed 's/^/  /'
  log_mark=$(stat -c %s "$WORLD_MAILLOG")
}

send() {
  printf '$ %s\n' "smtp to 127.0.0.1:$WORLD_PORT: from $1 to $2, $3"
  printf 'From: %s\nTo: %s\nSubject: %s\n%s\n%s\n' "$1" "$2" "$3" "$4" "$5" | smtp_send "$1" "$2"
  wait_for 20 queue_empty
}

echo "# master.cf: the SMTP listener filters through the kelvor service"
sed -n '/^127/,/^pickup/p' /etc/postfix/master.cf | sed -e '$d' -e 's/^/  /'
echo "# the spool and the users (kelvor runs as kelvor, the daemon as kelvord)"
printf '  %s\n' "$(ls -ld "$SPOOL")" "$(id kelvor)" "$(id kelvord)"
daemon_start
new_log >/dev/null

echo
echo "# a clean message: delivered to alice's Maildir"
send bob@test.example "alice@$WORLD_DOMAIN" "lunch" "" "Noon at the usual place?"
new_log
file=$(mailbox_files alice | head -1)
printf '$ cat %s\n' "${file#"$WORLD_ROOT/"}"
sed 's/^/  /' "$file"

echo
echo "# a marked message: the daemon answers 99, kelvor drops it, nothing is delivered"
send spam@test.example "alice@$WORLD_DOMAIN" "offer" "X-Kelvord-Verdict: drop" "Buy now!"
new_log
echo "  alice's Maildir holds $(mailbox_files alice | wc -l) message(s)"

echo
echo "# the daemon stopped: kelvor exits 75, Postfix defers the message"
daemon_stop
printf 'From: bob@test.example\nSubject: during the outage\n\nStill there?\n' |
  smtp_send bob@test.example "alice@$WORLD_DOMAIN"
wait_for 20 deferred
new_log
echo "  kelvor's entries in the system log:"
sed 's/^<[0-9]*>/  /' "$WORLD_SYSLOG"
printf '$ postqueue -p\n'
postqueue -p | sed 's/^/  /'

echo
echo "# the daemon back, the queue flushed: delivered once"
daemon_start
printf '$ postqueue -f\n'
postqueue -f
wait_for 20 queue_empty
new_log
echo "  alice's Maildir holds $(mailbox_files alice | wc -l) message(s); spool directories left: $(spool_leftovers)"
echo
echo "# what the daemon saw"
grep ' status ' "$WORLD_DAEMON_LOG" | sed 's/^/  /'
world_stop
trap - EXIT
