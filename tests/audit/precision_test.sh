#!/bin/bash
# precision_test.sh SPORN-AUDIT
#
# The audit's precision on real Debian 12 trees, both ways: a standard install
# and a lived-in server (debian_tree.sh standard|server, cached between runs)
# must give no unexplained path, and a stray planted inside each area that a
# package's scripts generate must still be reported, once, by its own path.
# Then a knowledge file must stop counting once its package is gone.
#
# SPORN-AUDIT must read the knowledge files and filters of this source tree
# (the Makefile's audit-precision target builds one that does). Each tree is
# audited on an overlay in a private mount namespace whose upper layer is a
# tmpfs, so the cached trees never change.
set -u
audit_bin=$1
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=../harness/lib.sh
. "$here/../harness/lib.sh"
enter_namespace "$0" -- "$@"
SPORN_PRECISION_TREES=
for kind in standard server; do
  tree=$(bash "$here/debian_tree.sh" $kind)
  status=$?
  [ $status -eq 77 ] && { echo "SKIP: no Debian 12 $kind tree (see above)"; exit 77; }
  [ $status -eq 0 ] || exit 1
  SPORN_PRECISION_TREES="$SPORN_PRECISION_TREES $kind=$tree"
done

scratch=$(mktemp -d /tmp/sporn-precision.XXXXXX) || exit 1
cleanup() { cd / && umount -R -l "$scratch" 2>/dev/null; rmdir "$scratch"; }
trap cleanup EXIT
mount -t tmpfs -o mode=0700 tmpfs "$scratch" || exit 1

# overlay NAME TREE: a fresh writable overlay of TREE, named on standard output.
overlay() {
  local dir=$scratch/$1
  mkdir "$dir" "$dir/upper" "$dir/work" "$dir/root" || return 1
  mount -t overlay overlay -o "lowerdir=$2,upperdir=$dir/upper,workdir=$dir/work" "$dir/root" || return 1
  echo "$dir/root"
}

# plant ROOT KIND PATH [TARGET]: one stray at PATH beneath ROOT; prints the
# line the audit is expected to give for it.
#   file  a regular file
#   link  a symbolic link to TARGET
#   dir   a new directory holding one file (reported as the directory)
plant() {
  local root=$1 kind=$2 path=$3
  case $kind in
    file) echo planted >"$root$path" && echo "$path" ;;
    link) ln -s "$4" "$root$path" && echo "$path" ;;
    dir) mkdir "$root$path" && echo planted >"$root$path/x" && echo "$path/" ;;
  esac
}

# Strays inside generated areas: TREE KIND PATH [TARGET]. The server tree
# holds the standard install, so its plants cover both.
PLANTS='
standard file /etc/ssl/certs/deadbeef.0
standard link /etc/ssl/certs/Stray_Root.pem /etc/ssl/certs/ca-certificates.crt
standard link /etc/ssl/certs/0badc0de.0 /nonexistent
standard file /usr/lib/python3.11/__pycache__/stray.txt
standard dir /usr/lib/python3/dist-packages/__pycache__/stray
standard file /usr/share/python3/__pycache__/stray.py
standard file /etc/apparmor.d/local/usr.bin.stray
standard file /var/lib/python/python3.9_installed
standard link /etc/rc2.d/S01stray /usr/bin/true
standard file /etc/rc3.d/K01stray
standard file /etc/modules.orig
standard file /etc/network/interfaces.orig
standard file /usr/lib/udev/hwdb.bin.old
standard file /var/lib/man-db/stray
standard link /etc/systemd/system/getty.target.wants/getty@tty2.service /lib/systemd/system/getty@.service
standard file /etc/systemd/system/sysinit.target.wants/stray.service
server file /etc/php/8.2/fpm/conf.d/99-stray.ini
server link /etc/php/8.2/cli/conf.d/98-stray.ini /etc/php/8.2/cli/php.ini
server file /etc/php/8.2/mods-available/stray.ini
server link /etc/nginx/sites-enabled/stray /etc/nginx/nginx.conf
server link /etc/nginx/sites-enabled/stray-dangling /etc/nginx/sites-available/missing
server file /etc/apache2/sites-enabled/stray.conf
server link /etc/apache2/mods-enabled/stray.load /etc/apache2/conf-available/charset.conf
server link /etc/apache2/conf-enabled/stray.conf /etc/apache2/apache2.conf
server file /etc/postgresql/15/main/stray.conf
server dir /var/lib/postgresql/15/other
server file /etc/postgresql/15/main/conf.d/stray.conf
server file /etc/postgresql/15/stray.conf
server file /var/lib/postgresql/15/stray
server file /etc/mysql/debian.cnf.orig
server dir /var/lib/mysql-old
server dir /var/lib/redis-old
server file /etc/postfix/main.cf.orig
server file /etc/aliases.db.orig
server file /etc/bind/stray.key
server file /etc/ssl/private/stray.key
server file /etc/ssl/certs/ssl-cert-stray.pem
server link /etc/ssl/certs/abcdef12.0 /etc/ssl/private/ssl-cert-snakeoil.key
server link /etc/fonts/conf.d/10-hinting-full.conf /usr/share/fontconfig/conf.avail/11-lcdfilter-default.conf
server link /etc/dovecot/private/stray.pem /etc/ssl/certs/ssl-cert-snakeoil.pem
server file /usr/share/dovecot/protocols.d/stray.protocol
server file /usr/share/mime/application/stray.txt
server file /usr/share/mime/stray.xml
server file /var/lib/postgresql/dump.sql
server file /etc/postgresql-common/stray.conf
server file /etc/mysql/stray.cnf
server file /etc/ssh/ssh_host_stray_key
server file /etc/nvme/stray
server dir /srv/ftp/upload
server file /etc/.java/stray
server file /var/lib/apache2/stray
server file /var/lib/apache2/module/stray
server dir /var/lib/php/modules/8.2/stray
server file /var/lib/php/modules/8.2/cli/stray
server link /etc/runit/runsvdir/default/stray /etc/ssh
'

