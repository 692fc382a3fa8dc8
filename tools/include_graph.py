#!/usr/bin/env python3
"""Print the include graph between the client's layers; fail on a cycle or
on a link that the includes do not match.

usage: include_graph.py LAYERS_FILE SOURCE_ROOT BUILD_FOLDER

LAYERS_FILE is written by CMake at generate time: one line per product
target, "target<TAB>source folder<TAB>sources<TAB>linked libraries" (lists
separated by ;), so the graph follows the build's own lists of which file
belongs to which layer (the source root holds two layers, the foundation
and the app) and which layer links which.

Each quoted #include of a listed file is resolved the way the compiler finds
it: beside the including file, then from the source root, then in the folder
of any listed header of that name. An include that reaches a header of
another target is an edge between the two targets. The graph is printed one
edge a line with the number of includes behind it; every cycle is printed
with the includes that make it, and the exit status is 1. So is a layer
that links another layer it includes nothing of, or includes a layer it
does not link itself.
"""

import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_layers(path, root, build):
    owner = {}  # absolute file -> target
    targets = []
    links = {}  # target -> the layers it links directly
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line:
            continue
        target, folder, sources, linked = line.split("\t")
        targets.append(target)
        links[target] = set(filter(None, linked.split(";")))
        for src in filter(None, sources.split(";")):
            full = os.path.normpath(src if os.path.isabs(src) else os.path.join(folder, src))
            if not full.startswith(root + os.sep) or full.startswith(build + os.sep):
                continue  # moc and rcc outputs of the build folder
            owner.setdefault(full, target)
    for target in targets:
        links[target] &= set(targets)
    return targets, owner, links


def resolve(include, including, root, by_name):
    for base in (os.path.dirname(including), root):
        candidate = os.path.normpath(os.path.join(base, include))
        if candidate in by_name.get(os.path.basename(include), ()):
            return candidate
    named = by_name.get(os.path.basename(include), [])
    return named[0] if len(named) == 1 else None


def strongly_connected(nodes, edges):
    """Tarjan's algorithm; returns the components of more than one node."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in nodes:
        if v not in index:
            visit(v)
    return found


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root, build = os.path.normpath(argv[2]), os.path.normpath(argv[3])
    targets, owner, links = read_layers(argv[1], root, build)
    files = sorted(owner)
    by_name = defaultdict(list)
    for f in files:
        by_name[os.path.basename(f)].append(f)

    edges = defaultdict(set)
    why = defaultdict(list)  # (from, to) -> ["file:line include"]
    for f in files:
        for number, text in enumerate(open(f, encoding="utf-8", errors="replace"), 1):
            m = INCLUDE.match(text)
            if not m:
                continue
            header = resolve(m.group(1), f, root, by_name)
            if header is None:
                continue  # a file outside the product (a generated or system header)
            a, b = owner[f], owner[header]
            if a != b:
                edges[a].add(b)
                why[(a, b)].append("%s:%d %s" % (os.path.relpath(f, root), number, m.group(1)))

    print("Include graph between the client's layers (includes behind each edge):")
    for a in targets:
        for b in sorted(edges[a]):
            print("  %-20s -> %-20s %3d" % (a, b, len(why[(a, b)])))

    cycles = strongly_connected(targets, edges)
    for component in cycles:
        print("\nCycle between %s:" % ", ".join(component))
        for a in component:
            for b in sorted(edges[a]):
                if b in component:
                    print("  %s -> %s:" % (a, b))
                    for place in why[(a, b)]:
                        print("    " + place)
    mismatches = []
    for a in targets:
        for b in sorted(links[a] - edges[a]):
            mismatches.append("%s links %s but includes none of its headers" % (a, b))
        for b in sorted(edges[a] - links[a]):
            mismatches.append("%s includes %s but does not link it" % (a, b))
    for m in mismatches:
        print(m)
    if cycles:
        print("\n%d cycle(s): a layer includes a layer that includes it back." % len(cycles))
    if cycles or mismatches:
        return 1
    print("No cycle; every layer links exactly the layers it includes.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
