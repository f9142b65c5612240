"""End-to-end tests of the update and compare requests: every result code they send, the
last-modification attributes, replicas and their update DN, the replication log byte for
byte, schema checking, persistence across a restart, concurrent modifications, renames
and stored passwords.

Each test runs its own server (console mode, port 389 in a private network namespace)
and talks to it with hand-made BER (for exact result codes and texts) or python3-ldap3
(protocol version 2).
"""

import random
import re
import socket
import threading
import time

import ldap3
import pytest

import ber
import qharness

# Until the listener and the database's update operations are in the tree, the server
# cannot answer these requests.
_SOURCE = qharness.Path(qharness.os.environ.get("QUARVEL_SOURCE", qharness.SOURCE_DIR))
if not ((_SOURCE / "src/frontend/listener.cc").exists()
        and (_SOURCE / "src/backend/ldbm/ldbm_add.cc").exists()):
    pytest.skip("the front end or the database updates are not built yet", allow_module_level=True)

ROOT_DN = qharness.TEST_ROOT_DN
ROOT_PW = qharness.TEST_ROOT_PW
REFERRAL = b"Referral:\nldap://elsewhere.example/"

SCHEMA = "attribute telephonenumber tel\nattribute userpassword ces\n" + qharness.TEST_OBJECT_CLASSES


def conf(extra_global="", extra_db="", schema=False, acl=""):
    return (
        "loglevel 256\n"
        "referral ldap://elsewhere.example/\n"
        + (SCHEMA + "schemacheck on\n" if schema else SCHEMA)
        + extra_global
        + "database ldbm\n"
        'suffix "o=test"\n'
        "directory @DB@\n"
        'rootdn "cn=root, o=test"\n'
        "rootpw " + ROOT_PW + "\n"
        + acl
        + "access to attrs=userpassword by self write by * compare\n"
        "access to * by self write by * read\n"
        + extra_db
    )


def add(c, dn, attrs):
    return c.request(ber.add_request(c.msgid(), dn, attrs))


def modify(c, dn, changes):
    return c.request(ber.modify_request(c.msgid(), dn, changes))


def delete(c, dn):
    return c.request(ber.delete_request(c.msgid(), dn))


def modrdn(c, dn, newrdn, delete_old=True):
    return c.request(ber.modrdn_request(c.msgid(), dn, newrdn, delete_old))


def compare(c, dn, attr, value):
    return c.request(ber.compare_request(c.msgid(), dn, attr, value))


def entry(c, dn):
    """The entry at dn (a base search), or None when there is none."""
    entries, done = c.search(dn, ber.SCOPE_BASE)
    if done.code == 32:
        return None
    assert done.code == 0, done
    assert len(entries) == 1
    return entries[0]


def values(e, attr):
    return sorted(e.get(attr) or [])


PEOPLE = [
    ("o=test", [("objectclass", ["top", "organization"]), ("o", ["test"])]),
    ("cn=alice, o=test", [("objectclass", ["top", "person"]), ("cn", ["alice"]),
                          ("sn", ["smith"]), ("userpassword", ["alicepw"])]),
    ("cn=bob, o=test", [("objectclass", ["top", "person"]), ("cn", ["bob"]), ("sn", ["jones"]),
                        ("telephonenumber", ["555 1212"])]),
]


def populate(server):
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        for dn, attrs in PEOPLE:
            assert add(c, dn, attrs).code == 0, dn


# ------------------------------------------------------------ result codes


