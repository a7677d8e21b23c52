"""A short pass of the soak run (tests/soak): mixed traffic through a server
with a sibling, its logs rotated and its configuration read again meanwhile;
every answer is checked against what the origin holds. tests/soak/soak.py
runs long passes, which also watch what the server holds, by hand."""

import argparse
import os
import sys

import conftest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "soak"))
import soak  # noqa: E402


def test_mixed_traffic_is_answered_right_and_leaves_the_servers_clean(workdir):
    args = argparse.Namespace(minutes=0.5, clients=8, seed=5, pause=2)
    s = soak.Soak(args, conftest, workdir)
    try:
        snaps = s.run()
    finally:
        sibling_reports = s.close()
    assert s.failures == [], "\n".join(s.failures)
    assert len(snaps) == 4
    assert all(s.counts.get(kind, 0) > 0 for kind in ("small", "miss", "connect", "gopher", "manager", "alias", "purge")), s.counts
    assert s.brelk.proc.returncode == 0 and s.sibling.proc.returncode == 0
    assert s.brelk.sanitizer_reports() == [] and sibling_reports == []
