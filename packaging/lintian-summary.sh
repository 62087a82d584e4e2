#!/bin/sh
# lintian-summary.sh DIR: lintian's findings on the packages in DIR (errors,
# warnings, and the overrides with their reasons), then a summary line. Fails
# when lintian reports an error or a warning.
set -u
dir=$1
set -- "$dir"/*.deb
[ -e "$1" ] || { echo "no packages in $dir" >&2; exit 1; }
report=$(lintian --allow-root --display-level '>=warning' --show-overrides "$@" 2>&1)
status=$?
[ -z "$report" ] || printf '%s\n' "$report"
count() { printf '%s\n' "$report" | grep -c "^$1: "; }
errors=$(count E)
warnings=$(count W)
echo "lintian $(lintian --version | sed 's/^Lintian v//'): $# packages in $dir," \
  "$errors errors, $warnings warnings, $(count O) overridden"
[ "$status" -eq 0 ] && [ "$errors" -eq 0 ] && [ "$warnings" -eq 0 ]
