#!/usr/bin/python3
"""Fails when a floor's library needs a symbol that only a higher floor defines.

    tools/check_symbols.py LIB... [--object LIBNAME=OBJ]...

LIB... are the floors' static libraries, lowest first. Every symbol that an
object of a floor's library leaves undefined must be defined by a library of
that floor or one below it. So must every symbol a unit test's object (with
the fixtures it includes) leaves undefined: --object names the object and the
library of its floor, by file name (libbrelk_forward.a=.../pconn_test.cc.o). Symbols no listed library
defines (the C and C++ run-times, outside libraries) are not checked. A static
link in floor order does not catch every call that runs up: the member that
defines the symbol may already be in the link for another reason. See
docs/DEVELOPING.md.
"""
import os
import subprocess
import sys

UNDEFINED = {"U", "w", "v"}


def symbols(lib):
    """(member, symbol, type) of every global symbol of the archive or object."""
    out = subprocess.run(["nm", "-A", "-P", "-g", lib], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        head, _, rest = line.partition(": ")
        fields = rest.split()
        if len(fields) < 2:
            continue
        member = head[head.find("[") + 1:-1] if head.endswith("]") else head
        yield member, fields[0], fields[1]


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def main(argv):
    libs, objects = [], []
    while argv:
        arg = argv.pop(0)
        if arg == "--object" and argv:
            floor, _, obj = argv.pop(0).partition("=")
            objects.append((floor, obj))
        else:
            libs.append(arg)
    if not libs:
        sys.stderr.write("usage: check_symbols.py LIB... [--object LIBNAME=OBJ]... (lowest floor first)\n")
        return 2
    names = [os.path.basename(lib) for lib in libs]
    lowest = {}  # symbol -> index of the lowest floor defining it
    needs = []   # (floor index, member, symbol)
    for i, lib in enumerate(libs):
        for member, name, kind in symbols(lib):
            if kind in UNDEFINED:
                needs.append((i, member, name))
            elif name not in lowest:
                lowest[name] = i
    status = 0
    for floor, obj in objects:
        if floor not in names:
            print(f"{obj}: no floor library {floor}")
            status = 1
            continue
        for _, name, kind in symbols(obj):
            if kind in UNDEFINED:
                needs.append((names.index(floor), os.path.basename(obj), name))
    upward = sorted({(i, member, name) for i, member, name in needs
                     if name in lowest and lowest[name] > i})
    shown = demangle([name for _, _, name in upward])
    for i, member, name in upward:
        print(f"{names[i]}({member}) needs {shown.get(name, name)}, "
              f"defined above it in {names[lowest[name]]}")
    return 1 if upward else status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
