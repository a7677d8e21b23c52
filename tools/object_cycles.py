#!/usr/bin/python3
"""Prints the largest set of objects of the given libraries that call each other.

    tools/object_cycles.py [--max N] LIB...

Reads every object of the static libraries with `nm`. Object A calls object B
when A leaves undefined a symbol that B defines; objects that reach each other
through such calls form a cycle (a strongly connected component). Prints the
largest cycle and its size; with --max N, fails when it holds more than N
objects. Only calls between objects of the libraries given are counted.
"""
import os
import subprocess
import sys

UNDEFINED = {"U", "w", "v"}


def read(libs):
    defines = {}   # symbol -> object
    needs = {}     # object -> symbols it leaves undefined
    for lib in libs:
        out = subprocess.run(["nm", "-A", "-P", "-g", lib], capture_output=True, text=True,
                             check=True).stdout
        short = os.path.basename(lib)
        for line in out.splitlines():
            head, _, rest = line.partition(": ")
            fields = rest.split()
            if len(fields) < 2:
                continue
            member = head[head.find("[") + 1:-1] if head.endswith("]") else head
            obj = f"{short}({member})"
            needs.setdefault(obj, set())
            if fields[1] in UNDEFINED:
                needs[obj].add(fields[0])
            elif fields[1] not in "VW" and fields[0] not in defines:
                # Weak definitions (inline functions, templates) are in
                # every object that uses them: they are no call.
                defines[fields[0]] = obj
    return {obj: sorted({defines[s] for s in syms if s in defines and defines[s] != obj})
            for obj, syms in needs.items()}


def components(graph):
    """Tarjan's strongly connected components, without recursion."""
    index, low, on, stack, out = {}, {}, set(), [], []
    counter = 0
    for root in graph:
        if root in index:
            continue
        work = [(root, iter(graph[root]))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on.add(root)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on.add(nxt)
                    work.append((nxt, iter(graph[nxt])))
                    advanced = True
                    break
                if nxt in on:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    top = stack.pop()
                    on.discard(top)
                    comp.append(top)
                    if top == node:
                        break
                out.append(sorted(comp))
    return out


def main(argv):
    limit = None
    if argv[:1] == ["--max"]:
        limit, argv = int(argv[1]), argv[2:]
    if not argv:
        sys.stderr.write("usage: object_cycles.py [--max N] LIB...\n")
        return 2
    comps = sorted(components(read(argv)), key=len, reverse=True)
    largest = comps[0] if comps else []
    print(f"largest cycle: {len(largest)} objects")
    for obj in largest if len(largest) > 1 else []:
        print(f"  {obj}")
    return 1 if limit is not None and len(largest) > limit else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
