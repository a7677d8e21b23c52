#!/usr/bin/python3
"""Disk fuzzer: damages the cache directory between restarts and checks
that brelk starts, rebuilds its index and serves only what it stored.

Each round fills the cache from an origin of its own (objects of 0 bytes to
300 KB whose bodies name their URL), stops the server (SIGINT, which writes
a clean swap log, or SIGKILL, which leaves the dirty one, sometimes while
swap files are still being written), damages what is on disk, starts the
server again and asks for every object.

The damage is drawn from the round number and the seed (which objects it
falls on also depends on the file numbers the server gave them): the swap log
with bits flipped, cut short, garbage appended, records repeated, reordered
or given other file numbers, sizes and operations, or the log removed (the
swap files are then scanned); swap files cut short, grown, emptied,
removed, exchanged with each other, copied over each other, made
unreadable or replaced by a directory, and swap files with bits flipped in
their metadata, their stored reply header or their body.

Checks: the server starts, finishes its validation and keeps answering;
every object whose swap file was not corrupted in place (the log may say
anything of it, and its file may be short, long, gone or another object's)
is served with its own body and length, as a hit or fetched again; objects
with bits flipped on disk only need an answer. No sanitizer report.

    tests/fuzz/disk_fuzz.py --build build-test --cases 200
"""

import argparse
import os
import random
import re
import shutil
import signal
import socket
import struct
import sys
import time

import fuzz_harness

SIZES = [0, 1, 100, 1000, 4095, 4096, 4097, 8192, 12000, 65535, 65536, 100000, 300000]
POOL = 120        # distinct objects
PER_ROUND = 30    # fetched before each stop
LOG_RECORD = 48   # bytes of a swap log record
L1, L2 = 4, 4     # the harness's cache_dir levels
VALIDATED = "  Completed Validation Procedure"
SWAP_SIZE_LINE = "  store_swap_size = "


