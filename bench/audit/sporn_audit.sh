#!/bin/bash
# The whole audit of this machine, sporn-audit with the shipped filters,
# against the floor of walking the same file system: `find / -xdev > /dev/null`,
# both with a warm cache. Both run in a chroot over an overlay of the root file
# system (inside a private mount namespace), whose upper layer, a tmpfs, holds
# the filter directory; nothing on the disk changes, and both walk the same
# single file system.
set -u
BIN=${BIN:?BIN must name the build bin directory}
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${AUDIT_BENCH_INSIDE:-}" ]; then
  unshare -m --propagation private true 2>/dev/null || { echo "sporn-audit: needs a private mount namespace (root)"; exit 0; }
  AUDIT_BENCH_INSIDE=1 exec unshare -m --propagation private bash "$0" "$@"
fi
source "$SOURCE/bench/audit/root_overlay.sh"
root_overlay "$SOURCE" || exit 1
in_root() { chroot "$root" "$@"; }

# On a shared machine the load drifts, so the three commands take turns, five
# rounds, and each keeps its best wall time (milliseconds).
wall_ms() {
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}
keep_best() { [ -n "${!1}" ] && [ "${!1}" -le "$2" ] || printf -v "$1" '%s' "$2"; }
seconds() { awk -v ms="$1" 'BEGIN { printf "%.2f", ms / 1000 }'; }
ratio() { awk -v a="$1" -v f="$floor" 'BEGIN { printf "%.2f", a / f }'; }

in_root find / -xdev > /dev/null 2>&1
in_root "$BIN/sporn-audit" > "$work/strays" 2>/dev/null
in_root "$BIN/sporn-audit" -H > "$work/strays-homes" 2>/dev/null
floor= audit= homes=
for round in 1 2 3 4 5; do
  keep_best floor "$(wall_ms in_root find / -xdev)"
  keep_best audit "$(wall_ms in_root "$BIN/sporn-audit")"
  keep_best homes "$(wall_ms in_root "$BIN/sporn-audit" -H)"
done

printf 'whole audit of this machine (%d paths under / on its file system; warm cache, best of 5 turns)\n' \
  "$(in_root find / -xdev 2>/dev/null | wc -l)"
printf '%-36s %8s %8s %10s\n' run "wall s" "x find" "strays"
printf '%-36s %8s %8s %10s\n' "find / -xdev > /dev/null" "$(seconds "$floor")" 1.00 -
printf '%-36s %8s %8s %10s\n' "sporn-audit" "$(seconds "$audit")" "$(ratio "$audit")" "$(wc -l < "$work/strays")"
printf '%-36s %8s %8s %10s\n' "sporn-audit -H (homes walked too)" "$(seconds "$homes")" "$(ratio "$homes")" \
  "$(wc -l < "$work/strays-homes")"
printf 'goal: sporn-audit <= 1.5 x find\n'
