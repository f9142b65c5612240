"""End-to-end tests of replication: a master, three replicas and quarvel-replicate, each
server in a network namespace of its own (see replcluster.py).

Covered: updates of every kind reach every replica (exports equal); an update sent to a
replica gets the referral; a change one replica refuses lands in its reject file while
the others get it; the log is truncated while the server appends and no record is lost;
kill -9 of the feeder, a replica and the master under update load, and in the end every
replica equals the master; a replica that comes back after missing changes passes the
replicas example's health check (the feeder's status file) only once it has them all;
a master stopped right before or right after a record's write (its change committed and
on disk), also with the log emptied by the feeder meanwhile, gives the replica the change
once after its restart.
"""

import random
import subprocess
import sys
import threading
import time

import ldap3
import pytest

import qharness
from replcluster import Cluster, ROOT_DN, ROOT_PW

_SOURCE = qharness.Path(qharness.os.environ.get("QUARVEL_SOURCE", qharness.SOURCE_DIR))
if not (_SOURCE / "src/tools/replicate.cc").exists():
    pytest.skip("the feeder is not built", allow_module_level=True)


@pytest.fixture
def cluster_factory(tmp_path, quarvel_bin):
    made = []

    def make(**kw):
        c = Cluster(tmp_path, quarvel_bin, **kw)
        made.append(c)
        return c

    yield make
    problems = []
    for c in made:
        problems += c.close()
        print("---- feeder log (tail) ----\n" + "\n".join(c.feeder_text().splitlines()[-40:]))
    if problems:
        pytest.fail("\n".join(problems))


def person(i, **extra):
    attrs = {"objectclass": ["top", "person"], "cn": "p%d" % i, "sn": "s%d" % i}
    attrs.update(extra)
    return "cn=p%d,o=test" % i, attrs


def ok(conn):
    assert conn.result["result"] == 0, conn.result
    return conn


def test_every_kind_of_update_reaches_every_replica(cluster_factory):
    c = cluster_factory()
    c.start_feeder()
    m = c.master.ldap()
    for i in range(6):
        dn, attrs = person(i, description=["line one\nline two", "x" * 200])
        m.add(dn, attributes=attrs)
        ok(m)
    m.modify("cn=p0,o=test", {"description": [(ldap3.MODIFY_ADD, ["third"])],
                              "telephonenumber": [(ldap3.MODIFY_REPLACE, ["555 1212"])]})
    ok(m)
    m.modify("cn=p1,o=test", {"description": [(ldap3.MODIFY_DELETE, [])]})
    ok(m)
    m.modify("cn=p2,o=test", {"description": [(ldap3.MODIFY_DELETE, ["third", "x" * 200])]})
    assert m.result["result"] == 16  # refused on the master: no record
    m.modify_dn("cn=p3,o=test", "cn=renamed", delete_old_dn=True)
    ok(m)
    m.modify_dn("cn=p4,o=test", "cn=kept", delete_old_dn=False)
    ok(m)
    m.delete("cn=p5,o=test")
    ok(m)
    m.unbind()
    want = c.wait_replicas_equal()
    dns = [dn for dn, _ in want]
    assert "cn=renamed,o=test" in dns and "cn=p5,o=test" not in dns
    # The replicas carry the master's last-modification values.
    attrs = dict(dict(want)["cn=p0,o=test"])
    assert "modifytimestamp" in attrs and attrs["modifiersname"] == ["cn=root,o=test"]

    # The replicas may show the changes before the feeder has read their answers: once it
    # has them all, it truncates the idle log.
    deadline = time.monotonic() + 30
    while "log truncated" not in c.feeder_text():
        assert time.monotonic() < deadline, c.feeder_text()
        time.sleep(0.05)
    c.stop_feeder()
    for n in c.nodes:
        n.stop()
    exports = [n.export() for n in c.nodes]
    assert exports[0].count("dn: ") == 6
    for e in exports[1:]:
        assert e == exports[0]