def body_of(n):
    """The body of object n: its size from SIZES, its bytes naming it."""
    size = SIZES[n % len(SIZES)]
    unit = b"<object %d>" % n
    return (unit * (size // len(unit) + 1))[:size]


class Origin(fuzz_harness.Listener):
    """Serves /o/<n> with body_of(n), fresh for a year, on kept connections."""

    def _serve(self, conn):
        conn.settimeout(10)
        try:
            for head in fuzz_harness.request_heads(conn):
                parts = head.split(b"\r\n", 1)[0].split(b" ")
                m = re.fullmatch(rb"/o/(\d+)", parts[1] if len(parts) > 1 else b"")
                body = body_of(int(m.group(1))) if m else b"alive\n"
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Length: %d\r\nCache-Control: max-age=31536000\r\n"
                             b"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n" % len(body) +
                             (b"" if parts[0] == b"HEAD" else body))
        except OSError:
            return


def fetch(proxy, url, timeout=20.0, method="GET"):
    """(status, head, body) of a request through the proxy; status 0 when
    no answer came, -1 for an answer without a readable status line."""
    got = b""
    try:
        with socket.create_connection(proxy, timeout=timeout) as s:
            s.sendall(b"%s %s HTTP/1.0\r\n\r\n" % (method.encode(), url.encode()))
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
    except OSError:
        return 0, b"", b""
    head, _, body = got.partition(b"\r\n\r\n")
    try:
        status = int(head.split(b"\r\n", 1)[0].split(b" ")[1])
    except (IndexError, ValueError):
        status = -1 if got else 0
    return status, head, body


def swap_files(cache):
    """{file number: path} of the swap files under cache."""
    found = {}
    for root, dirs, files in os.walk(cache):
        for n in files:
            if re.fullmatch(r"[0-9A-F]{8}", n):
                found[int(n, 16)] = os.path.join(root, n)
        for n in dirs:
            if re.fullmatch(r"[0-9A-F]{8}", n):
                found[int(n, 16)] = os.path.join(root, n)
    return found


def object_of(path):
    """The object number a swap file stores (from its URL), or None."""
    try:
        with open(path, "rb") as f:
            data = f.read(4096)
    except OSError:
        return None
    m = re.search(rb"/o/(\d+)\x00", data)
    return int(m.group(1)) if m else None


def meta_length(data):
    """The length of a swap file's metadata header, or 0 when unreadable."""
    if len(data) < 5:
        return 0
    return max(0, min(len(data), struct.unpack_from("<i", data, 1)[0]))


def damage_log(rng, data):
    """The swap log with one to three kinds of damage."""
    records = [data[i:i + LOG_RECORD] for i in range(0, len(data) - len(data) % LOG_RECORD, LOG_RECORD)]
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(9)
        if kind == 0 and data:
            data = fuzz_harness.flip_bits(rng, data, 16)
            records = None
        elif kind == 1 and data:
            data = fuzz_harness.cut_short(rng, data)
            records = None
        elif kind == 2:
            data += bytes(rng.randrange(256) for _ in range(rng.randint(1, 100)))
            records = None
        elif records:
            r = rng.randrange(len(records))
            rec = bytearray(records[r])
            if kind == 3:
                records.insert(rng.randrange(len(records) + 1), bytes(rec))  # repeated
            elif kind == 4:
                rng.shuffle(records)
            elif kind == 5:
                other = records[rng.randrange(len(records))]
                rec[4:8] = other[4:8]  # another record's file number
                records[r] = bytes(rec)
            elif kind == 6:
                rec[4:8] = struct.pack("<i", rng.choice([-1, 0, 1, 0x7FFFFFFF, 0x00FFFFFF, rng.randrange(64)]))
                records[r] = bytes(rec)
            elif kind == 7:
                rec[24:28] = struct.pack("<I", rng.choice([0, 1, 0xFFFFFFFF, rng.randrange(400000)]))
                records[r] = bytes(rec)
            else:
                rec[0] = rng.randrange(256)  # the operation
                records[r] = bytes(rec)
            data = b"".join(records)
    return data


DAMAGE = ["flipped metadata", "flipped reply header", "flipped body", "cut short", "grown", "emptied",
          "removed", "exchanged", "copied over", "unreadable or a directory"]


def damage_files(rng, files, count, notes, flipped):
    """Damages count swap files of files ({number: path}), saying what it
    did in notes and adding the bytes of each file it corrupted in place to
    flipped; returns the numbers of the objects so corrupted."""
    corrupted = set()
    numbers = sorted(files)
    for _ in range(count):
        if not numbers:
            break
        number = rng.choice(numbers)
        path = files[number]
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        kind = rng.randrange(10)
        obj = object_of(path)
        notes.append("%08X (object %s) %s" % (number, obj, DAMAGE[kind]))
        if kind <= 2 and data:
            hlen = meta_length(data)
            head_end = data.find(b"\r\n\r\n", hlen)
            region = [(0, hlen), (hlen, head_end + 4 if head_end >= 0 else len(data)),
                      (head_end + 4 if head_end >= 0 else len(data), len(data))][kind]
            lo, hi = region
            if hi > lo:
                b = bytearray(data)
                for _ in range(rng.randint(1, 4)):
                    i = rng.randrange(lo, hi)
                    b[i] ^= 1 << rng.randrange(8)
                data = bytes(b)
                flipped.add(data)
                if obj is not None:
                    corrupted.add(obj)
            with open(path, "wb") as f:
                f.write(data)
        elif kind == 3 and data:
            with open(path, "wb") as f:
                f.write(fuzz_harness.cut_short(rng, data))
        elif kind == 4:
            with open(path, "ab") as f:
                f.write(bytes(rng.randrange(256) for _ in range(rng.choice([1, 7, 4096, 20000]))))
        elif kind == 5:
            open(path, "wb").close()
        elif kind == 6:
            os.unlink(path)
        elif kind == 7:
            other = files[rng.choice(numbers)]
            notes[-1] += " with " + os.path.basename(other)
            if os.path.isfile(other) and other != path:
                tmp = path + ".x"
                os.rename(path, tmp)
                os.rename(other, path)
                os.rename(tmp, other)
        elif kind == 8:
            other = files[rng.choice(numbers)]
            notes[-1] += " by " + os.path.basename(other)
            if os.path.isfile(other) and other != path:
                shutil.copyfile(other, path)
        else:
            if rng.random() < 0.5:
                os.chmod(path, 0)
            else:
                os.unlink(path)
                os.mkdir(path)
    return corrupted


def wait_validated(b, seen, timeout=60):
    b.wait_for_log(VALIDATED, timeout=timeout, count=seen + 1)
    b.wait_for_log(SWAP_SIZE_LINE, timeout=timeout, count=seen + 1)


def run_round(b, origin, seed, index, log):
    """One round: fill, stop, damage, start, check. Returns what was wrong,
    or None."""
    rng = random.Random(seed * 1000003 + index)
    proxy = ("127.0.0.1", b.http_port)
    url = lambda n: "http://127.0.0.1:%d/o/%d" % (origin.port, n)
    for n in rng.sample(range(POOL), PER_ROUND):
        status, _, body = fetch(proxy, url(n))
        if status != 200 or body != body_of(n):
            return "round %d: object %d fetched as %d with %d bytes before the stop" % (
                index, n, status, len(body))
    killed = rng.random() < 0.3
    at_once = killed and rng.random() < 0.5  # swap files may be half written
    if not at_once:
        time.sleep(0.5)  # the swap-outs end
    if killed:
        b.proc.send_signal(signal.SIGKILL)
        b.proc.wait(30)
    else:
        b.proc.send_signal(signal.SIGINT)
        if b.proc.wait(60) != 0:
            return "round %d: the server exited %d at SIGINT" % (index, b.proc.returncode)
    cache = b.path("cache")
    state = os.path.join(cache, "swap.state")
    what = ["killed at once" if at_once else "killed" if killed else "stopped"]
    mode = rng.choice(["log", "files", "both", "both", "nolog"])
    if mode in ("log", "both") and os.path.exists(state):
        with open(state, "rb") as f:
            data = f.read()
        with open(state, "wb") as f:
            f.write(damage_log(rng, data))
        what.append("log damaged")
    if mode == "nolog" and os.path.exists(state):
        os.unlink(state)
        what.append("log removed")
    corrupted = set()
    flipped = set()
    if mode in ("files", "both", "nolog"):
        notes = []
        corrupted = damage_files(rng, swap_files(cache), rng.randint(1, 8), notes, flipped)
        what.append("files: " + "; ".join(notes))
    b._give_to_server_user()
    seen = b.log_text().count(VALIDATED)
    b.start(timeout=60)
    try:
        wait_validated(b, seen)
    except AssertionError as e:
        return "round %d (%s): no validation: %s" % (index, ", ".join(what), str(e)[:2000])
    wrong = []
    for n in range(POOL):
        status, head, body = fetch(proxy, url(n))
        if status == 0:
            wrong.append("object %d: no answer" % n)
        elif n not in corrupted:
            length = re.search(rb"\r\ncontent-length: *(\d+)", head.lower())
            if status != 200 or body != body_of(n) or not length or int(length.group(1)) != len(body):
                other = [m for m in range(POOL) if m != n and body == body_of(m)]
                wrong.append("object %d: %d answer of %d bytes%s (%r ...)" % (
                    n, status, len(body), ", the body of object %d" % other[0] if other else
                    ", its own body" if body == body_of(n) else "", head[:400]))
    # what was corrupted goes, from memory and from disk (where a file that
    # the index has lost would come back with the next scan), so that the
    # next round finds every object as its origin sent it
    for n in sorted(corrupted):
        status = fetch(proxy, url(n), method="PURGE")[0]
        if status not in (200, 404):
            wrong.append("object %d: PURGE answered %d" % (n, status))
    for path in swap_files(cache).values():
        try:
            with open(path, "rb") as f:
                if f.read() in flipped:
                    os.unlink(path)
        except OSError:
            pass
    if b.proc.poll() is not None:
        wrong.append("the server ended (status %s)" % b.proc.returncode)
    if log:
        log("round %d: %s%s\n" % (index, ", ".join(what), "; WRONG" if wrong else ""))
    if wrong:
        return "round %d (%s): %s" % (index, ", ".join(what), "; ".join(wrong[:5]))
    return None


def run(b, origin, rounds, seed=1, first=0, log=None):
    """Runs rounds first .. first+rounds-1 on server b (started, with the
    harness's cache_dir) and origin. Returns the list of what was wrong;
    it stops at the first round that went wrong."""
    wrong = []
    for i in range(first, first + rounds):
        w = run_round(b, origin, seed, i, log)
        if w:
            wrong.append(w)
            break
        if b.sanitizer_reports():
            wrong.append("round %d: a sanitizer report" % i)
            break
    return wrong


FUZZ_CONFIG = """acl all src 0.0.0.0/0.0.0.0
acl purge method PURGE
http_access allow purge
http_access allow all
read_timeout 5 seconds
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    fuzz_harness.add_arguments(ap, workers=1)
    args = ap.parse_args()
    conftest, work = fuzz_harness.harness(args, "brelk-diskfuzz-")
    origin = Origin()
    b = conftest.Brelk(work, FUZZ_CONFIG)
    b.start()
    code = 0
    try:
        start = time.monotonic()
        wrong = run(b, origin, args.cases, seed=args.seed, first=args.first, log=sys.stderr.write)
        print("rounds from %d, %.0f s" % (args.first, time.monotonic() - start))
        for w in wrong:
            print("WRONG: " + w)
        if wrong:
            code = 1
    finally:
        fuzz_harness.stop_server(b)
        origin.stop()
    return fuzz_harness.verdict(b, code, work)


if __name__ == "__main__":
    sys.exit(main())
