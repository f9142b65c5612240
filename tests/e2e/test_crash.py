"""End-to-end crash tests of the database: a server killed (SIGKILL) at random moments
while several clients (4, and 16 whose update bodies run side by side) add, modify,
rename and delete, and an import killed at random moments. After each kill the database must hold every acknowledged update, each update
in flight wholly or not at all (base, one-level and subtree searches, an index search
and the export agree), pass db5.3_verify through its environment, and take writes again;
with a replication log, the log must replay to the same entries.
A damaged log must stop the start with a message.
"""

import random
import re
import shutil
import subprocess
import threading
import time

import pytest

import ber
import qharness

ROOT_DN = qharness.TEST_ROOT_DN
ROOT_PW = "secret"
WRITERS = 4
ROUNDS = 10
# The load of concurrent update bodies: as many clients as the benchmarks use.
MANY_WRITERS = 16
MANY_ROUNDS = 4

CONF = qharness.TEST_CONF + "index cn,sn pres,eq\n"
# The same with a replication log (one replica line, no feeder): after each kill the log
# must hold the record of every change the database kept, once, in order.
REPLOG_CONF = CONF + "replogfile @FOLDER@/replog\nreplica host=127.0.0.2:389\n"

SUFFIX_ENTRY = [("objectclass", ["top", "organization"]), ("o", ["test"])]

pytestmark = pytest.mark.skipif(shutil.which("db5.3_verify") is None,
                                reason="db5.3_verify (db5.3-util) is not installed")


def person(cn, sn):
    return [("objectclass", ["top", "person"]), ("cn", [cn]), ("sn", [sn])]


def rdn_value(dn):
    return dn.split(",")[0].split("=", 1)[1]


class Writer(threading.Thread):
    """One client's updates on entries of its own, with what the server acknowledged.

    `live` maps each DN the writer believes present to its sn value; `in_flight` is the
    update sent but not answered when the connection broke (or None)."""

    def __init__(self, number, live, counter, rng):
        super().__init__(daemon=True)
        self.number = number
        self.live = live
        self.counter = counter
        self.rng = rng
        self.in_flight = None
        self.acknowledged = 0
        self.failure = None

    def next_name(self):
        self.counter[0] += 1
        return "w%d-%d" % (self.number, self.counter[0])

    def pick_update(self):
        r = self.rng.random()
        if len(self.live) < 3 or r < 0.4:
            name = self.next_name()
            return ("add", "cn=%s,o=test" % name, None, "v0")
        dn = self.rng.choice(sorted(self.live))
        if r < 0.7:
            return ("modify", dn, None, "v%d" % self.rng.randrange(1000))
        if r < 0.85:
            return ("modrdn", dn, "cn=%s,o=test" % self.next_name(), self.live[dn])
        return ("delete", dn, None, None)

    def run(self):
        try:
            c = ber.RawClient(timeout=30.0)
            if c.bind(ROOT_DN, ROOT_PW).code != 0:
                self.failure = "bind refused"
                return
        except Exception:  # the server may be killed before the bind is answered
            return
        while True:
            kind, dn, new_dn, sn = op = self.pick_update()
            self.in_flight = op
            try:
                if kind == "add":
                    res = c.request(ber.add_request(c.msgid(), dn, person(rdn_value(dn), sn)))
                elif kind == "modify":
                    res = c.request(ber.modify_request(c.msgid(), dn,
                                                       [(ber.MOD_REPLACE, "sn", [sn])]))
                elif kind == "modrdn":
                    res = c.request(ber.modrdn_request(c.msgid(), dn, new_dn.split(",")[0],
                                                       True))
                else:
                    res = c.request(ber.delete_request(c.msgid(), dn))
            except Exception:
                return  # killed: the update in flight may or may not have happened
            if res.code != 0:
                self.failure = "%s %s answered %d" % (kind, dn, res.code)
                self.in_flight = None
                return
            self.in_flight = None
            self.acknowledged += 1
            if kind == "add" or kind == "modify":
                self.live[dn] = sn
            elif kind == "modrdn":
                self.live[new_dn] = self.live.pop(dn)
            else:
                del self.live[dn]


def base_entry(c, dn):
    found, done = c.search(dn, ber.SCOPE_BASE)
    if done.code == 32:
        return None
    assert done.code == 0 and len(found) == 1, (dn, done)
    return found[0]


def sn_of(e):
    return e.get("sn")[0].decode()


def dn_set(entries):
    return {e.dn.decode().replace(", ", ",").lower() for e in entries
            if e.dn.decode().lower().startswith("cn=w")}