def test_result_codes_of_updates(instance_factory):
    server = instance_factory(conf(schema=True))
    populate(server)
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        person = [("objectclass", ["top", "person"]), ("cn", ["x"]), ("sn", ["y"])]
        # 68: the entry exists.
        assert add(c, "cn=bob,o=test", person).code == 68
        # 32 with the nearest existing ancestor as matched DN.
        r = add(c, "cn=x, ou=missing, o=test", person)
        assert (r.code, r.matched) == (32, b"o=test")
        # 65: a required attribute is missing.
        assert add(c, "cn=x,o=test", [("objectclass", ["top", "person"]), ("cn", ["x"])]).code == 65
        # 9 with the referral for a DN no database holds.
        r = add(c, "cn=x,o=elsewhere", person)
        assert (r.code, r.matched, r.text) == (9, b"", REFERRAL)
        for r in (delete(c, "cn=x,o=elsewhere"), modrdn(c, "cn=x,o=elsewhere", "cn=y"),
                  modify(c, "cn=x,o=elsewhere", [(ber.MOD_ADD, "cn", ["z"])]),
                  compare(c, "cn=x,o=elsewhere", "cn", "x")):
            assert (r.code, r.text) == (9, REFERRAL)
        # 2: malformed requests, each with its text.
        r = add(c, "cn=x,o=test", [("objectclass", ["top", "person"]), ("cn", [])])
        assert (r.code, r.text) == (2, b"")
        r = modify(c, "cn=bob,o=test", [(3, "cn", ["z"])])
        assert (r.code, r.text) == (2, b"unrecognized modify operation")
        r = modify(c, "cn=bob,o=test", [(ber.MOD_REPLACE, "description", [])])
        assert (r.code, r.text) == (2, b"no values given")
        # 20: the value is there already; 16: values or attributes that are not.
        assert modify(c, "cn=bob,o=test", [(ber.MOD_ADD, "sn", ["JONES"])]).code == 20
        assert modify(c, "cn=bob,o=test", [(ber.MOD_DELETE, "sn", ["nobody"])]).code == 16
        assert modify(c, "cn=bob,o=test", [(ber.MOD_DELETE, "description", [])]).code == 16
        assert modify(c, "cn=nobody,o=test", [(ber.MOD_ADD, "sn", ["a"])]).code == 32
        # 6, 5 and 16 from compare; the telephone syntax ignores spaces and hyphens.
        assert compare(c, "cn=bob,o=test", "sn", "Jones").code == 6
        assert compare(c, "cn=bob,o=test", "sn", "smith").code == 5
        assert compare(c, "cn=bob,o=test", "telephonenumber", "555-1212").code == 6
        assert compare(c, "cn=bob,o=test", "description", "x").code == 16
        assert compare(c, "cn=nobody,o=test", "sn", "x").code == 32
        # 65: a modify that removes a required attribute.
        assert modify(c, "cn=bob,o=test", [(ber.MOD_DELETE, "sn", [])]).code == 65
        # 66: an entry with children; 32: deleting or renaming what is not there.
        assert delete(c, "o=test").code == 66
        assert delete(c, "cn=nobody,o=test").code == 32
        assert modrdn(c, "cn=nobody,o=test", "cn=other").code == 32
        # 68: renaming onto an existing DN.
        assert modrdn(c, "cn=bob,o=test", "cn=alice").code == 68
        # 0 for each kind of update.
        assert add(c, "cn=x,o=test", person).code == 0
        assert modify(c, "cn=x,o=test", [(ber.MOD_ADD, "description", ["d"])]).code == 0
        assert modrdn(c, "cn=x,o=test", "cn=z").code == 0
        assert delete(c, "cn=z,o=test").code == 0
    # 50: an anonymous client may read but not write; the suffix entry only for the root.
    with server.raw() as c:
        assert add(c, "cn=y,o=test", person).code == 50
        assert delete(c, "cn=bob,o=test").code == 50
        assert modify(c, "cn=bob,o=test", [(ber.MOD_ADD, "description", ["d"])]).code == 50
        assert c.bind("cn=alice,o=test", "alicepw").code == 0
        assert modify(c, "cn=bob,o=test", [(ber.MOD_ADD, "description", ["d"])]).code == 50
        assert modify(c, "cn=alice,o=test", [(ber.MOD_ADD, "description", ["mine"])]).code == 0


def test_suffix_entry_only_for_the_root(instance_factory):
    server = instance_factory(conf())
    with server.raw() as c:
        assert add(c, "o=test", PEOPLE[0][1]).code == 50
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert add(c, "o=test", PEOPLE[0][1]).code == 0


