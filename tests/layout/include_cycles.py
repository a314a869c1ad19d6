#!/usr/bin/env python3
"""Fails when the areas under a source root include each other in a cycle.

An area is a folder directly under the root; a file of area A that includes
"B/..." makes A depend on B. Every group of areas that reach each other is
printed with one include line per dependency, so the line to move is plain.

  include_cycles.py ROOT                 exit 1 when any cycle exists
  include_cycles.py ROOT --expect A,B    exit 0 only when exactly the areas
                                         A and B form a cycle (the check's
                                         own test)
"""
import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')
SOURCES = {".h", ".hpp", ".c", ".cc", ".cpp"}


def area_graph(root):
    areas = {p.name for p in root.iterdir() if p.is_dir()}
    edges = {}  # (from, to) -> first "file:line" that makes the edge
    for area in sorted(areas):
        for path in sorted((root / area).rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                m = INCLUDE.match(line)
                if m and m.group(1) in areas and m.group(1) != area:
                    where = f"{path.relative_to(root)}:{number}"
                    edges.setdefault((area, m.group(1)), where)
    return areas, edges


def strongly_connected(areas, edges):
    """Tarjan's algorithm, iterative; returns the groups of two or more."""
    succ = {a: sorted(b for (x, b) in edges if x == a) for a in areas}
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = 0
    for start in sorted(areas):
        if start in index:
            continue
        work = [(start, iter(succ[start]))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is None:
                work.pop()
                if work:
                    parent = work[-1][0]
                    low[parent] = min(low[parent], low[node])
                if low[node] == index[node]:
                    group = []
                    while True:
                        top = stack.pop()
                        on_stack.discard(top)
                        group.append(top)
                        if top == node:
                            break
                    if len(group) > 1:
                        groups.append(sorted(group))
            elif child not in index:
                index[child] = low[child] = counter
                counter += 1
                stack.append(child)
                on_stack.add(child)
                work.append((child, iter(succ[child])))
            elif child in on_stack:
                low[node] = min(low[node], index[child])
    return sorted(groups)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root", type=pathlib.Path)
    parser.add_argument("--expect", default=None)
    args = parser.parse_args()
    areas, edges = area_graph(args.root)
    groups = strongly_connected(areas, edges)
    for group in groups:
        print("include cycle between areas: " + ", ".join(group))
        for (a, b), where in sorted(edges.items()):
            if a in group and b in group:
                print(f"  {a} -> {b}  ({where})")
    if args.expect is not None:
        return 0 if groups == [sorted(args.expect.split(","))] else 1
    if not groups:
        print(f"no include cycle among {len(areas)} areas")
    return 1 if groups else 0


if __name__ == "__main__":
    sys.exit(main())
