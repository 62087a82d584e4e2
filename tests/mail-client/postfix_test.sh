#!/bin/bash
# kelvor as Postfix's after-queue content filter: a real Postfix, the stand-in
# scanner daemon and kelvor in private namespaces (see tests/harness/postfix/world.sh).
# Usage: postfix_test.sh BINDIR. Exit 0 when every case holds, 77 when the
# namespaces can't be had, 1 otherwise.
set -u
BIN=${1:?usage: postfix_test.sh BINDIR}
source "$(dirname "$0")/../harness/postfix/world.sh"
world_enter "$0" "$@"

world_setup "$BIN"
trap world_stop EXIT
failures=0
case_name=
# Seconds to wait for Postfix to deliver or defer a message: about ten times
# what a loaded machine takes with a sanitizer build, so that a hang fails fast.
WAIT=30

fail() {
  echo "not ok - $case_name: $*"
  case_failed=1
  return 1
}

start_case() {
  case_name=$1
  case_failed=0
}

end_case() {
  [ "$(spool_leftovers)" = 0 ] || fail "spool directories left: $(ls "$SPOOL")"
  if [ "$case_failed" = 0 ]; then
    echo "ok - $case_name"
  else
    failures=$((failures + 1))
  fi
}

# message ID [HEADER...]: a message whose body has the lines SMTP and Maildir
# delivery could change: a lone dot, dots, "From ", blanks, tabs, 8-bit text.
message() {
  local id=$1 header
  shift
  printf 'From: sender@elsewhere.example\nSubject: case %s\nMessage-ID: <%s@test>\n' "$id" "$id"
  for header in "$@"; do printf '%s\n' "$header"; done
  printf '\n'
  body "$id"
}

body() {
  printf 'Body of %s.\n.\n..twice\nFrom here on, trailing blanks:   \n\ttab\n\n' "$1"
  printf 'caf\xc3\xa9 \xe2\x82\xac %s\n' "$(printf 'x%.0s' $(seq 300))"
}

# copies USER ID: how many messages with that Message-ID reached the mailbox.
copies() {
  local n=0 file
  for file in $(mailbox_files "$1"); do
    grep -q "^Message-ID: <$2@test>" "$file" && n=$((n + 1))
  done
  echo "$n"
}

# delivered_once USER ID: exactly one copy, and its body is the one sent.
delivered_once() {
  local n file
  wait_for "$WAIT" queue_empty || fail "queue not empty: $(postqueue -p)"
  n=$(copies "$1" "$2")
  [ "$n" = 1 ] || { fail "$1 has $n copies of $2"; return 1; }
  file=$(grep -l "^Message-ID: <$2@test>" $(mailbox_files "$1"))
  cmp -s <(sed '1,/^$/d' "$file") <(body "$2") || fail "$1's copy of $2 has another body"
}

# held ID: the queue holds the message as deferred with a temporary failure,
# the log says so, and no mailbox has it.
held() {
  local id
  wait_for "$WAIT" deferred || { fail "not deferred: $(postqueue -p)"; return 1; }
  id=$(postqueue -j | sed -n 's/.*"queue_id": "\([0-9A-F]*\)".*/\1/p')
  grep -q "$id: to=<alice@test.example>, relay=kelvor,.* status=deferred (temporary failure)" "$WORLD_MAILLOG" ||
    fail "no deferral in the log"
  [ "$(copies alice "$1")" = 0 ] || fail "delivered while deferred"
}

flush() { postqueue -f; }

start_case "a clean message to three mailboxes: one kelvor run with every recipient, delivered once to each with its body unchanged"
daemon_start
message three | smtp_send sender@elsewhere.example "alice@$WORLD_DOMAIN,bob@$WORLD_DOMAIN,carol@$WORLD_DOMAIN" ||
  fail "not accepted"
for user in alice bob carol; do delivered_once "$user" three; done
grep -q ' to alice@test.example,bob@test.example,carol@test.example (' "$WORLD_DAEMON_LOG" ||
  fail "the daemon did not get the three recipients in one conversation"
end_case

start_case "a marked message is dropped"
message marked "X-Kelvord-Verdict: drop" | smtp_send sender@elsewhere.example "alice@$WORLD_DOMAIN"
wait_for "$WAIT" queue_empty || fail "queue not empty"
[ "$(copies alice marked)" = 0 ] || fail "delivered"
grep -q 'from sender@elsewhere.example to alice@test.example (.* bytes): status 99$' "$WORLD_DAEMON_LOG" ||
  fail "the daemon did not judge it"
