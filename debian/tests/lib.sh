# Shared by the tests: a TAP-like tally and a bounded wait.
passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "FAIL - $1"; shift; [ $# -eq 0 ] || printf '    %s\n' "$@"; }
# expect NAME EXPECTED ACTUAL
expect() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected: $2" "got:      $3"; fi
}
# wait_for TEST...: up to 60 s for test(1) to hold.
wait_for() {
  tries=600
  until test "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
# A report is two values, an uptime line and the host name.
report_shape() {
  awk 'NR <= 2 && !/^[0-9]+$/ { bad = 1 } NR == 3 && !/load average: / { bad = 1 }
       END { if (NR != 4 || bad) print "bad report"; else print "report" }'
}
