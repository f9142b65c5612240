"""End-to-end tests of the "ldapv3" directive: LDAP version 3 clients in their default
settings against a server with "ldapv3 on", and the same clients refused with "ldapv3 off".

python3-ldap3 reads the root entry (get_info=ALL), searches with "*", "1.1" and "+", sends
critical and non-critical controls and an extended request; Perl Net::LDAP (the script
ldapv3_netldap.pl beside this file) reads the root entry, searches, modifies and tries to
move an entry; hand-made BER checks the controls element, the extended response and the
version 3 referral forms byte by byte. Each server runs on port 389 of the test run's
private network namespace.
"""

import re
import subprocess
from pathlib import Path

import ldap3
import pytest

import ber
import qharness

ROOT_DN = "cn=root,o=test"
ROOT_PW = "secret"
REFERRAL_URL = "ldap://elsewhere.example/"
NETLDAP_SCRIPT = Path(__file__).resolve().parent / "ldapv3_netldap.pl"
WHO_AM_I = "1.3.6.1.4.1.4203.1.11.3"
PASSWORD_MODIFY = "1.3.6.1.4.1.4203.1.11.1"
ALL_OPERATIONAL = "1.3.6.1.4.1.4203.1.5.1"
UNKNOWN_EXTENSION = "1.3.6.1.4.1.99999.1"
OPERATIONAL = {"creatorsname", "createtimestamp", "modifiersname", "modifytimestamp"}

CONF = """\
loglevel 256
ldapv3 %s
referral """ + REFERRAL_URL + """
attribute creatorsname dn
attribute modifiersname dn
database ldbm
suffix "o=test"
suffix "o=other"
directory @DB@
rootdn "cn=root, o=test"
rootpw secret
lastmod on
access to attrs=createtimestamp by * none
access to * by self write by * read
database ldbm
suffix "o=second"
directory @FOLDER@/db2
rootdn "cn=root, o=second"
rootpw secret
"""

LDIF = """\
dn: o=test
objectclass: top
objectclass: organization
o: test

dn: cn=alice,o=test
objectclass: top
objectclass: person
cn: alice
sn: Smith

dn: cn=bob,o=test
objectclass: top
objectclass: person
cn: bob
sn: Jones

dn: cn=carol, o=test
objectclass: top
objectclass: person
cn: carol
sn: Spaced

dn: ou=links,o=test
objectclass: top
objectclass: organizationalunit
ou: links

dn: ref=a,ou=links,o=test
objectclass: top
objectclass: referral
ref: ldap://a.example/

dn: ref=b,ou=links,o=test
objectclass: top
objectclass: referral
ref: ldap://b1.example/
ref: ldap://b2.example/
"""


def make_server(tmp_path_factory, mode):
    yield from qharness.shared_instance(tmp_path_factory, "ldapv3_" + mode, CONF % mode, LDIF,
                                        "o=test", lambda inst: (inst.folder / "db2").mkdir())


# One server listens at a time (port 389): each class has its own.
@pytest.fixture(scope="class")
def server_on(tmp_path_factory):
    yield from make_server(tmp_path_factory, "on")


@pytest.fixture(scope="class")
def server_off(tmp_path_factory):
    yield from make_server(tmp_path_factory, "off")


def ldap3_client(user=None, password=None, get_info=ldap3.ALL, **kw):
    """An ldap3 connection in its default settings (protocol version 3), bound."""
    server = ldap3.Server("127.0.0.1", port=qharness.LDAP_PORT, get_info=get_info)
    conn = ldap3.Connection(server, user=user, password=password, receive_timeout=10, **kw)
    conn.bind()
    return conn


def attrs_of(conn):
    return {k.lower(): v for k, v in conn.response[0]["attributes"].items()}


