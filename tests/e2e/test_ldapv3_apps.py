"""End-to-end tests of what applications ask of a version 3 server ("ldapv3 on"): Who am
I?, password modify, the schema entry, GeneralizedTime timestamps and their ordering,
renames to the same parent and leaf moves, "*" and "+", unbound connections and the
statistics lines of abandon and results.

Real clients in their default settings: python3-ldap3 (who_am_i(), modify_password(),
get_info=ALL, an unbound search), Perl Net::LDAP (SetPassword and schema(), the script
ldapv3_apps_netldap.pl beside this file), a small JNDI program (getSchema, LdapSchema.java
beside this file, compiled with javac into the test's folder) and ldapjs's modifyDN with a
full DN when QUARVEL_LDAPJS names a folder where ldapjs was installed with npm (the test
run has no network to install it itself; skipped otherwise). Hand-made BER checks the
extended operations' encodings byte by byte. The server runs with its clock's zone far from
UTC, so a local-time stamp would show.
"""

import datetime
import os
import re
import shutil
import subprocess
from pathlib import Path

import ldap3
import pytest

import ber
import qharness

HERE = Path(__file__).resolve().parent
ROOT_DN = "cn=root,o=test"
ROOT_PW = "secret"
REFERRAL_URL = "ldap://elsewhere.example/"
WHO_AM_I = "1.3.6.1.4.1.4203.1.11.3"
PASSWORD_MODIFY = "1.3.6.1.4.1.4203.1.11.1"
PRIVATE_ARC = "2.25.290930182552352748390276806081946367574"
EXTENDED_REQUEST = 0x77
EXTENDED_RESPONSE = 0x78

CONF = """\
loglevel 256
ldapv3 on
schemacheck on
referral """ + REFERRAL_URL + """
attribute telephonenumber tel
attribute userpassword ces
attribute member dn
attribute creatorsname dn
attribute modifiersname dn
attribute gadgetcode gadget-code ces
""" + qharness.TEST_TOP_CLASSES + """\
objectclass organizationalunit
\trequires ou
\tallows description
objectclass person
\trequires cn, sn
\tallows userpassword, description, telephonenumber, mail
objectclass gadget
\trequires cn, gadgetcode
\tallows description
""" + qharness.TEST_DATABASE + """\
lastmod on
replogfile @FOLDER@/replog
access to dn="ou=open.*" attrs=children by * write
access to dn="cn=mover.*" attrs=entry by * write
access to attrs=children,entry by * read
access to attrs=userpassword by self write by * none
access to * by self write by * read
database ldbm
suffix "o=replica"
directory @FOLDER@/db2
rootdn "cn=root, o=replica"
rootpw secret
updatedn "cn=feeder, o=replica"
"""


def person(dn, cn, password=None):
    text = "dn: %s\nobjectclass: top\nobjectclass: person\ncn: %s\nsn: %s\n" % (dn, cn, cn)
    if password:
        text += "userpassword: %s\n" % password
    return text + "\n"


def unit(dn, ou):
    return "dn: %s\nobjectclass: top\nobjectclass: organizationalunit\nou: %s\n\n" % (dn, ou)


LDIF = ("dn: o=test\nobjectclass: top\nobjectclass: organization\no: test\n\n" +
        person("cn=alice,o=test", "alice", "alice-pw") +
        person("cn=bob,o=test", "bob", "bob-pw") +
        person("cn=carol, o=test", "carol", "carol-pw") +
        unit("ou=open,o=test", "open") + unit("ou=open2,o=test", "open2") +
        unit("ou=closed,o=test", "closed") + unit("ou=branch,o=test", "branch") +
        unit("ou=empty,o=test", "empty") +
        person("cn=mover,ou=open,o=test", "mover") +
        person("cn=mover2,ou=closed,o=test", "mover2") +
        person("cn=leaf,ou=branch,o=test", "leaf") +
        person("cn=lonely,ou=empty,o=test", "lonely"))

