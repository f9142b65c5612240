"""End-to-end tests of the protocol front end: binds, searches, the cn=monitor and
cn=config entries, abandon and unbind, the version-3.0 dialect, messages arriving in
pieces, the 18-client limit, hostile input and the statistics log lines.

Each test runs its own server (console mode, port 389 in a private network namespace)
and talks to it with python3-ldap3 (protocol version 2) or with hand-made BER.
"""

import re
import os
import socket
import subprocess
import time

import ldap3
import pytest

import ber
import qharness

CONF = """\
loglevel 256
referral ldap://elsewhere.example/
database ldbm
suffix "o=test"
directory @DB@
rootdn "cn=root, o=test"
rootpw secret
"""

ROOT_DN = "cn=root,o=test"
REFERRAL = b"Referral:\nldap://elsewhere.example/"

LDIF = """\
dn: o=test
objectclass: top
objectclass: organization
o: test

dn: ou=people, o=test
objectclass: top
objectclass: organizationalunit
ou: people

dn: cn=alice, ou=people, o=test
objectclass: top
objectclass: person
cn: alice
sn: smith

dn: cn=bob, ou=people, o=test
objectclass: top
objectclass: person
cn: bob
sn: jones
"""


@pytest.fixture
def server(instance_factory):
    return instance_factory(CONF)


def monitor(client):
    entries, done = client.search("cn=monitor", ber.SCOPE_BASE)
    assert done.code == 0 and len(entries) == 1
    return entries[0]


def test_bind_results(server):
    with server.raw() as c:
        assert c.bind().code == 0
        assert c.bind(ROOT_DN, "secret").code == 0
        assert c.bind(ROOT_DN, "wrong").code != 0
        refused = c.bind("cn=x,o=elsewhere", "pw")
        assert (refused.code, refused.text) == (9, REFERRAL)
        unauthenticated = c.bind("cn=x,o=elsewhere", "")
        assert (unauthenticated.code, unauthenticated.text) == (
            53, b"unauthenticated bind (DN with no password) disallowed")
        v3 = c.bind(ROOT_DN, "secret", version=3)
        assert (v3.code, v3.text) == (2, b"version not supported")
    conn = server.ldap(ROOT_DN, "secret")
    assert conn.bound and conn.result["result"] == 0
    conn.unbind()


def test_bind_identity_shows_in_monitor(server):
    with server.raw() as c:
        c.bind(ROOT_DN, "secret")
        assert monitor(c).get("connection")[0].endswith(b" : " + ROOT_DN.encode() + b" : ")
        c.bind(ROOT_DN, "wrong")  # a failed bind leaves the client anonymous
        assert monitor(c).get("connection")[0].endswith(b" : NULLDN : ")


def test_monitor_and_config_entries(server):
    conn = server.ldap()
    assert conn.search("cn=monitor", "(objectclass=*)", ldap3.BASE, attributes=["*"])
    attrs = conn.entries[0].entry_attributes_as_dict
    assert attrs["version"] == ["Kovara quarvel 3.4"]
    assert attrs["currentconnections"] == ["1"]
    assert attrs["dtablesize"] == ["18"]
    assert attrs["nbackends"] == ["1"]
    # The operations running: this search among them, and once the requests before
    # it have ended, it alone.
    threads = attrs["threads"]
    deadline = time.monotonic() + 15
    while threads != ["1"]:
        assert time.monotonic() < deadline and int(threads[0]) >= 1, threads
        time.sleep(0.01)
        assert conn.search("cn=monitor", "(objectclass=*)", ldap3.BASE, attributes=["threads"])
        threads = conn.entries[0].entry_attributes_as_dict["threads"]
    assert conn.search("CN=CONFIG", "(cn=whatever)", ldap3.BASE, attributes=["*"])
    assert conn.entries[0].entry_attributes_as_dict["database"] == [
        "ldbm : o=test", REFERRAL.decode()]
    conn.unbind()
    with server.raw() as c:
        assert int(monitor(c).get("totalconnections")[0]) == 2


def test_searches_outside_and_scopes(server):
    with server.raw() as c:
        assert c.bind().code == 0  # a version 2 client binds first
        entries, done = c.search("o=elsewhere", ber.SCOPE_SUB)
        assert (entries, done.code, done.text) == ([], 9, REFERRAL)
        _, done = c.search("o=test", 3)
        assert (done.code, done.text) == (2, b"Unknown search scope")
        _, done = c.search("cn=monitor", ber.SCOPE_ONE)  # only base scope is special
        assert done.code == 9


def test_base_one_and_subtree_searches(instance_factory, quarvel_bin):
    if not (quarvel_bin.parent / "quarvel-ldif").exists():
        pytest.skip("quarvel-ldif is not built yet")
    inst = instance_factory(CONF, ldif=LDIF)
    conn = inst.ldap()
    assert conn.search("o=test", "(objectclass=*)", ldap3.BASE)
    assert [e.entry_dn for e in conn.entries] == ["o=test"]
    assert conn.search("ou=people,o=test", "(objectclass=*)", ldap3.LEVEL)
    assert sorted(e.entry_dn.split(",")[0] for e in conn.entries) == ["cn=alice", "cn=bob"]
    assert conn.search("o=test", "(sn=smith)", ldap3.SUBTREE, attributes=["cn"])
    assert [e.entry_attributes_as_dict for e in conn.entries] == [{"cn": ["alice"]}]
    conn.unbind()


def test_abandon_sends_nothing_and_unbind_closes(server):
    with server.raw() as c:
        c.send(ber.abandon_request(c.msgid(), 12345))
        result = c.bind()
        assert (result.msgid, result.tag) == (2, ber.BIND_RESPONSE)
        c.send(ber.unbind_request(c.msgid()))
        assert c.closed_by_peer()
    server.wait_for_log("op=2 UNBIND\n")


