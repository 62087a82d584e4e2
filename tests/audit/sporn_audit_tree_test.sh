#!/bin/bash
# sporn_audit_tree_test.sh BINDIR
#
# sporn-audit -r on small made-up roots: a dpkg database of its own (file
# lists, states, diversions, alternatives, ucf, deb-systemd-helper), merged-/usr
# links, and filter and knowledge directories of the test's own over the fixed
# ones in a private mount namespace. Each case is the tree's strays, exactly;
# then roots built to mislead or hang it, names that a terminal or a line-based
# reader would take wrongly, and parts of the tree or its records it can't read.
set -u
bin=$(cd "$1" && pwd) || exit 1
# shellcheck source=../harness/lib.sh
. "$(dirname "$0")/../harness/lib.sh"
enter_namespace "$0" -- "$@"

scratch=$(mktemp -d /tmp/sporn-audit-tree.XXXXXX) || exit 1
trap 'cd /; umount -l /usr/lib/sporn 2>/dev/null; umount -l /usr/lib 2>/dev/null; umount -l /etc/sporn 2>/dev/null; umount -l /etc 2>/dev/null; umount -l "$scratch"; rmdir "$scratch"' EXIT
mount -t tmpfs tmpfs "$scratch" || exit 1
if [ -d /usr/lib/sporn ]; then
  mount -t tmpfs tmpfs /usr/lib/sporn || exit 1
else
  mkdir "$scratch/upper" "$scratch/ovl"
  mount -t overlay overlay -o "lowerdir=/usr/lib,upperdir=$scratch/upper,workdir=$scratch/ovl" /usr/lib || exit 1
  mkdir /usr/lib/sporn
fi
if [ -d /etc/sporn ]; then
  mount -t tmpfs tmpfs /etc/sporn || exit 1
else
  mkdir "$scratch/etc-upper" "$scratch/etc-ovl"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-ovl" /etc || exit 1
  mkdir /etc/sporn
fi
filters=/usr/lib/sporn/filters knowledge=/usr/lib/sporn/knowledge local_knowledge=/etc/sporn/knowledge
mkdir "$filters" "$knowledge" "$local_knowledge" || exit 1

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
expect "-e counts the paths each source explains, largest first" \
  "2	$filters/local
1	$filters/.hidden" "$(audit -e 2>/dev/null | grep -v -e '	package data$' -e '/state$')"
rm -r "$filters/local" "$filters/.hidden" "$filters/subdir"

make_root
printf '/home/**\n' >"$filters/homes"
mkdir home/alice && echo x >home/alice/notes && mkdir -p opt/app && echo x >opt/app/f
expect "the homes filter covers homes" "/opt/app/" "$(audit)"
expect "-H leaves them in" "/home/alice/
/opt/app/" "$(audit -H)"
expect "-x leaves out a path and what is under it" "" "$(audit -x /opt)"
rm "$filters/homes"


# Round trips and counts: a "DIR/" line of the list pasted into a filter file
# covers that directory; a faulty filter line is named once, by file and line.
make_root
mkdir -p opt/app/sub && echo x >opt/app/sub/f && mkdir srv/empty && echo x >etc/stray
listed=$(audit | grep '/$' | head -n 1)
printf '%s\n' "$listed" >"$filters/local"
expect "a pasted DIR/ line covers that directory and all in it" "/etc/stray
/srv/empty/" "$(audit)"
printf '/srv/empty/**\n' >"$filters/local"
expect "a /DIR/** filter alone leaves no empty 'DIR/' line" "/etc/stray
/opt/app/" "$(audit)"
expect "-c prints the number of lines the list has" "2" "$(audit -c)"
printf '/etc/stray\n/opt/**x\n/opt/[ab\n' >"$filters/local"
said=$(audit 2>&1)
status=$?
expect "each faulty filter line is named once with its file and line, and the run is trouble" \
  "/opt/app/
