#!/usr/bin/env python3
"""Holds every include under runner/ to the rooms it may include.

The rule is the one the build links: each room's CMakeLists.txt calls
vedahost_room(NAME ... MAY_INCLUDE ...), and its folder is the room.
host/ is every room's; framework/ and driver/ only where MAY_INCLUDE names
them. runner/main.cpp only wires the rooms and is held to app's rule.

Usage: check_rooms.py [SOURCE_DIR]. Prints one line per forbidden include
on standard error and exits 1; exits 0 when every include keeps the rule.
"""

import pathlib
import re
import sys

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}
EVERY_ROOMS_LAYER = "host"
LAYERS = {"framework", "driver"}
WIRING_ROOM = "app"  # the rule of the files in runner/ itself

ROOM_CALL = re.compile(r"\bvedahost_room\s*\(([^)]*)\)")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
KEYWORDS = {"SOURCES", "MAY_INCLUDE"}


class Room:
    def __init__(self, name, folder, may_include, declared_in):
        self.name = name
        self.folder = folder  # relative to the source tree, e.g. runner/store
        self.may_include = may_include
        self.declared_in = declared_in

    def rule(self):
        allowed = ", ".join(self.may_include) if self.may_include else "nothing of the runner"
        return f"{self.name} may include {allowed} ({self.declared_in})"


def without_comments(cmake_text):
    return "\n".join(line.split("#", 1)[0] for line in cmake_text.splitlines())


def read_rooms(source_dir, problems):
    rooms = {}
    for cmake_file in sorted((source_dir / "runner").rglob("CMakeLists.txt")):
        declared_in = cmake_file.relative_to(source_dir).as_posix()
        for call in ROOM_CALL.finditer(without_comments(cmake_file.read_text())):
            words = call.group(1).split()
            if not words or words[0] in KEYWORDS:
                problems.append(f"{declared_in}: vedahost_room() without a name")
                continue
            may_include, keyword = [], None
            for word in words[1:]:
                if word in KEYWORDS:
                    keyword = word
                elif keyword == "MAY_INCLUDE":
                    may_include.append(word)
            folder = cmake_file.parent.relative_to(source_dir).as_posix()
            if words[0] in rooms or any(r.folder == folder for r in rooms.values()):
                problems.append(f"{declared_in}: a second room {words[0]}")
                continue
            rooms[words[0]] = Room(words[0], folder, may_include, declared_in)
    for room in rooms.values():
        for name in room.may_include:
            if name not in rooms and name not in LAYERS:
                problems.append(f"{room.declared_in}: {room.name} names {name}, no room")
    return rooms


def room_of(path, rooms):
    """The room whose folder holds path (the deepest one), or None."""
    best = None
    for room in rooms.values():
        if path.startswith(room.folder + "/"):
            if best is None or len(room.folder) > len(best.folder):
                best = room
    return best


def check_include(room, included, rooms):
    """None when room may include `included`, else why not."""
    top = included.split("/", 1)[0]
    if top == EVERY_ROOMS_LAYER:
        return None
    if top in LAYERS:
        return None if top in room.may_include else "not its layer"
    if top != "runner":
        return "outside the runner's layers"
    target = room_of(included, rooms)
    if target is None:
        return "in no room"
    if target is room or target.name in room.may_include:
        return None
    return "a room it may not include"


def check(source_dir):
    problems = []
    rooms = read_rooms(source_dir, problems)
    if WIRING_ROOM not in rooms:
        problems.append(f"runner/: no room {WIRING_ROOM} for the wiring files")
        return problems
    for path in sorted((source_dir / "runner").rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        name = path.relative_to(source_dir).as_posix()
        if path.parent == source_dir / "runner":
            room = rooms[WIRING_ROOM]
        else:
            room = room_of(name, rooms)
        if room is None:
            problems.append(f"{name}: in no room (its folder has no vedahost_room)")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            why = check_include(room, match.group(1), rooms)
            if why is not None:
                problems.append(f'{name}:{number}: includes "{match.group(1)}", {why}: '
                                f"{room.rule()}")
    return problems


def main():
    source_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    problems = check(source_dir)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
