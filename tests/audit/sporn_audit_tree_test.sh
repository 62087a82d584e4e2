#!/bin/bash
# sporn_audit_tree_test.sh BINDIR
#
# sporn-audit -r on small made-up roots: a dpkg database of its own (file
# lists, states, diversions, alternatives, ucf, deb-systemd-helper), merged-/usr
# links and a filter directory of the test's own, bound over the fixed one in
# a private mount namespace. Each case is the tree's strays, exactly.
set -u
bin=$(cd "$1" && pwd) || exit 1

if [ -z "${SPORN_AUDIT_TREE_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null ||
    { echo "SKIP: no private mount namespace (needs root)"; exit 77; }
  SPORN_AUDIT_TREE_INSIDE=1 exec unshare -m --propagation private "$BASH" "$0" "$@"
fi

passed=0 failed=0
expect() {
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1)); echo "ok - $1"
  else
    failed=$((failed + 1)); echo "FAIL - $1"
    printf '    expected: %q\n    got:      %q\n' "$2" "$3"
  fi
}

scratch=$(mktemp -d /tmp/sporn-audit-tree.XXXXXX) || exit 1
trap 'cd /; umount -l /usr/lib/sporn 2>/dev/null; umount -l /usr/lib 2>/dev/null; umount -l "$scratch"; rmdir "$scratch"' EXIT
mount -t tmpfs tmpfs "$scratch" || exit 1
if [ -d /usr/lib/sporn ]; then
  mount -t tmpfs tmpfs /usr/lib/sporn || exit 1
else
  mkdir "$scratch/upper" "$scratch/ovl"
  mount -t overlay overlay -o "lowerdir=/usr/lib,upperdir=$scratch/upper,workdir=$scratch/ovl" /usr/lib || exit 1
  mkdir /usr/lib/sporn
fi
filters=/usr/lib/sporn/filters
mkdir "$filters" || exit 1

# Under an emulator (the 32-bit suite) the program runs through it.
read -r -a emulator <<<"${SPORN_EMULATOR:-}"
sporn_audit() { "${emulator[@]}" "$bin/sporn-audit" "$@"; }
root=$scratch/root

# A root with one package of each state, the records that dpkg's helpers keep
# and the merged-/usr links.
make_root() {
  rm -rf "$root" && mkdir -p "$root" && cd "$root" || exit 1
  mkdir -p usr/bin usr/lib var/lib/dpkg/info var/lib/dpkg/alternatives etc/alternatives etc/systemd/system/multi-user.target.wants \
    var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants var/lib/ucf opt home srv
  ln -s usr/bin bin && ln -s usr/lib lib
  cat >var/lib/dpkg/status <<'EOF'
Package: base
Status: install ok installed
Architecture: all

Package: libx
Status: install ok installed
Architecture: amd64
Multi-Arch: same

Package: gone
Status: deinstall ok config-files
Architecture: all

Package: odd
Status: install ok installed
Architecture: all
EOF
  printf '%s\n' /. /bin /usr /usr/bin /usr/lib /etc /etc/alternatives /etc/systemd /etc/systemd/system /var /var/lib \
    /var/lib/dpkg /var/lib/ucf /var/lib/systemd /opt /home /srv /bin/tool /lib/helper >var/lib/dpkg/info/base.list
  printf '%s\n' /usr/lib/libx.so.1 >"var/lib/dpkg/info/libx:amd64.list"
  printf '%s\n' /etc/gone.conf >var/lib/dpkg/info/gone.list
  printf '%s\n' '/usr/lib/odd[1]' '/usr/lib/odd*' '/usr/lib/odd?' '/usr/lib/odd#hash' '/usr/lib/odd blank ' >var/lib/dpkg/info/odd.list
  printf '%s\n' /usr/bin/tool /usr/bin/tool.real base >var/lib/dpkg/diversions
  printf '%s\n' auto /usr/bin/editor editor.1 /usr/share/man/man1/editor.1 '' /usr/bin/tool 10 '' >var/lib/dpkg/alternatives/editor
  printf '%s\n' 'base     /etc/generated.conf' >var/lib/ucf/registry
  touch var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/x.service
  echo /etc/systemd/system/alias.service >var/lib/systemd/deb-systemd-helper-enabled/x.service.dsh-also
  for f in usr/bin/tool usr/bin/tool.real usr/lib/helper usr/lib/libx.so.1 etc/generated.conf \
    'usr/lib/odd[1]' 'usr/lib/odd*' 'usr/lib/odd?' 'usr/lib/odd#hash' 'usr/lib/odd blank '; do
    echo x >"$f"
  done
  ln -s /usr/bin/tool etc/alternatives/editor && ln -s /etc/alternatives/editor usr/bin/editor
  ln -s /lib/systemd/system/x.service etc/systemd/system/multi-user.target.wants/x.service
  ln -s /lib/systemd/system/x.service etc/systemd/system/alias.service
  printf '%s\n' '/var/lib/dpkg/**' '/var/lib/ucf/**' '/var/lib/systemd/**' >"$filters/state"
}

audit() { sporn_audit -r "$root" "$@"; }

make_root
expect "a root whose every path some record explains has no stray" "" "$(audit)"
sporn_audit -r "$root" >/dev/null 2>&1
expect "and the exit status is 0" 0 $?

