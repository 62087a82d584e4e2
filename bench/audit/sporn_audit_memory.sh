#!/bin/bash
# sporn-audit's peak memory on made-up roots of growing size (a thousand files
# per directory, one of them packaged so that nothing collapses), on a tmpfs in
# a private mount namespace: the peak should stay flat as the tree grows.
set -euo pipefail
BIN=${BIN:?BIN must name the build bin directory}
SIZES=${SIZES:-"50 500"}

enter_namespace() {
  unshare -m --propagation private true 2>/dev/null || { echo "sporn-audit memory: needs a private mount namespace (root)"; exit 0; }
  AUDIT_MEMORY_INSIDE=1 exec unshare -m --propagation private bash "$0" "$@"
}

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
  [ -n "${AUDIT_MEMORY_INSIDE:-}" ] || enter_namespace "$@"
  local dirs peak
  scratch=$(mktemp -d)
  mount -t tmpfs tmpfs "$scratch"
  trap 'umount -l "$scratch"; rmdir "$scratch"' EXIT
  printf '%-12s %12s\n' paths "peak KiB"
  for dirs in $SIZES; do
    make_root "$scratch/r$dirs" "$dirs"
    peak=$({ /usr/bin/time -f %M "$BIN/sporn-audit" -c -r "$scratch/r$dirs" 2>&1 >/dev/null || true; } | tail -n 1)
    printf '%-12s %12s\n' "$(find "$scratch/r$dirs" | wc -l)" "$peak"
  done
}

main "$@"