def netldap(entry_dn, new_rdn, new_superior, who=(ROOT_DN, ROOT_PW)):
    done = subprocess.run(["perl", str(NETLDAP_SCRIPT), "127.0.0.1", *who, entry_dn, new_rdn,
                           new_superior], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return dict(line.split("\t", 1) for line in done.stdout.splitlines())


# ------------------------------------------------------------ hand-made version 3 pieces


def control(oid, critical=None, value=None):
    parts = [ber.octet_string(oid)]
    if critical is not None:
        parts.append(ber.boolean(critical))
    if value is not None:
        parts.append(ber.octet_string(value))
    return ber.sequence(*parts)


def controls(*members, tag=0xA0):
    return ber.tlv(tag, b"".join(members))


def with_controls(request_message, ctrls):
    """Appends a controls element to a finished LDAPMessage."""
    _, content, _ = ber.decode_tlv(request_message)
    return ber.tlv(ber.SEQUENCE, content + ctrls)


def v3_raw(server, dn="", password=""):
    c = server.raw()
    assert c.bind(dn, password, version=3).code == 0
    return c


def referral_field(data):
    """The URLs of a result's [3] referral field, or None when it has none."""
    _, _, content = ber.split_message(data)
    for tag, value in ber.decode_all(content)[3:]:
        if tag == 0xA3:
            return [v.decode() for _, v in ber.decode_all(value)]
    return None


def read_search(client):
    """Reads the answer to a search already sent: ([(tag, message bytes)] before the
    search done, the search done's bytes)."""
    before = []
    while True:
        data = client.recv()
        assert data is not None, "connection closed during search"
        tag = ber.split_message(data)[1]
        if tag == ber.SEARCH_DONE:
            return before, data
        before.append((tag, data))


def search_all(client, base, scope=ber.SCOPE_SUB):
    client.send(ber.search_request(client.msgid(), base, scope))
    return read_search(client)


# ------------------------------------------------------------ ldapv3 on: real clients


class TestRealClients:
    def test_get_info_reads_the_root_entry(self, server_on):
        conn = ldap3_client()
        assert conn.result["result"] == 0
        info = conn.server.info
        assert list(info.naming_contexts) == ["o=test", "o=other", "o=second"]
        assert list(info.supported_ldap_versions) == [2, 3]  # ldap3 makes them numbers
        assert list(info.vendor_name) == ["quarvel"]
        assert list(info.vendor_version) == ["Kovara quarvel 3.4"]
        assert sorted(c[0] for c in info.supported_controls) == [
            "1.2.840.113556.1.4.319", "1.2.840.113556.1.4.473"]  # paged results, sort
        assert sorted(e[0] for e in info.supported_extensions) == [PASSWORD_MODIFY, WHO_AM_I]
        assert [f[0] for f in info.supported_features] == [ALL_OPERATIONAL]
        assert not info.supported_sasl_mechanisms
        conn.unbind()

    @pytest.mark.parametrize("attrs,types_only,want", [
        (["*"], False, {"objectclass", "namingcontexts", "supportedldapversion", "vendorname",
                        "vendorversion", "supportedextension", "supportedfeatures",
                        "supportedcontrol"}),
        (["1.1"], False, set()),
        (["+"], False, {"subschemasubentry"}),
        (["supportedLDAPVersion"], False, {"supportedldapversion"}),
        (["vendorName"], True, {"vendorname"}),
    ], ids=["star", "1.1", "plus", "one", "types-only"])
    def test_root_entry_attribute_selection(self, server_on, attrs, types_only, want):
        conn = ldap3_client(get_info=ldap3.NONE)
        assert conn.search("", "(objectClass=*)", ldap3.BASE, attributes=attrs,
                           types_only=types_only)
        got = attrs_of(conn)
        assert set(got) == want
        if types_only:
            assert all(not v for v in got.values())
        conn.unbind()

    def test_root_entry_only_for_base_scope(self, server_on):
        conn = ldap3_client(get_info=ldap3.NONE, auto_referrals=False)
        conn.search("", "(objectClass=*)", ldap3.LEVEL)
        # Not the root entry: no database serves the empty DN, so the client is referred.
        assert conn.result["result"] == 10
        assert conn.result["referrals"] == [REFERRAL_URL]
        conn.unbind()

    # "*" is the user attributes; "+" the operational ones (the last-modification
    # attributes and the pointer to the schema entry), under the access rules.
    @pytest.mark.parametrize("who,attrs,want", [
        ("anon", ["*"], {"objectclass", "cn", "sn"}),
        ("anon", ["1.1"], set()),
        ("anon", ["+"], OPERATIONAL - {"createtimestamp"} | {"subschemasubentry"}),
        ("root", ["+"], OPERATIONAL | {"subschemasubentry"}),
        ("anon", ["sn", "+"], {"sn", "subschemasubentry"} | OPERATIONAL - {"createtimestamp"}),
        ("root", ["*", "+"], "all"),
        ("root", ["*", "modifyTimestamp"], {"objectclass", "cn", "sn", "modifytimestamp"}),
        ("root", ["subschemaSubentry"], {"subschemasubentry"}),
    ], ids=["star", "1.1", "plus", "plus-root", "named-and-plus", "star-and-plus",
            "star-and-named", "pointer-by-name"])
    def test_attribute_selection(self, server_on, who, attrs, want):
        dn = "cn=fresh,o=test"
        root = ldap3_client(ROOT_DN, ROOT_PW, get_info=ldap3.NONE)
        root.add(dn, attributes={"objectclass": ["top", "person"], "cn": "fresh", "sn": "New"})
        assert root.result["result"] in (0, 68)
        assert root.modify(dn, {"sn": [(ldap3.MODIFY_REPLACE, ["Newer"])]})
        conn = root if who == "root" else ldap3_client(get_info=ldap3.NONE)
        assert conn.search(dn, "(objectClass=*)", ldap3.BASE, attributes=attrs)
        got = set(attrs_of(conn))
        user = {"objectclass", "cn", "sn"}
        if want == "all":
            want = user | OPERATIONAL | {"subschemasubentry"}
        assert got == want
        conn.unbind()
        root.unbind()

    def test_modify_and_rename_in_place(self, server_on):
        conn = ldap3_client(ROOT_DN, ROOT_PW)
        assert conn.modify("cn=bob,o=test", {"description": [(ldap3.MODIFY_ADD, ["v3 edit"])]})
        assert conn.search("cn=bob,o=test", "(objectClass=*)", ldap3.BASE,
                           attributes=["description"])
        assert attrs_of(conn)["description"] == ["v3 edit"]
        # A rename without a new superior is carried out as before.
        assert conn.modify_dn("cn=bob,o=test", "cn=robert")
        assert conn.search("cn=robert,o=test", "(objectClass=*)", ldap3.BASE)
        assert conn.modify_dn("cn=robert,o=test", "cn=bob")
        conn.unbind()

    def test_entry_dns_come_in_their_strict_form(self, server_on):
        # Stored with a space after the comma: version 3 clients get the DN without it,
        # ldap3 accepts it in its default settings and names the entry with it.
        conn = ldap3_client(ROOT_DN, ROOT_PW, get_info=ldap3.NONE)
        assert conn.search("o=test", "(cn=carol)", ldap3.SUBTREE)
        dn = conn.entries[0].entry_dn
        assert dn == "cn=carol,o=test"
        assert conn.modify(dn, {"description": [(ldap3.MODIFY_REPLACE, ["found"])]})
        conn.unbind()
        with server_on.raw() as c:  # version 2 clients keep the stored form
            assert c.bind().code == 0
            entries, _ = c.search("o=test", filt=ber.f_eq("cn", "carol"))
            assert [e.dn for e in entries] == [b"cn=carol, o=test"]

    @pytest.mark.parametrize("critical,code", [(False, 0), (True, 12)])
    def test_controls_on_search_and_modify(self, server_on, critical, code):
        ctrl = [("1.3.6.1.1.12", critical, None)]  # the assertion control, unsupported
        conn = ldap3_client(ROOT_DN, ROOT_PW, get_info=ldap3.NONE)
        conn.search("o=test", "(cn=alice)", ldap3.SUBTREE, controls=ctrl)
        assert conn.result["result"] == code
        assert len(conn.entries) == (1 if code == 0 else 0)
        conn.modify("cn=alice,o=test", {"l": [(ldap3.MODIFY_REPLACE, ["Paris"])]}, controls=ctrl)
        assert conn.result["result"] == code
        conn.search("cn=alice,o=test", "(objectClass=*)", ldap3.BASE, attributes=["l"])
        assert attrs_of(conn).get("l", []) == (["Paris"] if code == 0 else [])
        conn.modify("cn=alice,o=test", {"l": [(ldap3.MODIFY_DELETE, [])]})
        conn.unbind()

    def test_unknown_extended_request_gets_protocol_error(self, server_on):
        conn = ldap3_client(get_info=ldap3.NONE)
        conn.extended(UNKNOWN_EXTENSION)
        assert conn.result["result"] == 2
        assert conn.result["responseName"] == UNKNOWN_EXTENSION
        # The connection stays usable.
        assert conn.search("o=test", "(cn=alice)", ldap3.SUBTREE) and len(conn.entries) == 1
        conn.unbind()

    def test_net_ldap_defaults(self, server_on):
        # A move into another database is refused.
        facts = netldap("cn=alice,o=test", "cn=alicia", "o=second")
        assert facts == {
            "bind": "0", "naming_contexts": "o=test o=other o=second", "versions": "2 3",
            "vendor": "quarvel", "supports_v3": "1", "search": "0", "search_count": "1",
            "search_cn": "alice", "modify": "0", "description": "set by Net::LDAP",
            "moddn": "71", "moddn_error": "the new superior is in another database"}
        # Refused means not done: the entry is where it was, under its old name.
        conn = ldap3_client(get_info=ldap3.NONE)
        for base, count in [("cn=alice,o=test", 1), ("cn=alicia,o=test", 0),
                            ("cn=alicia,o=second", 0)]:
            conn.search(base, "(objectClass=*)", ldap3.BASE)
            assert len(conn.entries) == count, base
        conn.unbind()


# ------------------------------------------------------------ ldapv3 on: byte level

ALICE_SEARCH = dict(base="cn=alice,o=test", scope=ber.SCOPE_BASE)

CONTROL_CASES = [
    # (id, controls element, result code with "ldapv3 on")
    ("none", b"", 0),
    ("empty", controls(), 0),
    ("non-critical", controls(control("1.2.3")), 0),
    ("critical-false-with-value", controls(control("1.2.3", False, "v")), 0),
    ("critical", controls(control("1.2.3", True)), 12),
    ("critical-second", controls(control("1.2.3"), control("1.2.4", True, "v")), 12),
    ("wrong-tag", controls(control("1.2.3"), tag=0xA1), 2),
    ("member-not-sequence", controls(ber.octet_string("1.2.3")), 2),
    ("no-type", controls(ber.sequence(ber.boolean(True))), 2),
    ("empty-type", controls(control("")), 2),
    ("extra-member", controls(ber.sequence(ber.octet_string("1.2.3"), ber.boolean(True),
                                           ber.octet_string("v"), ber.octet_string("w"))), 2),
    ("member-overruns", b"\xa0\x05\x30\x10\x04\x01x", 2),
    ("junk-after", controls(control("1.2.3")) + ber.octet_string("x"), 2),
]


class TestByteLevel:
    @pytest.mark.parametrize("ctrls,code", [c[1:] for c in CONTROL_CASES],
                             ids=[c[0] for c in CONTROL_CASES])
    def test_controls_element(self, server_on, ctrls, code):
        with v3_raw(server_on) as c:
            c.send(with_controls(ber.search_request(c.msgid(), **ALICE_SEARCH), ctrls))
            before, done = read_search(c)
            assert ber.parse_result(done).code == code
            assert len(before) == (1 if code == 0 else 0)
            # Answered, and the connection goes on.
            entries, result = c.search(**ALICE_SEARCH)
            assert (len(entries), result.code) == (1, 0)

    def test_abandon_and_unbind_with_critical_control_get_no_answer(self, server_on):
        critical = controls(control("1.2.3", True))
        with v3_raw(server_on) as c:
            c.send(with_controls(ber.abandon_request(c.msgid(), 99), critical))
            entries, result = c.search(**ALICE_SEARCH)  # the next answer is the search's
            assert (len(entries), result.code, result.msgid) == (1, 0, c.next_id - 1)
            c.send(with_controls(ber.unbind_request(c.msgid()), critical))
            assert c.closed_by_peer(timeout=10)

    @pytest.mark.parametrize("request_body,name", [
        (ber.octet_string(UNKNOWN_EXTENSION, 0x80), UNKNOWN_EXTENSION),
        (ber.octet_string("1.3.6.1.4.1.1466.20037", 0x80) + ber.octet_string("x", 0x81),
         "1.3.6.1.4.1.1466.20037"),
        (b"", None),
    ], ids=["unknown", "with-value", "no-name"])
    def test_extended_response(self, server_on, request_body, name):
        with server_on.raw() as c:
            msgid = c.msgid()
            c.send(ber.message(msgid, ber.tlv(0x77, request_body)))
            data = c.recv()
            result = ber.parse_result(data)
            assert (result.msgid, result.tag, result.code) == (msgid, 0x78, 2)
            _, _, content = ber.split_message(data)
            names = [v.decode() for t, v in ber.decode_all(content)[3:] if t == 0x8A]
            assert names == ([name] if name else [])

    def test_requests_pipelined_behind_an_extended_request_are_read_after_it(self, server_on):
        # Nothing behind an extended request is read until it has ended (its answer may
        # change the transport): requests sent with it in one packet are still served.
        with server_on.raw() as c:
            ext = c.msgid()
            packet = ber.message(ext, ber.tlv(0x77, ber.octet_string(WHO_AM_I, 0x80)))
            search = c.msgid()
            packet += ber.search_request(search, ALICE_SEARCH["base"], ALICE_SEARCH["scope"])
            c.send(packet)
            result = ber.parse_result(c.recv())
            assert (result.msgid, result.tag) == (ext, 0x78)
            entry = ber.parse_entry(c.recv())
            done = ber.parse_result(c.recv())
            assert (entry.msgid, done.code, done.msgid) == (search, 0, search)

    def test_modrdn_with_new_superior_is_refused(self, server_on):
        check_modrdn_with_new_superior_is_refused(server_on)

    def test_sasl_bind_is_refused(self, server_on):
        with server_on.raw() as c:
            result = c.request(ber.message(c.msgid(), ber.tlv(
                ber.BIND_REQUEST, ber.integer(3) + ber.octet_string("") +
                ber.tlv(0xA3, ber.octet_string("EXTERNAL")))))
            assert (result.tag, result.code) == (ber.BIND_RESPONSE, 7)

    @pytest.mark.parametrize("version,code,text,referral", [
        (3, 10, b"", [REFERRAL_URL]),
        (2, 9, ("Referral:\n" + REFERRAL_URL).encode(), None),
    ])
    def test_referral_for_a_name_no_database_serves(self, server_on, version, code, text,
                                                    referral):
        with server_on.raw() as c:
            assert c.bind(version=version).code == 0
            for request in (ber.search_request(c.msgid(), "o=elsewhere"),
                            ber.compare_request(c.msgid(), "cn=x,o=elsewhere", "cn", "x"),
                            ber.delete_request(c.msgid(), "cn=x,o=elsewhere")):
                c.send(request)
                data = c.recv()
                result = ber.parse_result(data)
                assert (result.code, result.text) == (code, text)
                assert referral_field(data) == referral

    def test_subtree_search_sends_references_to_v3_clients(self, server_on):
        with v3_raw(server_on) as c:
            before, done = search_all(c, "ou=links,o=test")
        refs = [[v.decode() for _, v in ber.decode_all(ber.split_message(d)[2])]
                for tag, d in before if tag == 0x73]
        assert sorted(refs) == [["ldap://a.example/"], ["ldap://b1.example/",
                                                        "ldap://b2.example/"]]
        assert [ber.parse_entry(d).dn for tag, d in before if tag == ber.SEARCH_ENTRY] == [
            b"ou=links,o=test"]
        assert (ber.parse_result(done).code, referral_field(done)) == (0, None)

    def test_subtree_search_keeps_the_v2_form_for_v2_clients(self, server_on):
        with server_on.raw() as c:
            assert c.bind().code == 0
            before, done = search_all(c, "ou=links,o=test")
        assert [tag for tag, _ in before] == [ber.SEARCH_ENTRY]
        result = ber.parse_result(done)
        assert result.code == 9
        assert sorted(result.text.decode().split("\n")) == [
            "Referral:", "ldap://a.example/", "ldap://b1.example/", "ldap://b2.example/"]


def check_modrdn_with_new_superior_is_refused(server):
    """Every connection, "ldapv3" on or off: a version 2 client that sends the field too."""
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        body = (ber.octet_string("cn=alice,o=test") + ber.octet_string("cn=moved") +
                ber.boolean(True) + ber.octet_string("o=other", 0x80))
        result = c.request(ber.message(c.msgid(), ber.tlv(ber.MODRDN_REQUEST, body)))
        assert (result.tag, result.code, result.text) == (
            ber.MODRDN_RESPONSE, 53, b"moving entries is not supported")
        for base, count in [("cn=alice,o=test", 1), ("cn=moved,o=test", 0),
                            ("cn=moved,o=other", 0)]:
            entries, done = c.search(base, ber.SCOPE_BASE)
            assert len(entries) == count, base


# ------------------------------------------------------------ ldapv3 off


class TestOff:
    def test_ldap3_defaults_get_the_version_refusal(self, server_off):
        conn = ldap3_client()
        assert (conn.result["result"], conn.result["message"]) == (2, "version not supported")
        assert conn.server.info is None
        server_off.wait_for_log_match(r"conn=\d+ op=0 unknown version 3\n")

    def test_modrdn_with_new_superior_is_refused(self, server_off):
        check_modrdn_with_new_superior_is_refused(server_off)

    def test_net_ldap_defaults_get_the_version_refusal(self, server_off):
        facts = netldap("cn=alice,o=test", "cn=alicia", "o=other")
        assert (facts["bind"], facts["bind_error"]) == ("2", "version not supported")

    @pytest.mark.parametrize("ctrls", [c[1] for c in CONTROL_CASES],
                             ids=[c[0] for c in CONTROL_CASES])
    def test_controls_are_ignored(self, server_off, ctrls):
        with server_off.raw() as c:
            assert c.bind().code == 0
            c.send(with_controls(ber.search_request(c.msgid(), **ALICE_SEARCH), ctrls))
            before, done = read_search(c)
            assert (len(before), ber.parse_result(done).code) == (1, 0)

    def test_v2_answers_keep_their_form(self, server_off):
        with server_off.raw() as c:
            assert c.bind().code == 0
            entries, done = c.search("", ber.SCOPE_BASE)  # no root entry
            assert (entries, done.code) == ([], 9)
            # An extended request is not answered; the next answer is the search's.
            c.send(ber.message(c.msgid(), ber.tlv(0x77, ber.octet_string(WHO_AM_I, 0x80))))
            entries, done = c.search(**ALICE_SEARCH)
            assert (len(entries), done.code, done.msgid) == (1, 0, c.next_id - 1)
            entries, done = c.search("cn=alice,o=test", ber.SCOPE_BASE, attrs=["*"])
            assert entries[0].attributes == []