# Case: what is planted, and the lines expected for it.
declare -a cases=(
  "a file|echo x > etc/stray|/etc/stray"
  "the configuration of a removed package|echo x > etc/gone.conf|/etc/gone.conf"
  "a file through the lib alias is shown under /usr|echo x > lib/through-alias|/usr/lib/through-alias"
  "a packaged name that only differs by a bracketed byte|echo x > usr/lib/oddX|/usr/lib/oddX"
  "a name with a hash that the list holds with a hash only|echo x > 'usr/lib/odd#hasH'|/usr/lib/odd#hasH"
  "a name without the trailing blank that the list has|echo x > 'usr/lib/odd blank'|/usr/lib/odd blank"
  "a dangling link, by its own path|ln -s /nonexistent/t etc/dangling|/etc/dangling"
  "a link to a packaged file, by its own path|ln -s /usr/bin/tool usr/bin/tool-link|/usr/bin/tool-link"
  "a masked unit|ln -s /dev/null etc/systemd/system/m.service|/etc/systemd/system/m.service"
  "a stray tree, once, with a slash|mkdir -p opt/app/sub && echo x > opt/app/sub/f && echo y > opt/app/g|/opt/app/"
  "an empty stray directory, with a slash|mkdir srv/empty|/srv/empty/"
  "a stray directory holding a packaged path is left out, its strays are not|mkdir -p opt/mixed && echo x > opt/mixed/loose && printf '/opt/mixed/kept\n' >> var/lib/dpkg/info/odd.list && echo x > opt/mixed/kept|/opt/mixed/loose"
  "a stray tree inside a stray tree is counted in the outer one|mkdir -p opt/a/b/c && echo x > opt/a/b/c/f|/opt/a/"
  "a name holding a newline, quoted|echo x > \$'etc/new\nline'|\$'/etc/new\nline'"
  "names holding pattern characters and blanks|echo x > 'etc/a[1]' && echo x > 'etc/b*' && echo x > 'etc/c? ' |/etc/a[1]
/etc/b*
/etc/c? "
  "a home|mkdir home/alice && echo x > home/alice/notes|/home/alice/"
  "without its package's list, named with the architecture, a file is stray|rm var/lib/dpkg/info/libx:amd64.list|/usr/lib/libx.so.1"
  "a package that is not installed explains nothing|sed -i '/^Package: libx\$/,/^\$/s/^Status: .*/Status: purge ok not-installed/' var/lib/dpkg/status|/usr/lib/libx.so.1"
)
for c in "${cases[@]}"; do
  name=${c%%|*} rest=${c#*|}
  plant=${rest%%|*} want=${rest#*|}
  make_root
  (cd "$root" && eval "$plant") || { expect "$name: planting" "" "failed"; continue; }
  expect "$name" "$(printf '%s\n' "$want" | sort)" "$(audit | sort)"
done

make_root
mkdir -p opt/app && echo x >opt/app/f && ln -s ../nowhere/t etc/rel-link
expect "-l counts a stray directory's entries and shows where a link leads" \
  "/etc/rel-link	-> /etc/../nowhere/t
/opt/app/	1 entry" "$(audit -l | sort)"

# The filter directory: every entry as patwhich reads it.
make_root
echo x >etc/a.conf && echo x >'etc/b.conf # note' && echo x >'etc/trailing ' && echo x >etc/trailing && echo x >opt/kept
printf '/etc/*.conf\n/etc/trailing \n' >"$filters/local"
printf '/etc/b.conf # note\n' >"$filters/.hidden"
mkdir "$filters/subdir"
expect "filter lines are patterns as patwhich reads them: a trailing blank kept, a '#' warned about" \
  "/etc/trailing
/opt/kept
sporn-audit: $filters/.hidden: a \"#\" is part of the pattern: filter files take no comments" "$(audit 2>&1 | sort)"
printf '/opt/kept  # a comment\n' >"$scratch/extra.pat"
expect "-p pattern files keep their comments" "/etc/trailing" "$(audit -p "$scratch/extra.pat" 2>/dev/null | sort)"
expect "-e names the filter file of each path only a filter explains" \
  ".hidden: /etc/b.conf # note
local: /etc/a.conf
local: /etc/trailing " "$(audit -e 2>/dev/null | grep -v "^state: ")"
rm -r "$filters/local" "$filters/.hidden" "$filters/subdir"

make_root
printf '/home/**\n' >"$filters/homes"
mkdir home/alice && echo x >home/alice/notes && mkdir -p opt/app && echo x >opt/app/f
expect "the homes filter covers homes" "/opt/app/" "$(audit)"
expect "-H leaves them in" "/home/alice/
/opt/app/" "$(audit -H)"
expect "-x leaves out a path and what is under it" "" "$(audit -x /opt)"
rm "$filters/homes"

mkdir -p "$scratch/nothing"
said=$(sporn_audit -r "$scratch/nothing" 2>&1)
status=$?
expect "a root without a package database is refused with status 2" \
  "sporn-audit: $scratch/nothing/var/lib/dpkg/status: no dpkg database 2" "$said $status"
# A patprune that ends without reading the package data: status 2 at once, no
# writer left waiting for it.
mkdir "$scratch/broken" && cp sporn_audit "$bin/patwhich" "$bin/pathfold" "$scratch/broken/" &&
  printf '#!/bin/sh\nexit 1\n' >"$scratch/broken/patprune" && chmod 755 "$scratch/broken/patprune"
make_root
said=$(timeout 20 "$scratch/broken/sporn-audit" -r "$root" 2>&1)
status=$?
expect "a failing patprune gives status 2 without hanging" "sporn-audit: patprune failed 2" "$said $status"
said=$(sporn_audit -Z 2>&1)
status=$?
expect "an unknown option gives the usage and status 2" \
  "usage: sporn-audit [-Hel] [-r ROOT] [-x PATH]... [-p PATTERN-FILE]... 2" "$(printf '%s' "$said" | tail -n 1) $status"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
