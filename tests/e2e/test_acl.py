"""Access control in a running server: requests denied by http_access get
a 403 page and a TCP_DENIED line, a deny_info page is chosen by the ACL
that decided, a client's host name is looked up through the resolver
before the answer, proxy_auth without credentials asks for them, and a
reconfiguration replaces the rules (an unknown ACL name ends the server).
Requests are local TRACEs (Max-Forwards: 0), so no origin is needed."""

import re
import signal

from conftest import access_log_lines, exchange, split_reply


def trace(port, url, timeout=10):
    """(status, headers dict with lower-case names, body) of a TRACE."""
    raw = exchange(port, "TRACE %s HTTP/1.0\r\nMax-Forwards: 0\r\n\r\n" % url, timeout)
    status, headers, body = split_reply(raw)
    return status, headers, body.decode("latin-1")


def access_tags(b, count, timeout=10):
    """The tag/status words of the first count access-log lines."""
    return [re.split(r" +", l.strip())[3] for l in access_log_lines(b, count, timeout)[:count]]


RULES = """
acl blocked dstdomain .blocked.example
acl other dstdomain .other.example
acl odd_port port 8081
http_access deny blocked
http_access deny other
http_access deny odd_port
http_access allow all
deny_info ERR_BLOCKED blocked
"""


def test_denied_requests_get_403_and_the_deny_info_page_of_the_deciding_acl(brelk_factory):
    b = brelk_factory(RULES)
    with open(b.path("errors", "ERR_BLOCKED"), "w") as f:
        f.write("<HTML><BODY>blocked by local policy: %U</BODY></HTML>\n")
    b.start()
    cases = [
        ("http://www.blocked.example/a", 403, "blocked by local policy: http://www.blocked.example/a"),
        ("http://www.other.example/b", 403, "Access Denied"),
        ("http://allowed.example:8081/c", 403, "Access Denied"),
        ("http://allowed.example/d", 200, "TRACE"),
        # a host that only ends like the domain is not in it
        ("http://notblocked.example/e", 200, "TRACE"),
    ]
    for url, status, text in cases:
        got, _, body = trace(b.http_port, url)
        assert got == status, (url, got, body[:300])
        assert text in body, (url, body[:500])
        if text != cases[0][2]:
            assert "blocked by local policy" not in body, (url, body[:500])
    tags = access_tags(b, len(cases))
    assert tags[:3] == ["TCP_DENIED/403"] * 3, tags
    assert not any(t.startswith("TCP_DENIED") for t in tags[3:]), tags


def test_client_host_name_is_looked_up_before_the_answer(brelk_factory):
    # 127.0.0.1 is "localhost" in the hosts file the resolver helper reads
    b = brelk_factory("acl here srcdomain localhost\n"
                      "acl elsewhere srcdomain .nowhere.example\n"
                      "http_access deny elsewhere\n"
                      "http_access allow here\n"
                      "http_access deny all\n")
    b.start()
    status, _, body = trace(b.http_port, "http://origin.example/x")
    assert status == 200, body[:300]


def test_proxy_auth_without_an_authenticator_asks_for_credentials(brelk_factory):
    b = brelk_factory("acl users proxy_auth REQUIRED\n"
                      "http_access allow users\n"
                      "http_access deny all\n")
    b.start()
    status, headers, body = trace(b.http_port, "http://origin.example/x")
    assert status == 407, body[:300]
    assert access_tags(b, 1) == ["TCP_DENIED/407"]


def test_reconfigure_replaces_the_rules_and_an_unknown_name_ends_the_server(brelk_factory):
    b = brelk_factory("acl blocked dstdomain .blocked.example\n"
                      "http_access deny blocked\n"
                      "http_access allow all\n")
    b.start()
    assert trace(b.http_port, "http://www.blocked.example/")[0] == 403
    b.write_config("acl blocked dstdomain .other.example\n"
                   "http_access deny blocked\n"
                   "http_access allow all\n")
    b.signal(signal.SIGHUP)
    b.wait_for_log("Ready to serve requests.", count=2)
    assert trace(b.http_port, "http://www.blocked.example/")[0] == 200
    assert trace(b.http_port, "http://www.other.example/")[0] == 403
    # leaving the unknown name out would let every request through
    b.write_config("http_access allow nosuch\n")
    b.signal(signal.SIGHUP)
    assert b.wait_exit() == 1
    log = b.log_text() + b.stderr_text()
    assert "aclParseAccessLine: ACL name 'nosuch' not found." in log, log[-2000:]
    assert "Bungled brelk.conf line" in log and "http_access allow nosuch" in log, log[-2000:]
