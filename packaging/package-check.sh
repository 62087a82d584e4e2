#!/bin/sh
# package-check.sh OUT-DIR REBUILD-DIR [DPKG-BUILDPACKAGE-ARGUMENT...]
#
# Debian's own checks of the packages that `make package` (or package32) left
# in OUT-DIR, each ending with a one-line summary:
#   lintian      every tag down to pedantic, with the overrides shown;
#   hardening    hardening-check on every ELF file of the packages;
#   blhc         the build log's compiler and linker lines;
#   reproducible a second dpkg-buildpackage in REBUILD-DIR (another path, a
#                later time, another umask, locale and time zone), compared
#                file by file with cmp;
#   piuparts     install, remove and purge in a clean Debian 12 chroot;
#   autopkgtest  debian/tests against the packages in a Debian 12 chroot.
# SPORN_PACKAGE_CHECKS names the checks to run (default: all of them).
# The chroots are made once by debootstrap and kept in SPORN_DEBIAN_CACHE
# (default /var/cache/sporn-tests, the tests' Debian trees beside them), from
# SPORN_DEBIAN_MIRROR (default http://deb.debian.org/debian); each run works on an overlay of them in
# private namespaces, so neither the cache nor the system changes. Packages of
# an architecture that the kernel cannot run are installed and tested in a
# chroot of their own architecture under qemu-user, registered with
# binfmt_misc in a private user namespace (packaging/in-userns).
set -u
# Read whole before it runs: editing the file mid-run changes nothing.
{
out=$(realpath "$1") rebuild=$2
shift 2
top=$(pwd)
cache=${SPORN_DEBIAN_CACHE:-/var/cache/sporn-tests}
mirror=${SPORN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=bookworm
checks=${SPORN_PACKAGE_CHECKS:-lintian hardening blhc reproducible piuparts autopkgtest}
wanted() { case " $checks " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
summary=
failed=0
note() { summary="$summary$*
"; echo "== $*"; }
failure() { failed=$((failed + 1)); note "FAIL $1"; }

set -- "$@"
build_args="$*"
debs=$(ls "$out"/*.deb | grep -v -- '-dbgsym_')
arch=$(dpkg-deb -f "$(echo "$debs" | head -n 1)" Architecture)
native=$(dpkg --print-architecture)
log=$(ls "$out"/*.build)
[ -n "$debs" ] && [ -n "$log" ] || { echo "no packages or build log in $out" >&2; exit 1; }

# lintian ----------------------------------------------------------------------
if wanted lintian; then
report=$(sh "$top/packaging/lintian-summary.sh" "$out")
status=$?
printf '%s\n' "$report"
line=$(printf '%s\n' "$report" | tail -n 1)
if [ "$status" -eq 0 ]; then note "$line"; else failure "$line"; fi
fi

# hardening-check --------------------------------------------------------------
# Control-flow protection: our code is compiled with -fcf-protection on amd64
# (Debian adds it nowhere else), but Debian 12's C library start files
# (Scrt1.o, crti.o, crtn.o) carry no IBT/SHSTK marking, so the linker marks no
# program; owner.so, linked without them, is marked and checked. patprune and
# pathfold are built with _FORTIFY_SOURCE but make no call whose buffer size
# the compiler knows, and owner.so carries neither the stack protector nor
# fortified calls by design: see the packages' lintian overrides.
if wanted hardening; then
unpacked=$(mktemp -d)
for deb in $debs; do dpkg-deb -x "$deb" "$unpacked"; done
checked=0 bad=0
for elf in $(find "$unpacked" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' sh {} \; -print | sort); do
  options=
  case $elf in
    */owner.so) options="--nostackprotector --nofortify" ;;
    */bin/patprune | */bin/pathfold) options="--nofortify --nocfprotection" ;;
    *) options=--nocfprotection ;;
  esac
  [ "$arch" = amd64 ] || options="$options --nocfprotection"
  checked=$((checked + 1))
  # shellcheck disable=SC2086
  hardening-check $options "$elf" | sed "s|$unpacked||" || bad=$((bad + 1))
done
rm -rf "$unpacked"
line="hardening-check: $checked ELF files, $bad failing"
if [ "$bad" -eq 0 ] && [ "$checked" -gt 0 ]; then note "$line"; else failure "$line"; fi
fi

# blhc -------------------------------------------------------------------------
# owner.so's compiler lines undo _FORTIFY_SOURCE on purpose (see above).
if wanted blhc; then
if blhc --ignore-line '.* -U_FORTIFY_SOURCE .* -o CMakeFiles/owner\.dir/.*' "$log" >"$out/blhc.txt" 2>&1; then
  note "blhc: no findings in $(basename "$log") ($(grep -c -- '-D_FORTIFY_SOURCE=2' "$log") compiler lines with the flags)"
else
  cat "$out/blhc.txt"
  failure "blhc: $(wc -l <"$out/blhc.txt") findings in $(basename "$log")"
fi
fi

# Reproducibility ----------------------------------------------------------------
if wanted reproducible; then
second=$rebuild/elsewhere/deeper
rm -rf "$rebuild" && mkdir -p "$second/src"
sh "$top/packaging/tree-copy" "$second/src"
sleep 2
# shellcheck disable=SC2086
if (cd "$second/src" && umask 0002 && LC_ALL=C.UTF-8 LANG=C.UTF-8 TZ=Pacific/Auckland \
      dpkg-buildpackage -us -uc -b $build_args) >"$rebuild/build.log" 2>&1; then
  same=0 differ=0
  for deb in "$out"/*.deb; do
    if cmp -s "$deb" "$second/$(basename "$deb")"; then same=$((same + 1)); else
      differ=$((differ + 1)); echo "differs: $(basename "$deb")"
    fi
  done
  line="reproducible: $same of $((same + differ)) .deb files byte-identical after a rebuild in $second"
  if [ "$differ" -eq 0 ]; then note "$line"; else failure "$line"; fi
else
  tail -n 30 "$rebuild/build.log"
  failure "reproducible: the second build failed (log: $rebuild/build.log)"
fi
fi

# Chroots ------------------------------------------------------------------------
# emulated: the packages' programs cannot run on this kernel; the Makefile's
# probe says so in SPORN_I386_WAY.
emulated=
if [ "$arch" != "$native" ]; then
  case ${SPORN_I386_WAY:-} in
    emulated*) emulated=1 ;;
    natively) ;;
    *) echo "SPORN_I386_WAY must say how $arch programs run (the Makefile sets it)" >&2; exit 1 ;;
  esac
fi
qemu=/usr/bin/qemu-i386-static
# in_arch COMMAND...: COMMAND where the packages' architecture runs, as root.
in_arch() {
  if [ -n "$emulated" ]; then
    "$top/packaging/in-userns" unshare --pid --fork --mount-proc sh -c '
      mount --make-rprivate / &&
      mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
      printf "%s" ":qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:$0:F" \
        >/proc/sys/fs/binfmt_misc/register && exec "$@"' "$qemu" "$@"
  else
    unshare -m --propagation private "$@"
  fi
}

base=$cache/$suite-$arch
if wanted autopkgtest && [ ! -d "$base" ]; then
  echo "making the $suite $arch chroot in $base"
  mkdir -p "$cache" && rm -rf "$base.new" || exit 1
  # The first stage makes the device nodes; in a user namespace the second
  # stage can't, and skips them when it believes itself in a container.
  if [ -n "$emulated" ]; then
    debootstrap --arch="$arch" --variant=minbase --foreign "$suite" "$base.new" "$mirror" &&
      in_arch env container=lxc chroot "$base.new" /debootstrap/debootstrap --second-stage
  else
    debootstrap --arch="$arch" --variant=minbase "$suite" "$base.new" "$mirror"
  fi || { failure "debootstrap of $suite $arch failed"; printf '%s' "$summary"; exit 1; }
  mv "$base.new" "$base"
fi

# piuparts ---------------------------------------------------------------------
# Packages of another architecture are installed into a chroot of this one
# with theirs added as a foreign architecture (as on a multiarch system): the
# maintainer scripts run natively, and piuparts, which makes device nodes and
# binds /dev, runs as root outside any user namespace.
if wanted piuparts; then
piuparts_base=$base scripts=
if [ "$arch" != "$native" ]; then
  piuparts_base=$cache/$suite-$native
  scripts=$(mktemp -d)
  # The foreign C library belongs to the chroot's starting state: apt refuses
  # to remove what is essential, as the purge phase would.
  printf '#!/bin/sh\nset -e\ndpkg --add-architecture %s\napt-get update -qq\napt-get install -y -qq libc6:%s\n' \
    "$arch" "$arch" >"$scripts/post_setup_foreign_arch"
  chmod 0755 "$scripts/post_setup_foreign_arch"
  [ -d "$piuparts_base" ] || debootstrap --variant=minbase "$suite" "$piuparts_base" "$mirror" ||
    failure "debootstrap of $suite $native failed"
fi
if [ ! -f "$piuparts_base.tar.gz" ] || [ "$piuparts_base" -nt "$piuparts_base.tar.gz" ]; then
  tar -C "$piuparts_base" -czf "$piuparts_base.tar.gz.new" . && mv "$piuparts_base.tar.gz.new" "$piuparts_base.tar.gz" || exit 1
fi
# shellcheck disable=SC2086
if unshare -m --propagation private piuparts --basetgz="$piuparts_base.tar.gz" --distribution="$suite" \
     --mirror="$mirror main" --tmpdir=/tmp ${scripts:+--scriptsdir="$scripts"} $debs >"$out/piuparts.log" 2>&1; then
  note "piuparts: $(sed -n 's/^[0-9.ms]* INFO: \(PASS: .*\)/\1/p' "$out/piuparts.log" | tail -n 1)" \
    "($(grep -c ' ERROR: ' "$out/piuparts.log") errors, $(grep -c ' WARN' "$out/piuparts.log") warnings;" \
    "${scripts:+in a $native chroot with $arch added; }log: $out/piuparts.log)"
else
  grep -E ' (ERROR|FAIL): ' "$out/piuparts.log" | head -n 20
  failure "piuparts: failed, $(grep -c ' ERROR: ' "$out/piuparts.log") errors (log: $out/piuparts.log)"
fi
[ -z "$scripts" ] || rm -rf "$scripts"
fi

# autopkgtest ----------------------------------------------------------------
# The tests run in a chroot over an overlay of the cached one, with the
# source tree that debian/tests expects beside the packages.
if wanted autopkgtest; then
source=$(mktemp -d /tmp/sporn-autopkgtest.XXXXXX) scratch=$(mktemp -d /tmp/sporn-testbed.XXXXXX)
sh "$top/packaging/tree-copy" "$source"
rm -rf "$out/autopkgtest"
# shellcheck disable=SC2016
# An overlay mounted in a user namespace can't rename directories (no
# redirect_dir), which dpkg does: an emulated testbed is a copy instead.
in_arch sh -c '
  base=$1 source=$2 results=$3 scratch=$4 copy=$5; shift 5
  mount -t tmpfs tmpfs "$scratch" && mkdir "$scratch/upper" "$scratch/work" "$scratch/root" &&
  if [ -n "$copy" ]; then
    tar -C "$base" --exclude="./dev/*" -cf - . | tar -C "$scratch/root" -xf -
  else
    mount -t overlay overlay -o "lowerdir=$base,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
  fi &&
  mount --rbind /proc "$scratch/root/proc" && mount --rbind /dev "$scratch/root/dev" &&
  mount --rbind /sys "$scratch/root/sys" && cp /etc/resolv.conf "$scratch/root/etc/resolv.conf" || exit 1
  exec autopkgtest --output-dir="$results" --setup-commands="apt-get update" "$@" "$source" -- chroot "$scratch/root"
  ' sh "$base" "$source" "$out/autopkgtest" "$scratch" "$emulated" $debs >"$out/autopkgtest.log" 2>&1
status=$?
rm -rf "$source"; rmdir "$scratch"
results=$(sed -n 's/^\([a-z]*\) *\(PASS\|FAIL\|SKIP\|FLAKY\).*/\1 \2/p' "$out/autopkgtest/summary" 2>/dev/null | tr '\n' ',' | sed 's/,$//; s/,/, /g')
tally=$(grep -h -E '^[0-9]+ passed, [0-9]+ failed$' "$out"/autopkgtest/*-stdout 2>/dev/null |
  awk '{ p += $1; f += $3 } END { print p + 0 " checks passed, " f + 0 " failed" }')
if [ "$status" -eq 0 ]; then note "autopkgtest: $results ($tally)"; else
  tail -n 40 "$out/autopkgtest.log"
  failure "autopkgtest: status $status: $results ($tally; log: $out/autopkgtest.log)"
fi
fi


echo
echo "Debian checks of $out ($arch${emulated:+, run under $qemu}):"
printf '%s' "$summary"
[ "$failed" -eq 0 ]
exit
}
