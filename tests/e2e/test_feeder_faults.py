"""End-to-end tests of the feeder against replicas that misbehave, and of a server
whose replication log cannot be written.

The replica is a small LDAP server written here (hand-made BER, see ber.py) on a port
of 127.0.0.1 in the test's private namespace; the records are written into the log
directly, as the server writes them. Covered, one row each: a replica that answers
every change twice (later changes are not taken for answered, nothing is rejected), one
that announces a 21 MB answer (the feeder drops the connection, reserves nothing and
sends again), one that closes the connection on one change (it goes to the reject file
after five tries, the others go on), one that never answers (SIGTERM ends the feeder within a second, and its
last report gives the age of the oldest change the replica lacks); a replica in the
pool that does not take a change for more than a few seconds is taken out. And:
a record with a line out of place goes to the reject file and the others go on; a
server whose replogfile lies in a missing folder does not start and names the file
and the reason.
"""

import socket
import subprocess
import threading
import time

import pytest

import ber
import qharness

_SOURCE = qharness.Path(qharness.os.environ.get("QUARVEL_SOURCE", qharness.SOURCE_DIR))
if not (_SOURCE / "src/tools/replicate.cc").exists():
    pytest.skip("the feeder is not built", allow_module_level=True)

RESPONSE_TAG = {ber.ADD_REQUEST: 0x69, ber.DELETE_REQUEST: 0x6B, ber.MODIFY_REQUEST: 0x67,
                ber.MODRDN_REQUEST: 0x6D, 0x60: 0x61}


def result(msgid, tag, code=0):
    return ber.message(msgid, ber.tlv(tag, ber.enumerated(code) + ber.octet_string("")
                                      + ber.octet_string("")))


class _Listening:
    """A fake replica's listening socket on a free local port, and the thread that
    accepts its connections: each is numbered from 1 and served by self._serve(conn,
    number) on a thread of its own, until the listener is closed or self._stopped()."""

    def _listen(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _stopped(self):
        return False

    def _accept(self):
        while not self._stopped():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn, self.connections),
                             daemon=True).start()


class FakeReplica(_Listening):
    """Accepts connections; answers binds; answers each change by `mode`:
    "twice" (the same answer two times), "huge" (the first change on the first
    connection gets a header announcing 21 MB, later ones an answer), "silent"
    (never), "closes" (the change of cn=p1 closes the connection, others are
    answered), "plain" (once, as it should)."""

    def __init__(self, mode):
        self.mode = mode
        self.changes = []  # (connection number, msgid, tag, body) of every change received
        self.got_change = threading.Event()
        self.stop = threading.Event()
        self._listen()

    def _stopped(self):
        return self.stop.is_set()

    def _serve(self, conn, number):
        with conn:
            while not self.stop.is_set():
                try:
                    data = ber.read_message(conn, timeout=None)
                except (OSError, ber.BerError):
                    return
                if data is None:
                    return
                msgid, tag, body = ber.split_message(data)
                if tag == 0x42:  # unbind
                    return
                if tag == 0x60:
                    conn.sendall(result(msgid, 0x61))
                    continue
                self.changes.append((number, msgid, tag, body))
                self.got_change.set()
                if self.mode == "twice":
                    conn.sendall(result(msgid, RESPONSE_TAG[tag]) * 2)
                elif self.mode == "huge" and number == 1:
                    conn.sendall(bytes([0x30, 0x84, 0x01, 0x40, 0x00, 0x00]) + b"\0" * 1000)
                elif self.mode == "huge":
                    conn.sendall(result(msgid, RESPONSE_TAG[tag]))
                elif self.mode == "plain":
                    conn.sendall(result(msgid, RESPONSE_TAG[tag]))
                elif self.mode == "closes":
                    if b"cn=p1," in body:
                        return
                    conn.sendall(result(msgid, RESPONSE_TAG[tag]))
                # silent: nothing

    def close(self):
        self.stop.set()
        self.listener.close()


