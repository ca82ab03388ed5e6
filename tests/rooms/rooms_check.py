#!/usr/bin/env python3
"""Each room of the project uses only the rooms docs/architecture.md lists beside it.

The table there names every room (a folder of sources) and the rooms it may use, each of them on
an earlier row. An `#include "room/..."` of any other room, a source folder no row names, or a row
that uses a room below it, is a fault; the check prints each one and exits 1.
"""
import os
import re
import sys

TABLE = os.path.join("docs", "architecture.md")
# Folders outside the rule: the tests and what only they use, the benchmarks, the fuzz targets.
FREE = ("tests/", "testing/", "bench/", "fuzz/")
SKIP = {".git", "build", "node_modules"}
SOURCE = re.compile(r".*\.(c|cc|cpp|h|hpp)$")
ROW = re.compile(r"^\|\s*`([^`]+/)`\s*\|[^|]*\|([^|]*)\|\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_table(root):
    """[(room, [rooms it may use])] in the table's order, and the faults of the table itself."""
    rooms, faults = [], []
    with open(os.path.join(root, TABLE), encoding="utf-8") as table:
        for line in table:
            match = ROW.match(line.rstrip("\n"))
            if match:
                rooms.append((match.group(1), re.findall(r"`([^`]+/)`", match.group(2))))
    if not rooms:
        faults.append(f"{TABLE} has no table of rooms")
    seen = set()
    for room, uses in rooms:
        for used in uses:
            if used not in seen:
                faults.append(f"{TABLE}: {room} uses {used}, which is not a room above it")
        seen.add(room)
    return rooms, faults


def room_of(path, rooms):
    """The room a path lies in: the longest room that is a prefix of it, or None."""
    best = None
    for room, _ in rooms:
        if path.startswith(room) and (best is None or len(room) > len(best)):
            best = room
    return best


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP)
        for name in sorted(files):
            if SOURCE.match(name):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def check(root):
    rooms, faults = read_table(root)
    allowed = {room: set(uses) | {room} for room, uses in rooms}
    unplaced = set()
    for path in sources(root):
        if path.startswith(FREE) or "/" not in path:
            continue
        room = room_of(path, rooms)
        if room is None:
            unplaced.add(path.rsplit("/", 1)[0] + "/")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match or "/" not in match.group(1):
                    continue  # a header of the same folder
                target = match.group(1)
                used = room_of(target, rooms)
                if used is None and not target.startswith(FREE):
                    continue  # not one of ours (a library's header in quotes)
                if used not in allowed[room]:
                    may = " ".join(sorted(allowed[room] - {room})) or "no other room"
                    faults.append(
                        f"{path}:{number} includes {target}, but {room} may use only {may} "
                        f"({TABLE})")
    for folder in sorted(unplaced):
        faults.append(f"{folder} holds sources but is no room of {TABLE}: add its row")
    return faults


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    faults = check(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
