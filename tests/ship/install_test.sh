#!/bin/bash
# install_test.sh MANIFEST PACKAGE-DIR PEER-DIR [EMULATOR]
#
# Installs every package of PACKAGE-DIR with dpkg into a chroot over an overlay
# of the root file system, inside private mount and network namespaces, runs
# each installed program doing its job against the installed paths, purges the
# packages and shows that nothing of theirs remains. The real system is never
# written: every change lands in the overlay's upper layer, a tmpfs that ends
# with the namespace. PEER-DIR holds the built stand-ins kelvord and rulehost;
# EMULATOR, when given, runs the packaged and stand-in programs (qemu-user for
# packages of an architecture that the kernel cannot execute).
set -u
manifest=$1 package_dir=$2 peer_dir=$3 emulator=${4:-}

if [ -z "${SPORN_INSTALL_TEST_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: installing packages needs root"; exit 77; }
  unshare -m -n --propagation private true 2>/dev/null ||
    { echo "SKIP: no private mount and network namespace"; exit 77; }
  SPORN_INSTALL_TEST_INSIDE=1 exec unshare -m -n --propagation private "$BASH" "$0" "$@"
fi

# shellcheck source=/dev/null
. "$manifest"   # SPOOL_BASE SOCKET_PATH FILTER_DIR PLUGIN_DIR PLUGIN_FILE PROGRAMS PAGES

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "FAIL - $1"; shift; [ $# -eq 0 ] || printf '    %s\n' "$@"; }
# expect NAME EXPECTED ACTUAL
expect() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected: $(printf %q "$2")" "got:      $(printf %q "$3")"; fi
}

