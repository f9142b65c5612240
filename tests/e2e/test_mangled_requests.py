"""Mangled requests: valid requests of every kind, with bytes changed, dropped, added or
cut, sent in random batches over many connections. The server must answer or close
each connection and keep serving; the sanitizer build checks that nothing it does with
them touches memory it should not (the harness fails on any sanitizer report).
"""

import random
import socket
import time

import pytest

import ber
import qharness

CONF = """\
loglevel 65535
attribute userpassword ces
database ldbm
suffix "o=test"
directory @DB@
rootdn "cn=root,o=test"
rootpw secret
lastmod on
replogfile replog
index cn,sn eq,sub,approx
"""

ROUNDS = 150


def requests(rnd, i):
    filt = rnd.choice([
        ber.f_eq("cn", "a*"),
        ber.f_substrings("cn", "a", ["b", "c"], "d"),
        ber.f_and(ber.f_or(ber.f_present("sn"), ber.f_approx("cn", "smyth")),
                  ber.f_not(ber.f_ge("uid", "m"))),
        ber.f_le("telephonenumber", "5"),
        ber.f_substrings("cn", None, ["*(x)*"], None),
    ])
    return [
        ber.bind_request(i, "cn=root,o=test", "secret"),
        ber.search_request(i, "o=test", ber.SCOPE_SUB, filt, attrs=("cn", "sn")),
        ber.add_request(i, "cn=f%d,o=test" % i, [("objectclass", ["top", "person"]),
                                                 ("cn", ["f%d" % i]), ("sn", ["x"]),
                                                 ("userpassword", ["p"])]),
        ber.modify_request(i, "cn=f%d,o=test" % (i - 1),
                           [(0, "description", ["d"]), (2, "sn", ["y"]), (1, "cn", [])]),
        ber.modrdn_request(i, "cn=f%d,o=test" % (i - 2), "cn=g%d" % i, rnd.random() < 0.5),
        ber.compare_request(i, "cn=f%d,o=test" % (i - 3), "userpassword", "p"),
        ber.delete_request(i, "cn=g%d,o=test" % (i - 4)),
        ber.abandon_request(i, i - 1),
    ]


def mangle(rnd, message):
    b = bytearray(message)
    for _ in range(rnd.randint(1, 4)):
        p = rnd.randrange(len(b))
        k = rnd.random()
        if k < 0.4:
            b[p] = rnd.randrange(256)
        elif k < 0.6:
            del b[p]
        elif k < 0.8:
            b.insert(p, rnd.randrange(256))
        else:
            del b[p:]
        if not b:
            b = bytearray(b"\x30")
    return bytes(b)


@pytest.mark.parametrize("seed", [7, 11])
def test_mangled_requests_never_stop_the_server(instance_factory, seed):
    server = instance_factory(CONF, ldif="dn: o=test\nobjectclass: top\no: test\n")
    rnd = random.Random(seed)
    for round_ in range(ROUNDS):
        socks = []
        for c in range(rnd.randint(1, 6)):
            s = socket.create_connection(("127.0.0.1", qharness.LDAP_PORT), timeout=2)
            socks.append(s)
            batch = rnd.sample(requests(rnd, round_ * 10 + c), rnd.randint(1, 8))
            data = b"".join(mangle(rnd, m) if rnd.random() < 0.7 else m for m in batch)
            try:
                s.sendall(data)
            except OSError:
                pass  # the server closed it already
        time.sleep(0.01)
        for s in socks:
            try:
                s.settimeout(0.05)
                s.recv(65536)
            except OSError:
                pass
            s.close()
        if round_ % 50 == 49:
            with server.raw() as c:
                assert c.bind().code == 0, "round %d" % round_
    with server.raw() as c:
        assert c.bind("cn=root,o=test", "secret").code == 0
        entries, done = c.search("o=test", ber.SCOPE_SUB)
        assert done.code == 0 and entries
