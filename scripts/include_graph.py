#!/usr/bin/env python3
"""Which folder of src/ includes which, and the lines of C++ per folder.

    scripts/include_graph.py [REV]

Reads the working tree, or the tree of the git revision REV. The explorer's feature folders
count as folders of their own (explorer/chain, explorer/site ...), the explorer's top-level
files as "explorer". An edge "a -> b (n)" means n #include lines in a's files name a header of b.
"""
import collections
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CXX = (".cpp", ".h")


def files(rev):
    if rev is None:
        for p in sorted((ROOT / "src").rglob("*")):
            if p.suffix in CXX:
                yield p.relative_to(ROOT / "src").as_posix(), p.read_text(errors="replace")
        return
    names = subprocess.run(["git", "-C", str(ROOT), "ls-tree", "-r", "--name-only", rev, "src"],
                           check=True, capture_output=True, text=True).stdout.split()
    for name in names:
        if name.endswith(CXX):
            text = subprocess.run(["git", "-C", str(ROOT), "show", f"{rev}:{name}"], check=True,
                                  capture_output=True, text=True, errors="replace").stdout
            yield name[len("src/"):], text


def folder(path):
    parts = path.split("/")
    if len(parts) == 1:
        return "(top)"
    if parts[0] == "explorer" and len(parts) > 2:
        return "explorer/" + parts[1]
    return parts[0]


def main():
    rev = sys.argv[1] if len(sys.argv) > 1 else None
    edges = collections.Counter()
    lines = collections.Counter()
    known = set()
    sources = list(files(rev))
    for path, _ in sources:
        known.add(folder(path))
    for path, text in sources:
        here = folder(path)
        lines[here] += text.count("\n")
        for target in INCLUDE.findall(text):
            there = folder(target)
            if there in known and there != here:
                edges[(here, there)] += 1
    print("lines per folder (.cpp and .h)")
    for name in sorted(lines):
        print(f"  {name:22} {lines[name]:6}")
    print(f"  {'total':22} {sum(lines.values()):6}")
    print("includes between folders")
    for here in sorted({a for a, _ in edges}):
        outs = ", ".join(f"{b} ({n})" for (a, b), n in sorted(edges.items()) if a == here)
        print(f"  {here} -> {outs}")


if __name__ == "__main__":
    main()