def test_a_leaf_move_reaches_every_replica(cluster_factory):
    # Moves come from version 3 clients; the feeder replays them to the replicas.
    c = cluster_factory(nreplicas=2, master_extra="ldapv3 on\n")
    c.start_feeder()
    m = ldap3.Connection(ldap3.Server(c.master.addr, port=qharness.LDAP_PORT,
                                      get_info=ldap3.NONE), ROOT_DN, ROOT_PW, receive_timeout=10)
    assert m.bind()
    for dn, attrs in (("cn=box,o=test", {"objectclass": ["top", "person"], "cn": "box",
                                         "sn": "b"}), person(1)):
        m.add(dn, attributes=attrs)
        ok(m)
    m.modify_dn("cn=p1,o=test", "cn=p1", new_superior="cn=box,o=test")
    ok(m)
    m.unbind()
    dns = [dn for dn, _ in c.wait_replicas_equal()]
    assert "cn=p1,cn=box,o=test" in dns and "cn=p1,o=test" not in dns


def test_an_update_sent_to_a_replica_gets_the_referral(cluster_factory):
    c = cluster_factory(nreplicas=1)
    r = qharness.ldap_connection(ROOT_DN, ROOT_PW, host=c.replicas[0].addr)
    dn, attrs = person(1)
    r.add(dn, attributes=attrs)
    assert r.result["result"] == 9
    assert "ldap://master.example/" in r.result["message"]
    r.modify("o=test", {"description": [(ldap3.MODIFY_ADD, ["x"])]})
    assert r.result["result"] == 9
    r.unbind()


def test_a_change_one_replica_refuses_goes_to_its_reject_file(cluster_factory):
    # Only the third replica checks the schema, which allows no "drink" anywhere.
    c = cluster_factory(replica_extra={2: "schemacheck on\n"})
    c.start_feeder()
    m = c.master.ldap()
    dn, attrs = person(1, drink="tea")
    m.add(dn, attributes=attrs)
    ok(m)
    dn, attrs = person(2)
    m.add(dn, attributes=attrs)
    ok(m)
    m.unbind()
    want = c.wait_replicas_equal(replicas=c.replicas[:2])
    assert len(want) == 3
    rej = c.master.inst.folder / ("replog.%s.rej" % c.replicas[2].addr)
    deadline = time.monotonic() + 30
    while not rej.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    text = rej.read_text()
    assert text.startswith("ERROR: 65 ") and "dn: cn=p1,o=test\n" in text
    assert "cn=p2" not in text
    # The feeder went on: the later change reached the strict replica too.
    third = dict(c.snapshot(c.replicas[2]))
    assert "cn=p2,o=test" in third and "cn=p1,o=test" not in third


def _writer(node_addr, start, count, stop, acked, errors, pause=0.0, halfway=None):
    """Adds entries cn=p<start..start+count> and modifies each once, retrying while the
    master is down (an add sent again after a lost answer may find its entry there).
    Bounded by count and by the stop event. halfway, when given, is called once half the
    entries are written (its wait is not counted)."""
    def conn():
        return qharness.ldap_connection(ROOT_DN, ROOT_PW, host=node_addr, timeout=3)

    c = None
    last = None
    i = start
    deadline = time.monotonic() + 45
    while i < start + count and not stop.is_set() and time.monotonic() < deadline:
        if halfway is not None and i == start + count // 2:
            begun = time.monotonic()
            halfway()
            halfway = None
            deadline += time.monotonic() - begun
        try:
            if c is None or c.closed:
                c = conn()
                if c.result is None or c.result.get("result") != 0:
                    c = None
                    time.sleep(0.2)
                    continue
            dn, attrs = person(i)
            c.add(dn, attributes=attrs)
            code = c.result["result"]
            if code not in (0, 68):  # 68: added before the master was killed
                raise ldap3.core.exceptions.LDAPException("add %s: %s" % (dn, c.result))
            c.modify(dn, {"description": [(ldap3.MODIFY_REPLACE, ["v%d" % i])]})
            if c.result["result"] != 0:
                raise ldap3.core.exceptions.LDAPException("modify %s: %s" % (dn, c.result))
            acked.append(dn)
            i += 1
            time.sleep(pause)
        except (ldap3.core.exceptions.LDAPException, OSError, TypeError, KeyError) as e:
            last = e
            c = None
            time.sleep(0.2)
    if i < start + count and not stop.is_set():
        errors.append("writer stopped at %d: %s" % (i, last))


