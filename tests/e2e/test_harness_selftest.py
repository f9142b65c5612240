"""Self-test of the end-to-end harness; needs no quarvel program.

A tiny fake LDAP responder on 127.0.0.1:389 proves that the test run sits in a private
network namespace, that the BER helper and ldap3 (protocol version 2) talk to a server
there, and that Instance starts, stops and kills a program.
"""

import os
import socket
import sys
import textwrap
import threading

import pytest

import ber
import qharness


class FakeLdap:
    """Answers bind with success, search with one entry and done, ignores abandon and
    closes on unbind. Records (request tag, decoded fields) of every request."""

    ENTRY_DN = "cn=fake,o=test"

    def __init__(self):
        self.requests = []
        self.listener = socket.create_server(("127.0.0.1", qharness.LDAP_PORT))
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                self._serve_connection(conn)

    def _serve_connection(self, conn):
        while True:
            data = ber.read_message(conn, timeout=None)
            if data is None:
                return
            msgid, tag, content = ber.split_message(data)
            fields = ber.decode_all(content) if tag & 0x20 else content
            self.requests.append((tag, fields))
            done = ber.enumerated(0) + ber.octet_string("") + ber.octet_string("")
            if tag == ber.BIND_REQUEST:
                conn.sendall(ber.message(msgid, ber.tlv(ber.BIND_RESPONSE, done)))
            elif tag == ber.SEARCH_REQUEST:
                attrs = ber.sequence(
                    ber.sequence(ber.octet_string("cn"), ber.set_of(ber.octet_string("fake"))),
                    ber.sequence(ber.octet_string("objectclass"),
                                 ber.set_of(ber.octet_string("top"), ber.octet_string("person"))))
                entry = ber.tlv(ber.SEARCH_ENTRY, ber.octet_string(self.ENTRY_DN) + attrs)
                conn.sendall(ber.message(msgid, entry) +
                             ber.message(msgid, ber.tlv(ber.SEARCH_DONE, done)))
            elif tag == ber.UNBIND_REQUEST:
                return

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        self.listener.close()
        self.thread.join(5)


@pytest.fixture
def fake():
    server = FakeLdap()
    yield server
    server.close()


def test_runs_in_private_network_namespace():
    assert qharness.in_private_netns()
    assert os.stat("/proc/self/ns/net").st_ino != int(os.environ[qharness.NETNS_MARKER])
    with open("/proc/self/net/dev") as f:
        assert [line.split(":")[0].strip() for line in f.readlines()[2:]] == ["lo"]
    assert not qharness.port_listening()


@pytest.mark.parametrize("length,encoded", [
    (0, b"\x00"), (127, b"\x7f"), (128, b"\x81\x80"), (255, b"\x81\xff"),
    (256, b"\x82\x01\x00"), (70000, b"\x83\x01\x11\x70"),
])
def test_ber_length_forms_round_trip(length, encoded):
    assert ber.encode_length(length) == encoded
    element = ber.tlv(ber.OCTET_STRING, b"x" * length)
    assert ber.decode_tlv(element) == (ber.OCTET_STRING, b"x" * length, len(element))


@pytest.mark.parametrize("value,encoded", [
    (0, b"\x02\x01\x00"), (127, b"\x02\x01\x7f"), (128, b"\x02\x02\x00\x80"),
    (-1, b"\x02\x01\xff"), (-129, b"\x02\x02\xff\x7f"),
])
def test_ber_integers(value, encoded):
    assert ber.integer(value) == encoded
    assert ber.decode_int(ber.decode_tlv(encoded)[1]) == value


def test_ber_requests_are_byte_exact():
    assert ber.bind_request(1, "cn=a", "pw") == bytes.fromhex(
        "3012020101600d0201020404636e3d6180027077")
    assert ber.unbind_request(3) == bytes.fromhex("30050201034200")
    assert ber.abandon_request(4, 2) == bytes.fromhex("3006020104500102")
    assert ber.f_substrings("cn", "a", ["b"], "c") == bytes.fromhex("a40f0402636e3009800161810162820163")
    assert ber.decode_tlv(ber.tlv(0x04, b"ab", long_form_min=2)) == (0x04, b"ab", 6)
    with pytest.raises(ber.BerError):
        ber.decode_tlv(b"\x30\x05\x02\x01")


