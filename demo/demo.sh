#!/bin/bash
# Runs every tool against our stand-in partners and shows what each one does.
# Usage: demo/demo.sh BINDIR  (run as root: the fixed paths are set up inside
# a private mount namespace, nothing on the real system changes).
set -u
BIN=${1:?usage: demo.sh BINDIR}
HERE=$(cd "$(dirname "$0")" && pwd)
export BIN HERE
section() { printf '\n==== %s ====\n' "$*"; }
export -f section
for part in "$HERE"/[0-9]*-*.sh; do
  [ -e "$part" ] || continue
  bash "$part" || echo "(demo part $(basename "$part") ended with status $?)"
done
