#!/bin/bash
# install_test.sh MANIFEST PACKAGE-DIR
#
# Installs every package of PACKAGE-DIR with dpkg into a chroot over an overlay
# of the root file system, inside private mount and network namespaces, and
# checks what piuparts (install, remove, purge, leftovers) and the autopkgtest
# tests (the installed programs at work) do not: the kelvor user and the spool
# base's modes, a second installation, a dpkg-statoverride kept, the tmpfiles
# rule making a missing spool base and cleaning, and purging with files of
# others left in the spool base. The real system is never written: every
# change lands in the overlay's upper layer, a tmpfs that ends with the
# namespace.
set -u
manifest=$1 package_dir=$2

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../harness/lib.sh
. "$here/../harness/lib.sh"
enter_namespace "$0" -n -- "$@"

# shellcheck source=/dev/null
. "$manifest"   # SPOOL_BASE SOCKET_PATH

overlay_root / || exit 1
ip link set lo up || exit 1
mkdir "$root/tmp/debs" && cp "$package_dir"/*.deb "$root/tmp/debs/" && rm -f "$root"/tmp/debs/*-dbgsym_*.deb || exit 1

in_root() { chroot "$root" "$@"; }
debs=$(cd "$root/tmp/debs" && ls ./*.deb | sed 's|^\./|/tmp/debs/|')
packages=$(for deb in "$root"/tmp/debs/*.deb; do dpkg-deb -f "$deb" Package; done)
echo "# installing into an overlay chroot: $(echo $packages)"

# Installing ---------------------------------------------------------------
if out=$(in_root dpkg -i $debs 2>&1); then pass "dpkg -i installs every package"; else fail "dpkg -i" "$out"; fi
for p in $packages; do
  expect "$p is installed" "install ok installed" "$(in_root dpkg-query -W -f '${Status}' "$p" 2>&1)"
done
expect "the kelvor system user has no login and no home" "/nonexistent /usr/sbin/nologin" \
  "$(in_root getent passwd kelvor | awk -F: '$3 < 1000 { print $6, $7 }')"
expect "the kelvor group exists" "kelvor" "$(in_root getent group kelvor | cut -d: -f1)"
expect "the spool base is root:kelvor 1770" "0 $(in_root getent group kelvor | cut -d: -f3) 1770" \
  "$(stat -c '%u %g %a' "$root$SPOOL_BASE" 2>&1)"
kelvor_deb=$(cd "$root/tmp/debs" && ls sporn-kelvor_*.deb)
if out=$(in_root dpkg -i "/tmp/debs/$kelvor_deb" 2>&1); then
  pass "installing sporn-kelvor again succeeds"
else
  fail "installing sporn-kelvor again" "$out"
fi
expect "a second configuration leaves one kelvor user" "1" "$(in_root getent passwd | grep -c '^kelvor:')"

# An administrator's dpkg-statoverride outlasts a new configuration -----------
in_root dpkg-statoverride --update --add root nogroup 0750 "$SPOOL_BASE" &&
  in_root dpkg-reconfigure -fnoninteractive sporn-kelvor >/dev/null 2>&1 ||
  fail "reconfiguring sporn-kelvor with a dpkg-statoverride"
expect "a dpkg-statoverride on the spool base is kept" "0 $(in_root getent group nogroup | cut -d: -f3) 750" \
  "$(stat -c '%u %g %a' "$root$SPOOL_BASE" 2>&1)"
in_root dpkg-statoverride --remove "$SPOOL_BASE"
in_root dpkg-reconfigure -fnoninteractive sporn-kelvor >/dev/null 2>&1
expect "without it the spool base is root:kelvor 1770 again" "0 $(in_root getent group kelvor | cut -d: -f3) 1770" \
  "$(stat -c '%u %g %a' "$root$SPOOL_BASE" 2>&1)"

# The tmpfiles rule makes a missing spool base as the package does -----------
mv "$root$SPOOL_BASE" "$root$SPOOL_BASE.away" && in_root systemd-tmpfiles --create /usr/lib/tmpfiles.d/sporn-kelvor.conf
expect "systemd-tmpfiles --create makes a missing spool base root:kelvor 1770" \
  "0 $(in_root getent group kelvor | cut -d: -f3) 1770" "$(stat -c '%u %g %a' "$root$SPOOL_BASE" 2>&1)"
rmdir "$root$SPOOL_BASE" && mv "$root$SPOOL_BASE.away" "$root$SPOOL_BASE" || fail "putting the spool base back"

# The tmpfiles rule clears stale spool directories only ----------------------
old=$root$SPOOL_BASE/kelvor-client-OLD00000 new=$root$SPOOL_BASE/kelvor-client-NEW00000
mkdir -m 1770 "$old" "$new" && echo stale >"$old/email.txt" && echo fresh >"$new/email.txt"
in_root python3 -c "import socket; socket.socket(socket.AF_UNIX).bind('$SOCKET_PATH')"
touch -h -d '2 days ago' "$old/email.txt" "$old" "$root$SOCKET_PATH"
out=$(in_root systemd-tmpfiles --clean /usr/lib/tmpfiles.d/sporn-kelvor.conf 2>&1)
expect "systemd-tmpfiles --clean removes only the stale spool directory" \
  "kelvor-client-NEW00000 kelvord.sock" "$(ls -A "$root$SPOOL_BASE" | tr '\n' ' ' | sed 's/ $//')"
[ -z "$out" ] || echo "    systemd-tmpfiles said: $out"

# Purging --------------------------------------------------------------------
# With a spool directory of ours and the daemon's socket left in the spool base:
# ours goes, the socket and so the base stay.
in_root dpkg --purge sporn-kelvor >/dev/null 2>&1
expect "purging sporn-kelvor keeps the spool base for the daemon's socket only" "kelvord.sock" \
  "$(ls -A "$root$SPOOL_BASE" 2>&1)"
rm -f "$root$SOCKET_PATH"
in_root dpkg -i "/tmp/debs/$kelvor_deb" >/dev/null 2>&1 && mkdir "$new" ||
  fail "reinstalling sporn-kelvor"
if out=$(in_root dpkg --purge $packages 2>&1); then pass "dpkg --purge removes every package"; else fail "dpkg --purge" "$out"; fi
for p in $packages; do
  expect "$p is gone from dpkg's records" "" "$(in_root dpkg-query -W -f '${Status}' "$p" 2>/dev/null)"
done
left=
for deb in "$root"/tmp/debs/*.deb; do
  for path in $(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\.||; s|/$||'); do
    # What the real system has, like /usr/bin, is not the package's.
    [ -n "$path" ] && [ ! -e "$path" ] && [ -e "$root$path" ] && left="$left $path"
  done
done
expect "nothing that the packages installed remains" "" "$left"
expect "dpkg keeps no maintainer files of ours" "" "$(ls "$root/var/lib/dpkg/info" | grep '^sporn-')"
[ ! -e "$root$SPOOL_BASE" ] && pass "purging removed the spool base with the spool directory left in it" ||
  fail "the spool base remains" "$(ls -la "$root$SPOOL_BASE")"
expect "the kelvor system user stays, as Debian asks" "kelvor" "$(in_root getent passwd kelvor | cut -d: -f1)"

finish