def test_without_referral_refusals_have_no_text(instance_factory):
    server = instance_factory(conf().replace("referral ldap://elsewhere.example/\n", ""))
    with server.raw() as c:
        assert c.bind().code == 0  # a version 2 client binds first
        r = add(c, "cn=x,o=elsewhere", [("cn", ["x"])])
        assert (r.code, r.text) == (9, b"")


# ------------------------------------------------------------ lastmod


def test_lastmod_on_stamps_creation_and_modification(instance_factory):
    server = instance_factory(conf(extra_db="lastmod on\n", acl="access to * by * write\n"))
    populate(server)
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        e = entry(c, "cn=bob,o=test")
        assert values(e, "creatorsname") == [ROOT_DN.encode()]
        stamp = values(e, "createtimestamp")
        assert len(stamp) == 1 and re.fullmatch(rb"\d{12}Z", stamp[0])
        assert e.get("modifiersname") is None
        # A client's own modifiersname is replaced.
        assert modify(c, "cn=bob,o=test", [(ber.MOD_ADD, "description", ["d"]),
                                           (ber.MOD_REPLACE, "modifiersname", ["cn=liar"])]).code == 0
        e = entry(c, "cn=bob,o=test")
        assert values(e, "modifiersname") == [ROOT_DN.encode()]
        assert re.fullmatch(rb"\d{12}Z", values(e, "modifytimestamp")[0])
    with server.raw() as c:  # anonymous, allowed to write by the first rule
        assert c.bind().code == 0  # a version 2 client binds first
        person = [("objectclass", ["top", "person"]), ("cn", ["anon"]), ("sn", ["a"])]
        # Only the server (or the root DN) sets the creation attributes.
        assert add(c, "cn=anon,o=test", person + [("creatorsname", ["cn=liar"])]).code == 19
        assert add(c, "cn=anon,o=test", person).code == 0
        assert values(entry(c, "cn=anon,o=test"), "creatorsname") == [b"NULLDN"]


def test_lastmod_off_adds_nothing(instance_factory):
    server = instance_factory(conf(extra_global="lastmod on\n", extra_db="lastmod off\n"))
    populate(server)
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert modify(c, "cn=bob,o=test", [(ber.MOD_ADD, "description", ["d"])]).code == 0
        e = entry(c, "cn=bob,o=test")
        for attr in ("creatorsname", "createtimestamp", "modifiersname", "modifytimestamp"):
            assert e.get(attr) is None, attr


# ------------------------------------------------------------ replicas


def test_replica_takes_updates_only_from_its_update_dn(instance_factory):
    server = instance_factory(conf(extra_db="lastmod on\n"))
    populate(server)
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert add(c, "cn=updater,o=test", [("objectclass", ["top", "person"]),
                                            ("cn", ["updater"]), ("sn", ["u"]),
                                            ("userpassword", ["updpw"])]).code == 0
    server.stop()
    # The update DN gets no rights of its own: the access rules give them.
    server.write_conf(conf(extra_db='lastmod on\nupdatedn "CN=Updater, o=test"\n',
                           acl='access to * by dn="cn=updater,o=test" write by * read\n'))
    server.start()
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        r = modify(c, "cn=bob,o=test", [(ber.MOD_ADD, "description", ["no"])])
        assert (r.code, r.text) == (9, REFERRAL)
        assert (delete(c, "cn=bob,o=test").code, add(c, "cn=n,o=test", [("cn", ["n"])]).code,
                modrdn(c, "cn=bob,o=test", "cn=b2").code) == (9, 9, 9)
        assert compare(c, "cn=bob,o=test", "sn", "jones").code == 6  # compare is served
    with server.raw() as c:
        assert c.bind("cn=updater,o=test", "updpw").code == 0
        assert modify(c, "cn=bob,o=test", [(ber.MOD_ADD, "description", ["yes"])]).code == 0
        e = entry(c, "cn=bob,o=test")
        assert values(e, "description") == [b"yes"]
        assert e.get("modifiersname") is None  # a replica keeps the master's stamps