def test_log_truncated_while_the_server_appends_loses_nothing(cluster_factory):
    c = cluster_factory(nreplicas=2)
    c.start_feeder()
    stop = threading.Event()
    acked, errors = [], []
    truncations = lambda: c.feeder_text().count("log truncated")

    # Halfway the writers wait until the feeder has truncated the log once: a feeder
    # slowed by a loaded machine may not catch up with them until they pause (the log
    # is truncated only once every replica has every record), and the second half is
    # then appended to a log truncated under the server.
    def halfway_truncated():
        deadline = time.monotonic() + 60
        while truncations() < 1 and time.monotonic() < deadline:
            time.sleep(0.05)

    barrier = threading.Barrier(3, action=halfway_truncated)

    def halfway():
        try:
            barrier.wait(180)  # a writer that stopped early breaks it
        except threading.BrokenBarrierError:
            errors.append("the writers did not all get halfway")

    writers = [threading.Thread(target=_writer, args=(c.master.addr, k * 1000, 150, stop,
                                                      acked, errors, 0.01),
                                kwargs={"halfway": halfway}) for k in range(3)]
    for w in writers:
        w.start()
    for w in writers:
        w.join(300)
    assert not errors
    assert truncations() >= 1, "no truncation while the writers paused halfway"
    want = c.wait_replicas_equal()
    assert len(want) == 1 + 450
    # The last records are truncated once every replica has them and the log is idle.
    deadline = time.monotonic() + 60
    while c.replog.exists() and c.replog.stat().st_size > 0:
        assert time.monotonic() < deadline, "the log is not truncated at the end"
        time.sleep(0.05)
    # Truncated in batches while the changes came in, not once per change.
    assert 2 <= truncations() <= 60


def test_kill9_of_feeder_replica_and_master_under_load(cluster_factory):
    c = cluster_factory()
    c.start_feeder()
    stop = threading.Event()
    acked, errors = [], []
    writer = threading.Thread(target=_writer, args=(c.master.addr, 0, 400, stop, acked, errors,
                                                           0.005))
    writer.start()
    rnd = random.Random(1313)
    victims = ["feeder", "replica", "master", "feeder", "replica", "master"]
    for v in victims:
        time.sleep(rnd.uniform(0.3, 1.5))
        if v == "feeder":
            c.kill9_feeder()
            time.sleep(rnd.uniform(0, 0.5))
            c.start_feeder()
        elif v == "replica":
            r = rnd.choice(c.replicas)
            r.kill9()
            time.sleep(rnd.uniform(0, 1.0))
            r.start()
        else:
            c.master.kill9()
            time.sleep(rnd.uniform(0, 0.5))
            c.master.start()
    writer.join(300)
    # Each update is one transaction of the database and its record is kept with its
    # commit: a kill -9 leaves no half-done update and no change without its record.
    assert not errors
    assert len(acked) == 400
    want = c.wait_replicas_equal(timeout=60)
    dns = {dn for dn, _ in want}
    assert {dn.lower() for dn in acked} <= dns and len(dns) == 401
    # Every entry carries the value of its one modify.
    for dn, attrs in want:
        if dn != "o=test":
            assert dict(attrs)["description"] == ["v" + dn.split(",")[0][4:]]
    assert not list(c.master.inst.folder.glob("*.rej"))


# The server's test setting that stops it at once (as kill -9 would) at one record of
# the replication log, and the exit status it then has (replog_test_support.h).
CRASH_VARIABLE = "QUARVEL_TEST_REPLOG_CRASH"
CRASH_EXIT = 86


