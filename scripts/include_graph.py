#!/usr/bin/env python3
"""Draws the include graph of log_viewer/src between modules (a module is a header with its source) and checks
the layout's two rules: no include loop between modules, and no include from platform/ into the application.
Prints the loops and the wrong arrows and exits 1 when there are any. With --dot, prints the graph in dot."""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "log_viewer", "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def modules():
    """Module name (path under src without extension) -> the files of the module."""
    mods = {}
    for dirpath, _, files in os.walk(ROOT):
        for f in files:
            if f.endswith((".h", ".cpp")):
                path = os.path.relpath(os.path.join(dirpath, f), ROOT)
                mods.setdefault(os.path.splitext(path)[0], []).append(path)
    return mods


def edges(mods):
    graph = {m: set() for m in mods}
    for m, files in mods.items():
        for f in files:
            with open(os.path.join(ROOT, f), encoding="utf-8") as fh:
                for inc in INCLUDE.findall(fh.read()):
                    target = os.path.splitext(inc)[0]
                    if target in mods and target != m:
                        graph[m].add(target)
    return graph


def loops(graph):
    """Strongly connected components of more than one module (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                found.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main():
    mods = modules()
    graph = edges(mods)
    if "--dot" in sys.argv:
        print("digraph includes {")
        for m in sorted(graph):
            for t in sorted(graph[m]):
                print(f'  "{m}" -> "{t}";')
        print("}")
        return 0
    cycles = loops(graph)
    upward = [(m, t) for m in sorted(graph) for t in sorted(graph[m])
              if m.startswith("platform/") and not t.startswith("platform/")]
    arrows = sum(len(t) for t in graph.values())
    print(f"{len(graph)} modules, {arrows} arrows, {len(cycles)} include loops, "
          f"{len(upward)} arrows from platform/ into the application")
    for c in cycles:
        print("loop: " + ", ".join(c))
    for m, t in upward:
        print(f"platform into the application: {m} -> {t}")
    return 1 if cycles or upward else 0


if __name__ == "__main__":
    sys.exit(main())
