#!/usr/bin/python3
"""The turns of a server's event loop, as the kernel sees them.

A turn is the work between two waits for events: from the return of one
epoll_wait to the entry of the next in the same thread. Nothing else is
served meanwhile, so the longest turn is the longest a ready connection
can wait on a loaded server. perf records the entries and exits of
epoll_wait (and of openat, whose longest call is reported too) of one
process for a while; nothing is added to the server. Given a function
of the server's program, it also times each call of it through a probe
on its entry and return (which costs the server a few microseconds a
call), and the time spent in it within each turn.

    bench/loop_turns.py PID SECONDS [FUNCTION]

prints the number of turns, their median, p99, p99.9 and longest (with the
share of it spent in openat), how many took more than 1 and 2 ms, of the
openat calls (a miss opens its new swap file in the loop) the longest and
how many took more than 1 ms, and for FUNCTION (storeGetMemSpace, say) the
longest call and the most time in one turn. Needs perf (linux-perf) and
root, or a perf_event_paranoid that lets this user trace the process.
bench/compare.py and bench/ab.py measure every run with it under TURNS=1.
"""

import os
import re
import signal
import subprocess
import sys
import time

EVENTS = ("syscalls:sys_enter_epoll_wait,syscalls:sys_exit_epoll_wait,"
          "syscalls:sys_enter_openat,syscalls:sys_exit_openat")
# the probes on a function of the server: its entry and its return
PROBE_GROUP = "loopturns"
PROBES = "%s:fn,%s:fn__return" % (PROBE_GROUP, PROBE_GROUP)
_LINE = re.compile(r"^\s*(\d+)\s+([\d.]+):\s+(?:syscalls:sys_(enter|exit)_(\w+)|%s:fn(__return)?)" % PROBE_GROUP)


def start(pid, out, function=None):
    """Starts perf recording the events of pid into out, with the calls of
    function when given; ends with stop()."""
    events = EVENTS
    if function:
        exe = os.readlink("/proc/%d/exe" % pid)
        subprocess.run(["perf", "probe", "-q", "-x", exe, "-a", "%s:fn=%s" % (PROBE_GROUP, function),
                        "-a", "%s:fn=%s%%return" % (PROBE_GROUP, function)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        events += "," + PROBES
    return subprocess.Popen(["perf", "record", "-q", "-e", events, "-p", str(pid), "-o", out],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc, out, function=None):
    """Ends the recording (and removes the probes of function) and returns
    its figures (see summary)."""
    proc.send_signal(signal.SIGINT)
    proc.wait()
    if function:
        subprocess.run(["perf", "probe", "-q", "-d", PROBE_GROUP + ":*"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return summary(out)


def summary(path):
    """Figures of a recording: turns (their number), median, p99, p999 and
    longest (ms), over1 and over2 (turns longer than 1 and 2 ms), the
    share of the longest turn spent in openat (longest_in_open); of the
    openat calls their number (opens), the longest (open_max, ms) and how
    many took more than 1 ms (open_over1); of the calls of the probed
    function their number (calls), the longest (call_max, ms) and the most
    time spent in it in one turn (call_turn_max, ms). None when the
    recording holds no turn."""
    text = subprocess.run(["perf", "script", "-i", path, "-F", "tid,time,event"], capture_output=True,
                          text=True).stdout
    woke = {}     # thread -> when its last wait returned
    in_open = {}  # thread -> seconds in openat since then
    in_call = {}  # thread -> seconds in the function since then
    began = {}    # (thread, "openat" or "fn") -> when the call began
    turns = []    # (length, seconds of it in openat)
    opens, calls, call_turns = [], [], []
    for line in text.splitlines():
        m = _LINE.match(line)
        if not m:
            continue
        tid, t = m.group(1), float(m.group(2))
        kind, call = (m.group(3), m.group(4)) if m.group(3) else ("exit" if m.group(5) else "enter", "fn")
        if call in ("openat", "fn"):
            if kind == "enter":
                began[tid, call] = t
            elif (tid, call) in began:
                d = t - began.pop((tid, call))
                if call == "openat":
                    opens.append(d)
                    in_open[tid] = in_open.get(tid, 0.0) + d
                else:
                    calls.append(d)
                    in_call[tid] = in_call.get(tid, 0.0) + d
        elif kind == "exit":
            woke[tid] = t
            in_open[tid] = in_call[tid] = 0.0
        elif tid in woke:
            turns.append((t - woke.pop(tid), in_open.get(tid, 0.0)))
            call_turns.append(in_call.get(tid, 0.0))
    if not turns:
        return None
    turns.sort()
    n = len(turns)

    def q(x):
        return turns[min(n - 1, int(x * n))][0] * 1000

    longest, longest_open = turns[-1]
    return {"turns": n, "median": q(0.5), "p99": q(0.99), "p999": q(0.999), "longest": longest * 1000,
            "over1": sum(1 for x, _ in turns if x > 0.001), "over2": sum(1 for x, _ in turns if x > 0.002),
            "longest_in_open": longest_open / longest if longest > 0 else 0.0, "opens": len(opens),
            "open_max": max(opens, default=0.0) * 1000, "open_over1": sum(1 for x in opens if x > 0.001),
            "calls": len(calls), "call_max": max(calls, default=0.0) * 1000,
            "call_turn_max": max(call_turns, default=0.0) * 1000}


def text(s, function=None):
    out = ("%d turns: median %.3f ms, p99 %.3f, p99.9 %.3f, longest %.2f ms (%.0f %% of it in openat); "
           "%d over 1 ms, %d over 2 ms; %d openat calls, the longest %.2f ms, %d over 1 ms" % (
               s["turns"], s["median"], s["p99"], s["p999"], s["longest"], 100 * s["longest_in_open"],
               s["over1"], s["over2"], s["opens"], s["open_max"], s["open_over1"]))
    if function:
        out += "; %d calls of %s, the longest %.3f ms, at most %.3f ms in one turn" % (
            s["calls"], function, s["call_max"], s["call_turn_max"])
    return out


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: bench/loop_turns.py PID SECONDS [FUNCTION]")
    function = sys.argv[3] if len(sys.argv) == 4 else None
    out = "/tmp/loop_turns.%d.data" % os.getpid()
    p = start(int(sys.argv[1]), out, function)
    time.sleep(float(sys.argv[2]))
    s = stop(p, out, function)
    os.unlink(out)
    print(text(s, function) if s else "no turns recorded")


if __name__ == "__main__":
    main()
