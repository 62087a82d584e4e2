# lib.sh: the shell helpers that the script tests, debian/tests, the demo, the
# benchmarks and the package checks share. POSIX sh, sourced:
#   . "$top/tests/harness/lib.sh"
# Nothing here changes the real system: every mount is made inside a private
# mount namespace that enter_namespace has entered.

# The tally --------------------------------------------------------------------
passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok - $1"; }
# fail NAME [DETAIL...]
fail() {
  failed=$((failed + 1))
  echo "FAIL - $1"
  shift
  [ $# -eq 0 ] || printf '    %s\n' "$@"
}
# expect NAME EXPECTED ACTUAL
expect() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected: $(shown "$2")" "got:      $(shown "$3")"; fi
}
# shown TEXT: TEXT on one line, a byte that isn't printable as \ooo.
shown() { printf '%s' "$1" | od -An -c -v | tr -d '\n' | sed 's/^ *//; s/   */ /g'; }
# finish: the tally's last line; fails when a check failed.
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# Bounded waits ------------------------------------------------------------------
# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds;
# fails when it hasn't within SECONDS.
wait_for() {
  wait_tries=$(($1 * 10))
  shift
  until "$@"; do
    wait_tries=$((wait_tries - 1))
    [ "$wait_tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

# Namespaces -------------------------------------------------------------------
# enter_namespace SCRIPT [UNSHARE-OPTION...] -- [ARGUMENT...]: runs SCRIPT (the
# caller's $0) again with its arguments, as root, in a new private mount
# namespace and whatever else the options ask for, and ends with its status;
# returns at once in that run. Exits 77 (skipped) when the namespace can't be
# had.
enter_namespace() {
  ns_script=$1
  shift
  ns_options=
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    ns_options="$ns_options $1"
    shift
  done
  [ $# -eq 0 ] || shift
  [ "${SPORN_ENTERED:-}" = "$ns_script" ] && return 0
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: $ns_script needs root for private namespaces"; exit 77; }
  # shellcheck disable=SC2086
  unshare -m --propagation private $ns_options true 2>/dev/null ||
    { echo "SKIP: no private namespace (unshare -m$ns_options)"; exit 77; }
  # shellcheck disable=SC2086
  SPORN_ENTERED=$ns_script exec unshare -m --propagation private $ns_options "${BASH:-/bin/sh}" "$ns_script" "$@"
}

# Trees ------------------------------------------------------------------------
# overlay_root LOWER [DIR]: in the namespace, a writable overlay of LOWER (a
# directory, / for this system) whose changes live in a tmpfs at DIR (default a
# new folder under /tmp), with /proc, /dev and /sys of the system and a /tmp
# and /run of its own. Sets `root` to the overlay and `scratch` to DIR; an EXIT
# trap takes it all down. The lower tree never changes.
overlay_root() {
  scratch=${2:-$(mktemp -d /tmp/sporn-root.XXXXXX)} || return 1
  trap 'cd / && umount -R -l "$scratch" 2>/dev/null; rmdir "$scratch" 2>/dev/null' EXIT
  mount -t tmpfs -o mode=0700 tmpfs "$scratch" &&
    mkdir "$scratch/upper" "$scratch/work" "$scratch/root" || return 1
  root=$scratch/root
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$scratch/upper,workdir=$scratch/work" "$root" &&
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && mount --rbind /sys "$root/sys" &&
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && mount -t tmpfs -o mode=0755 tmpfs "$root/run"
}

# place_filters ROOT FILE...: the filter directory beneath ROOT, a tree of
# overlay_root's, holds exactly the given filter files.
place_filters() {
  filters_dir=${1%/}/usr/lib/sporn/filters
  shift
  rm -rf "$filters_dir" && mkdir -p "$filters_dir" || return 1
  [ $# -eq 0 ] || cp -- "$@" "$filters_dir/"
}

# place_audit_files ROOT SOURCE-DIR: the filter and knowledge directories
# beneath ROOT, a tree of overlay_root's, hold exactly what SOURCE-DIR, a
# checkout, ships.
place_audit_files() {
  place_filters "$1" "$2"/audit/filters/* || return 1
  rm -rf "${1%/}/usr/lib/sporn/knowledge" && mkdir -p "${1%/}/usr/lib/sporn/knowledge" &&
    cp -- "$2"/audit/knowledge/* "${1%/}/usr/lib/sporn/knowledge/"
}