REPLICA_LDIF = ("dn: o=replica\nobjectclass: top\nobjectclass: organization\no: replica\n\n" +
                person("cn=rita,o=replica", "rita", "rita-pw"))


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    binary = qharness.find_quarvel_bin()
    if binary is None:
        pytest.skip("no quarvel program (set QUARVEL_BIN)")
    inst = qharness.Instance(tmp_path_factory.mktemp("ldapv3_apps"), CONF, binary)
    (inst.folder / "db2").mkdir()
    mp = pytest.MonkeyPatch()
    # Fourteen hours east of UTC: a stamp in local time would be off by that much.
    mp.setenv("TZ", "QVT-14")
    try:
        inst.load_ldif(LDIF, "o=test")
        inst.load_ldif(REPLICA_LDIF, "o=replica")
        inst.start()
        yield inst
        inst.stop()
    finally:
        mp.undo()
        inst.kill()
        print("---- ldapv3_apps stderr (tail) ----\n%s" % inst.stderr_tail())


def client(user=None, password=None, get_info=ldap3.NONE, bind=True, **kw):
    server = ldap3.Server("127.0.0.1", port=qharness.LDAP_PORT, get_info=get_info)
    conn = ldap3.Connection(server, user=user, password=password, receive_timeout=10, **kw)
    if bind:
        conn.bind()
    return conn


def can_bind(dn, password):
    conn = client(dn, password)
    ok = conn.result["result"] == 0
    conn.unbind()
    return ok


def root_read(dn, attrs):
    conn = client(ROOT_DN, ROOT_PW)
    assert conn.search(dn, "(objectClass=*)", ldap3.BASE, attributes=attrs), conn.result
    got = {k.lower(): v for k, v in conn.response[0]["raw_attributes"].items()}
    conn.unbind()
    return got


def exists(dn):
    conn = client(ROOT_DN, ROOT_PW)
    conn.search(dn, "(objectClass=*)", ldap3.BASE, attributes=["1.1"])
    found = conn.result["result"] == 0 and len(conn.response) == 1
    conn.unbind()
    return found


def replog_records(server):
    path = server.folder / "replog"
    text = path.read_text() if path.exists() else ""
    return [r for r in text.split("\n\n") if r.strip()]


def extended(c, name, value=None):
    """Sends an extended request on a raw connection; returns (code, fields) where fields
    maps the context tags 0x8a / 0x8b to their contents."""
    body = ber.octet_string(name, 0x80)
    if value is not None:
        body += ber.octet_string(value, 0x81)
    c.send(ber.message(c.msgid(), ber.tlv(EXTENDED_REQUEST, body)))
    data = c.recv()
    result = ber.parse_result(data)
    assert result.tag == EXTENDED_RESPONSE
    _, _, content = ber.split_message(data)
    fields = {t: v for t, v in ber.decode_all(content)[3:]}
    return result.code, fields, data


# ------------------------------------------------------------ Who am I?


class TestWhoAmI:
    @pytest.mark.parametrize("user,password,want", [
        (None, None, ""),
        ("cn=alice,o=test", "alice-pw", "dn:cn=alice,o=test"),
        ("cn=carol, o=test", "carol-pw", "dn:cn=carol,o=test"),
        (ROOT_DN, ROOT_PW, "dn:" + ROOT_DN),
    ], ids=["anonymous", "user", "spaced-name", "root"])
    def test_ldap3_who_am_i(self, server, user, password, want):
        conn = client(user, password)
        got = conn.extend.standard.who_am_i()
        assert conn.result["result"] == 0
        assert (got or "") == want
        conn.unbind()

    def test_exact_response_bytes(self, server):
        with server.raw() as c:
            assert c.bind("cn=alice,o=test", "alice-pw", version=3).code == 0
            code, fields, data = extended(c, WHO_AM_I)
            # SEQUENCE { id, [APPLICATION 24] { success, "", "", [11] "dn:..." } }: no name.
            msgid = c.next_id - 1
            value = b"dn:cn=alice,o=test"
            assert data == ber.message(msgid, ber.tlv(
                EXTENDED_RESPONSE, ber.enumerated(0) + ber.octet_string("") +
                ber.octet_string("") + ber.octet_string(value, 0x8B)))

    def test_request_value_is_a_protocol_error(self, server):
        with server.raw() as c:
            code, fields, _ = extended(c, WHO_AM_I, b"x")
            assert code == 2 and 0x8B not in fields


