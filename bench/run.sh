#!/bin/bash
# Runs every benchmark; each prints its figures and the ratio to its peer or floor.
set -u
BIN=${1:?usage: run.sh BINDIR}
HERE=$(cd "$(dirname "$0")" && pwd)
export BIN HERE
for part in "$HERE"/*/run.sh; do
  [ -e "$part" ] || continue
  printf '\n==== %s ====\n' "$(basename "$(dirname "$part")")"
  bash "$part" || echo "(benchmark $(dirname "$part") ended with status $?)"
done
