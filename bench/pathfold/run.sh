#!/bin/bash
# pathfold against a Python loop doing the same resolution (os.readlink, os.chdir,
# os.getcwd) line by line: on 100,000 paths of a generated tree in random order, a third of
# them through links, and on this machine's `find /usr -xdev` list, whose lines come in runs
# from one directory. The floor is the bare system calls that resolving every change of
# directory anew costs; the peer's time over the floor's is the best ratio any such resolver
# could reach. Rounds alternate between the three, so that the machine's load falls on all
# alike; the best round of each counts.
set -u
BIN=${BIN:?BIN must name the bin directory}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../lib.sh"
T=$(mktemp -d) || exit 1
trap 'rm -rf "$T"' EXIT
python3 - "$T" <<'PY' || exit 1
import os, random, sys

tmp = sys.argv[1]
root = os.path.realpath(os.path.join(tmp, "tree"))
DIRS, FILES, LINKS, PATHS = 100, 100, 20, 100_000
rng = random.Random(7)
for d in range(DIRS):
    dd = f"{root}/data/d{d:03}"
    os.makedirs(f"{dd}/sub")
    for f in range(FILES):
        open(f"{dd}/f{f:03}", "w").close()
    for l in range(LINKS):
        kind = l % 3
        target = (f"f{rng.randrange(FILES):03}" if kind == 0 else
                  f"../d{rng.randrange(DIRS):03}/f{rng.randrange(FILES):03}" if kind == 1 else
                  f"{root}/link/d{rng.randrange(DIRS):03}/f{rng.randrange(FILES):03}")
        os.symlink(target, f"{dd}/l{l:02}")
os.makedirs(f"{root}/link")
for d in range(DIRS):
    os.symlink(f"../data/d{d:03}", f"{root}/link/d{d:03}")

lines = []
for i in range(PATHS):
    d, f = rng.randrange(DIRS), rng.randrange(FILES)
    if i % 3 == 0:
        lines.append(f"{root}/data/d{d:03}/l{rng.randrange(LINKS):02}" if i % 2 else
                     f"{root}/link/d{d:03}/f{f:03}")
    elif i % 3 == 1:
        lines.append(f"{root}/data/d{d:03}/f{f:03}")
    else:
        lines.append(f"{root}/data/d{d:03}/sub/../f{f:03}" if i % 2 else f"{root}/data/./d{d:03}/")
with open(f"{tmp}/in", "w") as out:
    out.write("\n".join(lines) + "\n")
PY
find /usr -xdev > "$T/usr" 2>/dev/null

# compare TITLE INPUT ROUNDS
compare() {
  local title=$1 input=$2 rounds=$3 ours="" theirs="" bare="" count
  count=$(wc -l < "$input")
  for ((round = 0; round < rounds; round++)); do
    bench_time "$input" "$T/ours" "$BIN/pathfold" || { echo "pathfold failed"; return 1; }
    ours=$(bench_least "$ours" "$WALL")
    bench_time "$input" "$T/theirs" python3 "$HERE/peer.py" || { echo "the peer failed"; return 1; }
    theirs=$(bench_least "$theirs" "$WALL")
    bench_time "$input" /dev/null "$BIN/pathfold_floor" || { echo "the floor failed"; return 1; }
    bare=$(bench_least "$bare" "$WALL")
  done
  echo "$title: $count paths, best of $rounds alternating runs each"
  awk -v o="$ours" -v t="$theirs" -v b="$bare" -v n="$count" 'BEGIN {
    printf "  pathfold:    %.3f s  (%.2f us per path)\n", o, o / n * 1e6
    printf "  python peer: %.3f s  (%.2f us per path)\n", t, t / n * 1e6
    printf "  floor:       %.3f s  (%.2f us per path, the system calls alone)\n", b, b / n * 1e6 }'
  bench_ratio "python peer" "$theirs" pathfold "$ours" ">= 3"
  bench_ratio pathfold "$ours" floor "$bare"
  bench_ratio "python peer" "$theirs" floor "$bare"
  echo "  (the last: the most any resolver of each change of directory can reach)"
  if cmp -s "$T/ours" "$T/theirs"; then
    echo "  outputs identical: yes"
  else
    echo "  outputs identical: NO"
    return 1
  fi
}

status=0
compare "generated tree (a third through links)" "$T/in" 5 || status=1
compare "find /usr -xdev" "$T/usr" 3 || status=1
exit $status