# ------------------------------------------------------------ replication log


def records(path):
    """The records of the log, each a list of lines; each time line is checked against the
    clock and given as b"time"."""
    text = path.read_bytes()
    assert text.endswith(b"\n\n") or text == b""
    out = []
    now = time.time()
    for rec in text[:-2].split(b"\n\n") if text else []:
        lines = rec.split(b"\n")
        kept = []
        for line in lines:
            m = re.fullmatch(rb"time: (\d+)", line)
            if m:
                assert abs(int(m.group(1)) - now) < 600
                line = b"time"
            kept.append(line)
        out.append(kept)
    return out


def test_replication_log_records(instance_factory):
    server = instance_factory(conf(extra_db="replogfile @FOLDER@/replog\n"
                                            "replica host=r1.example:389\n"
                                            "replica host=r2.example\n"))
    log = server.folder / "replog"
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert add(c, "o=test", PEOPLE[0][1]).code == 0
        assert add(c, "CN=Bob ,  o=test", PEOPLE[2][1]).code == 0
        assert modify(c, "CN=Bob ,  o=test", [(ber.MOD_ADD, "description", ["two\nlines"]),
                                              (ber.MOD_DELETE, "telephonenumber", [])]).code == 0
        assert modrdn(c, "CN=Bob ,  o=test", "cn=Robert", True).code == 0
        assert delete(c, "cn=Robert, o=test").code == 0
        # Failures write nothing.
        assert delete(c, "cn=Robert, o=test").code == 32
    replicas = [b"replica: r1.example:389", b"replica: r2.example", b"time"]
    assert records(log) == [
        replicas + [b"dn: o=test", b"changetype: add", b"objectclass: top",
                    b"objectclass: organization", b"o: test"],
        replicas + [b"dn: CN=Bob ,  o=test", b"changetype: add", b"objectclass: top",
                    b"objectclass: person", b"cn: bob", b"sn: jones",
                    b"telephonenumber: 555 1212"],
        replicas + [b"dn: CN=Bob,o=test", b"changetype: modify", b"add: description",
                    b"description:: dHdvCmxpbmVz", b"-", b"delete: telephonenumber", b"-"],
        replicas + [b"dn: CN=Bob ,  o=test", b"changetype: modrdn", b"newrdn: cn=Robert",
                    b"deleteoldrdn: 1"],
        replicas + [b"dn: cn=Robert, o=test", b"changetype: delete"],
    ]
    assert (server.folder / "replog.lock").read_bytes() == b""


def test_no_replication_log_without_replogfile(instance_factory):
    server = instance_factory(conf())
    populate(server)
    server.stop()
    assert not [p for p in server.folder.rglob("*") if "replog" in p.name or p.suffix == ".lock"]


# ------------------------------------------------------------ persistence and renames


def test_every_kind_of_change_survives_a_restart(instance_factory):
    server = instance_factory(conf())
    populate(server)
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert add(c, "cn=carol,o=test", [("objectclass", ["top", "person"]), ("cn", ["carol"]),
                                          ("sn", ["white"])]).code == 0
        assert modify(c, "cn=alice,o=test", [(ber.MOD_ADD, "description", ["a1", "a2"]),
                                             (ber.MOD_REPLACE, "sn", ["smythe"])]).code == 0
        assert modify(c, "cn=alice,o=test", [(ber.MOD_DELETE, "description", ["a1"])]).code == 0
        assert modrdn(c, "cn=bob,o=test", "cn=robert").code == 0
        assert delete(c, "cn=carol,o=test").code == 0
    server.stop()
    server.start()
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        alice = entry(c, "cn=alice,o=test")
        assert values(alice, "description") == [b"a2"]
        assert values(alice, "sn") == [b"smythe"]
        assert entry(c, "cn=carol,o=test") is None
        assert entry(c, "cn=bob,o=test") is None
        robert = entry(c, "cn=robert,o=test")
        assert robert is not None and values(robert, "sn") == [b"jones"]
        # The search by the subtree finds every remaining entry once.
        entries, done = c.search("o=test", ber.SCOPE_SUB)
        assert done.code == 0
        assert sorted(e.dn.lower().replace(b" ", b"") for e in entries) == [
            b"cn=alice,o=test", b"cn=robert,o=test", b"o=test"]


