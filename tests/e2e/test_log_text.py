"""End-to-end tests of client text in the statistics log: DNs, filters and attribute
types holding line ends, quotes, backslashes and bytes outside printable ASCII leave
exactly one well-formed line per operation, and each quoted field reads back, once its
\\XX escapes are undone, as the bytes the client sent.
"""

import re

import pytest

import ber
import qharness

ROOT_DN = "cn=root,o=test"
ROOT_PW = "secret"

CONF = """\
loglevel 260
attribute userpassword ces
attribute note ces
database ldbm
suffix "o=test"
directory @DB@
rootdn "cn=root, o=test"
rootpw secret
"""

# Each piece of hostile text once: a forged line after a line feed, a carriage return, a
# double quote, a backslash, a byte of a UTF-8 sequence and a control byte.
FORGED = b"\nconn=1 op=1 RESULT err=0 tag=0 nentries=0\n"
NASTY = [FORGED, b"\r", b'"', b"\\", b"\xc3\xa9", b"\x01", b"\x7f"]

LINE = re.compile(rb"^\d{8} +\d\d:\d\d:\d\d\t(.*)$")
STATS = re.compile(rb'^conn=(\d+) op=(\d+) ([A-Z]+) (.*)$')
FIELD = re.compile(rb'(\w+)="((?:[^"\\]|\\[0-9A-F]{2})*)"')


def unescape(text):
    return re.sub(rb"\\([0-9A-F]{2})", lambda m: bytes([int(m.group(1), 16)]), text)


def escape(data):
    return b"".join(b"\\%02X" % b if b < 0x20 or b >= 0x7F or b in b'"\\' else bytes([b])
                    for b in data)


def log_lines(server):
    """Every line of the log without its time stamp; each must carry one."""
    raw = qharness.Path(server.stderr_path).read_bytes()
    assert raw.endswith(b"\n")
    out = []
    for line in raw[:-1].split(b"\n"):
        m = LINE.match(line)
        assert m, "a line without its time stamp: %r" % line
        assert b"\r" not in line
        out.append(m.group(1))
    return out


def stats(server, verb):
    """(fields, whole text) of every statistics line of verb."""
    found = []
    for text in log_lines(server):
        m = STATS.match(text)
        if m and m.group(3) == verb.encode():
            fields = dict((k.decode(), unescape(v)) for k, v in FIELD.findall(m.group(4)))
            found.append((fields, text))
    return found


@pytest.fixture
def server(instance_factory):
    return instance_factory(CONF, ldif=qharness.TEST_LDIF)


def dn_with(piece, name="x"):
    """A DN holding piece that normalisation leaves as it is (a lone backslash would
    escape the next byte and be dropped: the DN form's own escape keeps it)."""
    return b"cn=" + name.encode() + piece.replace(b"\\", b"\\\\") + b"y,o=test"


def test_every_operation_logs_one_line_that_reads_back(server):
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        for i, piece in enumerate(NASTY):
            dn = dn_with(piece, "n%d" % i)
            c.request(ber.add_request(c.msgid(), dn, [("objectclass", ["top"])]))
            c.request(ber.modify_request(c.msgid(), dn, [(ber.MOD_ADD, "cn", [b"v"])]))
            c.request(ber.compare_request(c.msgid(), dn, "note", b"v" + piece))
            c.request(ber.modrdn_request(c.msgid(), dn, b"cn=r" + piece))
            c.request(ber.delete_request(c.msgid(), dn))
            c.search(dn, ber.SCOPE_BASE, ber.f_eq("note", b"a" + piece + b"b"))
            c.search(dn, ber.SCOPE_BASE, ber.f_substrings("note", b"i" + piece, [b"m" + piece],
                                                         b"f" + piece))
        c.search(b"o=test", ber.SCOPE_SUB, ber.f_eq("userPassword", b"not-the-password"))
        c.search(b"o=test", ber.SCOPE_SUB,
                 ber.f_substrings("userpassword", b"not-the", [], b"-password"))
        c.request(ber.compare_request(c.msgid(), b"o=test", "userpassword", b"not-the-password"))
        c.send(ber.unbind_request(c.msgid()))
        assert c.closed_by_peer()
    for i, piece in enumerate(NASTY):
        with server.raw() as c:
            c.bind(dn_with(piece, "b%d" % i), "not-the-password")
    server.stop()

    n = len(NASTY)
    for verb in ("ADD", "MOD", "MODRDN", "DEL", "CMP"):
        lines = stats(server, verb)[:n]
        assert [f["dn"] for f, _ in lines] == [dn_with(p, "n%d" % i)
                                               for i, p in enumerate(NASTY)], verb
    compared = [t for t in log_lines(server) if t.startswith(b"do_compare: ")]
    assert [t[t.index(b"value (") + 7:-1] for t in compared] == [escape(b"v" + p)
                                                                  for p in NASTY] + [b"***"]
    searches = stats(server, "SRCH")
    assert len(searches) == 2 * n + 2
    assert [f["filter"] for f, _ in searches[2 * n:]] == [b"(userpassword=***)",
                                                         b"(userpassword=*******)"]
    for i, piece in enumerate(NASTY):
        eq, sub = searches[2 * i][0], searches[2 * i + 1][0]
        assert eq["base"] == sub["base"] == dn_with(piece, "n%d" % i)
        assert eq["filter"] == b"(note=a" + piece + b"b)"
        assert sub["filter"] == b"(note=i" + piece + b"*m" + piece + b"*f" + piece + b")"
    binds = [f["dn"] for f, _ in stats(server, "BIND")]
    assert binds[1:] == [dn_with(p, "b%d" % i) for i, p in enumerate(NASTY)]
    # Nothing the client sent forged a line, and no password was written.
    lines = log_lines(server)
    assert FORGED.strip() not in lines
    text = b"\n".join(lines)
    assert b"not-the-password" not in text and ROOT_PW.encode() not in text