@pytest.mark.parametrize("where,feeder_cuts_the_log", [
    ("before-append", False),  # committed and on disk, its record not in the log yet
    ("after-append", False),   # in the log and synced, not yet let go by the database
    ("after-append", True),    # the same, and the feeder empties the log meanwhile
])
def test_a_master_stopped_around_a_record_gives_the_replica_its_change_once(
        cluster_factory, where, feeder_cuts_the_log):
    c = cluster_factory(nreplicas=1)
    if feeder_cuts_the_log:
        c.start_feeder()
    c.master.stop()
    c.master.start(env={CRASH_VARIABLE: "%s:3" % where})
    m = c.master.ldap()
    for i in range(2):
        dn, attrs = person(i)
        m.add(dn, attributes=attrs)
        ok(m)
    dn, attrs = person(2)
    try:
        m.add(dn, attributes=attrs)
        answer = m.result
    except (ldap3.core.exceptions.LDAPException, OSError) as e:
        answer = e
    assert c.master.inst.proc.wait(timeout=30) == CRASH_EXIT, answer
    if where == "before-append":
        assert "cn=p2,o=test" not in c.replog.read_text()
    if feeder_cuts_the_log:
        # Every replica has every record: the feeder cuts the log once it is idle.
        deadline = time.monotonic() + 30
        while "log truncated" not in c.feeder_text() or c.replog.stat().st_size > 0:
            assert time.monotonic() < deadline, c.feeder_text()
            time.sleep(0.05)
    c.master.start()
    moved = c.master.inst.wait_for_log("left in the outbox of")
    assert ("(%d of them were in it already)" % (0 if where == "before-append" else 1)) in moved
    log = c.replog.read_text()
    # Once in the log, or (cut by the feeder) not put in again.
    assert log.count("dn: cn=p2,o=test\n") == (0 if feeder_cuts_the_log else 1), log
    if not feeder_cuts_the_log:
        c.start_feeder()
    want = c.wait_replicas_equal()
    assert "cn=p2,o=test" in {dn for dn, _ in want}
    # The next change follows it, and nothing was sent twice.
    dn, attrs = person(3)
    m = c.master.ldap()
    m.add(dn, attributes=attrs)
    ok(m)
    c.wait_replicas_equal()
    assert not list(c.master.inst.folder.glob("*.rej")), c.feeder_text()
    assert " refused with " not in c.feeder_text()


def _check(c, replica):
    """Runs the replicas example's health check of replica as HAProxy would."""
    done = subprocess.run([sys.executable, str(_SOURCE / "examples/replicas/check-replica"),
                           "--replog", str(c.replog), "0.0.0.0", "389", replica.addr, "389"],
                          capture_output=True, text=True, timeout=30)
    return done.returncode == 0, done.stderr


def test_a_returning_replica_is_back_in_the_pool_only_with_every_change(cluster_factory):
    c = cluster_factory(nreplicas=1)
    c.start_feeder()
    r = c.replicas[0]
    deadline = time.monotonic() + 30
    while not _check(c, r)[0]:
        assert time.monotonic() < deadline, _check(c, r)[1]
        time.sleep(0.05)
    r.kill9()
    m = c.master.ldap()
    for i in range(150):
        dn, attrs = person(i)
        m.add(dn, attributes=attrs)
        ok(m)
    m.unbind()
    want = c.snapshot(c.master)
    ready, why = _check(c, r)
    assert not ready and "out" in why
    r.start()
    # From the restart on, the first passing check finds every change on the replica.
    outs = 0
    deadline = time.monotonic() + 60
    while True:
        ready, why = _check(c, r)
        if ready:
            break
        outs += 1
        assert time.monotonic() < deadline, why
        time.sleep(0.02)
    assert c.snapshot(r) == want
    assert outs > 0
    # Retried within a second of coming back, not after a long back-off.
    assert "retrying in 1.00 s" in c.feeder_text() or "retrying in 0." in c.feeder_text()
    assert "retrying in 2" not in c.feeder_text()