def test_renamed_entry_is_found_by_its_new_rdn(instance_factory):
    server = instance_factory(conf())
    populate(server)
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert modrdn(c, "cn=bob, o=test", "cn=bobby", False).code == 0
        assert entry(c, "cn=bob,o=test") is None
        e = entry(c, "cn=bobby,o=test")
        assert e is not None
        # The new RDN's value joins the entry; the old one stays without delete-old-RDN.
        assert sorted(values(e, "cn")) == [b"bob", b"bobby"]
        assert compare(c, "cn=bobby,o=test", "sn", "jones").code == 6
        for f in (ber.f_eq("sn", "jones"), ber.f_eq("cn", "bobby")):
            entries, done = c.search("o=test", ber.SCOPE_ONE, f)
            assert done.code == 0 and [e.dn.lower().replace(b" ", b"") for e in entries] == [
                b"cn=bobby,o=test"]
        # With delete-old-RDN the old value goes, and the old name no longer finds it.
        assert modrdn(c, "cn=bobby, o=test", "cn=robert", True).code == 0
        assert sorted(values(entry(c, "cn=robert,o=test"), "cn")) == [b"bob", b"robert"]
        entries, done = c.search("o=test", ber.SCOPE_SUB, ber.f_eq("cn", "bobby"))
        assert done.code == 0 and entries == []


# ------------------------------------------------------------ failures and concurrency


def test_failed_modify_changes_nothing(instance_factory):
    server = instance_factory(conf())
    populate(server)
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        before = entry(c, "cn=bob,o=test").attributes
        r = modify(c, "cn=bob,o=test", [(ber.MOD_ADD, "description", ["new"]),
                                        (ber.MOD_REPLACE, "telephonenumber", ["1"]),
                                        (ber.MOD_ADD, "sn", ["jones"])])
        assert r.code == 20
        assert entry(c, "cn=bob,o=test").attributes == before
    server.stop()
    server.start()
    with server.raw() as c:
        assert entry(c, "cn=bob,o=test").attributes == before


def test_concurrent_modifications_of_one_entry_lose_nothing(instance_factory):
    server = instance_factory(conf())
    populate(server)
    per_client = 40
    errors = []

    def work(tag):
        try:
            with server.raw(timeout=30) as c:
                assert c.bind(ROOT_DN, ROOT_PW).code == 0
                for i in range(per_client):
                    r = modify(c, "cn=bob,o=test",
                               [(ber.MOD_ADD, "description", ["%s-%d" % (tag, i)])])
                    assert r.code == 0, r
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors, errors
    expected = sorted(("%s-%d" % (t, i)).encode() for t in "ab" for i in range(per_client))
    with server.raw() as c:
        assert values(entry(c, "cn=bob,o=test"), "description") == expected
    server.stop()
    server.start()
    with server.raw() as c:
        assert values(entry(c, "cn=bob,o=test"), "description") == expected