def test_raw_client_binds_searches_and_unbinds(fake):
    with ber.RawClient() as client:
        bound = client.bind("cn=manager,o=test", "secret")
        assert (bound.tag, bound.code, bound.wrapped) == (ber.BIND_RESPONSE, 0, False)
        filt = ber.f_and(ber.f_eq("cn", "fake"), ber.f_not(ber.f_present("mail")))
        entries, done = client.search("o=test", ber.SCOPE_SUB, filt, ["cn"])
        assert done.tag == ber.SEARCH_DONE and done.code == 0
        assert [e.dn for e in entries] == [b"cn=fake,o=test"]
        assert entries[0].get("OBJECTCLASS") == [b"top", b"person"]
        client.send(ber.abandon_request(client.msgid(), 2))
        client.send(ber.unbind_request(client.msgid()))
        assert client.closed_by_peer()
    version, dn, auth = fake.requests[0][1]
    assert (version, dn, auth) == ((0x02, b"\x02"), (0x04, b"cn=manager,o=test"), (0x80, b"secret"))
    assert [t for t, _ in fake.requests] == [ber.BIND_REQUEST, ber.SEARCH_REQUEST,
                                             ber.ABANDON_REQUEST, ber.UNBIND_REQUEST]


def test_ldap3_speaks_version_2(fake):
    conn = qharness.ldap_connection("cn=manager,o=test", "secret")
    assert conn.bound and conn.result["result"] == 0
    assert conn.search("o=test", "(cn=fake)", attributes=["cn", "objectclass"])
    assert conn.entries[0].entry_dn == FakeLdap.ENTRY_DN
    assert conn.entries[0].objectclass.values == ["top", "person"]
    conn.unbind()
    anonymous = qharness.ldap_connection()
    assert anonymous.bound
    anonymous.unbind()
    versions = [f[0][1] for t, f in fake.requests if t == ber.BIND_REQUEST]
    assert versions == [b"\x02", b"\x02"]


FAKE_PROGRAM = """\
#!{python}
# Stands in for the server: listens on 389, answers one bind per connection, prints the
# stop line on SIGINT, or ignores SIGINT when quarvel.conf says "stuck".
import signal, socket, sys
from pathlib import Path
sys.path.insert(0, {e2e!r})
import ber
def stop(*_):
    print({stop!r}, end="", flush=True)
    sys.exit(0)
stuck = "stuck" in (Path(sys.argv[0]).parent / "quarvel.conf").read_text()
signal.signal(signal.SIGINT, signal.SIG_IGN if stuck else stop)
listener = socket.create_server(("0.0.0.0", 389))
while True:
    conn, _ = listener.accept()
    msgid = ber.split_message(ber.read_message(conn))[0]
    done = ber.enumerated(0) + ber.octet_string("") + ber.octet_string("")
    conn.sendall(ber.message(msgid, ber.tlv(ber.BIND_RESPONSE, done)))
    conn.close()
"""


@pytest.fixture
def fake_program(tmp_path):
    path = tmp_path / "bin" / "quarvel"
    path.parent.mkdir()
    path.write_text(textwrap.dedent(FAKE_PROGRAM).format(
        python=sys.executable, e2e=os.path.dirname(os.path.abspath(__file__)),
        stop=qharness.STOP_LINE))
    path.chmod(0o755)
    return path


def test_instance_starts_and_stops_a_program(tmp_path, fake_program):
    inst = qharness.Instance(tmp_path, "database ldbm\ndirectory @DB@\n", fake_program)
    assert inst.conf_path.read_text() == "database ldbm\ndirectory %s\n" % inst.db
    assert inst.log.is_dir() and inst.program.samefile(fake_program)
    inst.start()
    with inst.raw() as client:
        assert client.bind("", "").code == 0
    assert inst.stop() == 0
    assert inst.stdout == qharness.STOP_LINE
    assert not qharness.port_listening()


def test_instance_kills_a_stuck_program(tmp_path, fake_program):
    inst = qharness.Instance(tmp_path, "stuck\n", fake_program)
    inst.start()
    with pytest.raises(qharness.ServerError, match="did not exit"):
        inst.stop(timeout=0.5)
    assert not inst.running and inst.returncode == -9
    qharness.wait_port_free()