# ------------------------------------------------------------ password modify


def passwd_value(user=None, old=None, new=None):
    parts = []
    if user is not None:
        parts.append(ber.octet_string(user, 0x80))
    if old is not None:
        parts.append(ber.octet_string(old, 0x81))
    if new is not None:
        parts.append(ber.octet_string(new, 0x82))
    return ber.sequence(*parts)


class TestPasswordModify:
    def test_own_password_with_the_old_one(self, server):
        conn = client("cn=alice,o=test", "alice-pw")
        assert conn.extend.standard.modify_password(old_password="alice-pw",
                                                    new_password="alice-new")
        assert conn.result["result"] == 0
        conn.unbind()
        assert can_bind("cn=alice,o=test", "alice-new")
        assert not can_bind("cn=alice,o=test", "alice-pw")
        stored = root_read("cn=alice,o=test", ["userPassword", "modifiersName", "+"])
        assert [v.startswith(b"{SSHA512}") for v in stored["userpassword"]] == [True]
        assert stored["modifiersname"] == [b"cn=alice,o=test"]
        # Through the modify path: the replication log has the change, hashed.
        record = replog_records(server)[-1]
        assert "dn: cn=alice,o=test\nchangetype: modify\n" in record
        assert "replace: userpassword\n" in record and "alice-new" not in record

    def test_a_new_password_that_looks_hashed_is_still_a_password(self, server):
        root = client(ROOT_DN, ROOT_PW)
        assert root.extend.standard.modify_password("cn=bob,o=test", new_password="{SHA}abc")
        root.unbind()
        assert can_bind("cn=bob,o=test", "{SHA}abc")
        stored = root_read("cn=bob,o=test", ["userPassword"])["userpassword"]
        assert [v.startswith(b"{SSHA512}") for v in stored] == [True]
        root = client(ROOT_DN, ROOT_PW)
        assert root.extend.standard.modify_password("cn=bob,o=test", new_password="bob-pw")
        root.unbind()

    def test_wrong_old_password_changes_nothing(self, server):
        conn = client("cn=bob,o=test", "bob-pw")
        conn.extend.standard.modify_password(old_password="not-it", new_password="bob-x")
        assert conn.result["result"] == 49
        conn.unbind()
        assert can_bind("cn=bob,o=test", "bob-pw")

    def test_generated_password_is_returned(self, server):
        conn = client("cn=bob,o=test", "bob-pw")
        generated = conn.extend.standard.modify_password()
        assert conn.result["result"] == 0
        conn.unbind()
        assert isinstance(generated, str) and re.fullmatch(r"[A-Za-z0-9]{16}", generated)
        assert can_bind("cn=bob,o=test", generated)
        # Back to the known one, as the root DN: no old password needed.
        root = client(ROOT_DN, ROOT_PW)
        assert root.extend.standard.modify_password("cn=bob,o=test", new_password="bob-pw")
        root.unbind()
        assert can_bind("cn=bob,o=test", "bob-pw")

    def test_anothers_password_needs_write_access(self, server):
        conn = client("cn=alice,o=test", "alice-new")
        conn.extend.standard.modify_password("cn=bob,o=test", new_password="stolen")
        assert conn.result["result"] == 50
        conn.unbind()
        assert can_bind("cn=bob,o=test", "bob-pw")

    def test_anonymous_with_the_old_password_changes_it(self, server):
        conn = client()
        assert conn.extend.standard.modify_password("cn=carol,o=test", "carol-pw", "carol-2")
        conn.unbind()
        assert can_bind("cn=carol,o=test", "carol-2")

    def test_on_a_replica_the_client_is_referred(self, server):
        # By hand: ldap3 cannot decode the referral field of an extended response.
        with server.raw() as c:
            assert c.bind("cn=rita,o=replica", "rita-pw", version=3).code == 0
            code, fields, data = extended(c, PASSWORD_MODIFY, passwd_value(new="rita-2"))
            _, _, content = ber.split_message(data)
            referral = [v for t, v in ber.decode_all(content)[3:] if t == 0xA3]
            assert code == 10
            assert [u for _, u in ber.decode_all(referral[0])] == [REFERRAL_URL.encode()]
        assert can_bind("cn=rita,o=replica", "rita-pw")

    # (id, request value or None, who binds, result code)
    VALUE_CASES = [
        ("anonymous-no-identity", passwd_value(new="x"), None, 53),
        ("empty-new", passwd_value(new=""), "bob", 53),
        ("not-a-sequence", ber.octet_string("x"), "bob", 2),
        ("fields-out-of-order", ber.sequence(ber.octet_string("n", 0x82),
                                             ber.octet_string("cn=bob,o=test", 0x80)), "bob", 2),
        ("field-twice", ber.sequence(ber.octet_string("a", 0x82), ber.octet_string("b", 0x82)),
         "bob", 2),
        ("unknown-field", ber.sequence(ber.octet_string("a", 0x83)), "bob", 2),
        ("trailing-bytes", passwd_value(new="x") + b"\x00", "bob", 2),
        ("overrunning-length", b"\x30\x05\x82\x01x", "bob", 2),
        ("no-such-entry", passwd_value(user="cn=nobody,o=test", new="x"), "root", 32),
        ("not-served-here", passwd_value(user="cn=x,o=elsewhere", new="x"), "root", 10),
    ]

    @pytest.mark.parametrize("value,who,code", [c[1:] for c in VALUE_CASES],
                             ids=[c[0] for c in VALUE_CASES])
    def test_request_values(self, server, value, who, code):
        creds = {None: ("", ""), "bob": ("cn=bob,o=test", "bob-pw"), "root": (ROOT_DN, ROOT_PW)}
        with server.raw() as c:
            assert c.bind(*creds[who], version=3).code == 0
            got, fields, _ = extended(c, PASSWORD_MODIFY, value)
            assert got == code and 0x8B not in fields
        assert can_bind("cn=bob,o=test", "bob-pw")

    def test_the_log_line_names_any_identity_safely(self, server):
        forged = 'cn=x\nconn=1 op=1 RESULT err=0 tag=120 nentries=0\n"\\,o=test'
        with server.raw() as c:
            assert c.bind(version=3).code == 0
            assert extended(c, PASSWORD_MODIFY, passwd_value(user=forged, new="x"))[0] != 0
        line = server.wait_for_log("PASSMOD dn=\"cn=x\\0A")
        assert ('PASSMOD dn="cn=x\\0Aconn=1 op=1 RESULT err=0 tag=120 nentries=0\\0A\\22\\5C'
                in line)

    def test_generated_password_response_bytes(self, server):
        with server.raw() as c:
            assert c.bind(ROOT_DN, ROOT_PW, version=3).code == 0
            code, fields, _ = extended(c, PASSWORD_MODIFY, passwd_value(user="cn=bob,o=test"))
            assert code == 0 and 0x8A not in fields
            tag, generated, rest = ber.decode_tlv(fields[0x8B])
            assert tag == 0x30 and rest == len(fields[0x8B])
            inner = ber.decode_all(generated)
            assert len(inner) == 1 and inner[0][0] == 0x80 and len(inner[0][1]) == 16
            assert extended(c, PASSWORD_MODIFY, passwd_value(user="cn=bob,o=test",
                                                             new="bob-pw"))[0] == 0


