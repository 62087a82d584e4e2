# Shared by the tests: the test harness's shell library (the tally, bounded
# waits), run from the top of the source tree, and the shape of a report.
. tests/harness/lib.sh
# A report is two values, an uptime line and the host name.
report_shape() {
  awk 'NR <= 2 && !/^[0-9]+$/ { bad = 1 } NR == 3 && !/load average: / { bad = 1 }
       END { if (NR != 4 || bad) print "bad report"; else print "report" }'
}
