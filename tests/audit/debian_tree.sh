#!/bin/bash
# debian_tree.sh: prints the directory of a minimal Debian 12 tree made by
# debootstrap from the distribution archive, making it first when the cache
# does not hold it yet. The tree is made once and kept (it takes minutes); a
# test works on an overlay of it and never changes it.
#
# SPORN_DEBIAN_CACHE  cache directory (default /var/cache/sporn-tests)
# SPORN_DEBIAN_MIRROR archive (default http://deb.debian.org/debian)
#
# Exit status: 0 with the tree's path on standard output; 77 when the archive
# can't be reached or debootstrap is missing (the reason on standard error);
# 1 when debootstrap fails.
set -u
cache=${SPORN_DEBIAN_CACHE:-/var/cache/sporn-tests}
mirror=${SPORN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# Beside the minimal base, what creates the state that the default filters
# are for: systemd's units and state, host keys, certificate links, byte code.
include=systemd-sysv,openssh-server,ca-certificates,python3
name=bookworm-minbase-$(printf '%s' "$include" | md5sum | cut -c1-8)
tree=$cache/$name

if [ -e "$tree.complete" ]; then
  echo "$tree"
  exit 0
fi
debootstrap=$(command -v debootstrap || echo /usr/sbin/debootstrap)
[ -x "$debootstrap" ] || { echo "debootstrap is not installed (make deps installs it)" >&2; exit 77; }
mkdir -p "$cache" || exit 1
exec 9>"$cache/$name.lock"
flock -w 1800 9 || { echo "$cache/$name.lock: still locked after 30 minutes" >&2; exit 1; }
if [ -e "$tree.complete" ]; then
  echo "$tree"
  exit 0
fi
if ! wget -q -T 20 -t 2 -O /dev/null "$mirror/dists/bookworm/Release"; then
  echo "the Debian archive $mirror can't be reached" >&2
  exit 77
fi
rm -rf "$tree.new"
echo "making $tree with debootstrap (once; this takes a few minutes)" >&2
if ! "$debootstrap" --variant=minbase --include="$include" bookworm "$tree.new" "$mirror" >"$cache/$name.log" 2>&1; then
  echo "debootstrap failed; the end of $cache/$name.log:" >&2
  tail -n 20 "$cache/$name.log" >&2
  rm -rf "$tree.new"
  exit 1
fi
rm -rf "$tree" && mv "$tree.new" "$tree" && touch "$tree.complete" || exit 1
echo "$tree"
