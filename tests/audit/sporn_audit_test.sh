#!/bin/bash
# sporn_audit_test.sh debian|host PACKAGE-DIR
#
# Installs the audit package with dpkg into a chroot over an overlay of a
# Debian 12 system and audits it there with sporn-audit: a fresh standard
# install made by debootstrap and apt (debian_tree.sh, cached between runs),
# or this machine's own root (host). Then plants one stray of each kind and expects exactly those,
# each once, by its own path. Everything runs in a private mount namespace;
# the overlay's upper layer is a tmpfs that ends with it, so neither the
# cached tree nor the real system changes.
#
# The fresh tree must give no unexplained path; on the host, what the audit
# reports before planting is printed (that is the machine's own state) and the
# strays must be exactly what planting adds.
set -u
kind=$1 package_dir=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=../harness/lib.sh
. "$here/../harness/lib.sh"
enter_namespace "$0" -- "$@"
if [ "$kind" = debian ]; then
  lower=$(bash "$here/debian_tree.sh" standard)
  status=$?
  [ $status -eq 77 ] && { echo "SKIP: no Debian 12 tree (see above)"; exit 77; }
  [ $status -eq 0 ] || exit 1
else
  lower=/
fi
overlay_root "$lower" || exit 1
in_root() { chroot "$root" "$@"; }
audit() { in_root /usr/bin/sporn-audit "$@"; }

deb=$(ls "$package_dir"/sporn-audit_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "no sporn-audit package in $package_dir"; exit 1; }
cp "$deb" "$root/tmp/sporn-audit.deb" || exit 1
if out=$(in_root dpkg -i /tmp/sporn-audit.deb 2>&1); then pass "dpkg -i installs sporn-audit"; else fail "dpkg -i" "$out"; fi

# A package that leaves its configuration behind when it is removed. On the
# host, whose dpkg database others may change under the overlay meanwhile,
# dpkg is run only to install sporn-audit.
if [ "$kind" = debian ]; then
  demo=$scratch/demo
  mkdir -p "$demo/DEBIAN" "$demo/etc" "$demo/usr/share/doc/sporn-stray-demo"
  printf 'Package: sporn-stray-demo\nVersion: 1\nArchitecture: all\nMaintainer: nobody <nobody@example.org>\nDescription: test\n test\n' \
    >"$demo/DEBIAN/control"
  echo /etc/sporn-stray-demo.conf >"$demo/DEBIAN/conffiles"
  echo "setting=1" >"$demo/etc/sporn-stray-demo.conf"
  echo demo >"$demo/usr/share/doc/sporn-stray-demo/README"
  dpkg-deb --root-owner-group -b "$demo" "$root/tmp/demo.deb" >/dev/null || exit 1
  in_root dpkg -i /tmp/demo.deb >/dev/null || fail "installing the demo package"
fi

before=$(audit 2>"$scratch/err")
status=$?
expect "sporn-audit writes nothing on standard error" "" "$(cat "$scratch/err")"
if [ "$kind" = debian ]; then
  expect "a fresh Debian 12 tree has no unexplained path" "" "$before"
  expect "and sporn-audit exits 0" 0 $status
else
  echo "# this machine's root, before planting: $(printf '%s' "$before" | grep -c '') unexplained paths (status $status):"
  printf '%s\n' "$before" | sed 's/^/#   /'
fi

# Plant one stray of each kind.
if [ "$kind" = debian ]; then
  in_root dpkg -r sporn-stray-demo >/dev/null || fail "removing the demo package"
