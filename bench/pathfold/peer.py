"""The peer of the pathfold benchmark: the same resolution of a path list, line by line,
with os.readlink, os.chdir and os.getcwd."""
import os
import sys


def fold(line):
    if not line.startswith(b"/"):
        return line
    cut = line.rfind(b"/")
    directory = line[:cut + 1]
    path = line
    try:
        path = os.readlink(line)
        if not path.startswith(b"/"):
            try:
                os.chdir(directory)
            except OSError:
                pass
    except OSError:
        pass
    cut = path.rfind(b"/")
    if cut >= 0:
        part, leaf = path[:cut + 1], path[cut + 1:]
    else:
        part, leaf = b"./", path
    try:
        os.chdir(part)
        resolved = os.getcwdb()
    except OSError:
        resolved = part if part.startswith(b"/") else directory + part
    if not resolved.endswith(b"/"):
        resolved += b"/"
    return resolved + leaf


def main():
    out = sys.stdout.buffer
    for raw in sys.stdin.buffer:
        line = raw[:-1] if raw.endswith(b"\n") else raw
        out.write(fold(line.split(b"\0", 1)[0]) + b"\n")


main()