def settle(c, writers):
    """Checks the database against what every writer knows and settles the update each
    had in flight (wholly done or wholly absent); updates the writers' state."""
    for w in writers:
        op, w.in_flight = w.in_flight, None
        if op is not None:
            kind, dn, new_dn, sn = op
            old = base_entry(c, dn)
            if kind == "add":
                assert old is None or sn_of(old) == sn, op
                if old is not None:
                    w.live[dn] = sn
            elif kind == "modify":
                assert old is not None and sn_of(old) in (sn, w.live[dn]), op
                w.live[dn] = sn_of(old)
            elif kind == "modrdn":
                new = base_entry(c, new_dn)
                assert (old is None) != (new is None), ("renamed half", op)
                if new is not None:
                    assert sn_of(new) == sn, op
                    w.live[new_dn] = w.live.pop(dn)
            else:
                assert old is None or sn_of(old) == w.live[dn], op
                if old is None:
                    del w.live[dn]
        for dn, sn in w.live.items():
            e = base_entry(c, dn)
            assert e is not None, ("acknowledged entry lost", dn)
            assert sn_of(e) == sn, ("acknowledged change lost", dn, sn_of(e), sn)
    expected = {dn.lower() for w in writers for dn in w.live}
    sub, done = c.search("o=test", ber.SCOPE_SUB, ber.f_present("objectclass"), attrs=("cn",))
    assert done.code == 0
    one, done = c.search("o=test", ber.SCOPE_ONE, ber.f_present("objectclass"), attrs=("cn",))
    assert done.code == 0
    indexed, done = c.search("o=test", ber.SCOPE_SUB, ber.f_present("sn"), attrs=("cn",))
    assert done.code == 0
    assert dn_set(sub) == expected
    assert dn_set(one) == expected
    assert dn_set(indexed) == expected
    return expected