fi
echo stray >"$root/etc/stray.conf"
mkdir -p "$root/usr/local/stray-tool/bin" "$root/usr/local/stray-tool/share/doc"
echo tool >"$root/usr/local/stray-tool/bin/tool" && echo doc >"$root/usr/local/stray-tool/share/doc/README"
mkdir -p "$root/opt/stray-app/data" && echo a >"$root/opt/stray-app/a" && echo b >"$root/opt/stray-app/data/b"
ln -s /nonexistent/target "$root/etc/dangling-link"
ln -s /usr/bin/ls "$root/usr/local/bin/stray-ls"
ln -s /dev/null "$root/etc/systemd/system/stray.service"
echo alias >"$root/lib/stray-through-alias"
for name in 'stray[1]' 'stray*' 'stray?' 'stray name ' 'stray#hash' $'stray\nnewline'; do
  echo x >"$root/etc/$name"
done
planted="/etc/stray.conf
/usr/local/stray-tool/
/opt/stray-app/
/etc/dangling-link
/usr/local/bin/stray-ls
/etc/systemd/system/stray.service
/usr/lib/stray-through-alias
/etc/stray[1]
/etc/stray*
/etc/stray?
/etc/stray name 
/etc/stray#hash
$(printf '%q' $'/etc/stray\nnewline')"
[ "$kind" = host ] || planted="$planted
/etc/sporn-stray-demo.conf"
# Exactly the planted strays are new, on the fresh tree; on the host, which
# others may change meanwhile, each planted stray is new and reported once.
new_paths() {
  if [ "$kind" = debian ]; then
    comm -13 <(printf '%s\n' "$before" | sort) -
  else
    grep -xF -f <(printf '%s\n' "$planted")
  fi
}

after=$(audit)
status=$?
expect "sporn-audit exits 1 when it reports strays" 1 $status
added=$(printf '%s\n' "$after" | sort | new_paths)
expect "each planted stray is reported once, by its own path, and nothing else is new" \
  "$(printf '%s\n' "$planted" | sort)" "$added"
[ "$kind" = debian ] || echo "# this machine after planting: $(printf '%s\n' "$after" | grep -c '') unexplained paths"
expect "no path is reported twice" "" "$(printf '%s\n' "$after" | sort | uniq -d)"

echo home >"$root/root/stray-in-home"
expect "homes are left out" "" "$(audit | grep '^/root/')"
expect "-H leaves them in" "/root/stray-in-home" "$(audit -H | grep '^/root/stray-in-home$')"

explained=$(audit -e)
for source in "package data" /usr/lib/sporn/filters/packaging /usr/lib/sporn/filters/system /usr/lib/sporn/filters/homes; do
  expect "-e counts the paths that $source explains" 1 "$(printf '%s\n' "$explained" | grep -c "^[1-9][0-9]*	$source\$")"
done

# The administrator's own filter file, read by both sporn-audit and patwhich.
printf '/etc/stray.conf\n/etc/dangling-*\n' >>"$root/etc/sporn/audit.filters"
expect "patwhich reads the administrator's filter file" "local: /etc/stray.conf" \
  "$(in_root /usr/bin/patwhich /etc/stray.conf)"
expect "sporn-audit reads it too" "" "$(audit | grep '^/etc/stray.conf$\|^/etc/dangling-link$')"
printf '/etc/stray name  # note\n' >>"$root/etc/sporn/audit.filters"
expect "a '#' in a filter file is part of the pattern, with a warning" \
  "sporn-audit: /usr/lib/sporn/filters/local: a \"#\" is part of the pattern: filter files take no comments
/etc/stray name " \
  "$(audit 2>&1 | grep '^/etc/stray name \|^sporn-audit')"
if [ "$kind" = debian ]; then
  if out=$(in_root dpkg -i /tmp/sporn-audit.deb 2>&1); then pass "reinstalling sporn-audit"; else fail "reinstalling" "$out"; fi
  expect "the administrator's filter file survives an upgrade" "/etc/stray.conf" \
    "$(in_root head -n 1 /etc/sporn/audit.filters)"
  in_root dpkg --purge sporn-audit >/dev/null 2>&1
  [ ! -e "$root/etc/sporn/audit.filters" ] && pass "purging removes the filter file" ||
    fail "the filter file remains after purging"
fi
finish
