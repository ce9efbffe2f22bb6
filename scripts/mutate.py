#!/usr/bin/env python3
"""The mutation list of scripts/mutants.sh: reads it, checks that every
mutation still applies to a tree, and applies one.

  mutate.py check LIST ROOT [NAME]...   names to run, one a line; fails when
                                        a mutation does not apply exactly once
  mutate.py plan LIST MAP ROOT [NAME]...
                                        as check, but each line is the name,
                                        its build and the labels of the tests
                                        to run, tab-separated; fails also when
                                        a file is in no line of MAP
  mutate.py labels MAP                  every label MAP names, one a line
  mutate.py apply LIST ROOT NAME        applies NAME to ROOT, prints its file
  mutate.py show LIST NAME              prints the file and what NAME breaks
  mutate.py harmless LIST               prints each harmless one and why
"""
import fnmatch
import re
import sys

KEYS = ("file", "breaks", "find", "replace", "harmless", "build", "tests")
REQUIRED = ("file", "breaks", "find", "replace")
# What a mutation is built with (`build = NAME`; gcc when not given): the
# plain build, or the one whose tool alone can see the fault.
BUILDS = ("gcc", "asan", "tsan", "clang")


def unescape(text):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "\\": "\\"}.get(m.group(1), m.group(0)), text)


def read(path):
    mutations, problems = {}, []
    current = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            header = re.fullmatch(r"\[([A-Za-z0-9-]+)\]", line)
            if header:
                name = header.group(1)
                if name in mutations:
                    problems.append(f"{path}:{number}: {name} is named twice")
                current = mutations.setdefault(name, {"line": number})
                continue
            field = re.fullmatch(r"(\w+) = ?(.*)", line)
            if current is None or not field or field.group(1) not in KEYS:
                problems.append(f"{path}:{number}: not a mutation's field: {line}")
                continue
            current[field.group(1)] = field.group(2)
    for name, m in mutations.items():
        missing = [k for k in REQUIRED if k not in m]
        if missing:
            problems.append(f"{path}:{m['line']}: {name} has no {', '.join(missing)}")
        if m.setdefault("build", "gcc") not in BUILDS:
            problems.append(f"{path}:{m['line']}: {name}: build {m['build']} is none of "
                            f"{', '.join(BUILDS)}")
    return mutations, problems


def read_map(path):
    """The lines of the file-to-tests map: (pattern, [label, ...])."""
    lines = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if words:
                lines.append((words[0], words[1:]))
    return lines


def labels_for(m, lines):
    if "tests" in m:
        return m["tests"].split()
    for pattern, labels in lines:
        if fnmatch.fnmatchcase(m["file"], pattern):
            return labels
    return []


def occurrences(root, m):
    with open(f"{root}/{m['file']}", encoding="utf-8") as f:
        return f.read().count(unescape(m["find"]))


def main(argv):
    command, listing = argv[1], argv[2]
    mutations, problems = read(listing)
    if command == "labels":
        for label in sorted({l for _, labels in read_map(argv[2]) for l in labels}):
            print(label)
        return 0
    lines = None
    if command == "plan":
        lines = read_map(argv[3])
        del argv[3]
        command = "check"
    if command == "check":
        root, names = argv[3], argv[4:] or list(mutations)
        for name in names:
            m = mutations.get(name)
            if m is None:
                problems.append(f"no mutation {name}")
                continue
            if "find" not in m or "file" not in m:
                continue
            try:
                n = occurrences(root, m)
            except OSError as e:
                problems.append(f"{name}: {e}")
                continue
            if n != 1:
                problems.append(f"{name}: its find text occurs {n} times in {m['file']}, "
                                "not once: the list no longer follows the code")
            if lines is not None and "harmless" not in m and not labels_for(m, lines):
                problems.append(f"{name}: no line of the map names tests for {m['file']}")
        for p in problems:
            print(p, file=sys.stderr)
        if problems:
            return 1
        for name in names:
            m = mutations[name]
            if "harmless" in m:
                continue
            if lines is None:
                print(name)
            else:
                print(f"{name}\t{m['build']}\t{' '.join(labels_for(m, lines))}")
        return 0
    if problems:
        for p in problems:
            print(p, file=sys.stderr)
        return 1
    if command == "apply":
        root, name = argv[3], argv[4]
        m = mutations[name]
        path = f"{root}/{m['file']}"
        with open(path, encoding="utf-8") as f:
            text = f.read()
        find = unescape(m["find"])
        if text.count(find) != 1:
            print(f"{name}: does not apply to {path}", file=sys.stderr)
            return 1
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(find, unescape(m["replace"])))
        print(m["file"])
        return 0
    if command == "show":
        m = mutations[argv[3]]
        print(f"{m['file']}: {m['breaks']}")
        return 0
    if command == "harmless":
        for name, m in mutations.items():
            if "harmless" in m:
                print(f"{name}\t{m['file']}\t{m['harmless']}")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