def export_dns(server):
    done = subprocess.run([str(server.ldif_tool), "export", str(server.conf_path)],
                          cwd=server.folder, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    dns = re.findall(rb"^dn: (.*)$", done.stdout, re.M)
    return {d.decode().replace(", ", ",").lower() for d in dns if d.lower().startswith(b"cn=w")}


def verify_files(server):
    files = sorted(p.name for p in server.db.glob("*.db2"))
    assert "id2entry.db2" in files and "dn2id.db2" in files
    for name in files:
        done = subprocess.run(["db5.3_verify", "-h", str(server.db), name],
                              capture_output=True, timeout=60)
        assert done.returncode == 0, (name, done.stdout, done.stderr)


def replayed_log(path):
    """The entries cn=w* and their sn values that the replication log's records make,
    replayed in order; fails on a record that finds the wrong state (one written twice,
    one missing before it, or out of order)."""
    live = {}
    text = path.read_text() if path.exists() else ""
    assert text == "" or text.endswith("\n\n"), "the log does not end with a whole record"
    for record in filter(None, text.split("\n\n")):
        lines = dict(l.split(": ", 1) for l in record.split("\n")
                     if ": " in l and not l.startswith("replica"))
        dn = lines["dn"].replace(", ", ",").lower()
        if not dn.startswith("cn=w"):
            continue
        kind = lines["changetype"]
        if kind == "add":
            assert dn not in live, ("added twice", dn)
            live[dn] = lines["sn"]
        elif kind == "modify":
            assert dn in live, ("modified before its add", dn)
            live[dn] = lines["sn"]
        elif kind == "modrdn":
            new = (lines["newrdn"] + "," + dn.split(",", 1)[1]).lower()
            assert dn in live and new not in live, ("renamed twice", dn)
            live[new] = live.pop(dn)
        else:
            assert dn in live, ("deleted twice", dn)
            del live[dn]
    return live


def kill_rounds(instance_factory, writer_count, rounds, conf=CONF):
    """Rounds of writer_count clients updating until the server is killed; after each
    kill every acknowledged update is there, no update is half done, the export agrees
    and every file verifies; with a replication log, the log replays to the same
    entries."""
    rng = random.Random()
    server = instance_factory(conf)
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert c.request(ber.add_request(c.msgid(), "o=test", SUFFIX_ENTRY)).code == 0
    lives = [dict() for _ in range(writer_count)]
    counters = [[0] for _ in range(writer_count)]
    total = 0
    for _ in range(rounds):
        if not server.running:
            server.start()
        writers = [Writer(i, lives[i], counters[i], rng) for i in range(writer_count)]
        for w in writers:
            w.start()
        time.sleep(rng.uniform(0.3, 1.5))
        server.kill()
        for w in writers:
            w.join(30)
            assert not w.is_alive()
            assert w.failure is None, w.failure
        total += sum(w.acknowledged for w in writers)
        server.start()
        with server.raw(timeout=30.0) as c:
            assert c.bind(ROOT_DN, ROOT_PW).code == 0
            expected = settle(c, writers)
        assert server.stop() == 0
        assert export_dns(server) == expected
        verify_files(server)
        if conf is REPLOG_CONF:
            replayed = replayed_log(server.folder / "replog")
            assert set(replayed) == expected
            assert replayed == {dn.lower(): sn for w in writers for dn, sn in w.live.items()}
    assert total > 0
    # Writes go on after the last recovery.
    server.start()
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert c.request(ber.add_request(c.msgid(), "cn=after,o=test",
                                         person("after", "x"))).code == 0
        assert base_entry(c, "cn=after,o=test") is not None


def test_killed_server_keeps_every_acknowledged_update_whole(instance_factory):
    kill_rounds(instance_factory, WRITERS, ROUNDS)


def test_killed_server_under_sixteen_concurrent_writers_keeps_every_update_whole(
        instance_factory):
    # Sixteen clients keep update bodies running side by side in their own transactions
    # (adds below one parent, modifies, renames and deletes of different entries) when
    # the kill comes. Their records go to a replication log: a change the database kept
    # has its record in the log after the restart, also when the kill came between the
    # change's flush and the record's write.
    kill_rounds(instance_factory, MANY_WRITERS, MANY_ROUNDS, REPLOG_CONF)


def make_ldif(count):
    parts = ["dn: o=test\nobjectclass: top\nobjectclass: organization\no: test\n"]
    for i in range(count):
        parts.append("dn: cn=p%d,o=test\nobjectclass: top\nobjectclass: person\ncn: p%d\n"
                     "sn: s%d\ndescription: %s\n" % (i, i, i, "x" * (i % 300)))
    return "\n".join(parts).encode()


def import_cmd(server):
    return [str(server.ldif_tool), "import", str(server.conf_path)]


def clean_folder(server):
    for p in server.db.iterdir():
        p.unlink()


def test_killed_import_leaves_the_folder_complete_or_refused(instance_factory):
    rng = random.Random()
    count = 3000
    ldif = make_ldif(count)
    server = instance_factory(CONF, start=False)
    began = time.monotonic()
    full = subprocess.run(import_cmd(server), input=ldif, cwd=server.folder,
                          capture_output=True, timeout=300)
    duration = time.monotonic() - began
    assert full.returncode == 0, full.stderr
    outcomes = set()
    for _ in range(8):
        clean_folder(server)
        proc = subprocess.Popen(import_cmd(server), stdin=subprocess.PIPE, cwd=server.folder,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        proc.stdin.write(ldif)
        proc.stdin.close()
        time.sleep(rng.uniform(0.0, duration * 1.1))
        proc.kill()
        proc.wait()
        proc.stderr.close()
        if (server.db / "IMPORT-UNFINISHED").exists():
            outcomes.add("unfinished")
            server.start(wait=False)
            assert server.wait_exit() == 1
            assert "did not finish" in server.stderr and str(server.db) in server.stderr
            again = subprocess.run(import_cmd(server), input=ldif, cwd=server.folder,
                                   capture_output=True, timeout=300)
            assert again.returncode == 1
            message = again.stderr.decode()
            assert "did not finish" in message and "remove the files" in message
            clean_folder(server)
        else:
            exported = export_dns_all(server)
            assert len(exported) in (0, count + 1)
            outcomes.add("complete" if exported else "nothing")
            if exported:
                continue
        rerun = subprocess.run(import_cmd(server), input=ldif, cwd=server.folder,
                               capture_output=True, timeout=300)
        assert rerun.returncode == 0, rerun.stderr
        assert len(export_dns_all(server)) == count + 1
    verify_files(server)
    server.start()
    with server.raw() as c:
        found, done = c.search("o=test", ber.SCOPE_ONE, ber.f_eq("sn", "s%d" % (count - 1)))
        assert done.code == 0 and len(found) == 1


def export_dns_all(server):
    done = subprocess.run([str(server.ldif_tool), "export", str(server.conf_path)],
                          cwd=server.folder, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return re.findall(rb"^dn: (.*)$", done.stdout, re.M)


def test_damaged_log_stops_the_start_with_the_folder_and_error(instance_factory):
    server = instance_factory(CONF)
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert c.request(ber.add_request(c.msgid(), "o=test", SUFFIX_ENTRY)).code == 0
        for i in range(50):
            assert c.request(ber.add_request(c.msgid(), "cn=d%d,o=test" % i,
                                             person("d%d" % i, "x"))).code == 0
    server.kill()  # recovery is due at the next start
    logs = sorted(server.db.glob("log.*"))
    assert logs
    # Cut the log inside its first record and spoil what follows.
    with open(logs[-1], "r+b") as f:
        f.seek(0)
        f.write(b"\xff" * 4096)
    server.start(wait=False)
    assert server.wait_exit() == 1
    err = server.stderr
    assert str(server.db) in err
    assert "recover" in err
