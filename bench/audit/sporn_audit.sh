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

enter_namespace() {
  unshare -m --propagation private true 2>/dev/null || { echo "sporn-audit: needs a private mount namespace (root)"; exit 0; }
  AUDIT_BENCH_INSIDE=1 exec unshare -m --propagation private bash "$0" "$@"
}

in_root() { chroot "$root" "$@"; }

# Wall milliseconds of one run of the command, its output thrown away.
wall_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

keep_best() { [ -n "${!1}" ] && [ "${!1}" -le "$2" ] || printf -v "$1" '%s' "$2"; }
seconds() { awk -v ms="$1" 'BEGIN { printf "%.2f", ms / 1000 }'; }
ratio() { awk -v a="$1" -v f="$2" 'BEGIN { printf "%.2f", a / f }'; }

# Peak resident set of one run, in KiB.
peak_kib() { { /usr/bin/time -f %M "$@" 2>&1 >/dev/null || true; } | tail -n 1; }

main() {
  [ -n "${AUDIT_BENCH_INSIDE:-}" ] || enter_namespace "$@"
  # shellcheck source=root_overlay.sh
  source "$SOURCE/bench/audit/root_overlay.sh"
  root_overlay "$SOURCE"
  local floor='' audit='' homes='' strays strays_homes paths peak round
  in_root find / -xdev >/dev/null 2>&1 || true
  strays=$(in_root "$BIN/sporn-audit" -c 2>/dev/null || true)
  strays_homes=$(in_root "$BIN/sporn-audit" -c -H 2>/dev/null || true)
  # On a shared machine the load drifts, so the commands take turns and each
  # keeps its best wall time.
  for round in $(seq "$ROUNDS"); do
    keep_best floor "$(wall_ms in_root find / -xdev)"
    keep_best audit "$(wall_ms in_root "$BIN/sporn-audit")"
    keep_best homes "$(wall_ms in_root "$BIN/sporn-audit" -H)"
  done
  paths=$(in_root find / -xdev 2>/dev/null | wc -l)
  peak=$(peak_kib chroot "$root" "$BIN/sporn-audit" -H)
  printf 'whole audit of this machine (%d paths under / on its file system; warm cache, best of %d turns)\n' \
    "$paths" "$ROUNDS"
  printf '%-36s %8s %8s %10s\n' run "wall s" "x find" "strays"
  printf '%-36s %8s %8s %10s\n' "find / -xdev > /dev/null" "$(seconds "$floor")" 1.00 -
  printf '%-36s %8s %8s %10s\n' "sporn-audit" "$(seconds "$audit")" "$(ratio "$audit" "$floor")" "$strays"
  printf '%-36s %8s %8s %10s\n' "sporn-audit -H (homes walked too)" "$(seconds "$homes")" \
    "$(ratio "$homes" "$floor")" "$strays_homes"
  printf 'ratio: %s (goal: at most 1.00)\n' "$(ratio "$audit" "$floor")"
  printf 'peak memory of sporn-audit -H: %d KiB\n' "$peak"
}

main "$@"
