"""The disk store across restarts: "-z" makes the tree; the index comes back
from a clean swap log, from the dirty log after kill -9 and, without a log,
by scanning the swap files, while the server already serves; SIGUSR1 and the
shutdown write clean logs and "swap.count"; unusable swap files are removed
by the unlink helper. A full directory neither keeps a core busy nor passes
its size through a burst of new objects or restarts under load. Swap files and logs are written and decoded here
byte by byte, little-endian."""

import os
import re
import signal
import stat
import struct
import subprocess
import sys
import time

import pytest

from conftest import READY, program, wait_until

L1, L2 = 4, 4  # levels of the test configuration's cache_dir
ENTRY_CACHABLE = 1 << 5
VALIDATION_DONE = "  Completed Validation Procedure"
SWAP_SIZE_LINE = "  store_swap_size = "
# Last references of the test objects: recent, so that replacement keeps them.
NOW = int(time.time())


def key(i):
    return bytes([0xC5, i & 0xFF, (i >> 8) & 0xFF]) + bytes(13)


def swap_path(b, n):
    return b.path("cache", "%02X" % (((n // L2) // L2) % L1), "%02X" % ((n // L2) % L2), "%08X" % n)


def swap_file(i, url, body, block_size=0, lastref=NOW):
    tlvs = struct.pack("<Bi", 3, 16) + key(i)
    tlvs += struct.pack("<Bi", 5, 24) + struct.pack("<iiiiIHH", 1000 + i, lastref, -1, 900, block_size, 1, ENTRY_CACHABLE)
    u = url.encode() + b"\0"
    tlvs += struct.pack("<Bi", 4, len(u)) + u
    hlen = 1 + 4 + len(tlvs) + 1
    return struct.pack("<Bi", 3, hlen) + tlvs + b"\x08" + body


def log_record(op, n, i, size, lastref=NOW):
    return struct.pack("<B3xiiiiiIHH", op, n, 1000 + i, lastref, -1, 900, size, 1, ENTRY_CACHABLE) + key(i)


def decode_log(path):
    with open(path, "rb") as f:
        data = f.read()
    out = []
    for off in range(0, len(data) - len(data) % 48, 48):
        op, n, ts, lastref, expires, lastmod, size, refcount, flags = struct.unpack_from("<B3xiiiiiIHH", data, off)
        out.append((op, n, data[off + 32:off + 48], size, lastref, ts))
    return out


def count_line(text, label):
    """The number of a summary line "  %7d <label>"."""
    m = re.findall(r"\|\s+(\d+) %s" % re.escape(label), text)
    return int(m[-1]) if m else None


def populate(b, count, with_log=True):
    """count swap files 0 .. count-1 with an object each; their log too."""
    sizes = []
    log = b""
    for i in range(count):
        body = b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % (100 * i) + b"x" * (100 * i)
        data = swap_file(i, "http://origin.test/%d" % i, body)
        with open(swap_path(b, i), "wb") as f:
            f.write(data)
        sizes.append(len(data))
        log += log_record(1, i, i, len(data))
    if with_log:
        with open(b.path("cache", "swap.state"), "wb") as f:
            f.write(log)
    b._give_to_server_user()
    return sizes


def wait_validated(b, since=0):
    """Waits for the end of the validation pass in the cache log text after
    offset since; returns that text."""
    b.wait_for_log(VALIDATION_DONE, timeout=30, count=b.log_text()[:since].count(VALIDATION_DONE) + 1)
    # The pass's summary lines follow; the last of them ends it.
    b.wait_for_log(SWAP_SIZE_LINE, timeout=30, count=b.log_text()[:since].count(SWAP_SIZE_LINE) + 1)
    return b.log_text()[since:]


def test_z_creates_the_directory_tree(brelk_factory):
    b = brelk_factory()
    b.create_swap_dirs()
    for i in range(L1):
        for j in range(L2):
            d = b.path("cache", "%02X" % i, "%02X" % j)
            st = os.stat(d)
            assert stat.S_ISDIR(st.st_mode), d
            assert st.st_mode & 0o007 == 0, "%s is open to other users" % d
    assert not os.path.exists(b.path("cache", "%02X" % L1))


def test_clean_log_rotate_and_shutdown(brelk_factory):
    b = brelk_factory()
    b.create_swap_dirs()
    sizes = populate(b, 30)
    time.sleep(0.02)
    open(b.path("cache", "swap.state.last-clean"), "w").close()
    b._give_to_server_user()
    b.start()
    wait_validated(b)
    log = b.log_text()
    assert "Rebuilding storage in Cache Dir #0 (CLEAN)" in log
    assert count_line(log, "Objects loaded.") == 30
    assert count_line(log, "Entries read from previous logfile.") == 30
    assert "  Validated 30 Entries" in log
    kb = sum((s + 1023) // 1024 for s in sizes)
    assert "  store_swap_size = %dk" % kb in log
    # The validation ran while the server was already serving.
    assert log.index(READY) < log.index(VALIDATION_DONE)

    b.signal(signal.SIGUSR1)
    b.wait_for_log("  Finished.  Wrote 30 entries.")
    recs = decode_log(b.path("cache", "swap.state"))
    assert [(r[0], r[1], r[2], r[3]) for r in recs] == [(1, i, key(i), sizes[i]) for i in range(30)]
    assert [r[5] for r in recs] == [1000 + i for i in range(30)]
    # swap.count is written right after the "Finished" lines
    def swap_count():
        try:
            with open(b.path("swap.count"), "rb") as f:
                return struct.unpack("<i", f.read())
        except (OSError, struct.error):
            return None
    assert wait_until(lambda: swap_count() == (30,), 10), swap_count()
    assert os.path.exists(b.path("cache", "swap.state.last-clean"))

    b.signal(signal.SIGINT)
    assert b.wait_exit(20) == 0
    since = len(b.log_text())
    b.start()
    log = wait_validated(b, since)
    assert "Rebuilding storage in Cache Dir #0 (CLEAN)" in log
    assert count_line(log, "Objects loaded.") == 30


def test_kill9_rebuilds_from_the_dirty_log(brelk_factory):
    b = brelk_factory()
    b.create_swap_dirs()
    sizes = populate(b, 20)
    b.start()
    wait_validated(b)
    assert "Rebuilding storage in Cache Dir #0 (DIRTY)" in b.log_text()
    # The rebuild's own log replaced the old one.
    assert not os.path.exists(b.path("cache", "swap.state.new"))
    assert [(r[1], r[3]) for r in decode_log(b.path("cache", "swap.state"))] == [(i, sizes[i]) for i in range(20)]
    b.proc.kill()
    b.proc.wait()
    since = len(b.log_text())
    b.start()
    log = wait_validated(b, since)
    assert "Rebuilding storage in Cache Dir #0 (DIRTY)" in log
    assert count_line(log, "Objects loaded.") == 20
    assert "  Validated 20 Entries" in log


def test_without_a_log_the_swap_files_are_scanned(brelk_factory):
    b = brelk_factory()
    b.create_swap_dirs()
    sizes = populate(b, 25, with_log=False)
    bad = swap_path(b, 40)
    with open(bad, "wb") as f:
        f.write(UNUSABLE)
    misplaced = b.path("cache", "00", "01", "%08X" % 0)  # number 0 lives in 00/00
    with open(misplaced, "wb") as f:
        f.write(swap_file(99, "http://origin.test/m", b"m"))
    b._give_to_server_user()
    trace = b.path("trace")
    b.ready_seen = 0
    b.proc = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", trace, "-e", "trace=unlink,unlinkat",
         program("brelk"), "-N", "-D", "-f", b.conf],
        stdout=open(b.stdout_path, "a"), stderr=open(b.stderr_path, "a"),
        # The leak check cannot run in a traced process: it would end with
        # a fatal error of its own at exit.
        env=dict(b.env, ASAN_OPTIONS=b.env["ASAN_OPTIONS"] + ":detect_leaks=0"))
    b.wait_for_log(READY, timeout=60)
    wait_validated(b)
    log = b.log_text()
    assert "Rebuilding storage in Cache Dir #0 (DIRTY)" in log
    assert count_line(log, "Entries scanned from swap files.") == 26
    assert count_line(log, "Objects loaded.") == 25
    assert "  Validated 25 Entries" in log
    # Found entries are journalled at once: the log now names every one.
    assert sorted((r[1], r[3]) for r in decode_log(b.path("cache", "swap.state"))) == \
        [(i, sizes[i]) for i in range(25)]
    assert os.path.exists(misplaced)
    # Its number is free again once the removal is answered: a later object
    # may then be written there, but never the unusable bytes.
    assert wait_until(lambda: _content(bad) != UNUSABLE, 10), "the unusable file is removed"
    # The removal was made by the unlink helper, not by the server.
    server = b.server_pid()
    lines = [l for l in open(trace) if "%08X" % 40 in l]
    assert lines, open(trace).read()
    assert all(int(l.split()[0]) != server for l in lines), lines
    helpers = [p for p in os.listdir("/proc") if p.isdigit() and _cmdline(p).startswith("(molvane")]
    assert helpers


UNUSABLE = b"\x07not a swap file"


def _content(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def _cmdline(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""


def test_crafted_log_summary_counts(brelk_factory):
    b = brelk_factory()
    b.create_swap_dirs()
    populate(b, 3, with_log=False)
    log = b""
    log += log_record(1, 0, 0, 300, lastref=NOW - 20)
    log += log_record(2, 0, 0, 300, lastref=NOW - 20)          # cancels the first
    log += log_record(1, 1, 1, 300, lastref=NOW - 20)
    log += log_record(1, 2, 1, 300, lastref=NOW - 10)          # newer duplicate
    log += log_record(1, 0x00FFFFFF, 5, 300)             # beyond the map
    log += struct.pack("<B3xiiiiiIHH", 1, 3, 1, NOW, -1, 1, 300, 1, 1 << 7) + key(6)  # private key
    with open(b.path("cache", "swap.state"), "wb") as f:
        f.write(log)
    b._give_to_server_user()
    b.start()
    wait_validated(b)
    text = b.log_text()
    assert count_line(text, "Entries read from previous logfile.") == 5
    assert count_line(text, "Invalid entries.") == 1
    assert count_line(text, "With invalid flags.") == 1
    # Read from the end, the newer duplicate comes back and the older one
    # is passed over: one object.
    assert count_line(text, "Objects loaded.") == 1
    assert count_line(text, "Objects cancelled.") == 1
    assert count_line(text, "Duplicate URLs purged.") == 1
    assert count_line(text, "Swapfile clashes avoided.") == 0


def test_records_of_impossible_sizes_are_invalid(brelk_factory):
    """Records whose size no cache directory of 16 MB could hold (4 GiB, or
    just over the directory) are invalid: the intact ones are loaded and the
    store's size is theirs alone."""
    from conftest import cache_page
    b = brelk_factory("http_access allow all")
    b.create_swap_dirs()
    sizes = populate(b, 30, with_log=False)
    damaged = {3: 0xFFFFFFF0, 10: 16 * 1024 * 1024 + 1, 17: 0x80000000, 29: 0xFFFFFFFF}
    log = b""
    for i in range(30):
        log += log_record(1, i, i, damaged.get(i, sizes[i]))
    with open(b.path("cache", "swap.state"), "wb") as f:
        f.write(log)
    b._give_to_server_user()
    b.start()
    text = wait_validated(b)
    intact = [sizes[i] for i in range(30) if i not in damaged]
    assert count_line(text, "Invalid entries.") == len(damaged)
    assert count_line(text, "Objects loaded.") == len(intact)
    assert "  Validated %d Entries" % len(intact) in text
    kb = sum((n + 1023) // 1024 for n in intact)
    assert "%s%dk" % (SWAP_SIZE_LINE, kb) in text
    # Objects stored since (the server's own) may add a few KB on the page.
    page = cache_page(b, "storedir")
    for label in (r"Current Store Swap Size:\s+", r"Current Size: "):
        m = re.search(label + r"(\d+) KB", page)
        assert m and kb <= int(m.group(1)) < kb + 64, page
    # The log written by the rebuild keeps the intact records only.
    assert [(r[1], r[3]) for r in decode_log(b.path("cache", "swap.state"))] == \
        [(i, sizes[i]) for i in range(30) if i not in damaged]


CHECK_DONE = "storeRebuildCheckFiles: "


def index_file_kb(b):
    """The KB that the swap files of b's index hold, as the directory counts
    them (each file rounded up to whole KB), from the objects page: every
    complete entry with a swap file of cache_dir #0."""
    from conftest import cache_page
    kb = 0
    for block in cache_page(b, "objects").split("KEY ")[1:]:
        m = re.search(r"\tSwap File (?:0X)?([0-9A-F]+)\n", block)
        if "SWAPOUT_DONE" not in block or not m or m.group(1) == "FFFFFFFF":
            continue
        kb += (os.path.getsize(swap_path(b, int(m.group(1), 16))) + 1023) // 1024
    return kb


def test_a_damaged_log_is_believed_only_as_far_as_the_files_agree(brelk_factory, origin):
    """A kill -9, then 1 byte in 50 of the middle half of swap.state
    overwritten (a damaged disk block): records whose fields cannot be right
    are invalid, the check after the rebuild releases the entries whose file
    is missing or of another size than their record said, and the storedir
    page's Current Size comes back to what the index's files hold (before,
    the damaged sizes stayed counted: about three times what the files
    held). No wrong body is served."""
    import random
    from conftest import fetch
    b = brelk_factory("http_access allow all")
    sized_cache_dir(b, 64)
    b.start()
    rng = random.Random(58)
    bodies = {}
    for i in range(1500):
        body = bytes([rng.randrange(256)]) * rng.randrange(1000, 30000)
        bodies[origin.put("obj/%d" % i, body, age=30 * 86400)] = body
    for url, body in bodies.items():
        assert fetch(b, url) == (200, body), url
    log_path = b.path("cache", "swap.state")
    assert wait_until(lambda: len(decode_log(log_path)) >= len(bodies), 30)
    b.proc.kill()
    b.proc.wait()
    with open(log_path, "rb") as f:
        data = bytearray(f.read())
    for off in range(len(data) // 4, len(data) * 3 // 4 - 50, 50):
        data[off + rng.randrange(50)] = rng.randrange(256)
    with open(log_path, "wb") as f:
        f.write(data)
    since = len(b.log_text())
    checks = b.log_text().count(CHECK_DONE)
    b.start()
    b.wait_for_log(CHECK_DONE, timeout=60, count=checks + 1)
    text = b.log_text()[since:]
    assert count_line(text, "Invalid entries.") > 0
    released = int(re.search(r"(\d+) missing or of another size released", text).group(1))
    assert released > 0, text
    held = index_file_kb(b)
    current = storedir_sizes(b)[1]
    on_disk = sum((os.path.getsize(os.path.join(r, f)) + 1023) // 1024
                  for r, _, fs in os.walk(b.path("cache")) for f in fs if not f.startswith("swap."))
    assert held <= current <= held + 16, (current, held, on_disk)
    assert current <= on_disk, (current, on_disk)
    for url, body in bodies.items():
        assert fetch(b, url) == (200, body), url


# A file system allows some 65,000 links to one file.
LINKS_PER_FILE = 60000


def real_cache(b, origin, count, levels, every=1, body=b"0123456789", lastref=NOW, clean=False):
    """A log of count objects of origin (URLs old/0 .., numbers 0 ..
    count-1, fresh for a day, last used at lastref) under their real keys,
    with the swap files of every every-th of them. Returns the URLs of the
    objects with a file. The others have a file of their size too, a link
    to one that another object's header fills: the check after the rebuild
    finds what their records say and keeps them, so that the log stays long
    across restarts, and a request for one of them would find another key.
    With clean, the log is marked as written by a clean shutdown, which the
    rebuild believes without a check: the others then have no file (a
    million links take seconds to make and to remove)."""
    import hashlib
    l1, l2 = levels
    urls = []
    placeholders = {}
    log = bytearray()
    reply = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    blk = struct.pack("<iiiiIHH", NOW - 10, lastref, NOW + 86400, NOW - 3600, 0, 1, ENTRY_CACHABLE)
    for i in range(count):
        url = origin.url("old/%d" % i)
        k = hashlib.md5(b"\x01" + url.encode()).digest()
        u = url.encode() + b"\0"
        tlvs = struct.pack("<Bi", 3, 16) + k + struct.pack("<Bi", 5, 24) + blk + struct.pack("<Bi", 4, len(u)) + u
        data = struct.pack("<Bi", 3, len(tlvs) + 6) + tlvs + b"\x08" + reply
        path = b.path("cache", "%02X" % (((i // l2) // l2) % l1), "%02X" % ((i // l2) % l2), "%08X" % i)
        if i % every == 0:
            with open(path, "wb") as f:
                f.write(data)
            urls.append(url)
        elif not clean:
            links = placeholders.get(len(data))
            if links is None or links[1] == LINKS_PER_FILE:
                links = placeholders[len(data)] = [b.path("placeholder-%d-%d" % (len(data), i)), 0]
                with open(links[0], "wb") as f:
                    f.write(data)
            os.link(links[0], path)
            links[1] += 1
        log += struct.pack("<B3xiiiiiIHH", 1, i, NOW - 10, lastref, NOW + 86400, NOW - 3600, len(data), 1,
                           ENTRY_CACHABLE) + k
    with open(b.path("cache", "swap.state"), "wb") as f:
        f.write(log)
    if clean:
        open(b.path("cache", "swap.state.last-clean"), "w").close()
    b._give_to_server_user()
    return urls


def set_cache_dirs(b, dirs, whole_tree=True):
    """Writes b's configuration with the cache_dir lines of dirs, (directory
    under b, size in MB) each, with 16 x 16 levels, in place of its one line
    (Brelk.write_config says what whole_tree is)."""
    from conftest import Brelk
    lines = ["cache_dir %s %d 16 16" % (b.path(name), mb) for name, mb in dirs]
    b.base_config = lambda: [x for l in Brelk.base_config(b) for x in (lines if l.startswith("cache_dir ") else [l])]
    b.write_config(b.extra_config, whole_tree)


def long_log_cache(brelk_factory, origin, count, every, mb=1000, clean=False):
    """A server, not yet started, on a directory of mb MB (1000 by default)
    whose log names count objects, every every-th with its swap file
    (real_cache, which says what clean does); and the URLs of those."""
    b = brelk_factory("http_access allow all\nstore_avg_object_size 1 KB")
    set_cache_dirs(b, [("cache", mb)])
    b.create_swap_dirs()
    return b, real_cache(b, origin, count, (16, 16), every=every, clean=clean)


def test_a_restart_under_load_keeps_every_stored_object(brelk_factory, origin):
    """New objects cached while a long log is replayed take no number that a
    record not read yet names: every stored object is a hit afterwards. (A
    tenth of the records have their file: the others make the log long.)"""
    import threading
    from conftest import fetch
    count = 300000
    b, urls = long_log_cache(brelk_factory, origin, count, every=10, clean=True)
    new_urls = [origin.put("new/%d" % i, b"n" * 100, age=3600) for i in range(3000)]
    b.start()
    stop = threading.Event()
    during = []

    def load(part):
        for url in new_urls[part::4]:
            if stop.is_set():
                return
            fetch(b, url)
            if "Finished rebuilding" not in b.log_text():
                during.append(url)

    loaders = [threading.Thread(target=load, args=(i,)) for i in range(4)]
    for t in loaders:
        t.start()
    text = wait_validated(b)
    stop.set()
    for t in loaders:
        t.join()
    assert len(during) > 100, "only %d new objects were fetched during the rebuild" % len(during)
    assert count_line(text, "Objects loaded.") == count
    assert count_line(text, "Swapfile clashes avoided.") == 0
    first = len(log_entries_of(b))
    failed = []

    def check(part):
        for url in urls[part::8]:
            status, body = fetch(b, url)
            if status != 200 or body != b"0123456789":
                failed.append(url)

    checkers = [threading.Thread(target=check, args=(i,)) for i in range(8)]
    for t in checkers:
        t.start()
    for t in checkers:
        t.join()
    assert not failed, "%d of %d stored objects were lost: %s" % (len(failed), len(urls), failed[:5])
    # A loader's last line may still be written after first was taken: the
    # entries checked are those of the stored objects alone.
    stored = set(urls)
    checked = lambda: [e for e in log_entries_of(b)[first:] if e[3] in stored]
    assert wait_until(lambda: len(checked()) >= len(urls), 20)
    tags = [e[0] for e in checked()]
    assert set(tags) <= {"TCP_HIT", "TCP_MEM_HIT"}, sorted(set(tags))


def first_hits_after_a_restart(b, urls, kill):
    """Restarts b, after a clean shutdown or kill -9, and asks for each of
    urls once it is ready: their X-Cache words, asked while the log was
    still being read (after up to three restarts: a machine too busy to ask
    before the reading ended tells nothing)."""
    from conftest import fetch_full
    done = "Done reading Cache Dir #0 swaplog"
    for _ in range(3):
        if kill:
            b.proc.kill()
            b.proc.wait()
        else:
            b.signal(signal.SIGINT)
            assert b.wait_exit(30) == 0
        since = len(b.log_text())
        b.start()
        words = [re.search(r"X-Cache: (\w+)", fetch_full(b, url)[1]).group(1) for url in urls]
        reading = done not in b.log_text()[since:]
        wait_validated(b, since)
        if reading:
            return words
    pytest.fail("the log was read whole before %d objects could be asked for, three times" % len(urls))


def test_objects_used_or_stored_last_are_hits_long_before_the_rebuild_ends(brelk_factory, origin):
    """A clean shutdown writes the objects used last at the end of the log, a
    log written as things happen has the objects stored last there, and the
    rebuild reads a log from its end: after a restart either kind is a hit
    while most of the log is still to be read. (Its 300,000 records, a few
    thousand with their file, make the reading long; the objects used are
    among the first records the log had.)"""
    import hashlib
    from conftest import fetch_full
    count = 300000
    b, urls = long_log_cache(brelk_factory, origin, count, every=100)
    b.start()
    wait_validated(b)
    used = urls[:10]
    for url in used:
        assert "X-Cache: HIT" in fetch_full(b, url)[1], url
    words = first_hits_after_a_restart(b, used, kill=False)
    assert words == ["HIT"] * len(used), words
    # The clean log ends with them, the least recently used of them first.
    keys = [hashlib.md5(b"\x01" + u.encode()).digest() for u in used]
    assert [r[2] for r in decode_log(b.path("cache", "swap.state"))[-len(used):]] == keys

    stored = [origin.put("stored-last/%d" % i, b"s" * 200, age=3600) for i in range(10)]
    for url in stored:
        assert "X-Cache: MISS" in fetch_full(b, url)[1], url
    keys = {hashlib.md5(b"\x01" + u.encode()).digest() for u in stored}
    assert wait_until(lambda: keys <= {r[2] for r in decode_log(b.path("cache", "swap.state"))[-50:]}, 20)
    words = first_hits_after_a_restart(b, stored, kill=True)
    assert words == ["HIT"] * len(stored), words
    assert count_line(b.log_text(), "Objects loaded.") == count + len(stored)


# ---- a cache_dir resized while its log is read ----

# What a map may grow to per MB of its directory: 4 numbers per KB.
NUMBERS_PER_MB = 4 * 1024
RECONFIGURING = "Restarting Brelk Cache"


def reconfigure(b, dirs):
    """Gives b the cache_dir lines of dirs and has it read its configuration
    again at once (SIGHUP, as "-k reconfigure" sends it); returns once it is
    ready again."""
    set_cache_dirs(b, dirs, whole_tree=False)
    ready = b.log_text().count(READY)
    b.signal(signal.SIGHUP)
    b.wait_for_log(READY, count=ready + 1, timeout=60)


def reading_went_on(b, since):
    """Whether the log of cache_dir #0 was still being read when b read its
    configuration again the last time after offset since of its cache log."""
    text = b.log_text()[since:]
    done = text.find("Done reading Cache Dir #0 swaplog")
    return done < 0 or text.rfind(RECONFIGURING) < done


def hits_of(b, urls):
    """The URLs of urls whose answer is not a hit with the test body."""
    from conftest import fetch_full
    bad = []
    for url in urls:
        status, head, body = fetch_full(b, url)
        if status != 200 or body != b"0123456789" or "X-Cache: HIT" not in head:
            bad.append((url, status, head[:200]))
    return bad


def test_a_directory_grown_while_its_log_is_read_gets_the_objects_beyond_its_old_size(brelk_factory, origin):
    """A reconfigure right after "Ready" makes a 100 MB cache_dir 1000 MB
    while its log of a million records is read from its end. Records read
    after it of numbers beyond what the 100 MB directory could index come
    back, their objects are hits, and the reading stays within its own
    bookkeeping (the sanitizer build reports nothing: before, such a record
    read and wrote past the bit arrays sized when the log was opened)."""
    count = 1000000
    b, urls = long_log_cache(brelk_factory, origin, count, every=1000, mb=100, clean=True)
    since = len(b.log_text())
    b.start()
    reconfigure(b, [("cache", 1000)])
    assert reading_went_on(b, since), "the log was read whole before the reconfigure"
    text = wait_validated(b, since)
    old_limit = 100 * NUMBERS_PER_MB
    loaded = count_line(text, "Objects loaded.")
    assert loaded + count_line(text, "Invalid entries.") == count
    assert loaded > old_limit + 100000, "%d objects loaded: the growth came late" % loaded
    # A sample below the old limit and beyond it (the first steps read the
    # highest numbers, before the reconfigure).
    numbered = [(int(u.rsplit("/", 1)[1]), u) for u in urls]
    below = [u for n, u in numbered if n < old_limit][::20]
    beyond = [u for n, u in numbered if old_limit <= n < old_limit + 100000][::5]
    assert len(beyond) >= 15
    assert hits_of(b, below + beyond) == []


def test_a_directory_made_smaller_while_its_log_is_read_keeps_serving_what_it_holds(brelk_factory, origin):
    """A reconfigure right after "Ready" makes a 1000 MB cache_dir 100 MB
    while its log of 150,000 objects (146 MB) is read: every object comes
    back, once the rebuild is over replacement takes the directory down to
    its new size, and what it keeps is served as stored."""
    count = 150000
    b, urls = long_log_cache(brelk_factory, origin, count, every=1000, clean=True)
    since = len(b.log_text())
    b.start()
    reconfigure(b, [("cache", 100)])
    assert reading_went_on(b, since), "the log was read whole before the reconfigure"
    text = wait_validated(b, since)
    assert count_line(text, "Objects loaded.") == count
    assert wait_until(lambda: storedir_sizes(b)[1] <= 100 * 1024, 120), storedir_sizes(b)
    assert storedir_sizes(b)[0] == 100 * 1024
    # The objects replacement removed are gone from the origin too (404).
    from conftest import fetch
    served = 0
    for url in urls:
        status, body = fetch(b, url)
        assert status in (200, 404), (url, status)
        if status == 200:
            assert body == b"0123456789", url
            served += 1
    assert served > len(urls) // 2


def test_a_cache_dir_added_and_removed_while_the_log_is_read(brelk_factory, origin):
    """A second cache_dir added by a reconfigure right after "Ready", while
    the first one's log of 300,000 records is read, and its line removed
    again by another before the reading ends (the directory stays, as a
    reconfigure removes none): objects cached meanwhile go to either, the
    log is read whole, and everything stored is a hit afterwards."""
    count = 300000
    b, urls = long_log_cache(brelk_factory, origin, count, every=1000, clean=True)
    for i in range(16):
        for j in range(16):
            os.makedirs(b.path("cache2", "%02X" % i, "%02X" % j))
    b._give_to_server_user()
    new_urls = [origin.put("new/%d" % i, b"0123456789", age=3600) for i in range(20)]
    since = len(b.log_text())
    b.start()
    reconfigure(b, [("cache", 1000), ("cache2", 100)])
    from conftest import fetch
    for url in new_urls:
        assert fetch(b, url) == (200, b"0123456789"), url
    reconfigure(b, [("cache", 1000)])
    assert reading_went_on(b, since), "the log was read whole before the second reconfigure"
    text = wait_validated(b, since)
    assert count_line(text, "Objects loaded.") == count
    stored = [os.path.join(r, f) for r, _, fs in os.walk(b.path("cache2")) for f in fs if f != "swap.state"]
    assert stored, "no object went to the second cache_dir"
    assert hits_of(b, urls[::10] + new_urls) == []


# ---- a full cache ----

FULL_KB = 6 * 1024  # the directory of the full-cache tests: high water mark 5836 KB


def sized_cache_dir(b, mb):
    """Gives b's cache_dir a size of mb megabytes (levels L1 and L2)."""
    from conftest import Brelk
    b.base_config = lambda: [("cache_dir %s %d %d %d" % (b.path("cache"), mb, L1, L2))
                             if l.startswith("cache_dir ") else l for l in Brelk.base_config(b)]
    b.write_config(b.extra_config)


def storedir_sizes(b):
    """(Maximum Size, Current Size) in KB of b's one cache directory, as the
    storedir page shows them."""
    from conftest import cache_page
    page = cache_page(b, "storedir")
    return (int(re.search(r"Maximum Size: (\d+) KB", page).group(1)),
            int(re.search(r"Current Size: (\d+) KB", page).group(1)))


def cpu_seconds(pid):
    """User and system CPU time of process pid so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def full_cache(brelk_factory, origin, count, body_size, lastref):
    """A validated server whose 6 MB directory holds count objects of
    body_size bytes of origin, last used at lastref; returns it and their
    URLs."""
    b = brelk_factory("http_access allow all")
    sized_cache_dir(b, FULL_KB // 1024)
    b.create_swap_dirs()
    urls = real_cache(b, origin, count, (L1, L2), body=b"f" * body_size, lastref=lastref)
    b.start()
    wait_validated(b)
    return b, urls


def test_a_full_cache_under_a_trickle_of_hits_leaves_the_core_idle(brelk_factory, origin):
    """60 objects of 100 KB fill the 6 MB directory past its high water mark,
    each used within the replacement age, so replacement has nothing to
    remove: 5 hits a second cost the server a few percent of a core, not a
    core spinning on replacement runs."""
    from conftest import fetch
    b, urls = full_cache(brelk_factory, origin, 60, 102000, int(time.time()))
    high = FULL_KB * 95 // 100
    assert storedir_sizes(b)[1] >= high
    pid = b.proc.pid
    used_before = cpu_seconds(pid)
    start = time.monotonic()
    for i in range(50):
        status, body = fetch(b, urls[i % len(urls)])
        assert status == 200 and len(body) == 102000, status
        time.sleep(max(0.0, start + 0.2 * (i + 1) - time.monotonic()))
    share = (cpu_seconds(pid) - used_before) / (time.monotonic() - start)
    assert storedir_sizes(b)[1] >= high
    assert share < 0.05, "the server used %.0f %% of a core" % (100 * share)


def test_a_burst_of_new_objects_into_a_full_cache_is_met_by_removal(brelk_factory, origin):
    """100 objects of 50 KB last used a month ago, below the low water mark,
    then 60 new ones from 4 clients at once, asked again while they are not
    kept: as the directory fills, the replacement age falls below the old
    objects' month and replacement removes them, so every new object is kept
    in the end and the directory never passes its size."""
    import threading
    from conftest import fetch
    b, old = full_cache(brelk_factory, origin, 100, 50000, int(time.time()) - 30 * 86400)
    new = [origin.put("new/%d" % i, b"n" * 50000, age=3600) for i in range(60)]
    peak = [0]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], storedir_sizes(b)[1])
            time.sleep(0.05)

    def swapped_out(kind):
        lines = b.log_text(b.store_log).splitlines()
        return {l.split()[-1] for l in lines if " SWAPOUT " in l and "/%s/" % kind in l}

    wrong = []

    def load(urls):
        for url in urls:
            status, body = fetch(b, url)
            if status != 200 or len(body) != 50000:
                wrong.append((url, status, len(body)))

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    deadline = time.monotonic() + 60
    waiting = new
    while waiting and not wrong and time.monotonic() < deadline:
        loaders = [threading.Thread(target=load, args=(waiting[i::4],)) for i in range(4)]
        for t in loaders:
            t.start()
        for t in loaders:
            t.join()
        waiting = [u for u in new if u not in swapped_out("new")]
    done.set()
    watcher.join()
    assert not wrong, wrong[:3]
    # the new and the old objects together are more than the directory holds
    assert not waiting, "%d new objects never kept" % len(waiting)
    assert peak[0] <= FULL_KB, "the directory held %d KB of %d" % (peak[0], FULL_KB)


def test_restarts_under_load_keep_a_full_directory_within_its_size(brelk_factory, origin, workdir):
    """A full 8 MB directory on a file system of its own with little room to
    spare, restarted cleanly three times while 8 clients fetch new objects:
    no restart shrinks the directory (a full disk during the rebuild), and
    none lets it pass its size (new objects stored before the rebuild has
    counted the old ones)."""
    import grp
    import pwd
    import threading
    from conftest import NginxOrigin, fetch
    if os.geteuid() != 0:
        pytest.skip("mounting a file system of its own needs root")
    size_kb = 8 * 1024
    b = brelk_factory("http_access allow all")
    sized_cache_dir(b, size_kb // 1024)
    cache = b.path("cache")
    owner = "uid=%d,gid=%d" % (pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0750,%s" % (size_kb * 103 // 100, owner),
                        "brelk-test-cache", cache], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a file system: %s" % r.stderr.strip())
    blobs = NginxOrigin(workdir, name="blobs", server_extra="location /new/ { try_files /blob =404; }")
    blobs.put("blob", b"n" * 60000, age=3600)
    stop = threading.Event()
    seen = []
    fetched = [0]

    def load(part):
        n = part
        while not stop.is_set():
            try:
                if fetch(b, blobs.url("new/%d" % n), timeout=10)[0] == 200:
                    fetched[0] += 1
            except OSError:
                time.sleep(0.02)
            n += 8

    def watch():
        while not stop.is_set():
            try:
                seen.append(storedir_sizes(b))
            except (OSError, AssertionError):
                pass
            time.sleep(0.05)

    threads = [threading.Thread(target=load, args=(i,)) for i in range(8)]
    threads.append(threading.Thread(target=watch))
    try:
        b.create_swap_dirs()
        # 60 files of 132 KB: 7920 KB, over the high water mark (7782 KB)
        real_cache(b, origin, 60, (L1, L2), body=b"f" * 134000, lastref=int(time.time()))
        b.start()
        wait_validated(b)
        for t in threads:
            t.start()
        after = []
        for restart in range(3):
            b.signal(signal.SIGINT)
            assert b.wait_exit(20) == 0
            since = len(b.log_text())
            at = fetched[0]
            b.start()
            wait_validated(b, since)
            assert wait_until(lambda: fetched[0] >= at + 50, 20), "the load stalled"
            after.append(storedir_sizes(b))
    finally:
        stop.set()
        for t in threads:
            if t.is_alive():
                t.join()
        b.stop()
        blobs.stop()
        subprocess.run(["umount", "-l", cache])
    assert all(m == size_kb for m, _ in after), "Maximum Size after each restart: %s" % after
    most = max(c for _, c in seen + after)
    assert most <= size_kb * 102 // 100, "the directory held %d KB of %d" % (most, size_kb)


def log_entries_of(b):
    from conftest import log_entries
    return log_entries(b)


def streaming_origin(size):
    """An origin that sends size bytes of a close-delimited reply (no
    Content-Length) for every GET."""
    from http.server import BaseHTTPRequestHandler
    from conftest import PythonOrigin

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT")
            self.end_headers()
            block = b"s" * 65536
            for _ in range(size // len(block)):
                self.wfile.write(block)

    return PythonOrigin(Handler)


def swap_bytes(b):
    """Bytes of every swap file under the cache directory."""
    total = 0
    for root, _, files in os.walk(b.path("cache")):
        for n in files:
            if re.fullmatch(r"[0-9A-F]{8}", n):
                try:
                    total += os.stat(os.path.join(root, n)).st_size
                except FileNotFoundError:
                    pass
    return total


@pytest.mark.parametrize("length", ["announced", "unknown"])
def test_objects_over_the_size_limit_never_fill_the_cache_directory(brelk_factory, workdir, length):
    import threading
    from conftest import NginxOrigin
    size = 24 * 1024 * 1024
    limit = 1024 * 1024
    if length == "announced":
        origin = NginxOrigin(workdir)
        origin.put_large("big.bin", size)
    else:
        origin = streaming_origin(size)
    try:
        # a 16 MB directory (the harness's cache_dir) and a 1 MB object limit
        b = brelk_factory("acl all src 0.0.0.0/0.0.0.0\nhttp_access allow all\n"
                          "maximum_object_size 1 MB\ncache_mem 8 MB")
        b.start()
        # the icons are swapped out once the rebuild is over
        b.wait_for_log("Loaded Icons.")
        sizes_seen = []
        wait_until(lambda: sizes_seen.append(swap_bytes(b)) or
                   (len(sizes_seen) > 3 and len(set(sizes_seen[-4:])) == 1), 10, 0.1)
        baseline = sizes_seen[-1]
        peak = [0]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], swap_bytes(b))
                time.sleep(0.02)

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        urls = [origin.url("big.bin?%d" % i) for i in range(3)]
        downloads = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}",
                                       "-x", "http://127.0.0.1:%d" % b.http_port, u],
                                      stdout=subprocess.PIPE) for u in urls]
        sizes = [int(p.communicate(timeout=120)[0]) for p in downloads]
        done.set()
        watcher.join()
        assert sizes == [size] * 3
        # the directory's size plus one object's worth, at any moment
        assert peak[0] - baseline <= 16 * 1024 * 1024 + limit, "swap files reached %d bytes" % peak[0]
        assert wait_until(lambda: swap_bytes(b) == baseline, 10), \
            "%d bytes left on disk beside %d of icons" % (swap_bytes(b) - baseline, baseline)
        swapped = [l for l in b.log_text(b.store_log).splitlines() if " SWAPOUT " in l]
        assert not any("big.bin" in l for l in swapped), swapped
    finally:
        origin.stop()


def test_a_short_pass_of_disk_damage_leaves_only_what_was_stored_served(brelk_factory):
    """A fixed-seed pass of the disk fuzzer (tests/fuzz/disk_fuzz.py, which
    runs long passes by hand): between restarts the swap log and the swap
    files are damaged; every object not corrupted in place is served with
    its own body, as a hit or fetched again."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fuzz"))
    import disk_fuzz
    origin = disk_fuzz.Origin()
    try:
        b = brelk_factory(disk_fuzz.FUZZ_CONFIG)
        b.start()
        assert disk_fuzz.run(b, origin, int(os.environ.get("BRELK_FUZZ_DISK_ROUNDS", "8")), seed=3) == []
    finally:
        origin.stop()


def test_a_disk_hit_of_an_object_over_2_gib_is_served(brelk_factory):
    """An object of INT_MAX + 1000 bytes on disk (a sparse file: no disk
    space, and its hole reads as zeros): the head and first piece of a hit
    and the rest from the file do not fit one write's count. Every hit is
    served, and the server lives on."""
    import hashlib
    import socket
    url = "http://origin.test/huge"
    size = 2**31 - 1 + 1000  # the stored object: reply head and body
    b = brelk_factory("maximum_object_size 3000 MB\nhttp_access allow all")
    base = b.base_config
    b.base_config = lambda: ["cache_dir %s 4000 4 4" % b.path("cache") if l.startswith("cache_dir ") else l
                             for l in base()]
    b.write_config(b.extra_config)
    b.create_swap_dirs()
    reply_head = b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
    body_len = size - len(reply_head % size)  # as many digits as size
    head = reply_head % body_len
    assert len(head) + body_len == size
    k = hashlib.md5(b"\x01" + url.encode()).digest()
    tlvs = struct.pack("<Bi", 3, 16) + k
    tlvs += struct.pack("<Bi", 5, 24) + struct.pack("<iiiiIHH", NOW, NOW, NOW + 86400, 900, 0, 1, ENTRY_CACHABLE)
    u = url.encode() + b"\0"
    tlvs += struct.pack("<Bi", 4, len(u)) + u
    meta = struct.pack("<Bi", 3, 1 + 4 + len(tlvs) + 1) + tlvs + b"\x08"
    with open(swap_path(b, 0), "wb") as f:
        f.write(meta + head)
        f.truncate(len(meta) + size)
    file_size = len(meta) + size
    assert file_size < 2**32
    with open(b.path("cache", "swap.state"), "wb") as f:
        f.write(struct.pack("<B3xiiiiiIHH", 1, 0, NOW, NOW, NOW + 86400, 900, file_size, 1, ENTRY_CACHABLE) + k)
    b._give_to_server_user()
    b.start()
    wait_validated(b)
    for hit in range(2):
        s = socket.create_connection(("127.0.0.1", b.http_port), timeout=30)
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
        got = b""
        while len(got) < 4 * 1024 * 1024:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        s.close()
        assert got.startswith(b"HTTP/1.0 200 OK\r\n"), (hit, got[:300])
        assert b"Content-Length: %d\r\n" % body_len in got, (hit, got[:300])
        assert b"X-Cache: HIT from localhost" in got, (hit, got[:300])
        assert len(got) >= 4 * 1024 * 1024, "hit %d ended after %d bytes" % (hit, len(got))
        assert b.proc.poll() is None, "the server ended at hit %d" % hit
    assert "assertion failed" not in b.log_text()
