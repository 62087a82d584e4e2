#!/bin/bash
# The whole audit of this machine, sporn-audit with the shipped filters and
# knowledge files, against the floor of walking the same file system:
# `find / -xdev > /dev/null`, both with a warm cache, in the same run. Both run
# in a chroot over an overlay of the root file system (inside a private mount
# namespace), whose upper layer, a tmpfs, holds the filter and knowledge
# directories; nothing on the disk changes, and both walk the same single file
# system. Prints the ratio of the audit's time to find's and its peak memory.
set -euo pipefail
BIN=${BIN:?BIN must name the build bin directory}
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
ROUNDS=${ROUNDS:-5}
# shellcheck source=../lib.sh
source "$SOURCE/bench/lib.sh"
# shellcheck source=../../tests/harness/lib.sh
source "$SOURCE/tests/harness/lib.sh"

in_root() { chroot "$root" "$@"; }

# best NAME COMMAND...: times COMMAND in the chroot and keeps the least wall
# time in the variable NAME.
best() {
  local name=$1
  shift
  bench_time /dev/null /dev/null chroot "$root" "$@" || [ "$STATUS" -le 2 ] || return 1
  printf -v "$name" '%s' "$(bench_least "${!name}" "$WALL")"
}

main() {
  enter_namespace "$0" -- "$@"
  overlay_root / && place_audit_files "$root" "$SOURCE" || { echo "sporn-audit bench: no overlay of the root"; exit 1; }
  local floor='' audit='' homes='' strays strays_homes paths round
  in_root find / -xdev >/dev/null 2>&1 || true
  strays=$(in_root "$BIN/sporn-audit" -c 2>/dev/null || true)
  strays_homes=$(in_root "$BIN/sporn-audit" -c -H 2>/dev/null || true)
  # On a shared machine the load drifts, so the commands take turns and each
  # keeps its best wall time.
  for round in $(seq "$ROUNDS"); do
    best floor find / -xdev
    best audit "$BIN/sporn-audit"
    best homes "$BIN/sporn-audit" -H
  done
  paths=$(in_root find / -xdev 2>/dev/null | wc -l)
  printf 'whole audit of this machine (%d paths under / on its file system; warm cache, best of %d turns)\n' \
    "$paths" "$ROUNDS"
  printf '%-36s %8s %10s\n' run "wall s" "strays"
  printf '%-36s %8s %10s\n' "find / -xdev > /dev/null" "$floor" -
  printf '%-36s %8s %10s\n' "sporn-audit" "$audit" "$strays"
  printf '%-36s %8s %10s\n' "sporn-audit -H (homes walked too)" "$homes" "$strays_homes"
  bench_ratio sporn-audit "$audit" find "$floor" "at most 1.00"
  bench_ratio "sporn-audit -H" "$homes" find "$floor"
  bench_time /dev/null /dev/null chroot "$root" "$BIN/sporn-audit" -H || [ "$STATUS" -le 2 ]
  printf 'peak memory of sporn-audit -H: %d KiB\n' "$KIB"
}

main "$@"