def test_searches_racing_deletes_and_renames_leave_a_consistent_directory(instance_factory):
    # Readers load entries into the cache while other clients delete, rename and add
    # the same few names. A reader must never put back into the cache an entry that was
    # deleted or renamed while it read it: that answered later deletes with
    # operationsError and pointed the DN at the vanished record.
    server = instance_factory(conf())
    populate(server)
    stop = threading.Event()
    errors = []
    person = lambda n: [("objectclass", ["top", "person"]), ("cn", ["s%d" % n]), ("sn", ["x"])]

    def work(seed):
        rnd = random.Random(seed)
        try:
            with server.raw(timeout=30) as c:
                assert c.bind(ROOT_DN, ROOT_PW).code == 0
                while not stop.is_set():
                    n = rnd.randrange(12)
                    dn = "cn=s%d,o=test" % n
                    op = rnd.randrange(5)
                    if op == 0:
                        r = add(c, dn, person(n))
                    elif op == 1:
                        r = modify(c, dn, [(ber.MOD_REPLACE, "sn", ["y%d" % seed])])
                    elif op == 2:
                        r = delete(c, dn)
                    elif op == 3:
                        r = modrdn(c, dn, "cn=s%d" % rnd.randrange(12), True)
                    else:
                        _, r = c.search("o=test", ber.SCOPE_SUB, ber.f_substrings("cn", "s"))
                    assert r.code in (0, 20, 32, 68), r
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(10)]
    for t in threads:
        t.start()
    time.sleep(6)
    stop.set()
    for t in threads:
        t.join(60)
    assert not errors, errors[:3]
    for restart in (False, True):
        if restart:
            server.stop()
            server.start()
        with server.raw() as c:
            assert c.bind(ROOT_DN, ROOT_PW).code == 0
            found, done = c.search("o=test", ber.SCOPE_ONE, ber.f_substrings("cn", "s"))
            assert done.code == 0
            for e in found:  # every entry found is reachable by its name
                assert entry(c, e.dn.decode()) is not None, e.dn
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        for e in found:
            assert delete(c, e.dn.decode()).code == 0, e.dn


def test_an_abandoned_update_is_done_completely_or_not_at_all(instance_factory):
    # Each modify is followed at once by an abandon of it. Whether the abandon comes
    # in time is up to the threads; what must hold is that a change is in the entry
    # exactly when its success was answered, and an abandoned one sends nothing.
    server = instance_factory(conf())
    populate(server)
    value_of = {}
    answered = set()
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        for i in range(40):
            msgid = c.msgid()
            value_of[msgid] = b"v%d" % i
            c.send(ber.modify_request(msgid, "cn=bob,o=test",
                                      [(ber.MOD_ADD, "description", ["v%d" % i])])
                   + ber.abandon_request(c.msgid(), msgid))
        # Collect the answers until the connection has been quiet for a while (every
        # modify has then ended), then read the entry.
        while True:
            try:
                data = c.recv(timeout=2)
            except socket.timeout:
                break
            msgid, tag, _ = ber.split_message(data)
            assert tag == ber.MODIFY_RESPONSE and msgid in value_of
            r = ber.parse_result(data)
            assert r.code == 0, r
            answered.add(msgid)
        stored = set(values(entry(c, "cn=bob,o=test"), "description"))
    assert stored == {value_of[m] for m in answered}


def test_acknowledged_updates_survive_a_killed_server(instance_factory):
    # The process is killed without any chance to close its files: everything answered
    # with success before must be there after a restart, and new adds must get ids of
    # their own (none may take over a stored entry's id).
    server = instance_factory(conf())
    populate(server)
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        for i in range(20):
            dn = "cn=k%d,o=test" % i
            assert add(c, dn, [("objectclass", ["top", "person"]), ("cn", ["k%d" % i]),
                               ("sn", ["before"])]).code == 0
        assert modify(c, "cn=k3,o=test", [(ber.MOD_REPLACE, "sn", ["changed"])]).code == 0
        assert delete(c, "cn=k4,o=test").code == 0
        assert modrdn(c, "cn=k5,o=test", "cn=k5b", True).code == 0
    server.kill()
    server.start()
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        for i in range(20):
            e = entry(c, "cn=k%d,o=test" % i)
            assert (e is None) == (i in (4, 5)), i
        assert values(entry(c, "cn=k3,o=test"), "sn") == [b"changed"]
        assert values(entry(c, "cn=k5b,o=test"), "cn") == [b"k5b"]
        for i in range(20, 30):
            dn = "cn=k%d,o=test" % i
            assert add(c, dn, [("objectclass", ["top", "person"]), ("cn", ["k%d" % i]),
                               ("sn", ["after"])]).code == 0
        # Every entry still has its own values: no new add replaced an older record.
        for i in list(range(4)) + list(range(6, 30)):
            e = entry(c, "cn=k%d,o=test" % i)
            assert values(e, "cn") == [("k%d" % i).encode()], i
        found, done = c.search("o=test", ber.SCOPE_ONE, ber.f_substrings("cn", "k"))
        assert done.code == 0 and len(found) == 29  # k0 .. k29 without k4 (k5 is k5b)


