"""End-to-end tests of hostile requests: what an ordinary user (or anyone) might send to
change data past the schema and the access rules, or to confuse the server.

Each case of the table is sent byte for byte (tests/e2e/ber.py) to one server and checked
three ways: the answer code; the server still serving another client at once; and,
after one restart of the server (so entries are read back from their stored text), the
entries the case aimed at unchanged or absent.
"""

import pytest

import ber
import qharness

_SOURCE = qharness.Path(qharness.os.environ.get("QUARVEL_SOURCE", qharness.SOURCE_DIR))
if not (_SOURCE / "src/backend/ldbm/ldbm_add.cc").exists():
    pytest.skip("the database updates are not built yet", allow_module_level=True)

ROOT_DN = qharness.TEST_ROOT_DN
ROOT_PW = qharness.TEST_ROOT_PW
ALICE = "cn=alice,o=test"
ALICE_PW = "alicepw"

CONF = """\
loglevel 256
lastmod on
attribute userpassword ces
""" + qharness.TEST_DATABASE + """\
index member eq
access to dn=".*ou=drop,o=test" by * write
access to attrs=userpassword by self write by * compare
access to * by self write by * read
"""

ENTRIES = [
    qharness.TEST_TOP_ENTRY,
    (ALICE, [("objectclass", ["top", "person", "extensibleobject"]), ("cn", ["alice"]),
             ("sn", ["smith"]), ("userpassword", [ALICE_PW])]),
    ("cn=group,o=test", [("objectclass", ["top", "groupofnames"]), ("cn", ["group"]),
                         ("member", [ROOT_DN])]),
    ("ou=drop,o=test", [("objectclass", ["top", "organizationalunit"]), ("ou", ["drop"])]),
]


def add_req(dn, attrs):
    return ber.add_request(0, dn, attrs)


def raw_add(dn, attribute_list):
    """An add request whose attribute list is the given bytes."""
    return ber.message(0, ber.tlv(ber.ADD_REQUEST, ber.octet_string(dn) + attribute_list))


def raw_modify(dn, item_list):
    return ber.message(0, ber.tlv(ber.MODIFY_REQUEST, ber.octet_string(dn) + item_list))


def mod_req(dn, changes):
    return ber.modify_request(0, dn, changes)


OVERLONG = b"\x30\x05\x30\x03\x04\x01"  # a list claiming more bytes than remain

# (name, who sends it, request, answer code, DN whose entry must stay as it was or stay
# absent). Requests are built with message id 0; the sender renumbers them.
CASES = [
    ("type with a line feed", ALICE,
     mod_req(ALICE, [(ber.MOD_ADD, "x\nmember", ["cn=group,o=test"])]), 17, ALICE),
    ("type starting with a vertical tab", ALICE,
     mod_req(ALICE, [(ber.MOD_ADD, "\x0bx", ["y"])]), 17, ALICE),
    ("a dn attribute", ALICE, mod_req(ALICE, [(ber.MOD_ADD, "dn", ["o=elsewhere"])]), 17, ALICE),
    ("type with a colon", ALICE, mod_req(ALICE, [(ber.MOD_REPLACE, "sn:x", ["y"])]), 17, ALICE),
    ("first attribute starts with a vertical tab", ROOT_DN,
     add_req("cn=vt, o=test", [("\x0bcn", ["x"]), ("objectclass", ["top"])]), 17,
     "cn=vt,o=test"),
    ("DN holding a NUL byte", ROOT_DN,
     add_req("cn=nul, o=test\x00, ou=x", [("objectclass", ["top"]), ("cn", ["nul"])]), 34,
     "cn=nul,o=test"),
    ("rename to a bad type", ALICE, ber.modrdn_request(0, ALICE, "x\nmember=cn=group", False),
     17, ALICE),
    ("rename below a parent that does not exist", ALICE,
     ber.modrdn_request(0, ALICE, "cn=alice, ou=ghost", False), 34, ALICE),
    ("attribute list longer than the request", ROOT_DN, raw_add("cn=short, o=test", OVERLONG),
     2, "cn=short,o=test"),
    ("attribute longer than the list", ROOT_DN,
     raw_add("cn=short, o=test", b"\x30\x03\x30\x09\x04\x02cn\x31\x03\x04\x01a"), 2,
     "cn=short,o=test"),
    ("modification list longer than the request", ALICE, raw_modify(ALICE, OVERLONG), 2, ALICE),
    ("value set longer than its item", ALICE,
     raw_modify(ALICE, ber.sequence(ber.sequence(ber.enumerated(ber.MOD_DELETE), ber.sequence(
         ber.octet_string("sn"), b"\x31\x09\x04\x01x")))), 2, ALICE),
    ("replace of creatorsname", ALICE,
     mod_req(ALICE, [(ber.MOD_REPLACE, "creatorsname", [ROOT_DN])]), 19, ALICE),
    ("replace of createtimestamp", ALICE,
     mod_req(ALICE, [(ber.MOD_REPLACE, "createTimestamp", ["700101000000Z"])]), 19, ALICE),
    ("delete of modifiersname", ALICE, mod_req(ALICE, [(ber.MOD_DELETE, "modifiersname", [])]),
     19, ALICE),
    ("add carrying creatorsname", "",
     add_req("cn=liar, ou=drop, o=test", [("objectclass", ["top"]), ("cn", ["liar"]),
                                          ("creatorsname", [ROOT_DN])]), 19,
     "cn=liar,ou=drop,o=test"),
]