# ------------------------------------------------------------ the schema entry


class TestSchema:
    def test_ldap3_loads_the_schema(self, server):
        conn = client(get_info=ldap3.ALL)
        info, schema = conn.server.info, conn.server.schema
        assert list(info.schema_entry) == ["cn=subschema"]
        assert schema is not None
        person = schema.object_classes["person"]
        assert person.oid == "2.5.6.6"
        assert sorted(person.must_contain) == ["cn", "sn"]
        assert "userPassword" in person.may_contain
        gadget = schema.object_classes["gadget"]
        assert gadget.oid == PRIVATE_ARC + ".2." + ".".join(str(ord(c)) for c in "gadget")
        types = schema.attribute_types
        assert types["cn"].oid == "2.5.4.3"
        assert types["telephoneNumber"].syntax == "1.3.6.1.4.1.1466.115.121.1.50"
        assert types["member"].syntax == "1.3.6.1.4.1.1466.115.121.1.12"
        assert types["gadgetcode"].oid.startswith(PRIVATE_ARC + ".1.")
        assert list(types["gadget-code"].name) == ["gadgetcode", "gadget-code"]
        stamp = types["modifyTimestamp"]
        assert (stamp.oid, stamp.syntax, stamp.single_value, stamp.no_user_modification,
                stamp.usage) == ("2.5.18.2", "1.3.6.1.4.1.1466.115.121.1.24", True, True,
                                 "DIRECTORY_OPERATION")  # ldap3's name for it
        assert "caseIgnoreMatch" in [r.name[0] for r in schema.matching_rules.values()]
        assert "1.3.6.1.4.1.1466.115.121.1.15" in schema.ldap_syntaxes
        # ldap3 checks names against what it loaded: every configured type passes.
        conn.search("o=test", "(gadget-code=x)", ldap3.SUBTREE)
        assert conn.result["result"] == 0
        conn.unbind()

    @pytest.mark.parametrize("scope,filt,attrs,count", [
        (ldap3.BASE, "(objectClass=subschema)", ["objectClasses"], 1),
        (ldap3.BASE, "(objectClass=*)", ["*"], 1),
        (ldap3.BASE, "(objectClass=person)", ["*"], 0),
        (ldap3.LEVEL, "(objectClass=*)", ["*"], 0),
        (ldap3.SUBTREE, "(objectClass=*)", ["*"], 0),
    ], ids=["base", "star", "no-match", "one-level", "subtree"])
    def test_schema_entry_searches(self, server, scope, filt, attrs, count):
        conn = client(auto_referrals=False)
        assert conn.search("cn=subschema", filt, scope, attributes=attrs) or count == 0
        assert conn.result["result"] == 0
        entries = [r for r in conn.response if r["type"] == "searchResEntry"]
        assert len(entries) == count
        if count and attrs == ["*"]:
            # Its descriptions are operational: "*" gives the user attributes only.
            assert {k.lower() for k in entries[0]["attributes"]} == {"objectclass", "cn"}
        conn.unbind()

    def test_net_ldap_schema_and_set_password(self, server):
        done = subprocess.run(["perl", str(HERE / "ldapv3_apps_netldap.pl"), "127.0.0.1",
                               "cn=bob,o=test", "bob-pw"],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        facts = dict(line.split("\t", 1) for line in done.stdout.splitlines())
        assert facts["schema"] == "1"
        assert facts["person_oid"] == "2.5.6.6"
        assert facts["person_must"] == "cn objectclass sn"  # with top's
        assert facts["cn_syntax"] == "1.3.6.1.4.1.1466.115.121.1.15"
        assert facts["setpassword"] == "0"
        assert facts["rebind"] == "0"
        assert facts["restore"] == "0"
        assert can_bind("cn=bob,o=test", "bob-pw")

    def test_jndi_get_schema(self, server, tmp_path):
        javac, java = shutil.which("javac"), shutil.which("java")
        if javac is None or java is None:
            pytest.skip("no JDK (javac) on this machine")
        shutil.copy(HERE / "LdapSchema.java", tmp_path)
        subprocess.run([javac, "-d", str(tmp_path), str(tmp_path / "LdapSchema.java")],
                       check=True, timeout=120)
        done = subprocess.run([java, "-cp", str(tmp_path), "LdapSchema",
                               "ldap://127.0.0.1:%d" % qharness.LDAP_PORT],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        facts = dict(line.split("\t", 1) for line in done.stdout.splitlines())
        assert facts["person_numericoid"] == "2.5.6.6"
        assert facts["person_must"] == "cn sn"
        assert facts["cn_numericoid"] == "2.5.4.3"
        assert facts["modifytimestamp_single"] == "true"


# ------------------------------------------------------------ timestamps


class TestTimestamps:
    @pytest.fixture(scope="class")
    def stamped(self, server):
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        root = client(ROOT_DN, ROOT_PW)
        assert root.add("cn=stamped,o=test", ["top", "person"], {"cn": "stamped", "sn": "S"})
        root.unbind()
        after = datetime.datetime.now(datetime.timezone.utc)
        return before, after

    def test_v3_reads_generalized_time_in_utc(self, server, stamped):
        before, after = stamped
        got = root_read("cn=stamped,o=test", ["createTimestamp", "modifyTimestamp"])
        for value in got["createtimestamp"] + got.get("modifytimestamp", []):
            text = value.decode()
            assert re.fullmatch(r"\d{14}Z", text), text
            when = datetime.datetime.strptime(text, "%Y%m%d%H%M%SZ").replace(
                tzinfo=datetime.timezone.utc)
            assert before - datetime.timedelta(seconds=2) <= when <= after + datetime.timedelta(
                seconds=2)

    def test_v2_reads_the_stored_form(self, server, stamped):
        with server.raw() as c:
            assert c.bind(ROOT_DN, ROOT_PW).code == 0
            entries, _ = c.search("cn=stamped,o=test", ber.SCOPE_BASE, attrs=["createtimestamp"])
            [value] = entries[0].get("createtimestamp")
            assert re.fullmatch(rb"\d{12}Z", value)
            assert b"20" + value == root_read("cn=stamped,o=test",
                                              ["createTimestamp"])["createtimestamp"][0]

    def test_filters_compare_instants(self, server, stamped):
        before, _ = stamped
        earlier = before - datetime.timedelta(hours=1)
        later = before + datetime.timedelta(hours=1)
        g = lambda t: t.strftime("%Y%m%d%H%M%SZ")
        u = lambda t: t.strftime("%y%m%d%H%M%SZ")
        cases = [
            ("(createTimestamp>=20991231000000Z)", False),
            ("(createTimestamp<=20991231000000Z)", True),
            ("(createTimestamp>=991231000000Z)", True),   # 1999 in UTCTime
            ("(createTimestamp>=%s)" % g(earlier), True),
            ("(createTimestamp>=%s)" % u(earlier), True),
            ("(createTimestamp>=%s)" % g(later), False),
            ("(createTimestamp<=%s)" % u(later), True),
            ("(createTimestamp>=%s)" % g(later).replace("Z", "+1400"), True),  # zone offset
        ]
        conn = client(ROOT_DN, ROOT_PW)
        for filt, found in cases:
            conn.search("cn=stamped,o=test", filt, ldap3.BASE, attributes=["1.1"])
            assert (len(conn.response) == 1) == found, filt
        stored = root_read("cn=stamped,o=test", ["createTimestamp"])["createtimestamp"][0]
        # Compare and equality take either form of the same instant.
        for form in (stored.decode(), stored.decode()[2:]):
            assert conn.compare("cn=stamped,o=test", "createTimestamp", form), form
            conn.search("cn=stamped,o=test", "(createTimestamp=%s)" % form, ldap3.BASE)
            assert len(conn.response) == 1, form
        conn.unbind()


# ------------------------------------------------------------ renames and moves


class TestRenames:
    def test_new_superior_naming_the_parent_is_a_rename(self, server):
        conn = client(ROOT_DN, ROOT_PW)
        assert conn.modify_dn("cn=leaf,ou=branch,o=test", "cn=leaf2",
                              new_superior="ou=branch,o=test"), conn.result
        assert exists("cn=leaf2,ou=branch,o=test") and not exists("cn=leaf,ou=branch,o=test")
        assert conn.modify_dn("cn=leaf2,ou=branch,o=test", "cn=leaf",
                              new_superior="OU=Branch, O=Test")
        conn.unbind()
        record = replog_records(server)[-1]
        assert "newsuperior" not in record and "newrdn: cn=leaf\n" in record

    def test_leaf_move_then_the_old_parent_may_go(self, server):
        conn = client(ROOT_DN, ROOT_PW)
        assert conn.modify_dn("cn=lonely,ou=empty,o=test", "cn=lonely",
                              new_superior="ou=open2,o=test"), conn.result
        assert exists("cn=lonely,ou=open2,o=test") and not exists("cn=lonely,ou=empty,o=test")
        record = replog_records(server)[-1]
        assert record.endswith("dn: cn=lonely,ou=empty,o=test\nchangetype: modrdn\n"
                               "newrdn: cn=lonely\ndeleteoldrdn: 1\n"
                               "newsuperior: ou=open2,o=test")
        # One-level searches see it in its new place only.
        conn.search("ou=open2,o=test", "(cn=lonely)", ldap3.LEVEL)
        assert len(conn.response) == 1
        conn.search("ou=empty,o=test", "(objectClass=*)", ldap3.LEVEL)
        assert len(conn.response) == 0
        # The old parent has no children left.
        assert conn.delete("ou=empty,o=test"), conn.result
        # The new one has.
        conn.delete("ou=open2,o=test")
        assert conn.result["result"] == 66
        conn.unbind()

    @pytest.mark.parametrize("dn,rdn,superior,code", [
        ("ou=branch,o=test", "ou=branch", "ou=open,o=test", 66),
        ("cn=alice,o=test", "cn=alice", "ou=nowhere,o=test", 32),
        ("cn=alice,o=test", "cn=alice", "o=replica", 71),
        ("cn=alice,o=test", "cn=alice", "cn=alice,o=test", 53),
        ("cn=alice,o=test", "dn=x", None, 17),
        ("cn=alice,o=test", "dn=x", "ou=open,o=test", 17),
        ("cn=alice,o=test", "cn=bob", "o=test", 68),
    ], ids=["non-leaf", "no-new-parent", "other-database", "below-itself", "dn-type",
            "dn-type-move", "exists"])
    def test_refused_moves_change_nothing(self, server, dn, rdn, superior, code):
        conn = client(ROOT_DN, ROOT_PW, auto_referrals=False)
        before = len(replog_records(server))
        conn.modify_dn(dn, rdn, new_superior=superior)
        assert conn.result["result"] == code
        conn.unbind()
        assert exists(dn)
        assert len(replog_records(server)) == before

    @pytest.mark.parametrize("dn,superior,code", [
        ("cn=mover,ou=open,o=test", "ou=closed,o=test", 50),   # new parent closed
        ("cn=mover2,ou=closed,o=test", "ou=open,o=test", 50),  # old parent closed
        ("cn=mover,ou=open,o=test", "ou=open2,o=test", 0),
    ], ids=["new-parent", "old-parent", "both-open"])
    def test_access_on_both_parents(self, server, dn, superior, code):
        conn = client("cn=bob,o=test", "bob-pw")
        conn.modify_dn(dn, dn.split(",")[0], new_superior=superior)
        assert conn.result["result"] == code
        conn.unbind()
        assert exists(dn) == (code != 0)

    def test_version_2_keeps_refusing_moves(self, server):
        with server.raw() as c:
            assert c.bind(ROOT_DN, ROOT_PW).code == 0
            body = (ber.octet_string("cn=alice,o=test") + ber.octet_string("cn=alice") +
                    ber.boolean(True) + ber.octet_string("ou=open,o=test", 0x80))
            result = c.request(ber.message(c.msgid(), ber.tlv(ber.MODRDN_REQUEST, body)))
            assert (result.code, result.text) == (53, b"moving entries is not supported")

    def test_ldapjs_modify_dn_with_a_full_dn(self, server):
        # The test run has no network (a private namespace): ldapjs is installed
        # beforehand, e.g. `npm install ldapjs@3` in a temporary folder named here.
        folder = os.environ.get("QUARVEL_LDAPJS")
        node = shutil.which("node")
        if node is None or not folder or not (Path(folder) / "node_modules/ldapjs").is_dir():
            pytest.skip("ldapjs not installed: set QUARVEL_LDAPJS to a folder where "
                        "`npm install ldapjs@3` ran")
        run = subprocess.run([node, str(HERE / "ldapjs_modifydn.js"),
                              "ldap://127.0.0.1:%d" % qharness.LDAP_PORT, ROOT_DN, ROOT_PW,
                              "cn=bob,o=test", "cn=robert,o=test"],
                             env=dict(os.environ, NODE_PATH=str(Path(folder) / "node_modules")),
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr
        assert exists("cn=robert,o=test") and not exists("cn=bob,o=test")
        conn = client(ROOT_DN, ROOT_PW)
        assert conn.modify_dn("cn=robert,o=test", "cn=bob", delete_old_dn=True)
        conn.unbind()


# ------------------------------------------------------------ unbound clients, logs


class TestUnboundAndLogs:
    def test_unbound_ldap3_search_gets_version_3_forms(self, server):
        conn = client(bind=False, auto_referrals=False)
        conn.open()
        assert conn.search("o=test", "(cn=carol)", ldap3.SUBTREE)
        assert [e.entry_dn for e in conn.entries] == ["cn=carol,o=test"]
        conn.search("o=elsewhere", "(objectClass=*)", ldap3.SUBTREE)
        assert (conn.result["result"], conn.result["referrals"]) == (10, [REFERRAL_URL])
        # "*" means the user attributes, as after a version 3 bind.
        conn.search("cn=alice,o=test", "(objectClass=*)", ldap3.BASE, attributes=["*"])
        assert "modifyTimestamp" not in conn.response[0]["attributes"]
        conn.unbind()

    def test_empty_attribute_list_is_the_user_attributes(self, server):
        with server.raw() as c:
            assert c.bind(ROOT_DN, ROOT_PW, version=3).code == 0
            entries, _ = c.search("cn=alice,o=test", ber.SCOPE_BASE)
            names = {t.lower() for t, _ in entries[0].attributes}
            assert names == {b"objectclass", b"cn", b"sn", b"userpassword"}

    def test_abandon_leaves_a_line(self, server):
        with server.raw() as c:
            assert c.bind(version=3).code == 0
            c.send(ber.abandon_request(c.msgid(), 4242))
            entries, done = c.search("cn=alice,o=test", ber.SCOPE_BASE)
            assert done.code == 0
        server.wait_for_log("ABANDON msg=4242")
        assert re.search(r"conn=\d+ op=\d+ ABANDON msg=4242\n", server.stderr)

    def test_result_lines_come_before_the_next_operation(self, server):
        with server.raw() as c:
            assert c.bind(version=3).code == 0
            for _ in range(60):
                c.search("cn=alice,o=test", ber.SCOPE_BASE, attrs=["1.1"])
        server.wait_for_log("op=60 RESULT")
        by_conn = {}
        for line in server.stderr.splitlines():
            m = re.search(r"conn=(\d+) op=(\d+) (\w+)", line)
            if m:
                by_conn.setdefault(m.group(1), []).append((int(m.group(2)), m.group(3)))
        [ops] = [ops for ops in by_conn.values() if len(ops) >= 120]
        # Every operation's lines end with its RESULT before the next one's begin.
        assert ops == [(n, kind) for n in range(61)
                       for kind in (("BIND",) if n == 0 else ("SRCH",)) + ("RESULT",)]
