#!/bin/bash
# sporn-audit's peak memory on made-up roots of growing size (a thousand files
# per directory, one of them packaged so that nothing collapses), on a tmpfs in
# a private mount namespace: the peak should stay flat as the tree grows.
set -euo pipefail
BIN=${BIN:?BIN must name the build bin directory}
SIZES=${SIZES:-"50 500"}

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
source "$SOURCE/bench/lib.sh"
# shellcheck source=../../tests/harness/lib.sh
source "$SOURCE/tests/harness/lib.sh"

make_root() {
  local r=$1 dirs=$2 d
  mkdir -p "$r/var/lib/dpkg/info" "$r/srv"
  printf 'Package: base\nStatus: install ok installed\nArchitecture: all\n\n' >"$r/var/lib/dpkg/status"
  printf '%s\n' /. /var /var/lib /var/lib/dpkg /srv /srv/d1/f1 >"$r/var/lib/dpkg/info/base.list"
  for d in $(seq "$dirs"); do
    mkdir "$r/srv/d$d"
    (cd "$r/srv/d$d" && seq -f 'f%g' 1000 | xargs touch --)
  done
}

main() {
  enter_namespace "$0" -- "$@"
  local dirs
  scratch=$(mktemp -d)
  mount -t tmpfs tmpfs "$scratch"
  trap 'umount -l "$scratch"; rmdir "$scratch"' EXIT
  printf '%-12s %12s\n' paths "peak KiB"
  for dirs in $SIZES; do
    make_root "$scratch/r$dirs" "$dirs"
    bench_time /dev/null /dev/null "$BIN/sporn-audit" -c -r "$scratch/r$dirs" || [ "$STATUS" -le 2 ]
    printf '%-12s %12s\n' "$(find "$scratch/r$dirs" | wc -l)" "$KIB"
  done
}

main "$@"
