"""End-to-end tests of what a client can put into the replication log: a master, one
replica and the feeder (see replcluster.py).

Covered: DNs, new RDNs and values that hold whole forged records, line feeds, folds
and carriage returns reach the replica as exactly the change made on the master (the
replica equals the master, the entries the forged lines name are untouched, nothing
is rejected); empty values are refused with invalidAttributeSyntax; a change whose
request to a replica would be longer than any replica reads is refused on the master,
a large one below that bound reaches the replica, and later changes still arrive.
"""

import pytest

import ber
import qharness
from replcluster import Cluster, ROOT_DN, ROOT_PW

_SOURCE = qharness.Path(qharness.os.environ.get("QUARVEL_SOURCE", qharness.SOURCE_DIR))
if not (_SOURCE / "src/tools/replicate.cc").exists():
    pytest.skip("the feeder is not built", allow_module_level=True)

PERSON = [("objectclass", ["top", "person"]), ("sn", ["s"])]


def forged(victim):
    """Text that, written into the log as it stands, would be a record deleting victim
    and one replacing its password."""
    return ("\n\ntime: 1\ndn: %s\nchangetype: delete\n\n"
            "time: 1\ndn: %s\nchangetype: modify\nreplace: userpassword\n"
            "userpassword: forged\n-\n" % (victim, victim))


@pytest.fixture
def cluster(tmp_path, quarvel_bin):
    c = Cluster(tmp_path, quarvel_bin, nreplicas=1)
    yield c
    problems = c.close()
    print("---- feeder log (tail) ----\n" + "\n".join(c.feeder_text().splitlines()[-40:]))
    if problems:
        pytest.fail("\n".join(problems))


def test_forged_dns_rdns_and_values_reach_the_replica_as_made(cluster):
    c = cluster
    c.start_feeder()
    m = ber.RawClient(c.master.addr, qharness.LDAP_PORT, 30.0)
    assert m.bind(ROOT_DN, ROOT_PW).code == 0
    for v in ("v1", "v2", "v3", "v4", "p1"):
        r = m.request(ber.add_request(m.msgid(), "cn=%s,o=test" % v,
                                      PERSON + [("cn", [v]), ("userpassword", ["own"])]))
        assert r.code == 0, r
    # (request, result code on the master)
    cases = [
        (ber.add_request(m.msgid(), 'cn="x%s",o=test' % forged("cn=v1,o=test"),
                         PERSON + [("cn", ["x"])]), 0),
        (ber.add_request(m.msgid(), 'cn="d%s",o=test' % forged("cn=v2,o=test"),
                         PERSON + [("cn", ["d"])]), 0),
        (ber.delete_request(m.msgid(), 'cn="d%s",o=test' % forged("cn=v2,o=test")), 0),
        (ber.modrdn_request(m.msgid(), "cn=p1,o=test", 'cn="r%s"' % forged("cn=v3,o=test")), 0),
        (ber.add_request(m.msgid(), "cn=fold\n test,o=test", PERSON + [("cn", ["fold"])]), 0),
        (ber.add_request(m.msgid(), "cn=cr\r\n,o=test", PERSON + [("cn", ["cr"])]), 0),
        (ber.add_request(m.msgid(), "cn=val,o=test",
                         PERSON + [("cn", ["val"]), ("description", [forged("cn=v4,o=test"),
                                                                     "a\rb", " lead"])]), 0),
        (ber.modify_request(m.msgid(), "cn=val,o=test",
                            [(ber.MOD_ADD, "description", ["two\n\nlines" + forged("cn=v4")])]),
         0),
        # Empty values have no stored form: refused, never dropped from a change made.
        (ber.add_request(m.msgid(), "cn=e1,o=test",
                         PERSON + [("cn", ["e1"]), ("description", [""])]), 21),
        (ber.modify_request(m.msgid(), "cn=val,o=test",
                            [(ber.MOD_ADD, "description", ["kept?", ""])]), 21),
        (ber.modify_request(m.msgid(), "cn=val,o=test",
                            [(ber.MOD_REPLACE, "description", [""])]), 21),
    ]
    for request, want in cases:
        r = m.request(request)
        assert r.code == want, (request, r)
    m.unbind()
    want = c.wait_replicas_equal()
    dns = [dn for dn, _ in want]
    for v in ("v1", "v2", "v3", "v4"):
        assert "cn=%s,o=test" % v in dns
    assert "cn=fold\n test,o=test" in dns and "cn=foldtest,o=test" not in dns
    # The victims keep their own password on the replica.
    with ber.RawClient(c.replicas[0].addr, qharness.LDAP_PORT, 10.0) as r:
        assert r.bind("cn=v1,o=test", "own").code == 0
    with ber.RawClient(c.replicas[0].addr, qharness.LDAP_PORT, 10.0) as r:
        assert r.bind("cn=v1,o=test", "forged").code != 0
    assert not list(c.master.inst.folder.glob("*.rej"))
    assert "unreadable" not in c.feeder_text()


def _modify_of_size(msgid, total):
    """A modify of cn=big,o=test whose message is total octets long."""
    def make(n):
        return ber.modify_request(msgid, "cn=big,o=test",
                                  [(ber.MOD_REPLACE, "description", ["x" * n])])
    n = total - len(make(0))
    while len(make(n)) > total:
        n -= 1
    return make(n)


def test_a_change_too_large_for_a_replica_is_refused_and_replication_goes_on(cluster):
    c = cluster
    c.start_feeder()
    m = ber.RawClient(c.master.addr, qharness.LDAP_PORT, 60.0)
    assert m.bind(ROOT_DN, ROOT_PW).code == 0
    r = m.request(ber.add_request(m.msgid(), "cn=big,o=test", PERSON + [("cn", ["big"])]))
    assert r.code == 0, r
    # Just under the request limit: the master reads it, but with the items the server
    # adds (modifiersname, modifytimestamp) the replica could not.
    r = m.request(_modify_of_size(m.msgid(), 16 * 1024 * 1024))
    assert r.code == 53 and b"too large" in r.text, r
    r = m.request(_modify_of_size(m.msgid(), 4 * 1024 * 1024))
    assert r.code == 0, r
    r = m.request(ber.modify_request(m.msgid(), "o=test",
                                     [(ber.MOD_REPLACE, "description", ["after"])]))
    assert r.code == 0, r
    m.unbind()
    c.wait_replicas_equal(timeout=120)
    assert not list(c.master.inst.folder.glob("*.rej"))
