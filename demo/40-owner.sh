#!/bin/bash
# The owner match plug-in, loaded by our stand-in host rule tool.
set -u
LIB=$(cd "$BIN/../lib" && pwd)
show() {
  printf '$ %s\n' "$*"
  "$@" 2>&1
  printf '(status %d)\n\n' "$?"
}

section "owner: the plug-in as built"
show readelf -d "$LIB/owner.so"
show nm -D "$LIB/owner.so"

section "owner: the host loads it and shows its help"
show "$BIN/rulehost" -d "$LIB" -m owner -h

section "owner: a rule listed and saved"
show "$BIN/rulehost" -d "$LIB" -m owner --uid-owner root ! --cmd-owner sshd
show "$BIN/rulehost" -d "$LIB" -n -m owner --uid-owner root ! --cmd-owner sshd
show "$BIN/rulehost" -d "$LIB" -x -m owner --gid-owner 0x1F4 --pid-owner -1 --sid-owner 0764

section "owner: values it refuses"
show "$BIN/rulehost" -d "$LIB" -m owner --uid-owner 500x
show "$BIN/rulehost" -d "$LIB" -m owner --cmd-owner 0123456789abcdefg
show "$BIN/rulehost" -d "$LIB" -m owner
