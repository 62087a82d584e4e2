#!/bin/bash
# debian_tree.sh [standard|server]: prints the directory of a Debian 12
# tree made from the distribution archive, making it first when the cache does
# not hold it yet. A tree is made once and kept (it takes minutes, the server
# tree much longer); a test works on an overlay of it and never changes it.
#
#   standard  a standard install (the default): debootstrap's default variant
#             (priorities required and important), then every package of
#             priority standard, installed by apt inside the tree
#   server    a lived-in server: the standard install plus the popular server
#             packages listed below, installed by apt inside the tree
#
# apt runs in the tree, in a private mount namespace with /proc, /sys and /dev
# mounted, so the maintainer scripts run as on a real machine; a policy-rc.d
# keeps services from starting and is removed afterwards. Before anything is
# installed, apt's plan is checked against the packages that must never enter
# a test tree (see FORBIDDEN).
#
# SPORN_DEBIAN_CACHE  cache directory (default /var/cache/sporn-tests)
# SPORN_DEBIAN_MIRROR archive (default http://deb.debian.org/debian)
#
# Exit status: 0 with the tree's path on standard output; 77 when the archive
# can't be reached or debootstrap is missing (the reason on standard error);
# 1 when making the tree fails (the end of its log on standard error).
set -u
kind=${1:-standard}
cache=${SPORN_DEBIAN_CACHE:-/var/cache/sporn-tests}
mirror=${SPORN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
here=$(cd "$(dirname "$0")" && pwd)
apt_update=$here/../../packaging/apt-update

# About 45 popular server packages, one line per kind. docker.io and
# libvirt-daemon-system are left out, and podman comes with netavark rather
# than the container network plug-ins: those plans pull in iptables. npm and
# qemu-system-x86 are left out for their size (hundreds of packages, a
# desktop's worth of recommended libraries); qemu-utils stays.
SERVER_PACKAGES="
apache2 nginx
php php-fpm libapache2-mod-php php-mysql php-pgsql php-gd php-curl php-mbstring php-xml php-zip php-intl
mariadb-server postgresql redis-server memcached sqlite3
postfix dovecot-imapd dovecot-pop3d
bind9 unbound
samba nfs-kernel-server vsftpd rsync
nftables fail2ban
chrony
certbot python3-certbot-apache python3-certbot-nginx ssl-cert
prometheus-node-exporter zabbix-agent snmpd
podman netavark qemu-utils
default-jre-headless nodejs python3-venv python3-pip ruby
git sudo openssh-server
"

# Whole packages, or package-name prefixes ending in '*', that apt's plan
# must not hold.
FORBIDDEN="iptables arptables ebtables xtables-addons* iptables-* libxtables-dev libip4tc-dev libip6tc-dev
cruft cruft-ng munin* debsums spamassassin spamc sa-compile clamav* amavisd* rspamd"

# debconf answers for packages that would otherwise ask.
PRESEED="postfix postfix/main_mailer_type select Internet Site
postfix postfix/mailname string server.example.org"

case $kind in
  standard) name=bookworm-standard ;;
  server) name=bookworm-server-$(printf '%s' "$SERVER_PACKAGES$PRESEED" | md5sum | cut -c1-8) ;;
  *) echo "usage: debian_tree.sh [standard|server]" >&2; exit 1 ;;
esac
tree=$cache/$name
log=$cache/$name.log

if [ -e "$tree.complete" ]; then
  echo "$tree"
  exit 0
fi
debootstrap=$(command -v debootstrap || echo /usr/sbin/debootstrap)
[ -x "$debootstrap" ] || { echo "debootstrap is not installed (make deps installs it)" >&2; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "making a Debian tree needs root" >&2; exit 77; }
mkdir -p "$cache" || exit 1
exec 9>"$cache/$name.lock"
flock -w 7200 9 || { echo "$cache/$name.lock: still locked after two hours" >&2; exit 1; }
if [ -e "$tree.complete" ]; then
  echo "$tree"
  exit 0
fi
if ! wget -q -T 20 -t 2 -O /dev/null "$mirror/dists/bookworm/Release"; then
  echo "the Debian archive $mirror can't be reached" >&2
  exit 77
fi

failed() {
  echo "making $tree failed; the end of $log:" >&2
  tail -n 20 "$log" >&2
  rm -rf "$tree.new"
  exit 1
}

# apt_install TREE PACKAGE...: installs the packages with apt inside TREE, as
# on a running machine but with no service started, after checking the plan.
apt_install() {
  local root=$1
  shift
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d" && chmod 755 "$root/usr/sbin/policy-rc.d" || return 1
  unshare -m --propagation private /bin/bash -s "$root" "$FORBIDDEN" "$PRESEED" "$apt_update" "$@" <<'EOF'
root=$1 forbidden=$2 preseed=$3 apt_update=$4
shift 4
set -o pipefail
mount -t proc proc "$root/proc" && mount -t sysfs sysfs "$root/sys" && mount --rbind /dev "$root/dev" &&
  mount -t tmpfs tmpfs "$root/run" && mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" || exit 1
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
in_root() { chroot "$root" "$@"; }
printf '%s\n' "$preseed" | in_root debconf-set-selections || exit 1
sh "$apt_update" chroot "$root"
plan=$(in_root apt-get -s install -y "$@") || { printf '%s\n' "$plan"; exit 1; }
printf '%s\n' "$plan" | grep '^Inst '
bad=$(printf '%s\n' "$plan" | awk -v forbidden="$forbidden" '
  BEGIN { n = split(forbidden, f, /[ \n]+/) }
  $1 == "Inst" {
    for (i = 1; i <= n; i++) {
      if (f[i] == "") continue
      if (f[i] ~ /\*$/) { p = substr(f[i], 1, length(f[i]) - 1); if (index($2, p) == 1) print $2 }
      else if ($2 == f[i]) print $2
    }
  }')
if [ -n "$bad" ]; then
  echo "apt's plan holds forbidden packages:" $bad
  exit 1
fi
in_root apt-get install -y "$@" || exit 1
# What apt removed to make room (systemd-timesyncd for chrony) is purged, as
# an administrator would: its configuration files are no package's any more.
removed=$(in_root dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "rc" { print $2 }')
[ -z "$removed" ] || in_root apt-get purge -y $removed || exit 1
in_root apt-get clean
EOF
  local status=$?
  rm -f "$root/usr/sbin/policy-rc.d"
  return $status
}

rm -rf "$tree.new"
echo "making $tree (once; this takes a few minutes, the server tree much longer; log in $log)" >&2
case $kind in
  standard)
    "$debootstrap" bookworm "$tree.new" "$mirror" >"$log" 2>&1 || failed
    sh "$apt_update" chroot "$tree.new" >>"$log" 2>&1
    standard=$(cat "$tree.new"/var/lib/apt/lists/*_main_binary-*_Packages | awk '
      /^Package: / { p = $2 }
      /^Priority: standard$/ { print p }' | sort -u)
    [ -n "$standard" ] || { echo "no package of priority standard in the tree's apt lists" >>"$log"; failed; }
    # shellcheck disable=SC2086
    apt_install "$tree.new" $standard >>"$log" 2>&1 || failed
    ;;
  server)
    base=$(bash "$here/debian_tree.sh" standard) || exit $?
    cp -a "$base" "$tree.new" >>"$log" 2>&1 || failed
    # shellcheck disable=SC2086
    apt_install "$tree.new" $SERVER_PACKAGES >>"$log" 2>&1 || failed
    ;;
esac
rm -rf "$tree" && mv "$tree.new" "$tree" && touch "$tree.complete" || exit 1
echo "$tree"
