"""A private network namespace for end-to-end tests that need network
settings of their own (ICMP sockets for unprivileged users, multicast on
loopback) without touching the host's: the test process enters it for the
duration of the test, so every program it starts and every socket it opens
live there. Needs root and ip(8)."""

import contextlib
import ctypes
import itertools
import os
import shutil
import subprocess

import pytest

IP = shutil.which("ip") or "/usr/sbin/ip"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_counter = itertools.count()


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: %s" % os.strerror(err))


def _ip(*args):
    subprocess.run([IP, *args], check=True, capture_output=True, timeout=10)


def available():
    return os.geteuid() == 0 and os.access(IP, os.X_OK)


@contextlib.contextmanager
def private_netns(unprivileged_ping=True, multicast=False):
    """Creates a namespace with loopback up and enters it. With
    unprivileged_ping every group may open ICMP datagram sockets there;
    with multicast, loopback carries multicast groups."""
    if not available():
        pytest.skip("needs root and ip(8) for a private network namespace")
    name = "brelk-%d-%d" % (os.getpid(), next(_counter))
    _ip("netns", "add", name)
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        _ip("-n", name, "link", "set", "lo", "up")
        if multicast:
            _ip("-n", name, "link", "set", "lo", "multicast", "on")
            _ip("-n", name, "route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1")
        fd = os.open("/run/netns/" + name, os.O_RDONLY)
        try:
            _setns(fd)
        finally:
            os.close(fd)
        try:
            # The network settings under /proc/sys are those of the namespace
            # of the process that opens them.
            with open("/proc/sys/net/ipv4/ping_group_range", "w") as f:
                f.write("0 2147483647" if unprivileged_ping else "1 0")
            yield name
        finally:
            _setns(home)
    finally:
        os.close(home)
        subprocess.run([IP, "netns", "del", name], capture_output=True, timeout=10)
