"""What the fuzzers share: cases run in batches between checks that the
server still answers, and the command line's server from a build
directory, stopped at the end and searched for sanitizer reports."""

import os
import signal
import socket
import sys
import tempfile
import threading
import time


# Numbers worth putting where a text has one: signs, the edges of 16, 32
# and 64 bits, and spellings of a number that are not decimal.
NUMBERS = [b"0", b"-1", b"-0", b"1", b"65535", b"65536", b"2147483647", b"2147483648",
           b"4294967296", b"9223372036854775807", b"9223372036854775808",
           b"99999999999999999999999999", b"1e9", b"0x7fffffff", b"+5", b" 5"]


def flip_bits(rng, data, most):
    """data with 1 .. most random bits flipped. REQUIRES: data is not empty."""
    b = bytearray(data)
    for _ in range(rng.randint(1, most)):
        i = rng.randrange(len(data))
        b[i] ^= 1 << rng.randrange(8)
    return bytes(b)


def cut_short(rng, data):
    """A random beginning of data, shorter than it. REQUIRES: data is not empty."""
    return data[:rng.randrange(len(data))]


def add_nuls(rng, data, most):
    """data with 1 .. most NUL bytes put in at a random place. REQUIRES: data
    is not empty."""
    i = rng.randrange(len(data))
    return data[:i] + b"\x00" * (rng.randint(1, most) if most > 1 else 1) + data[i:]


def swap_number(rng, data):
    """data with one of its runs of digits replaced by one of NUMBERS (data
    as it is when it has none)."""
    digits = [i for i, c in enumerate(data) if 48 <= c <= 57]
    if not digits:
        return data
    i = rng.choice(digits)
    j = i
    while j < len(data) and 48 <= data[j] <= 57:
        j += 1
    return data[:i] + rng.choice(NUMBERS) + data[j:]


def run_batches(state, run_case, record, check, first, cases, seed, workers, check_every, log=None,
                progress=None):
    """Runs cases first .. first+cases-1 on workers threads, in batches of
    check_every: run_case(i) makes case i and returns what record(i, result)
    (called under a lock) adds to state. After each batch check(upto, n), n
    the batch's number from 1, names what went wrong or returns None; a
    run of no cases still makes one check. The first failure ends the run
    with state["failure"] naming it and the batch's cases. Counts
    state["done"], sets state["seconds"]; progress(), when given, adds to
    the log line of each batch."""
    lock = threading.Lock()
    next_case = [first]
    start = time.monotonic()
    state["done"] = 0
    state["failure"] = None

    def worker(batch_end):
        while True:
            with lock:
                if next_case[0] >= batch_end:
                    return
                i = next_case[0]
                next_case[0] += 1
            result = run_case(i)
            with lock:
                state["done"] += 1
                record(i, result)

    batch_start = first
    n = 0
    while n == 0 or batch_start < first + cases:
        batch_end = min(first + cases, batch_start + check_every)
        threads = [threading.Thread(target=worker, args=(batch_end,), daemon=True) for _ in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        n += 1
        failure = check(batch_end, n)
        if failure:
            state["failure"] = "%s (cases %d .. %d of seed %d)" % (failure, batch_start, batch_end - 1, seed)
            break
        if log:
            log("%d cases, %.0f s%s\n" % (batch_end - first, time.monotonic() - start,
                                          progress() if progress else ""))
        batch_start = batch_end
    state["seconds"] = time.monotonic() - start
    return state


def add_arguments(ap, workers):
    """The options every fuzzer takes."""
    ap.add_argument("--build", default=os.environ.get("BRELK_BUILD_DIR", "build-test"),
                    help="build directory with brelk and the helpers (a sanitizer build)")
    ap.add_argument("--cases", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--first", type=int, default=0, help="number of the first case")
    ap.add_argument("--workers", type=int, default=workers)
    ap.add_argument("--check-every", type=int, default=500)


def harness(args, prefix):
    """The end-to-end harness (conftest: Brelk, NginxOrigin, ...) set to the
    build directory of args, and a new work directory."""
    os.environ["BRELK_BUILD_DIR"] = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
    import conftest
    work = tempfile.mkdtemp(prefix=prefix)
    os.chmod(work, 0o755)
    return conftest, work


def stop_server(b):
    """Stops server b as an operator does (SIGINT), if it still runs."""
    if b.proc.poll() is None:
        b.proc.send_signal(signal.SIGINT)
        b.proc.wait(60)


def verdict(b, code, work):
    """Prints how server b ended and its sanitizer reports; returns the
    exit code of the fuzzer (code, or 1 when the server did not end well)."""
    print("server exit status %s" % b.proc.returncode)
    reports = b.sanitizer_reports()
    for r in reports:
        print("SANITIZER REPORT:\n" + r)
    if reports or b.proc.returncode != 0:
        code = 1
    print("server files in %s" % work if code else "clean")
    return code


class Listener:
    """A listening socket on a free port of 127.0.0.1; every connection it
    takes is served by self._serve(conn) on a thread of its own. stop()
    closes the socket."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def stop(self):
        self.sock.close()


def request_heads(conn):
    """Yields the head of each request read from conn (up to its empty
    line; bodies are not read) until the peer closes."""
    buf = b""
    while True:
        while b"\r\n\r\n" not in buf:
            chunk = conn.recv(65536)
            if not chunk:
                return
            buf += chunk
        head, buf = buf.split(b"\r\n\r\n", 1)
        yield head


def probe(proxy, url, timeout=10.0):
    """True when a plain GET of url through the proxy gets a 200 answer."""
    try:
        with socket.create_connection(proxy, timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(b"GET " + url.encode() + b" HTTP/1.0\r\n\r\n")
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            return got.split(b"\r\n", 1)[0].split(b" ")[1:2] == [b"200"]
    except (OSError, IndexError):
        return False
