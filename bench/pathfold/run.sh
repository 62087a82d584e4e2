#!/bin/bash
# pathfold against a Python loop doing the same resolution (os.readlink, os.chdir,
# os.getcwd) line by line: on 100,000 paths of a generated tree in random order, a third of
# them through links, and on this machine's `find /usr -xdev` list, whose lines come in runs
# from one directory. The floor is the bare system calls that resolving every change of
# directory anew costs; the peer's time over the floor's is the best ratio any such resolver
# could reach.
set -u
BIN=${BIN:?BIN must name the bin directory}
HERE=$(cd "$(dirname "$0")" && pwd)
T=$(mktemp -d) || exit 1
trap 'rm -rf "$T"' EXIT
python3 - "$T" "$BIN/pathfold" "$HERE/peer.py" "$BIN/pathfold_floor" <<'PY'
import os, random, subprocess, sys, time

tmp, pathfold, peer, floor = sys.argv[1:5]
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

find = subprocess.run(["find", "/usr", "-xdev"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
with open(f"{tmp}/usr", "wb") as out:
    out.write(find.stdout)

# Rounds alternate between the two so that the machine's load falls on both alike.
def timed(argv, in_path, out_path):
    with open(in_path, "rb") as i, open(out_path, "wb") as o:
        start = time.perf_counter()
        subprocess.run(argv, stdin=i, stdout=o, check=True)
        return time.perf_counter() - start

def compare(title, in_path, rounds):
    count = sum(1 for _ in open(in_path, "rb"))
    results = [(timed([pathfold], in_path, f"{tmp}/ours"), timed([sys.executable, peer], in_path, f"{tmp}/theirs"),
                timed([floor], in_path, os.devnull))
               for _ in range(rounds)]
    ours = min(r[0] for r in results)
    theirs = min(r[1] for r in results)
    bare = min(r[2] for r in results)
    same = open(f"{tmp}/ours", "rb").read() == open(f"{tmp}/theirs", "rb").read()
    print(f"{title}: {count} paths, best of {rounds} alternating runs each")
    print(f"  pathfold:    {ours:.3f} s  ({ours / count * 1e6:.2f} us per path)")
    print(f"  python peer: {theirs:.3f} s  ({theirs / count * 1e6:.2f} us per path)")
    print(f"  floor:       {bare:.3f} s  ({bare / count * 1e6:.2f} us per path, the system calls alone)")
    print(f"  outputs identical: {'yes' if same else 'NO'}")
    print(f"  ratio: {theirs / ours:.2f}x faster (goal: at least 3x); pathfold/floor {ours / bare:.2f}, "
          f"peer/floor {theirs / bare:.2f}x (the most any resolver of each change of directory can reach)")
    return same

same = compare(f"generated tree ({PATHS // 3 + 1} through links)", f"{tmp}/in", 5)
same = compare("find /usr -xdev", f"{tmp}/usr", 3) and same
sys.exit(0 if same else 1)
PY
