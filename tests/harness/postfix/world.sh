# A private Postfix with kelvor as its after-queue content filter, for the
# test, the demo and the benchmark. Source it from a bash script, then
#   world_enter "$0" "$@"   re-runs the script as process 1 of fresh mount,
#                           network and process namespaces (status 77 when
#                           they can't be had); when that process ends, every
#                           process started inside dies with it;
#   world_setup BINDIR      builds the world inside and starts Postfix.
# Nothing outside the namespaces changes: the users exist only in bound copies
# of /etc/passwd and /etc/group, /etc/postfix is a bound copy, /var/lib and the
# queue are tmpfs, and SMTP listens only on the private loopback.

WORLD_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WORLD_PORT=10025
WORLD_DOMAIN=test.example
WORLD_ROOT=/var/lib/world
WORLD_MAILLOG=$WORLD_ROOT/maillog
WORLD_DAEMON_LOG=$WORLD_ROOT/kelvord.log
WORLD_SYSLOG=$WORLD_ROOT/syslog
SPOOL=/var/lib/kelvor
KELVOR_GID=64701
WORLD_USERS=(alice bob carol)
daemon_pid=

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
# The words are expanded once, by the caller: a $(...) to be read anew on each
# try belongs in a function or in eval's quoted text.
# SECONDS is wall-clock time, however long each try takes on a loaded machine.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS <= deadline)) || return 1
    sleep 0.05
  done
}

