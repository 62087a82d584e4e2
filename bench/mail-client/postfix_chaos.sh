#!/bin/bash
# kelvor as Postfix's content filter under chaos: 1,000 messages over SMTP,
# a tenth marked, while the stand-in daemon is killed and restarted and the
# spool file system fills up at random moments; then the same run with no
# faults, for comparison. A real Postfix runs in private mount, network and
# process namespaces (tests/harness/postfix/world.sh); traffic stays on
# their loopback. Goal: 0 lost, 0 duplicated, 0 marked delivered.
set -u
BIN=${BIN:?BIN must name the build directory of the programs}
COUNT=${KELVOR_CHAOS_COUNT:-1000}
CLIENTS=${KELVOR_CHAOS_CLIENTS:-8}
FLUSH_SECONDS=${KELVOR_CHAOS_FLUSH_SECONDS:-300}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../../tests/harness/postfix/world.sh"
world_enter "$0" "$@"

world_setup "$BIN" 1s
trap world_stop EXIT
export WORLD_ROOT WORLD_PORT WORLD_MAILLOG WORLD_SYSLOG SPOOL
status=0
python3 "$HERE/postfix_chaos.py" "$COUNT" "$CLIENTS" "$FLUSH_SECONDS" || status=1
echo "  spool directories left: $(spool_leftovers)"
exit $status
