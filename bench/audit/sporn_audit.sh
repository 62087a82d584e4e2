#!/bin/bash
# The whole audit of this machine, sporn-audit as the package installs it,
# against the floor of walking the same file system: `find / -xdev > /dev/null`,
# both with a warm cache, best of three runs each. The filter directory holds
# the shipped filters, in a private mount namespace; nothing on the disk changes.
set -u
BIN=${BIN:?BIN must name the build bin directory}
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${AUDIT_BENCH_INSIDE:-}" ]; then
  unshare -m --propagation private true 2>/dev/null || { echo "sporn-audit: needs a private mount namespace (root)"; exit 0; }
  AUDIT_BENCH_INSIDE=1 exec unshare -m --propagation private bash "$0" "$@"
fi
work=$(mktemp -d) || exit 1
mount -t tmpfs -o mode=0700 tmpfs "$work" || exit 1
trap 'umount -l /usr/lib/sporn 2>/dev/null; umount -l /usr/lib 2>/dev/null; umount -l "$work"; rmdir "$work"' EXIT
if [ -d /usr/lib/sporn ]; then
  mount -t tmpfs -o mode=0755 tmpfs /usr/lib/sporn || exit 1
else
  mkdir "$work/upper" "$work/ovl" || exit 1
  mount -t overlay overlay -o "lowerdir=/usr/lib,upperdir=$work/upper,workdir=$work/ovl" /usr/lib || exit 1
  mkdir /usr/lib/sporn || exit 1
fi
mkdir /usr/lib/sporn/filters && cp "$SOURCE"/audit/filters/* /usr/lib/sporn/filters/ || exit 1

# best NAME COMMAND...: the best wall time of three runs, in seconds.
best() {
  local best= start end t k
  for k in 1 2 3; do
    start=$(date +%s%N)
    "$@" > /dev/null 2>&1
    end=$(date +%s%N)
    t=$(( (end - start) / 1000000 ))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  awk -v ms="$best" 'BEGIN { printf "%.2f", ms / 1000 }'
}
find / -xdev > /dev/null 2>&1
"$BIN/sporn-audit" > "$work/strays" 2>/dev/null
"$BIN/sporn-audit" -H > "$work/strays-homes" 2>/dev/null

floor=$(best find / -xdev)
audit=$(best "$BIN/sporn-audit")
homes=$(best "$BIN/sporn-audit" -H)
printf 'whole audit of this machine (%d paths under / on its file system; warm cache, best of 3)\n' \
  "$(find / -xdev 2>/dev/null | wc -l)"
printf '%-36s %8s %8s %10s\n' run "wall s" "x find" "strays"
printf '%-36s %8s %8s %10s\n' "find / -xdev > /dev/null" "$floor" 1.00 -
printf '%-36s %8s %8s %10s\n' "sporn-audit" "$audit" "$(awk -v a="$audit" -v f="$floor" 'BEGIN { printf "%.2f", a / f }')" \
  "$(wc -l < "$work/strays")"
printf '%-36s %8s %8s %10s\n' "sporn-audit -H (homes walked too)" "$homes" \
  "$(awk -v a="$homes" -v f="$floor" 'BEGIN { printf "%.2f", a / f }')" "$(wc -l < "$work/strays-homes")"
printf 'goal: sporn-audit <= 1.5 x find\n'