# world_enter SCRIPT ARG...: returns only inside the namespaces. Outside, it
# waits for the script's run there, checks that the host runs no Postfix and
# listens on no SMTP port, and exits with the run's status.
world_enter() {
  [ -n "${WORLD_INSIDE:-}" ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: private namespaces need root"
    exit 77
  fi
  if ! unshare -m -n -p -f --mount-proc true 2>/dev/null; then
    echo "SKIP: no private mount, network and process namespaces here"
    exit 77
  fi
  local script=$1 status
  shift
  WORLD_INSIDE=1 unshare -m -n -p -f --mount-proc --kill-child --propagation private bash "$script" "$@"
  status=$?
  world_host_clean || status=1
  exit "$status"
}

# No Postfix master in the host's process namespace, nothing listening on the
# host's port 25.
world_host_clean() {
  local pid host_ns
  host_ns=$(readlink /proc/self/ns/pid)
  for pid in $(pgrep -x master); do
    if [ "$(readlink "/proc/$pid/ns/pid" 2>/dev/null)" = "$host_ns" ] &&
      [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/lib/postfix/sbin/master ]; then
      echo "host: a Postfix master runs outside the namespaces (pid $pid)"
      return 1
    fi
  done
  if [ -n "$(ss -Hltn 'sport = :25')" ]; then
    echo "host: something listens on port 25"
    return 1
  fi
  echo "host: no Postfix runs outside the namespaces, nothing listens on port 25"
}

world_fail() {
  echo "world: $*" >&2
  exit 1
}

# The pipe user kelvor (group kelvor), the scanner daemon's user kelvord (in
# group kelvor) and the mailbox owners.
world_users() {
  local etc=$WORLD_ROOT/etc uid=64711 user
  cp /etc/passwd /etc/group "$etc/" || return 1
  {
    echo "kelvor:x:$KELVOR_GID:$KELVOR_GID:kelvor pipe:/nonexistent:/usr/sbin/nologin"
    echo "kelvord:x:64702:64702:scanner daemon:/nonexistent:/usr/sbin/nologin"
    for user in "${WORLD_USERS[@]}"; do
      echo "$user:x:$uid:$uid::$WORLD_ROOT/home/$user:/bin/sh"
      uid=$((uid + 1))
    done
  } >>"$etc/passwd"
  {
    echo "kelvor:x:$KELVOR_GID:kelvord"
    echo "kelvord:x:64702:"
    uid=64711
    for user in "${WORLD_USERS[@]}"; do
      echo "$user:x:$uid:"
      uid=$((uid + 1))
    done
  } >>"$etc/group"
  mount --bind "$etc/passwd" /etc/passwd && mount --bind "$etc/group" /etc/group
}

# world_setup BINDIR [BACKOFF]: BACKOFF is Postfix's retry time for deferred mail.
world_setup() {
  local bin=$1 backoff=${2:-300s} user
  WORLD_BIN=$bin
  ip link set lo up || world_fail "no loopback"
  mount -t tmpfs -o mode=0755 tmpfs /var/lib || world_fail "can't mount /var/lib"
  mount -t tmpfs -o mode=0755 tmpfs /var/spool/postfix || world_fail "can't mount the queue"
  mkdir -p "$WORLD_ROOT/etc" "$WORLD_ROOT/bin" "$WORLD_ROOT/home" /var/lib/postfix "$SPOOL"
  world_users || world_fail "can't set up the users"
  chown postfix:postfix /var/lib/postfix
  for user in "${WORLD_USERS[@]}"; do
    install -d -o "$user" -g "$user" -m 0700 "$WORLD_ROOT/home/$user"
  done
  # The pipe user must be able to run the client wherever the build tree is.
  install -m 0755 "$bin/kelvor" "$bin/kelvord" "$WORLD_ROOT/bin/" || world_fail "no kelvor in $bin"
  # Programs that the kernel can't run start through the build's emulator
  # (SPORN_EMULATOR), under their own names, so that Postfix's pipe and the
  # daemon's start need no change; the wrapper execs the emulator, so its pid
  # and the signals sent to it are the emulated program's.
  if [ -n "${SPORN_EMULATOR:-}" ]; then
    local program
    for program in kelvor kelvord; do
      mv "$WORLD_ROOT/bin/$program" "$WORLD_ROOT/bin/$program.elf" &&
        printf '#!/bin/sh\nexec %s %s "$@"\n' "$SPORN_EMULATOR" "$WORLD_ROOT/bin/$program.elf" \
          >"$WORLD_ROOT/bin/$program" && chmod 0755 "$WORLD_ROOT/bin/$program" ||
        world_fail "can't wrap $program in $SPORN_EMULATOR"
    done
  fi
  spool_mount 16m
  world_syslog || world_fail "can't receive the system log"

  cp -a /etc/postfix "$WORLD_ROOT/etc/postfix"
  sed -e "s|@DATA@|/var/lib/postfix|" -e "s|@MAILLOG@|$WORLD_MAILLOG|" -e "s|@BACKOFF@|$backoff|" \
    "$WORLD_DIR/main.cf" >"$WORLD_ROOT/etc/postfix/main.cf"
  sed -e "s|@LISTEN@|127.0.0.1:$WORLD_PORT|" -e "s|@KELVOR@|$WORLD_ROOT/bin/kelvor|" \
    "$WORLD_DIR/master.cf" >"$WORLD_ROOT/etc/postfix/master.cf"
  mount --bind "$WORLD_ROOT/etc/postfix" /etc/postfix || world_fail "can't bind /etc/postfix"
  postfix start >"$WORLD_ROOT/postfix-start.log" 2>&1 || {
    cat "$WORLD_ROOT/postfix-start.log" "$WORLD_MAILLOG" 2>/dev/null
    world_fail "postfix did not start"
  }
  wait_for 30 postfix status >/dev/null 2>&1 || world_fail "postfix is not running"
}

# A private /dev with a system-log receiver on /dev/log, so that kelvor's
# entries can be read in $WORLD_SYSLOG; Postfix logs to its own file.
world_syslog() {
  mount -t tmpfs -o mode=0755 tmpfs /dev || return 1
  mknod -m 0666 /dev/null c 1 3 && mknod -m 0666 /dev/zero c 1 5 && mknod -m 0666 /dev/full c 1 7 &&
    mknod -m 0666 /dev/random c 1 8 && mknod -m 0666 /dev/urandom c 1 9 && mknod -m 0666 /dev/tty c 5 0 || return 1
  ln -s /proc/self/fd /dev/fd && ln -s fd/0 /dev/stdin && ln -s fd/1 /dev/stdout && ln -s fd/2 /dev/stderr
  : >"$WORLD_SYSLOG"
  python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
os.chmod("/dev/log", 0o666)
out = open(sys.argv[1], "ab", buffering=0)
while True:
    out.write(s.recv(65536).rstrip(b"\0\n") + b"\n")
' "$WORLD_SYSLOG" </dev/null >/dev/null 2>&1 &
  wait_for 30 test -S /dev/log
}

# The spool: root:kelvor 1770, as the kelvor package makes it, on its own tmpfs.
spool_mount() {
  mountpoint -q "$SPOOL" && umount "$SPOOL"
  mount -t tmpfs -o "size=$1,mode=1770,uid=0,gid=$KELVOR_GID" tmpfs "$SPOOL" || world_fail "can't mount the spool"
}

# Fills the spool file system to the last byte; spool_unfill frees it again.
spool_fill() {
  dd if=/dev/zero of="$SPOOL/.fill" bs=64k status=none 2>/dev/null
  return 0
}
spool_unfill() { rm -f "$SPOOL/.fill"; }

# kelvor_install NAME: the build's program NAME (kelvor, or the tests' build
# kelvor_short_timeout) becomes the kelvor that Postfix's pipe runs.
kelvor_install() {
  local target=$WORLD_ROOT/bin/kelvor
  [ -z "${SPORN_EMULATOR:-}" ] || target=$target.elf
  cp "$WORLD_BIN/$1" "$target.new" && chmod 0755 "$target.new" && mv -f "$target.new" "$target" ||
    world_fail "can't install $1 as kelvor"
}

# A kelvor started by Postfix's pipe runs; under the emulator its process is the
# emulator's, named after the emulator, so it is known by its command line.
kelvor_running() {
  pgrep -f "^${SPORN_EMULATOR:+$SPORN_EMULATOR }$WORLD_ROOT/bin/kelvor${SPORN_EMULATOR:+\\.elf} " >/dev/null
}

# Spool directories left behind by kelvor.
spool_leftovers() { find "$SPOOL" -mindepth 1 -maxdepth 1 -name 'kelvor-client-*' | wc -l; }

# daemon_start [ARG...]: the stand-in scanner daemon as user kelvord.
daemon_start() {
  # A killed daemon leaves its socket behind; wait for the new one's.
  rm -f "$SPOOL/kelvord.sock"
  setpriv --reuid=kelvord --regid=kelvord --init-groups "$WORLD_ROOT/bin/kelvord" -p "$@" \
    2>>"$WORLD_DAEMON_LOG" &
  daemon_pid=$!
  wait_for 30 daemon_settled && [ -S "$SPOOL/kelvord.sock" ] && return 0
  world_fail "the daemon did not come up: $(tail -3 "$WORLD_DAEMON_LOG")"
}

# The daemon listens, or has ended.
daemon_settled() { [ -S "$SPOOL/kelvord.sock" ] || ! kill -0 "$daemon_pid" 2>/dev/null; }

# daemon_stop [SIGNAL]: ends the daemon with one signal (SIGTERM: it removes
# its socket; SIGKILL also ends a stopped one) and waits at most 30 s for it.
# No second signal follows: a sanitizer build ends with its leak checker
# holding the process stopped under ptrace, and a SIGCONT then discards the
# stop the checker waits for, so that both wait for each other for ever.
daemon_stop() {
  [ -n "$daemon_pid" ] || return 0
  kill "-${1:-TERM}" "$daemon_pid" 2>/dev/null
  wait_for 30 process_ended "$daemon_pid" || world_fail "the daemon did not end within 30 s of SIG${1:-TERM}"
  wait "$daemon_pid" 2>/dev/null
  daemon_pid=
}

# process_ended PID: the process is gone or a zombie waiting to be reaped.
process_ended() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Za-z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)
  [ -z "$state" ] || [ "$state" = Z ]
}

# Messages in Postfix's queue, any queue.
queue_size() { postqueue -j 2>/dev/null | grep -c '"queue_id"'; }

queue_empty() { [ "$(queue_size)" = 0 ]; }

# The queue holds deferred mail, deferred for a temporary failure.
deferred() {
  postqueue -j | grep '"queue_name": "deferred"' | grep -q '"delay_reason": "temporary failure"'
}

# Files delivered into a user's Maildir.
mailbox_files() { find "$WORLD_ROOT/home/$1/Maildir/new" "$WORLD_ROOT/home/$1/Maildir/cur" -type f 2>/dev/null; }

# Stops Postfix from inside; whatever survives dies with the namespace.
world_stop() {
  daemon_stop
  postfix stop >/dev/null 2>&1
  return 0
}

# smtp_send FROM TO[,TO...] < MESSAGE: one message over SMTP to the listener.
smtp_send() {
  python3 "$WORLD_DIR/smtp_send.py" "$WORLD_PORT" "$@"
}
