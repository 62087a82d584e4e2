#!/bin/sh
# lintian-summary.sh DIR: lintian's findings on the packages built into DIR
# (through their .changes), every tag down to pedantic with the overrides
# shown, then one summary line. Fails when lintian reports an error or a
# warning, or fails itself.
set -u
dir=$1
set -- "$dir"/*.changes
[ -e "$1" ] || { echo "no .changes in $dir" >&2; exit 1; }
report=$(lintian --allow-root --display-info --pedantic --show-overrides "$@" 2>&1)
status=$?
[ -z "$report" ] || printf '%s\n' "$report"
count() { printf '%s\n' "$report" | grep -c "^$1: "; }
errors=$(count E)
warnings=$(count W)
echo "lintian $(lintian --version | sed 's/^Lintian v//'): $errors errors, $warnings warnings," \
  "$(count I) info, $(count P) pedantic, $(count O) overridden"
[ "$status" -eq 0 ] && [ "$errors" -eq 0 ] && [ "$warnings" -eq 0 ]