def start_feeder(tmp_path, binary, port, records, age=0, odd=None, texts=None):
    """Writes the log (`records` deletes of cn=p<i>, or the change lines of `texts`, each
    made a record for the replica) and starts the feeder on it; a second call with the
    same tmp_path starts it again on what is there."""
    folder = tmp_path / "master"
    conf = folder / "quarvel.conf"
    if not folder.exists():
        folder.mkdir()
        conf.write_text('replogfile %s/replog\ndatabase ldbm\nsuffix "o=test"\n'
                        'replica host=127.0.0.1:%d binddn="cn=feeder,o=test" credentials=pw\n'
                        % (folder, port))
        if texts is None:
            texts = ["dn: cn=p%d,o=test\nchangetype: delete\n" % i for i in range(records)]
        texts = ["replica: 127.0.0.1:%d\ntime: %d\n%s\n" % (port, int(time.time()) - age, t)
                 for t in texts]
        if odd is not None:
            texts[1] = odd % port
        (folder / "replog").write_text("".join(texts))
    tool = binary.parent / "quarvel-replicate"
    log = open(folder / "feeder.txt", "ab")
    proc = subprocess.Popen([str(tool), str(conf)], stdin=subprocess.DEVNULL, stdout=log,
                            stderr=log)
    return proc, folder


