#!/usr/bin/python3
"""Shows that the floor checks fail on what they are for.

    tools/check_floors_test.py SOURCE-DIR CXX LIB...   (LIB...: the floors, lowest first)

In a temporary copy of the tree it plants an include from above the floor in
forward/ and in a fixture, and asks tools/check_layers.sh to find each; then
it compiles an object that calls the cache manager and asks
tools/check_symbols.py to find it as a member of forward/'s library and as
the object of a forward/ unit test. Fails when a check misses one, or when
a check fails on the tree as it is.
"""
import os
import shutil
import subprocess
import sys
import tempfile


def run(cmd):
    p = subprocess.run(cmd, capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def main(src, cxx, libs):
    failures = []
    tools = os.path.join(src, "tools")
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        shutil.copytree(src, tree, ignore=shutil.ignore_patterns("build*", ".*"))
        layers = [os.path.join(tree, "tools", "check_layers.sh"), tree]
        code, out = run(layers)
        if code != 0:
            failures.append("check_layers fails on the tree as it is:\n" + out)
        for path, line, expect in [
                ("forward/forward.cc", '#include "client/client_side.h"\n',
                 "forward/forward.cc includes client/client_side.h from above its floor"),
                ("forward/fwd_test_setup.h", '#include "manager/stat.h"\n',
                 "forward/fwd_test_setup.h includes manager/stat.h from above its floor"),
                ("runtime/comm_test_setup.h", '#include "store/store.h"\n',
                 "runtime/comm_test_setup.h includes store/store.h from above its floor")]:
            file = os.path.join(tree, path)
            with open(file) as f:
                kept = f.read()
            with open(file, "a") as f:
                f.write(line)
            code, out = run(layers)
            if code == 0 or expect not in out:
                failures.append(f"check_layers misses the include planted in {path}:\n{out}")
            with open(file, "w") as f:
                f.write(kept)

        symbols = ["/usr/bin/python3", os.path.join(tools, "check_symbols.py")]
        code, out = run(symbols + libs)
        if code != 0:
            failures.append("check_symbols fails on the libraries as they are:\n" + out)
        planted = os.path.join(tmp, "planted.cc")
        with open(planted, "w") as f:
            f.write("void quelmarInit(void);\nvoid plantedCall(void) { quelmarInit(); }\n")
        obj = os.path.join(tmp, "planted.o")
        code, out = run([cxx, "-c", planted, "-o", obj])
        if code != 0:
            failures.append("cannot compile the planted object:\n" + out)
        else:
            forward = [lib for lib in libs if os.path.basename(lib) == "libbrelk_forward.a"][0]
            copy = os.path.join(tmp, "libbrelk_forward.a")
            shutil.copy(forward, copy)
            run(["ar", "r", copy, obj])
            code, out = run(symbols + [copy if lib == forward else lib for lib in libs])
            if code == 0 or "libbrelk_forward.a(planted.o) needs quelmarInit()" not in out:
                failures.append("check_symbols misses the call planted in forward/:\n" + out)
            code, out = run(symbols + libs + ["--object", "libbrelk_forward.a=" + obj])
            if code == 0 or "libbrelk_forward.a(planted.o) needs quelmarInit()" not in out:
                failures.append("check_symbols misses the call planted in a test's object:\n" + out)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.stderr.write("usage: check_floors_test.py SOURCE-DIR CXX LIB...\n")
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