end_case

start_case "a message from the null sender is delivered"
message bounce | smtp_send "" "alice@$WORLD_DOMAIN"
delivered_once alice bounce
grep -l '^Message-ID: <bounce@test>' $(mailbox_files alice) | xargs grep -q '^Return-Path: <>$' ||
  fail "not delivered from the null sender"
grep -q ' from <> to alice@test.example ' "$WORLD_DAEMON_LOG" || fail "the daemon saw another sender"
end_case

start_case "the daemon stopped: deferred, then delivered once when it is back"
daemon_stop
message outage | smtp_send sender@elsewhere.example "alice@$WORLD_DOMAIN"
held outage
grep -q 'kelvor(client)\[[0-9]*\]: failing with EX_TEMPFAIL: ' "$WORLD_SYSLOG" ||
  fail "kelvor logged no temporary failure"
daemon_start
flush
delivered_once alice outage
end_case

start_case "the daemon killed in the middle of a conversation: deferred, then delivered once"
# The stopped daemon leaves kelvor connected, waiting for the first reply.
kill -STOP "$daemon_pid"
message killed | smtp_send sender@elsewhere.example "alice@$WORLD_DOMAIN"
wait_for "$WAIT" kelvor_running || fail "kelvor never ran"
wait_for "$WAIT" eval '[ "$(spool_leftovers)" = 1 ]' || fail "kelvor never spooled"
daemon_stop KILL
held killed
daemon_start
flush
delivered_once alice killed
end_case

start_case "the spool file system full: deferred, then delivered once when there is room"
spool_fill
message full | smtp_send sender@elsewhere.example "alice@$WORLD_DOMAIN"
held full
spool_unfill
flush
delivered_once alice full
end_case

# The pipe's time limit stays at Postfix's default; kelvor gives up long before it.
start_case "a daemon that never answers: deferred once kelvor gives up, never bounced; delivered once when a sound daemon is back"
daemon_stop
kelvor_install kelvor_short_timeout
daemon_start -H
message hung | smtp_send sender@elsewhere.example "alice@$WORLD_DOMAIN"
held hung
grep -q 'kelvor(client)\[[0-9]*\]: conversation with daemon timed out after [0-9]* seconds' "$WORLD_SYSLOG" ||
  fail "kelvor logged no time-out"
grep -q ': hanging, no answer$' "$WORLD_DAEMON_LOG" || fail "the daemon never held kelvor"
daemon_stop
kelvor_install kelvor
daemon_start
flush
delivered_once alice hung
end_case

start_case "a daemon that answers no status: deferred, neither delivered unscanned nor bounced; delivered once when a sound daemon is back"
daemon_stop
daemon_start -r ERROR
message garbled | smtp_send sender@elsewhere.example "alice@$WORLD_DOMAIN"
held garbled
grep -q 'kelvor(client)\[[0-9]*\]: invalid status from daemon: "ERROR"' "$WORLD_SYSLOG" ||
  fail "kelvor logged no invalid status"
daemon_stop
daemon_start
flush
delivered_once alice garbled
end_case

start_case "no message was ever bounced"
! grep -q 'status=bounced' "$WORLD_MAILLOG" || fail "$(grep 'status=bounced' "$WORLD_MAILLOG")"
end_case

start_case "the README quotes the filter's lines of master.cf and main.cf as used here"
readme=$WORLD_DIR/../../../mail-client/README.md
while IFS= read -r line; do
  grep -qxF "    $line" "$readme" || fail "not in the README: $line"
done < <(grep -v '^#' "$WORLD_DIR/master.cf" | head -5 |
  sed -e 's|@LISTEN@|127.0.0.1:10025|' -e 's|@KELVOR@|/usr/bin/kelvor|'; grep '^kelvor_' "$WORLD_DIR/main.cf")
end_case

world_stop
trap - EXIT
if ! wait_for 30 eval '! pgrep -x master >/dev/null'; then
  echo "not ok - Postfix still runs after postfix stop"
  failures=$((failures + 1))
fi
echo "$failures failed"
[ "$failures" = 0 ]