scratch=$(mktemp -d /tmp/sporn-install.XXXXXX) || exit 1
cleanup() { cd / && umount -R -l "$scratch" 2>/dev/null; rmdir "$scratch"; }
trap cleanup EXIT
mount -t tmpfs -o mode=0700 tmpfs "$scratch" || exit 1
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
root=$scratch/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root" || exit 1
mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && mount --rbind /sys "$root/sys" &&
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && mount -t tmpfs -o mode=0755 tmpfs "$root/run" || exit 1
ip link set lo up || exit 1
mkdir "$root/tmp/debs" "$root/tmp/peers" && cp "$package_dir"/*.deb "$root/tmp/debs/" &&
  cp "$peer_dir/kelvord" "$peer_dir/rulehost" "$root/tmp/peers/" && chmod 0755 "$root/tmp/peers" || exit 1

in_root() { chroot "$root" "$@"; }
# A packaged or stand-in program, through the emulator when there is one.
run_in_root() { chroot "$root" $emulator "$@"; }
debs=$(cd "$root/tmp/debs" && ls ./*.deb | sed 's|^\./|/tmp/debs/|')
packages=$(for deb in "$root"/tmp/debs/*.deb; do dpkg-deb -f "$deb" Package; done)
echo "# installing into an overlay chroot: $(echo $packages)${emulator:+ (programs run under $emulator)}"

# Installing ---------------------------------------------------------------
if out=$(in_root dpkg -i $debs 2>&1); then pass "dpkg -i installs every package"; else fail "dpkg -i" "$out"; fi
for p in $packages; do
  expect "$p is installed" "install ok installed" "$(in_root dpkg-query -W -f '${Status}' "$p" 2>&1)"
done
for program in $PROGRAMS; do
  [ -x "$root/usr/bin/$program" ] && pass "/usr/bin/$program is installed" || fail "/usr/bin/$program is missing"
done
for page in $PAGES; do
  expect "man -w finds $page" "/usr/share/man/man${page##*.}/$page.gz" "$(in_root man -w "${page##*.}" "${page%.*}" 2>&1)"
done

expect "the kelvor system user has no login and no home" "/nonexistent /usr/sbin/nologin" \
  "$(in_root getent passwd kelvor | awk -F: '$3 < 1000 { print $6, $7 }')"
expect "the kelvor group exists" "kelvor" "$(in_root getent group kelvor | cut -d: -f1)"
expect "the spool base is root:kelvor 0770" "0 $(in_root getent group kelvor | cut -d: -f3) 770" \
  "$(stat -c '%u %g %a' "$root$SPOOL_BASE" 2>&1)"
kelvor_deb=$(cd "$root/tmp/debs" && ls sporn-kelvor_*.deb)
if out=$(in_root dpkg -i "/tmp/debs/$kelvor_deb" 2>&1); then
  pass "installing sporn-kelvor again succeeds"
else
  fail "installing sporn-kelvor again" "$out"
fi
expect "a second configuration leaves one kelvor user" "1" "$(in_root getent passwd | grep -c '^kelvor:')"

# kelvor delivers one message through the stand-in daemon --------------------
kelvor_uid=$(in_root id -u kelvor) kelvor_gid=$(in_root getent group kelvor | cut -d: -f3)
in_root adduser --system --no-create-home --quiet kelvord-test && in_root adduser --quiet kelvord-test kelvor ||
  fail "adding the scanner's user to the group kelvor"
scanner_uid=$(in_root id -u kelvord-test) nogroup_gid=$(in_root getent group nogroup | cut -d: -f3)
timeout 120 chroot --userspec="$scanner_uid:$nogroup_gid" --groups="$kelvor_gid" "$root" \
  $emulator /tmp/peers/kelvord -n 1 \
  2>"$root/tmp/kelvord.log" &
daemon=$!
for _ in $(seq 1500); do [ -S "$root$SOCKET_PATH" ] && break; sleep 0.02; done
printf 'From: bob@example.org\nTo: alice@example.org\nSubject: lunch\n\nNoon?\n' >"$root/tmp/message"
chroot --userspec="$kelvor_uid:$kelvor_gid" "$root" $emulator /usr/bin/kelvor bob@example.org alice@example.org \
  -- /bin/sh -c 'cat > /tmp/delivered' <"$root/tmp/message" >"$root/tmp/kelvor.out" 2>&1
expect "kelvor, run as kelvor, exits 0 on the daemon's verdict" 0 $?
expect "the local delivery agent got the message" "$(cat "$root/tmp/message")" "$(cat "$root/tmp/delivered" 2>&1)"
expect "kelvor wrote nothing on its standard streams" "" "$(cat "$root/tmp/kelvor.out")"
wait "$daemon"
conversation=$(grep -c "^kelvord: $SPOOL_BASE/kelvor-client-[A-Za-z0-9]\{8\} from bob@example.org to alice@example.org (.* bytes): status 0$" \
  "$root/tmp/kelvord.log")
expect "the daemon, in the group kelvor, read the spooled message" 1 "$conversation"
expect "kelvor removed its spool directory" "" "$(ls -A "$root$SPOOL_BASE")"

# The other programs ---------------------------------------------------------
printf '/etc/*.conf\n' >"$root$FILTER_DIR/test-filter"
expect "patwhich names the installed filter covering a path" "test-filter: /etc/host.conf" \
  "$(run_in_root /usr/bin/patwhich /etc/host.conf /usr/bin 2>&1)"
rm "$root$FILTER_DIR/test-filter"
printf '/etc/*.conf\n' >"$root/tmp/expected"
expect "patprune drops the paths its pattern file covers" "/opt/stray" \
  "$(printf '/etc/a.conf\n/opt/stray\n' | run_in_root /usr/bin/patprune /tmp/expected 2>&1)"
expect "pathfold resolves the directory part" "/usr/bin/patwhich" \
  "$(echo /usr/lib/../bin/patwhich | run_in_root /usr/bin/pathfold 2>&1)"
expect "the rule host loads the installed plug-in from its default directory" \
  "list: OWNER UID match root 
save: --uid-owner root " "$(run_in_root /tmp/peers/rulehost -m owner --uid-owner 0 2>&1)"
[ -f "$root$PLUGIN_DIR/$PLUGIN_FILE" ] && pass "the plug-in is at $PLUGIN_DIR/$PLUGIN_FILE" ||
  fail "no plug-in at $PLUGIN_DIR/$PLUGIN_FILE"

# A report is two values, an uptime line and the host name.
report_shape() { awk 'NR <= 2 && !/^[0-9]+$/ { bad = 1 } NR == 3 && !/load average: / { bad = 1 }
                     END { if (NR != 4 || bad) print "bad report"; else print "report" }'; }
expect "lumo-load reports" report "$(run_in_root /usr/bin/lumo-load | report_shape)"
expect "lumo-netdev reports the loopback interface" report "$(run_in_root /usr/bin/lumo-netdev lo | report_shape)"
expect "lumo-sensors reports through the installed libsensors" report \
  "$(run_in_root /usr/bin/lumo-sensors dummy none | report_shape)"
# A status page on the private loopback.
in_root python3 -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.settimeout(120)
s.bind(("127.0.0.1", 8080)); s.listen(1); print("ready", flush=True)
c, _ = s.accept(); c.recv(4096)
c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nTotal Accesses: 4711\nTotal kBytes: 9\n")
c.close()' >"$root/tmp/httpd.out" 2>&1 &
for _ in $(seq 1500); do grep -q ready "$root/tmp/httpd.out" && break; sleep 0.02; done
apache=$(run_in_root /usr/bin/lumo-apache 127.0.0.1 -p 8080 2>&1)
expect "lumo-apache reports the server's access count" "0 4711 report" \
  "$(echo "$apache" | sed -n 1,2p | tr '\n' ' ')$(echo "$apache" | report_shape)"
wait

# The tmpfiles rule clears stale spool directories only ----------------------
old=$root$SPOOL_BASE/kelvor-client-OLD00000 new=$root$SPOOL_BASE/kelvor-client-NEW00000
mkdir "$old" "$new" && echo stale >"$old/email.txt" && echo fresh >"$new/email.txt"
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

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
