#!/bin/bash
# sporn-audit on this machine: the paths that no installed package, alternative,
# knowledge file or shipped filter accounts for. It runs in a chroot over an overlay of the
# root file system, in a private mount namespace, whose upper layer (a tmpfs)
# holds the filter and knowledge directories and the administrator's filter
# file; nothing on the disk changes.
set -u
source_dir=$(cd "$HERE/.." && pwd)
. "$source_dir/tests/harness/lib.sh"
[ -n "${SPORN_ENTERED:-}" ] || section "sporn-audit: the whole audit of this machine"
enter_namespace "$0" -- "$@"
overlay_root / && place_audit_files "$root" "$source_dir" || exit 1
work=$scratch
mkdir -p "$root/etc/sporn" && : >"$root/etc/sporn/audit.filters" &&
  ln -s /etc/sporn/audit.filters "$root/usr/lib/sporn/filters/local" || exit 1
in_root() { chroot "$root" "$@"; }
echo "# the shipped filters: $(ls "$root/usr/lib/sporn/filters" | tr '\n' ' ')"
echo "# the shipped knowledge files: $(ls "$root/usr/lib/sporn/knowledge" | wc -l)"

printf '$ %s\n' "sporn-audit -l > strays"
start=$(date +%s%N)
in_root "$BIN/sporn-audit" -l >"$work/strays"
status=$?
echo "exit status: $status; $(wc -l <"$work/strays") unexplained paths in $(( ($(date +%s%N) - start) / 1000000 )) ms, the first 25:"
head -n 25 "$work/strays" | sed 's/^/  /'

echo
echo "# how many paths each source explains (sporn-audit -e), the largest ten:"
in_root "$BIN/sporn-audit" -e 2>/dev/null | head -n 10 | sed 's/^/  /'

first=$(cut -f1 "$work/strays" | grep -v '/$' | head -n 1)
echo
echo "# the administrator accepts $first in the local filter file"
printf '$ %s\n' "echo '$first' >> /etc/sporn/audit.filters; patwhich $first"
printf '%s\n' "$first" >>"$root/etc/sporn/audit.filters"
in_root "$BIN/patwhich" "$first"
printf '$ %s\n' "sporn-audit -c"
in_root "$BIN/sporn-audit" -c