# ------------------------------------------------------------ passwords


def test_a_bind_does_not_tell_which_names_exist(instance_factory):
    server = instance_factory(conf())
    populate(server)
    cases = [
        (ROOT_DN, "wrong", 49),                   # the root DN has no entry
        ("cn=nobody, o=test", "alicepw", 49),     # no entry; its parent exists
        ("cn=x, ou=none, o=test", "alicepw", 49),  # no entry, nor a parent
        ("cn=alice, o=test", "wrong", 49),
        ("cn=bob, o=test", "alicepw", 48),        # an entry without a password
        ("cn=alice, o=test", "alicepw", 0),
        (ROOT_DN, ROOT_PW, 0),
        ("", "", 0),                              # anonymous
        ("cn=nobody, o=test", "", 53),            # a name without a password
    ]
    with server.raw() as c:
        answers = [(dn, password, c.bind(dn, password)) for dn, password, _ in cases]
    assert [(dn, pw, a.code, a.matched) for dn, pw, a in answers] == \
        [(dn, pw, code, b"") for dn, pw, code in cases]


def test_passwords_are_stored_hashed_and_still_bind(instance_factory):
    server = instance_factory(conf(extra_db="replogfile @FOLDER@/replog\n"))
    populate(server)
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        stored = values(entry(c, "cn=alice,o=test"), "userpassword")
        assert len(stored) == 1 and stored[0].startswith(b"{SSHA512}")
    conn = server.ldap("cn=alice,o=test", "alicepw")
    assert conn.bound
    conn.unbind()
    with server.raw() as c:
        assert c.bind("cn=alice,o=test", "wrong").code == 49
        assert c.bind("cn=alice,o=test", "alicepw").code == 0
        assert modify(c, "cn=alice,o=test",
                      [(ber.MOD_REPLACE, "userpassword", ["n3wpass"])]).code == 0
    with server.raw() as c:
        assert c.bind("cn=alice,o=test", "alicepw").code == 49
        assert c.bind("cn=alice,o=test", "n3wpass").code == 0
    server.stop()
    for secret in (b"alicepw", b"n3wpass"):
        assert secret not in (server.folder / "replog").read_bytes()
        for path in server.log.rglob("*"):
            if path.is_file():
                assert secret not in path.read_bytes(), path
        assert secret.decode() not in server.stderr
    server.start()
    with server.raw() as c:
        assert c.bind("cn=alice,o=test", "n3wpass").code == 0


def test_ldap3_client_round_trip(instance_factory):
    server = instance_factory(conf())
    conn = server.ldap(ROOT_DN, ROOT_PW)
    assert conn.bound
    assert conn.add("o=test", attributes={"objectclass": ["top", "organization"], "o": "test"})
    assert conn.add("cn=dave,o=test", attributes={"objectclass": ["top", "person"],
                                                  "cn": "dave", "sn": "d"})
    assert conn.modify("cn=dave,o=test", {"description": [(ldap3.MODIFY_ADD, ["x"])]})
    assert conn.compare("cn=dave,o=test", "description", "x")
    assert conn.modify_dn("cn=dave,o=test", "cn=david")
    assert conn.delete("cn=david,o=test")
    assert not conn.delete("cn=david,o=test")
    assert conn.result["result"] == 32
    conn.unbind()


def test_statistics_lines(instance_factory):
    server = instance_factory(conf())
    populate(server)
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert delete(c, "cn=bob, o=test").code == 0
        assert compare(c, "cn=alice, o=test", "sn", "smith").code == 6
    text = server.wait_for_log('CMP dn="cn=alice,o=test" attr="sn"')
    assert re.search(r'conn=\d+ op=\d+ DEL dn="cn=bob,o=test"', text)
    assert re.search(r'conn=\d+ op=\d+ ADD dn="cn=alice,o=test"', text)
