#!/bin/bash
# sporn-audit on this machine: the paths that no installed package, alternative
# or shipped filter accounts for. The filter directory (the shipped filters and
# an administrator's filter file) exists only in a private mount namespace;
# nothing on the disk changes.
set -u
if [ -z "${SPORN_AUDIT_DEMO_INSIDE:-}" ]; then
  section "sporn-audit: the whole audit of this machine"
  SPORN_AUDIT_DEMO_INSIDE=1 exec unshare -m --propagation private bash "$0" "$@"
fi
source_dir=$(cd "$HERE/.." && pwd)
work=$(mktemp -d) || exit 1
mount -t tmpfs -o mode=0700 tmpfs "$work" || { rmdir "$work"; exit 1; }
trap 'umount -l /usr/lib/sporn 2>/dev/null; umount -l /usr/lib 2>/dev/null; umount -l "$work"; rmdir "$work"' EXIT
if [ -d /usr/lib/sporn ]; then
  mount -t tmpfs -o mode=0755 tmpfs /usr/lib/sporn || exit 1
else
  mkdir "$work/upper" "$work/ovl"
  mount -t overlay overlay -o "lowerdir=/usr/lib,upperdir=$work/upper,workdir=$work/ovl" /usr/lib || exit 1
  mkdir /usr/lib/sporn
fi
mkdir /usr/lib/sporn/filters && cp "$source_dir"/audit/filters/* /usr/lib/sporn/filters/ || exit 1
: >"$work/audit.filters" && ln -s "$work/audit.filters" /usr/lib/sporn/filters/local
echo "# the shipped filters: $(ls /usr/lib/sporn/filters | tr '\n' ' ')"

printf '$ %s\n' "sporn-audit -l > strays"
start=$(date +%s%N)
"$BIN/sporn-audit" -l >"$work/strays"
status=$?
echo "exit status: $status; $(wc -l <"$work/strays") unexplained paths in $(( ($(date +%s%N) - start) / 1000000 )) ms, the first 25:"
head -n 25 "$work/strays" | sed 's/^/  /'

echo
echo "# which filters explain what the package lists don't (sporn-audit -e), a sample:"
"$BIN/sporn-audit" -e 2>/dev/null | awk -F': ' '!seen[$1]++' | sed 's/^/  /'

first=$(cut -f1 "$work/strays" | grep -v '/$' | head -n 1)
echo
echo "# the administrator accepts $first in the local filter file"
printf '$ %s\n' "echo '$first' >> /etc/sporn/audit.filters; patwhich $first"
printf '%s\n' "$first" >>"$work/audit.filters"
"$BIN/patwhich" "$first"
printf '$ %s\n' "sporn-audit | grep -c ."
"$BIN/sporn-audit" | grep -c .