def client(server, who):
    c = server.raw()
    if who:
        password = ROOT_PW if who == ROOT_DN else ALICE_PW
        assert c.bind(who, password).code == 0
    return c


def renumber(request, msgid):
    """The request (built with message id 0) with msgid as its message id."""
    _, content, _ = ber.decode_tlv(request)
    (_, _), (op_tag, op_content) = ber.decode_all(content)
    return ber.message(msgid, ber.tlv(op_tag, op_content))


def snapshot(c, dn):
    """The entry at dn as (dn, sorted attributes), or None when there is none."""
    entries, done = c.search(dn, ber.SCOPE_BASE)
    if done.code == 32:
        return None
    assert done.code == 0, done
    (e,) = entries
    return e.dn, sorted((t.lower(), sorted(vs)) for t, vs in e.attributes)


def everything(c):
    entries, done = c.search("o=test", ber.SCOPE_SUB)
    assert done.code == 0
    return sorted(e.dn.lower() for e in entries)


@pytest.fixture
def server(instance_factory):
    server = instance_factory(CONF)
    with client(server, ROOT_DN) as c:
        for dn, attrs in ENTRIES:
            assert c.request(ber.add_request(c.msgid(), dn, attrs)).code == 0, dn
    return server


def test_hostile_updates_change_nothing(server):
    with client(server, ROOT_DN) as c:
        before = {dn: snapshot(c, dn) for _, _, _, _, dn in CASES}
        tree = everything(c)
    for name, who, request, code, _ in CASES:
        with client(server, who) as c:
            r = c.request(renumber(request, c.msgid()))
            assert r.code == code, (name, r)
            if code == 2:
                assert r.text == b"decoding error", name
        with server.raw() as other:  # still serving others
            assert other.bind().code == 0, name
            assert snapshot(other, "o=test") is not None, name
    server.stop()
    server.start()
    with client(server, ROOT_DN) as c:
        for name, _, _, _, dn in CASES:
            assert snapshot(c, dn) == before[dn], name
        assert everything(c) == tree
        # No index or value learnt a member the group does not have.
        entries, done = c.search("o=test", filt=ber.f_eq("member", "cn=group,o=test"))
        assert (done.code, entries) == (0, [])
        # The root DN can still remove what it made.
        assert c.request(ber.delete_request(c.msgid(), "cn=group,o=test")).code == 0