/srv/empty/
sporn-audit: $filters/local:2: Bad expression.
sporn-audit: $filters/local:3: Bad shell expression
sporn-audit: 2 problems above: the list may be incomplete
2" "$(printf '%s\n' "$said" | sort; echo "$status")"
rm "$filters/local"

# Knowledge files: each counts only while its package is installed.
make_root
mkdir -p usr/lib/udev && echo /usr/lib/udev >>var/lib/dpkg/info/odd.list && echo x >usr/lib/udev/hwdb.bin
printf '/lib/udev/hwdb.bin\n' >"$knowledge/base"
printf '/usr/lib/udev/hwdb.bin\n' >"$knowledge/gone"
expect "a knowledge file of an installed package explains, also under the lib alias" "" "$(audit)"
rm "$knowledge/base"
expect "one of a package with only its configuration left explains nothing" "/usr/lib/udev/hwdb.bin" "$(audit)"
mv "$knowledge/gone" "$local_knowledge/base"
expect "the administrator's knowledge directory is read too" "" "$(audit)"
rm "$local_knowledge/base"

# Link rules: a link to the packaged target is explained; a regular file, a
# link elsewhere or a dangling one at the same place is not.
make_root
mkdir -p etc/php/8.2/mods-available etc/php/8.2/cli/conf.d etc/other
echo x >etc/php/8.2/mods-available/a.ini && echo x >etc/other/c.ini
printf '/etc/php/8.2/mods-available/a.ini\n/etc/php/8.2/mods-available\n/etc/php/8.2\n/etc/php\n/etc/php/8.2/cli\n/etc/php/8.2/cli/conf.d\n/etc/other\n/etc/other/c.ini\n' >>var/lib/dpkg/info/odd.list
printf 'link /etc/php/*/*/conf.d/*.ini /etc/php/*/mods-available/*.ini\n' >"$knowledge/odd"
declare -a link_cases=(
  "a link to the packaged target, relative|ln -s ../../mods-available/a.ini etc/php/8.2/cli/conf.d/20-a.ini|"
  "a link to the packaged target, absolute|ln -s /etc/php/8.2/mods-available/a.ini etc/php/8.2/cli/conf.d/20-a.ini|"
  "a regular file in its place|echo x > etc/php/8.2/cli/conf.d/20-a.ini|/etc/php/8.2/cli/conf.d/20-a.ini"
  "a link elsewhere|ln -s /etc/other/c.ini etc/php/8.2/cli/conf.d/20-c.ini|/etc/php/8.2/cli/conf.d/20-c.ini"
  "a link to an unpackaged file of the target's form|echo x > etc/php/8.2/mods-available/b.ini && ln -s ../../mods-available/b.ini etc/php/8.2/cli/conf.d/20-b.ini|/etc/php/8.2/cli/conf.d/20-b.ini
/etc/php/8.2/mods-available/b.ini"
  "a dangling link|ln -s ../../mods-available/none.ini etc/php/8.2/cli/conf.d/20-n.ini|/etc/php/8.2/cli/conf.d/20-n.ini"
  "a link climbing out of the root to the target's path|ln -s ../../../../../../../../etc/php/8.2/mods-available/a.ini etc/php/8.2/cli/conf.d/20-a.ini|"
)
for c in "${link_cases[@]}"; do
  name=${c%%|*} rest=${c#*|}
  plant=${rest%%|*} want=${rest#*|}
  rm -f etc/php/8.2/cli/conf.d/* etc/php/8.2/mods-available/b.ini
  (cd "$root" && eval "$plant") || { expect "$name: planting" "" "failed"; continue; }
  expect "link rule: $name" "$want" "$(audit | sort)"
done
rm "$knowledge/odd"

# Config rules: a data directory is expected where the configuration names it.
make_root
mkdir -p etc/db var/lib/db/main/base var/lib/db/other
echo x >var/lib/db/main/base/1 && echo x >var/lib/db/other/2 && echo x >var/lib/db/main.pid
printf '# data\ndata_directory = '\''/var/lib/db/main'\''   # where\npid_file "/var/lib/db/main.pid"\nrelative = var/lib/db/other\n' >etc/db/db.conf
printf '/etc/db\n/etc/db/db.conf\n/var/lib/db\n' >>var/lib/dpkg/info/odd.list
printf 'config /etc/*/db.conf data_directory /\nconfig /etc/db/db.conf pid_file\nconfig /etc/db/db.conf relative /\n' >"$knowledge/odd"
expect "config rules: a configured directory with all in it and a configured file; a relative value names nothing" \
  "/var/lib/db/other/" "$(audit)"
mkdir -p srv/data && mv var/lib/db/main srv/data/main && ln -s ../../../srv/data var/lib/db/linked &&
  sed -i 's|/var/lib/db/main|/var/lib/db/linked/main|' etc/db/db.conf && printf '/srv/data\n/var/lib/db/linked\n' >>var/lib/dpkg/info/odd.list
expect "config rules: a configured directory reached through a link is covered where the link leads" \
  "/var/lib/db/main.pid
/var/lib/db/other/" "$(audit)"
mv srv/data/main var/lib/db/main && rm var/lib/db/linked && sed -i 's|/var/lib/db/linked/main|/var/lib/db/main|' etc/db/db.conf
printf 'config /etc/db/db.conf data_directory\n' >"$knowledge/odd"
expect "config rules: without the / only the directory itself" "/var/lib/db/main/base/
/var/lib/db/main.pid
/var/lib/db/other/" "$(audit)"
printf 'link /etc/x\nconfig /etc/db/db.conf\n/etc/[x\nrelative/path\n' >"$knowledge/odd"
said=$(audit 2>&1 >/dev/null)
status=$?
expect "each bad knowledge line is named by file and line" \
  "sporn-audit: $knowledge/odd:1: not a rule
sporn-audit: $knowledge/odd:2: not a rule
sporn-audit: $knowledge/odd:3: Bad shell expression
sporn-audit: $knowledge/odd:4: not a rule
sporn-audit: 4 problems above: the list may be incomplete 2" "$said $status"
rm "$knowledge/odd"

# Names that a terminal or a line reader would take wrongly, in -l's two
# columns: each byte's form is the unit test's; here no line takes another's
# target.
make_root
ln -s /usr/bin/tool $'etc/one\nlink' && ln -s /usr/lib/helper etc/two && ln -s $'/odd\ttarget' etc/three
expect "with -l, odd names shift no link onto another's target" "\$'/etc/one\\nlink'	-> /usr/bin/tool
/etc/three	-> \$'/odd\\ttarget'
/etc/two	-> /usr/lib/helper" "$(audit -l)"

# Roots built to mislead, hang or flood it: each is trouble, named, and ends.
outside=$scratch/outside
mkdir -p "$outside" && printf '/etc/stray\n' >"$outside/x.list"
declare -a hostile_cases=(
  "a FIFO as a package's file list|rm var/lib/dpkg/info/base.list && mkfifo var/lib/dpkg/info/base.list|var/lib/dpkg/info/base.list: Not a regular file"
  "the status file a link to /dev/zero|mkdir dev && mknod dev/zero c 1 5 && ln -sf /dev/zero var/lib/dpkg/status|var/lib/dpkg/status: Not a regular file"
  "a list bigger than any real one|rm var/lib/dpkg/info/base.list && truncate -s 65M var/lib/dpkg/info/base.list|var/lib/dpkg/info/base.list: File too large"
  "a package name climbing out of the root|printf 'Package: ../../../../..$outside/x\nStatus: install ok installed\n\n' >> var/lib/dpkg/status|var/lib/dpkg/status:17: not a package name"
  "an unreadable diversions record|rm var/lib/dpkg/diversions && mkdir var/lib/dpkg/diversions|var/lib/dpkg/diversions: Not a regular file"
)
for c in "${hostile_cases[@]}"; do
  name=${c%%|*} rest=${c#*|}
  plant=${rest%%|*} want=${rest#*|}
  make_root
  echo x >etc/stray
  (cd "$root" && eval "$plant") || { expect "$name: planting" "" "failed"; continue; }
  said=$(timeout 60 "${emulator[@]}" "$bin/sporn-audit" -r "$root" 2>&1 >/dev/null)
  status=$?
  expect "$name: named, status 2" "sporn-audit: $root/$want 2" "$(printf '%s\n' "$said" | head -n 1) $status"
done
make_root
echo x >etc/stray
ln -sf "$outside/x.list" var/lib/dpkg/info/odd.list
ln -s "$outside" opt/out
expect "links to the host's files are resolved beneath the root, never followed out" "/etc/stray
/opt/out
/usr/lib/odd blank 
/usr/lib/odd#hash
/usr/lib/odd*
/usr/lib/odd?
/usr/lib/odd[1]" "$(audit 2>/dev/null | sort)"

# Option values that begin with "-" are file names, never options.
make_root
echo x >etc/stray
mkdir -p "$scratch/cwd" && cd "$scratch/cwd" || exit 1
printf '/etc/stray\n' >./-i
expect "-p -i reads the file named -i" "" "$(audit -p -i)"
said=$(audit -p "-e1e touch $scratch/touched" 2>"$scratch/err"; echo "$?"; cat "$scratch/err")
expect "-p '-e1e touch ...' is a file that isn't there" \
  "/etc/stray
2
sporn-audit: -e1e touch $scratch/touched: No such file or directory
sporn-audit: 1 problem above: the list may be incomplete no" "$said $([ -e "$scratch/touched" ] && echo yes || echo no)"
cd / || exit 1

# What it can't read: the run names it and ends in trouble, after the list.
make_root
mkdir -p srv/locked/inner && echo x >srv/locked/inner/f && chmod 000 srv/locked && echo x >etc/stray
chmod -R a+rX "$scratch" && chmod 000 "$root/srv/locked"
cp "$bin/sporn-audit" "$scratch/sporn-audit" && chmod 755 "$scratch/sporn-audit"
said=$(setpriv --reuid=65534 --regid=65534 --clear-groups "${emulator[@]}" "$scratch/sporn-audit" -r "$root" \
  2>"$scratch/err"; echo "$?"; cat "$scratch/err")
expect "an unreadable directory: named, itself listed, status 2" "/etc/stray
/srv/locked/
2
sporn-audit: $root/srv/locked: Permission denied
sporn-audit: 1 problem above: the list may be incomplete" "$said"
chmod 755 "$root/srv/locked"

if [ ${#emulator[@]} -eq 0 ]; then
  make_root
  echo x >etc/stray
  # A sanitizer build's runtime needs /proc for itself: its leak check is off
  # here, and its own warnings (lines of "==PID==") are not the audit's.
  said=$(mount -t tmpfs tmpfs /proc && ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    "$bin/sporn-audit" -r "$root" 2>"$scratch/err"; echo "$?"; umount /proc; grep -v '^==[0-9]*==' "$scratch/err")
  expect "without /proc the audit runs the same" "/etc/stray
1" "$said"
fi

# The command line.
declare -a refusal_cases=(
  "a root that isn't there|-r /nonexistent|sporn-audit: /nonexistent: No such file or directory"
  "a root without a package database|-r $scratch/nothing|sporn-audit: $scratch/nothing/var/lib/dpkg/status: No such file or directory"
  "an unknown option|-Z|usage: sporn-audit [-cHel] [-r ROOT] [-x PATH]... [-p PATTERN-FILE]..."
  "an operand|-r / extra|usage: sporn-audit [-cHel] [-r ROOT] [-x PATH]... [-p PATTERN-FILE]..."
)
mkdir -p "$scratch/nothing"
for c in "${refusal_cases[@]}"; do
  name=${c%%|*} rest=${c#*|}
  args=${rest%%|*} want=${rest#*|}
  read -r -a words <<<"$args"
  said=$(sporn_audit "${words[@]}" 2>&1 >/dev/null)
  status=$?
  expect "$name is refused with status 2" "$want 2" "$(printf '%s\n' "$said" | tail -n 1) $status"
done

finish