def wait_until(cond, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def test_a_replica_that_falls_behind_leaves_the_pool(tmp_path, quarvel_bin):
    fake = FakeReplica("silent")
    proc, folder = start_feeder(tmp_path, qharness.Path(quarvel_bin), fake.port, 0)
    status = folder / ("replog.127.0.0.1:%d.status" % fake.port)
    try:
        wait_until(lambda: status.exists() and status.read_text().startswith("ready "))
        with open(folder / "replog", "a") as log:
            log.write("replica: 127.0.0.1:%d\ntime: %d\ndn: cn=p,o=test\nchangetype: delete\n\n"
                      % (fake.port, int(time.time())))
        assert fake.got_change.wait(20)
        # In the pool for the first seconds of the delay, then out: the change it lacks
        # is older than the bound.
        wait_until(lambda: " behind" in status.read_text(), timeout=10)
        assert status.read_text().split()[0] == "out"
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        fake.close()


def test_a_record_with_a_line_out_of_place_goes_to_the_reject_file(tmp_path, quarvel_bin):
    fake = FakeReplica("plain")
    # The second record holds a line no record has there (what a forged DN once made).
    odd = ("replica: 127.0.0.1:%d\ntime: 1\ndn: cn=p1,o=test\nchangetype: delete\n"
           "userpassword: forged\n\n")
    proc, folder = start_feeder(tmp_path, qharness.Path(quarvel_bin), fake.port, 3, odd=odd)
    try:
        wait_until(lambda: "log truncated" in (folder / "feeder.txt").read_text())
        rej = (folder / ("replog.127.0.0.1:%d.rej" % fake.port)).read_text()
        assert rej.startswith("ERROR: feeder: unreadable record at ") and "line 5" in rej, rej
        assert "userpassword: forged" in rej
        bodies = b"".join(c[3] for c in fake.changes)
        assert b"cn=p0," in bodies and b"cn=p2," in bodies and b"cn=p1," not in bodies
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        fake.close()


@pytest.mark.parametrize("mode", ["twice", "huge", "silent", "closes"])
def test_the_feeder_against_a_replica_that_misbehaves(tmp_path, quarvel_bin, mode):
    fake = FakeReplica(mode)
    # The records were made 100 s ago: that is how far behind the replica is.
    proc, folder = start_feeder(tmp_path, qharness.Path(quarvel_bin), fake.port, 3, age=100)
    feeder_log = folder / "feeder.txt"
    try:
        if mode == "silent":
            assert fake.got_change.wait(20)
            time.sleep(0.3)  # the feeder now waits for an answer that never comes
            began = time.monotonic()
            proc.terminate()
            proc.wait(timeout=10)
            assert time.monotonic() - began < 1.0
            assert proc.returncode == 0
            # The last report: nothing was done, and the oldest change lacking is the
            # age of the first record; the replica is out of the pool.
            assert " 0 sent, 0 rejected, 3 records behind, 10" in feeder_log.read_text()
            status = (folder / ("replog.127.0.0.1:%d.status" % fake.port)).read_text()
            assert status.startswith("out ") and status.endswith(" stopped\n"), status
            return
        # Every change reaches the replica, and the log is truncated (everything done).
        wait_until(lambda: "log truncated" in feeder_log.read_text())
        text = feeder_log.read_text()
        if mode == "closes":
            # The change the replica cannot take goes to the reject file with the
            # reason, and the feeder goes on with the next one.
            rej = (folder / ("replog.127.0.0.1:%d.rej" % fake.port)).read_text()
            assert rej.startswith("ERROR: feeder: the replica closed the connection on this "
                                  "change 5 times\n"), rej
            assert "cn=p1,o=test" in rej and "cn=p0" not in rej and "cn=p2" not in rej
            assert len([c for c in fake.changes if b"cn=p1," in c[3]]) == 5
            assert any(b"cn=p2," in c[3] for c in fake.changes)
            return
        assert not list(folder.glob("*.rej")), text
        if mode == "twice":
            # Each change sent once: the second answer was not taken for the next one.
            assert [c[1] for c in fake.changes] == sorted({c[1] for c in fake.changes})
            assert len(fake.changes) == 3
            assert "again while" in text
        else:
            assert "an answer announced as 20971520 octets" in text
            assert fake.connections >= 2
            assert len([c for c in fake.changes if c[0] > 1]) == 3
    finally:
        if proc.poll() is None:
            proc.terminate()
            proc.wait(timeout=10)
        fake.close()
        print(feeder_log.read_text())


def test_a_replication_log_in_a_missing_folder_stops_the_start(instance_factory):
    inst = instance_factory('database ldbm\nsuffix "o=test"\ndirectory @DB@\n'
                            'replogfile @FOLDER@/missing/replog\n', start=False)
    inst.spawn()
    assert inst.wait_exit(30) == 1
    err = inst.stderr_path.read_text() + inst.stdout_path.read_text()
    assert ('could not open "%s/missing/replog.lock": No such file or directory'
            % inst.folder) in err, err
    assert not qharness.port_listening()


def _parent(dn):
    return dn.split(",", 1)[1] if "," in dn else None


class ModelReplica(_Listening):
    """A replica that holds its entries as a map (DN in lower case → description) and
    runs each change on a thread of its own after delay(msgid, dn) seconds (None: not
    before `release` is set, and not at all when its connection is gone by then), so
    its answers come out of order as a real replica's may. It notes how many changes
    were in flight at once, and every change that arrived while one to the same entry
    or to its parent or child was still unanswered (the feeder must never send those)."""

    def __init__(self, entries, delay):
        self.entries = dict(entries)
        self.delay = delay
        self.release = threading.Event()
        self.lock = threading.Lock()
        self.in_flight = {}  # msgid -> dn
        self.most_in_flight = 0
        self.overlaps = []
        self.received = []  # (connection, msgid, kind, dn) in arrival order
        self.answered = []  # msgids in answer order
        self._listen()

    def _apply(self, kind, dn, body):
        if kind == "add":
            if dn in self.entries:
                return 68
            if _parent(dn) != "o=test" and _parent(dn) not in self.entries:
                return 32
            self.entries[dn] = None
        elif kind == "delete":
            if dn not in self.entries:
                return 32
            if any(_parent(d) == dn for d in self.entries):
                return 66
            del self.entries[dn]
        else:
            if dn not in self.entries:
                return 32
            change = ber.decode_all(ber.decode_all(body)[1][1])[0][1]
            values = ber.decode_all(ber.decode_all(ber.decode_all(change)[1][1])[1][1])
            self.entries[dn] = values[0][1].decode()
        return 0

    def _serve(self, conn, number):
        send_lock = threading.Lock()
        gone = threading.Event()

        def answer(msgid, tag, kind, dn, body, wait):
            if wait is None:
                self.release.wait()
            else:
                time.sleep(wait)
            with self.lock:
                del self.in_flight[msgid]
                if gone.is_set():
                    return  # the connection went before the change was made
                code = self._apply(kind, dn, body)
                self.answered.append(msgid)
            with send_lock:
                try:
                    conn.sendall(result(msgid, RESPONSE_TAG[tag], code))
                except OSError:
                    pass

        with conn:
            while True:
                try:
                    data = ber.read_message(conn, timeout=None)
                except (OSError, ber.BerError):
                    data = None
                if data is None or data[:1] == b"":
                    gone.set()
                    return
                msgid, tag, body = ber.split_message(data)
                if tag == 0x42:
                    gone.set()
                    return
                if tag == 0x60:
                    with send_lock:
                        conn.sendall(result(msgid, 0x61))
                    continue
                kind = {ber.ADD_REQUEST: "add", ber.DELETE_REQUEST: "delete"}.get(tag, "modify")
                dn = (body if kind == "delete" else ber.decode_all(body)[0][1]).decode().lower()
                with self.lock:
                    for other in self.in_flight.values():
                        if dn == other or _parent(dn) == other or _parent(other) == dn:
                            self.overlaps.append((dn, other))
                    self.in_flight[msgid] = dn
                    self.most_in_flight = max(self.most_in_flight, len(self.in_flight))
                    self.received.append((number, msgid, kind, dn))
                threading.Thread(target=answer, daemon=True,
                                 args=(msgid, tag, kind, dn, body, self.delay(msgid, dn))).start()

    def close(self):
        self.release.set()
        self.listener.close()


def modify(dn, value):
    return "dn: %s\nchangetype: modify\nreplace: description\ndescription: %s\n-\n" % (dn, value)


def test_changes_in_flight_at_once_keep_their_order_where_they_touch_each_other(tmp_path,
                                                                                 quarvel_bin):
    # Independent entries s0..s9 change beside a chain that must stay in order: an
    # organisational unit added, an entry added below it, modified three times, deleted,
    # and the unit deleted again. (Adds also go one at a time among themselves.)
    texts = ["dn: ou=a,o=test\nchangetype: add\nobjectclass: organizationalunit\nou: a\n",
             "dn: cn=k,ou=a,o=test\nchangetype: add\nobjectclass: person\ncn: k\nsn: k\n"]
    for i in range(30):
        texts.append(modify("cn=s%d,o=test" % (i % 10), "v%d" % i))
        if i % 10 == 3:
            texts.append(modify("cn=k,ou=a,o=test", "k%d" % i))
    texts += ["dn: cn=k,ou=a,o=test\nchangetype: delete\n", "dn: ou=a,o=test\nchangetype: delete\n"]
    # Later changes are often answered first: the delay falls and rises with the id.
    fake = ModelReplica({"cn=s%d,o=test" % i: None for i in range(10)},
                        lambda msgid, dn: 0.002 * ((msgid * 7) % 11))
    proc, folder = start_feeder(tmp_path, qharness.Path(quarvel_bin), fake.port, 0, texts=texts)
    try:
        wait_until(lambda: "log truncated" in (folder / "feeder.txt").read_text())
        assert not list(folder.glob("*.rej")), (folder / "feeder.txt").read_text()
        assert fake.overlaps == []
        assert fake.most_in_flight > 1
        assert fake.answered != sorted(fake.answered)  # answers really came out of order
        assert fake.entries == {"cn=s%d,o=test" % i: "v%d" % (20 + i) for i in range(10)}
        assert len(fake.received) == len(texts)
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        fake.close()


def test_a_feeder_killed_with_changes_in_flight_skips_none_when_it_comes_back(tmp_path,
                                                                               quarvel_bin):
    texts = ["dn: cn=p0,o=test\nchangetype: delete\n"]
    for i in range(1, 5):
        texts += [modify("cn=m,o=test", "v%d" % i), "dn: cn=p%d,o=test\nchangetype: delete\n" % i]
    fake = ModelReplica(dict({"cn=p%d,o=test" % i: None for i in range(5)}, **{"cn=m,o=test": None}),
                        lambda msgid, dn: None if dn == "cn=p0,o=test" else 0)
    binary = qharness.Path(quarvel_bin)
    proc, folder = start_feeder(tmp_path, binary, fake.port, 0, texts=texts)
    state = folder / "replog.state"
    try:
        # Everything but the first change is answered; the first one is not.
        wait_until(lambda: len(fake.answered) == len(texts) - 1)
        assert fake.entries == {"cn=p0,o=test": None, "cn=m,o=test": "v4"}
        # The position cannot pass the unanswered change, whatever came after it.
        assert int(state.read_text().split()[0]) == 0
        proc.kill()
        proc.wait()
        fake.release.set()  # its connection is gone: the held change is never made
        first_run = list(fake.received)
        proc, _ = start_feeder(tmp_path, binary, fake.port, 0)
        wait_until(lambda: "log truncated" in (folder / "feeder.txt").read_text())
        again = fake.received[len(first_run):]
        # Everything from the position on was sent again, in order where it touches one
        # entry; the changes already made count as done, and the result is the same.
        assert again[0][3] == "cn=p0,o=test"
        assert sorted(r[3] for r in again) == sorted(r[3] for r in first_run)
        assert fake.entries == {"cn=m,o=test": "v4"}
        assert "already done (32)" in (folder / "feeder.txt").read_text()
        assert not list(folder.glob("*.rej"))
    finally:
        if proc.poll() is None:
            proc.terminate()
            proc.wait(timeout=10)
        fake.close()