for entry in $SPORN_PRECISION_TREES; do
  name=${entry%%=*} tree=${entry#*=}
  root=$(overlay "$name" "$tree") || { fail "an overlay of the $name tree"; continue; }
  before=$("$audit_bin" -r "$root" 2>"$scratch/err")
  status=$?
  expect "$name tree: nothing on standard error" "" "$(cat "$scratch/err")"
  expect "$name tree: no unexplained path" "" "$before"
  expect "$name tree: exit status 0" 0 $status

  expected=$(printf '%s\n' "$PLANTS" | while read -r tree_kind kind path target; do
    [ -n "$tree_kind" ] || continue
    [ "$tree_kind" = "$name" ] || [ "$name" = server ] || continue
    plant "$root" "$kind" "$path" ${target:+"$target"} || echo "not planted: $path"
  done)
  after=$("$audit_bin" -r "$root" 2>"$scratch/err")
  status=$?
  expect "$name tree: exit status 1 with the plants" 1 $status
  expect "$name tree: nothing on standard error with the plants" "" "$(cat "$scratch/err")"
  missed=$(comm -23 <(printf '%s\n' "$expected" | sort) <(printf '%s\n' "$after" | sort))
  extra=$(comm -13 <(printf '%s\n' "$expected" | sort) <(printf '%s\n' "$after" | sort))
  expect "$name tree: every planted stray is found" "" "$missed"
  expect "$name tree: nothing else is reported" "" "$extra"
  expect "$name tree: no path is reported twice" "" "$(printf '%s\n' "$after" | sort | uniq -d)"
  echo "# $name tree: $(printf '%s\n' "$expected" | grep -c .) strays planted, $(printf '%s\n' "$after" | grep -c .) reported"
done

# A knowledge file counts only while its package is installed: remove a
# package's status entry, or leave it with its configuration files only, and
# what its scripts generated is reported again. Its own files are reported
# too, since the package data no longer covers them.
tree=${SPORN_PRECISION_TREES##*server=}
root=$(overlay gone "$tree") || fail "an overlay of the server tree"
status_file=$root/var/lib/dpkg/status
awk 'BEGIN { RS = ""; ORS = "\n\n" } !/^Package: (netbase|redis-server)\n/' "$status_file" >"$status_file.new" &&
  mv "$status_file.new" "$status_file"
awk 'BEGIN { RS = ""; ORS = "\n\n" }
  /^Package: (kmod|postfix)\n/ { sub(/\nStatus: [^\n]*/, "\nStatus: deinstall ok config-files") } { print }' \
  "$status_file" >"$status_file.new" && mv "$status_file.new" "$status_file"
gone=$("$audit_bin" -r "$root" 2>/dev/null)
for path in /etc/networks /var/lib/redis/ /etc/modules /etc/mailname; do
  expect "without its package, $path is reported" 1 "$(printf '%s\n' "$gone" | grep -cxF "$path")"
done

# A data directory is expected only where a configuration names it: point
# PostgreSQL's cluster and Redis elsewhere, and their old data directories are
# reported while the new ones are explained; MariaDB's named data directory
# is explained beside its built-in default.
root=$(overlay moved "$tree") || fail "an overlay of the server tree"
mkdir -p "$root/srv/pgdata/base" "$root/srv/redis" "$root/srv/mysql/db" &&
  echo x >"$root/srv/pgdata/base/1" && echo x >"$root/srv/redis/dump.rdb" && echo x >"$root/srv/mysql/db/t.ibd"
sed -i "s|^data_directory = .*|data_directory = '/srv/pgdata'		# moved|" "$root/etc/postgresql/15/main/postgresql.conf"
sed -i 's|^dir .*|dir "/srv/redis"|' "$root/etc/redis/redis.conf"
printf '[mysqld]\ndatadir = /srv/mysql\n' >"$root/etc/mysql/mariadb.conf.d/60-moved.cnf"
moved=$("$audit_bin" -r "$root" 2>&1)
expect "data directories follow their configuration" \
  "/etc/mysql/mariadb.conf.d/60-moved.cnf
/var/lib/postgresql/15/
/var/lib/redis/" "$(printf '%s\n' "$moved" | sort)"

finish