def wrapped(message):
    """The version-3.0 form of a request: its fields inside one more SEQUENCE."""
    msgid, tag, content = ber.split_message(message)
    return ber.message(msgid, ber.tlv(tag, ber.sequence(content)))


def test_version30_client_gets_wrapped_answers(server):
    with server.raw() as c:
        result = c.bind(ROOT_DN, "secret", wrap=True)
        assert (result.code, result.wrapped) == (0, True)
        # This dialect sends a presence filter as a constructed [7].
        presence = ber.tlv(0xA7, ber.octet_string("objectclass"))
        c.send(wrapped(ber.search_request(2, "cn=monitor", ber.SCOPE_BASE, filt=presence)))
        entry = ber.parse_entry(c.recv())
        done = ber.parse_result(c.recv())
        assert entry.wrapped and done.wrapped and (done.msgid, done.code) == (2, 0)
        assert entry.get("version") == [b"Kovara quarvel 3.4"]
    server.wait_for_log("version 3.0 detected\n")


def test_message_sent_one_byte_at_a_time(server):
    with server.raw() as c:
        for byte in ber.bind_request(7, ROOT_DN, "secret"):
            c.send(bytes([byte]))
            time.sleep(0.002)
        result = ber.parse_result(c.recv())
        assert (result.msgid, result.code) == (7, 0)
        assert monitor(c).get("currentconnections") == [b"1"]


def test_nineteenth_client_is_refused_and_the_rest_go_on(server):
    # From several addresses: one address holds only some of the slots.
    clients = [server.raw(source="127.0.0.%d" % (10 + i)) for i in range(18)]
    try:
        for c in clients:
            assert c.bind().code == 0
        extra = server.raw()
        assert extra.closed_by_peer()
        extra.close()
        server.wait_for_log("exceeded max number of sockets allowed\n")
        for c in clients:
            assert c.bind().code == 0
        assert monitor(clients[0]).get("currentconnections") == [b"18"]
    finally:
        for c in clients:
            c.close()
    # A freed slot takes a new client, once the server has seen the closes (until
    # then a newcomer is still the 19th and is refused).
    deadline = time.monotonic() + 10
    while True:
        try:
            with server.raw() as c:
                assert c.bind().code == 0
            break
        except (ConnectionResetError, BrokenPipeError, ber.BerError):
            assert time.monotonic() < deadline, "no slot was freed"
            time.sleep(0.05)


@pytest.mark.parametrize("payload", [
    b"\x30\x84\x7f\xff\xff\xff",             # announces far more than the limit
    b"\x30\x85\x01\x02\x03\x04\x05",         # five length octets
    b"\x30\x00",                             # empty message
    b"\x30\x03\x04\x01x",                    # message id is not an INTEGER
    b"\xff\xff\xff\xff\xff\xff\xff",         # garbage tag octets
], ids=["oversized", "long-length", "empty", "bad-msgid", "garbage"])
def test_hostile_input_closes_only_that_connection(server, payload):
    with server.raw() as good, server.raw() as bad:
        assert good.bind().code == 0
        bad.send(payload)
        assert bad.closed_by_peer()
        assert good.bind().code == 0


def test_truncated_message_then_close(server):
    with server.raw() as good:
        bad = server.raw()
        bad.send(ber.bind_request(1, ROOT_DN, "secret")[:6])
        time.sleep(0.1)
        bad.close()
        server.wait_for_log(" op=-1 fd=")
        assert good.bind().code == 0


def test_statistics_lines(server):
    with server.raw() as c:
        c.bind(ROOT_DN, "secret")
        c.search("cn=monitor", ber.SCOPE_BASE)
        c.send(ber.unbind_request(c.msgid()))
        assert c.closed_by_peer()
    server.wait_for_log(" closed errno=")
    # A RESULT line is written after its answer went out, so the client may have sent
    # the next request, and the server closed the connection, before the line is in.
    text = server.wait_for_log("conn=0 op=1 RESULT ")
    # fd= is the client's socket (as in its close line), not its slot.
    opened = re.search(r"\bconn=0 fd=(\d+) connection from ", text)
    closed = re.search(r"\bconn=0 op=2 fd=(\d+) closed ", text)
    assert opened and closed and opened.group(1) == closed.group(1) != "0", text
    assert 'conn=0 op=0 BIND dn="cn=root,o=test" method=128\n' in text
    assert "conn=0 op=0 RESULT err=0 tag=97 nentries=0\n" in text
    assert 'conn=0 op=1 SRCH base="cn=monitor" scope=0 filter="(objectClass=*)"\n' in text \
        or 'conn=0 op=1 SRCH base="cn=monitor" scope=0 filter="(objectclass=*)"\n' in text
    assert "conn=0 op=1 RESULT err=0 tag=101 nentries=1\n" in text
    assert "conn=0 op=2 UNBIND\n" in text
    assert "conn=0 op=2 fd=" in text


def test_shutdown_completes_while_a_writer_waits_for_a_slow_client(server):
    # A client that asks and never reads: its answers fill the socket until a writer
    # has to wait for it, and the writers behind that one wait for the write lock.
    slow = socket.socket()
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    slow.connect(("127.0.0.1", qharness.LDAP_PORT))
    batch = b"".join(ber.search_request(i, "cn=monitor", ber.SCOPE_BASE) for i in range(500))
    with server.raw() as watcher:
        for _ in range(100):
            slow.sendall(batch)
            time.sleep(0.05)
            if monitor(watcher).get("writewaiters") == [b"1"]:
                break
        else:
            pytest.fail("no writer ever waited for the slow client")
    assert server.stop() == 0
    slow.close()
