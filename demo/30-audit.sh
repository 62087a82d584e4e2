#!/bin/bash
# The audit pipeline on this machine's own files: patprune drops what a sample
# pattern file explains, patwhich names the filter file that explains a path.
# The filter directory exists only in a private mount namespace (an overlay
# with a tmpfs upper layer over /usr/lib); nothing on the disk changes.
set -u
. "$HERE/../tests/harness/lib.sh"
[ -n "${SPORN_ENTERED:-}" ] || section "patprune and patwhich: stray-file audit"
enter_namespace "$0" -- "$@"

work=$(mktemp -d) || exit 1
mount -t tmpfs -o mode=0700 tmpfs "$work" || { rmdir "$work"; exit 1; }
trap 'umount -l /usr/lib 2>/dev/null; umount -l /usr/lib/sporn 2>/dev/null; umount -l "$work"; rmdir "$work"' EXIT

echo "# the files of this machine under /etc and /usr/share"
printf '$ %s\n' "find /etc /usr/share -xdev > files"
find /etc /usr/share -xdev 2>/dev/null >"$work/files"
echo "$(wc -l <"$work/files") paths"

cat >"$work/sample.patterns" <<'PATTERNS'
# shipped documentation, manual pages and translations
/usr/share/doc/**
/usr/share/man/**/*.gz
/usr/share/locale/*/LC_MESSAGES/*.mo
/usr/share/locale/**
# configuration the packages install
/etc/*.conf          # top level only: "*" stays within one component
/etc/**/*.conf
/etc/ssl/certs/*
/etc/alternatives/*
/etc/rc[0-6S].d/*
# everything else under /usr/share that a package owns, by directory
/usr/share/zoneinfo/**
/usr/share/i18n/**
/usr/share/perl/**
/usr/share/icons/**
/usr/share/mime/**
/usr/share/X11/**
PATTERNS
echo
echo "# the sample pattern file"
sed 's/^/  /' "$work/sample.patterns"

echo
printf '$ %s\n' "patprune sample.patterns < files > left"
"$BIN/patprune" "$work/sample.patterns" <"$work/files" >"$work/left"
echo "exit status: $?; $(wc -l <"$work/left") of $(wc -l <"$work/files") paths left unexplained, the first ten:"
head -n 10 "$work/left" | sed 's/^/  /'

echo
echo "# a malformed pattern counts as covering every path that reaches it"
printf '$ %s\n' "printf '/etc/passwd\n/etc/hostname\n' | patprune <(echo '/etc/**passwd')"
printf '/etc/passwd\n/etc/hostname\n' | "$BIN/patprune" <(echo '/etc/**passwd') 2>&1
echo "exit status: $?"

# /usr/lib/sporn, private to this namespace.
if [ -d /usr/lib/sporn ]; then
  mount -t tmpfs -o mode=0755 tmpfs /usr/lib/sporn || exit 1
else
  mkdir "$work/upper" "$work/overlay-work"
  mount -t overlay overlay -o "lowerdir=/usr/lib,upperdir=$work/upper,workdir=$work/overlay-work" /usr/lib || exit 1
  [ "$(stat -f -c %T /usr/lib)" = overlayfs ] || exit 1
  mkdir /usr/lib/sporn
fi

echo
echo "# without a filter directory patwhich fails"
printf '$ %s\n' "patwhich /etc/hostname"
"$BIN/patwhich" /etc/hostname 2>&1
echo "exit status: $?"

mkdir /usr/lib/sporn/filters
printf '/usr/share/doc/**\n/usr/share/man/**/*.gz\n' >/usr/lib/sporn/filters/docs
printf '/etc/*.conf\n/etc/**/*.conf\n/etc/hostname\n' >/usr/lib/sporn/filters/config
printf '/usr/lib/python3/**/__pycache__/*.pyc\n' >/usr/lib/sporn/filters/python
printf '/etc/**/*.conf\n' >/usr/lib/sporn/filters/extra
echo
echo "# the filter directory, one pattern per line, lines used as they stand"
for f in /usr/lib/sporn/filters/*; do
  echo "  $(basename "$f"):"
  sed 's/^/    /' "$f"
done

doc=$(grep -m1 '^/usr/share/doc/.*/copyright$' "$work/files")
conf=$(grep -m1 '^/etc/.*/.*\.conf$' "$work/files")
echo
printf '$ %s\n' "patwhich $doc $conf /etc/hostname /opt/stray"
"$BIN/patwhich" "$doc" "$conf" /etc/hostname /opt/stray 2>&1
echo "exit status: $?  (/opt/stray is explained by no filter: no line for it)"