def test_hostile_searches_match_nothing_and_overlong_sets_are_bad_filters(server):
    with server.raw() as c:
        eq = ber.f_eq("x\nmember", "cn=root,o=test")
        for filt in (eq, ber.f_present("\x0bcn"), ber.f_substrings("c n", initial="a")):
            entries, done = c.search("o=test", filt=filt)
            assert (done.code, entries) == (0, []), filt
        # An invalid type is an attribute no entry has: its negation matches everything.
        entries, done = c.search("o=test", filt=ber.f_not(ber.f_present("x:y")))
        assert done.code == 0 and len(entries) == len(ENTRIES)
        # Requested attributes that are no types return none.
        entries, done = c.search(ALICE, ber.SCOPE_BASE, attrs=["x\nmember", "cn:"])
        assert done.code == 0 and [e.attributes for e in entries] == [[]]
        for filt in (b"\xa1\x05" + eq, b"\xa0\x02" + eq):
            entries, done = c.search("o=test", filt=filt)
            assert (done.code, done.text, entries) == (2, b"Bad search filter", []), filt
        assert c.bind().code == 0


def test_escaped_dns_can_be_found_changed_renamed_and_deleted(server):
    with client(server, ROOT_DN) as c:
        def req(data):
            return c.request(renumber(data, c.msgid()))
        assert req(add_req("ou=esc, o=test", [("objectclass", ["top"]), ("ou", ["esc"])])).code == 0
        names = [("cn=\\ q, ou=esc, o=test", "cn=\\ r"),     # an escaped leading space
                 ("cn=a\\\\, ou=esc, o=test", "cn=b\\\\"),   # a value ending in a backslash
                 ("cn=x\\,y, ou=esc, o=test", "cn=x\\,z"),   # an escaped comma
                 ('cn="a\\\\", ou=esc, o=test', 'cn="b\\\\"')]  # quoted, ending in a backslash
        for dn, _ in names:
            assert req(add_req(dn, [("objectclass", ["top"]), ("cn", ["v"])])).code == 0, dn
        assert req(add_req("cn=a, ou=esc, o=test", [("objectclass", ["top"])])).code == 0
        for dn, new_rdn in names:
            assert req(mod_req(dn, [(ber.MOD_ADD, "description", ["d"])])).code == 0, dn
            assert snapshot(c, dn) is not None, dn
            assert req(ber.modrdn_request(0, dn, new_rdn, False)).code == 0, dn
        server.stop()
        server.start()
    with client(server, ROOT_DN) as c:
        def req(data):
            return c.request(renumber(data, c.msgid()))
        for _, new_rdn in names:
            dn = new_rdn + ", ou=esc, o=test"
            e = snapshot(c, dn)
            assert e is not None and (b"description", [b"d"]) in e[1], dn
            assert req(ber.delete_request(0, dn)).code == 0, dn
        assert req(ber.delete_request(0, "cn=a, ou=esc, o=test")).code == 0
        assert req(ber.delete_request(0, "ou=esc, o=test")).code == 0


def test_bind_with_a_dn_and_no_password_is_refused(server):
    with server.raw() as c:
        for dn in (ALICE, "cn=nobody,o=test", "cn=x,o=elsewhere"):
            r = c.bind(dn, "")
            assert (r.code, r.text) == (53, b"unauthenticated bind (DN with no password) disallowed")
        assert c.bind().code == 0
        assert c.bind(ALICE, ALICE_PW).code == 0


def test_bind_with_a_dn_and_no_password_when_allowed(instance_factory):
    server = instance_factory("allowunauthbind on\n" + CONF)
    with server.raw() as c:
        assert c.bind("cn=x,o=elsewhere", "").code == 0


def test_whole_element_that_is_no_message_is_dropped(server):
    with server.raw() as c:
        for junk in (b"\x04\x03abc", b"\x31\x03\x02\x01\x01", b"\x42\x01\x00"):
            c.send(junk)
            assert c.bind().code == 0, junk
