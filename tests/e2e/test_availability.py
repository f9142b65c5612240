"""End-to-end tests of the server staying available to everyone: idle connections
give their slots to new clients, a request that trickles in is cut off, a client that
never reads its answers holds a bounded number of threads, and `idletimeout`.

The time limits are made small through QUARVEL_TEST_CONNECTION_LIMITS (for tests
only: "<request ms>,<reclaim idle ms>[,<output ms>]"), which the server reads at start.
"""

import os
import socket
import threading
import time

import pytest

import ber
import qharness

CONF = qharness.TEST_CONF

ROOT_DN = qharness.TEST_ROOT_DN

LDIF = qharness.TEST_LDIF

people_ldif = qharness.people_ldif


@pytest.fixture
def limits(monkeypatch):
    """Sets the test-only time limits for the servers started afterwards."""
    def set_limits(request_ms, reclaim_ms, output_ms=None):
        text = "%d,%d" % (request_ms, reclaim_ms)
        if output_ms is not None:
            text += ",%d" % output_ms
        monkeypatch.setenv("QUARVEL_TEST_CONNECTION_LIMITS", text)
    return set_limits


def thread_count(server):
    with open("/proc/%d/status" % server.proc.pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line")


def source(i):
    """The i-th of the local addresses the crowd of a test connects from: one address
    may hold only some of the slots."""
    return "127.0.0.%d" % (10 + i)


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def test_idle_connections_give_their_slots_to_new_clients(instance_factory, limits):
    limits(60000, 1000)
    server = instance_factory(CONF, LDIF)
    clients = [server.raw(source=source(i)) for i in range(18)]
    try:
        # The server notes a client's activity after it has sent the answer, so binds
        # that follow each other closely may be noted out of order on a loaded
        # machine: the three meant to be idle longest bind a clear moment earlier.
        for c in clients[:4]:
            assert c.bind().code == 0
        time.sleep(0.3)
        for c in clients[4:]:
            assert c.bind().code == 0
        time.sleep(1.5)
        # The first client stays active: it is never the one cut.
        assert clients[0].bind().code == 0
        newcomers = []
        for _ in range(3):
            n = server.raw()
            newcomers.append(n)
            assert n.bind().code == 0
        server.wait_for_log("slot given to a new client (%s)\n" % source(1))
        assert clients[0].bind().code == 0
        # The three idle longest (the earliest after the active one) lost their slots.
        for c in clients[1:4]:
            assert c.closed_by_peer(timeout=10)
        for c in newcomers:
            assert c.bind().code == 0
            c.close()
    finally:
        for c in clients:
            c.close()


def test_request_that_trickles_in_is_cut_off(instance_factory, limits):
    limits(1500, 60000)
    server = instance_factory(CONF, LDIF)
    trickle = server.raw()
    other = server.raw()
    request = ber.bind_request(1, ROOT_DN, "secret")
    cut = False
    deadline = time.monotonic() + 30
    try:
        for byte in request:
            try:
                trickle.send(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                cut = True
                break
            # Others are served while one trickles.
            assert other.bind().code == 0
            time.sleep(0.3)
            assert time.monotonic() < deadline
        assert cut or trickle.closed_by_peer(timeout=10)
        server.wait_for_log("request not complete within 1500 ms (127.0.0.1)\n")
        # A whole request sent at once is answered; the limit is not reached by idling.
        time.sleep(2)
        assert other.bind(ROOT_DN, "secret").code == 0
    finally:
        trickle.close()
        other.close()


def test_clients_that_never_read_hold_a_bounded_number_of_threads(instance_factory):
    server = instance_factory(CONF, people_ldif(200, 1000))
    assert _bind_works(server)
    idle_threads = thread_count(server)
    blocked = []
    most_threads = 0
    try:
        for i in range(17):
            c = server.raw(source=source(i))
            blocked.append(c)
            c.send(b"".join(ber.search_request(i + 1, "o=test") for i in range(400)))
        # Each answer is about 200 kB: every one of these clients soon stops taking
        # output, with most of its searches still unread.
        with server.raw(timeout=30) as served:
            for _ in range(5):
                entries, done = served.search("o=test", filt=ber.f_eq("cn", "p7"))
                assert done.code == 0
                assert [e.dn for e in entries] == [b"cn=p7, o=test"]
                most_threads = max(most_threads, thread_count(server))
                time.sleep(0.5)
        # Each client is served by one owner thread, its searches one at a time: the
        # 6,800 searches hold one thread per client (and the served client's).
        assert most_threads <= idle_threads + 18 + 4, (idle_threads, most_threads)
    finally:
        for c in blocked:
            c.close()
    # Once they are gone the server serves on, and the threads they took end at once.
    wait_until(lambda: _bind_works(server), 60, "server did not recover")
    wait_until(lambda: thread_count(server) <= idle_threads + 1, 5,
               "threads stayed after the clients left")


def test_abandon_reaches_a_search_of_a_client_at_its_operation_bound(instance_factory):
    server = instance_factory(CONF.replace("loglevel 256", "loglevel 260"), people_ldif(400, 4000))
    with server.raw(timeout=30) as c:
        # Sixteen searches whose answers the client does not read yet fill its
        # operations; an abandon sent behind them is still read and marks the first.
        c.send(b"".join(ber.search_request(i, "o=test") for i in range(1, 17)))
        c.send(ber.abandon_request(17, 1))
        server.wait_for_log("do_abandon: id 1\n", timeout=30)
        # A search sent after that waits for room, then is answered in full.
        c.send(ber.search_request(18, "o=test", filt=ber.f_eq("cn", "p7")))
        results = {}
        while 18 not in results:
            data = c.recv()
            assert data is not None
            msgid, tag = ber.split_message(data)[:2]
            if tag != ber.SEARCH_ENTRY:
                results[msgid] = ber.parse_result(data).code
        assert results[18] == 0
        assert 1 not in results


def _bind_works(server):
    try:
        with server.raw() as c:
            return c.bind().code == 0
    except (OSError, ber.BerError):
        return False


def test_idletimeout_closes_idle_connections_only(instance_factory):
    server = instance_factory("idletimeout 1\n" + CONF, LDIF)
    idle = server.raw()
    busy = server.raw()
    try:
        assert idle.bind().code == 0
        assert busy.bind().code == 0
        start = time.monotonic()
        while time.monotonic() - start < 3:
            assert busy.bind().code == 0
            time.sleep(0.2)
        assert idle.closed_by_peer(timeout=10)
        server.wait_for_log("closed: idle for more than 1 seconds (127.0.0.1)\n")
        assert busy.bind().code == 0
    finally:
        idle.close()
        busy.close()


def test_abandons_of_nothing_do_not_keep_a_slot(instance_factory, limits):
    limits(60000, 1000)
    server = instance_factory(CONF, LDIF)
    hostile = [server.raw(source=source(i)) for i in range(18)]
    try:
        attempts = []
        for round_ in range(10):
            # Every hostile client sends an abandon of nothing between two attempts.
            for h in hostile:
                try:
                    h.send(ber.abandon_request(round_ + 1, 999))
                except OSError:
                    pass
            attempts.append(qharness.connect_bind_search(server))
            time.sleep(0.2)
        assert sum(attempts) >= 9, attempts
        server.wait_for_log("slot given to a new client (127.0.0.")
    finally:
        for h in hostile:
            h.close()


def test_clients_that_pipeline_and_never_read_lose_their_slots(instance_factory, limits):
    limits(60000, 1000, 3000)
    server = instance_factory(CONF, people_ldif(200, 1000))
    hostile = []
    try:
        for i in range(18):
            c = server.raw(source=source(i))
            hostile.append(c)
            c.send(b"".join(ber.search_request(i + 1, "o=test") for i in range(100)))
        # Their answers stop in the sockets once those are full; after the reclaim time
        # their slots are the first to go to a new client. How soon the sockets fill
        # depends on the server's speed (a sanitizer build on a loaded machine is slow),
        # so wait for the first attempt that gets in, then count the next ten.
        wait_until(lambda: qharness.connect_bind_search(server), 30,
                   "no slot was reclaimed from the clients that never read")
        attempts = []
        for _ in range(10):
            attempts.append(qharness.connect_bind_search(server))
            time.sleep(0.1)
        assert sum(attempts) >= 9, attempts
        # The output time limit closes the others.
        server.wait_for_log("closed: output not taken within 3000 ms (127.0.0.", timeout=30)
    finally:
        for c in hostile:
            c.close()
    wait_until(lambda: _bind_works(server), 60, "server did not recover")


def test_idle_bound_clients_keep_their_slots_against_plain_connects(instance_factory, limits):
    limits(60000, 1000)
    server = instance_factory(CONF, LDIF)
    bound = [server.raw(source=source(i)) for i in range(17)]
    plain = []
    try:
        for c in bound:
            assert c.bind(ROOT_DN, "secret").code == 0
        time.sleep(1.5)
        for _ in range(18):
            plain.append(server.raw())
        # Each plain connect after the first took the slot of an earlier one: the idle
        # bound clients are all still served.
        wait_until(lambda: server.stderr.count("slot given to a new client") >= 17, 30,
                   "the plain connects were not all accepted")
        for c in bound:
            entries, done = c.search("o=test", ber.SCOPE_BASE)
            assert (len(entries), done.code) == (1, 0)
    finally:
        for c in bound + plain:
            c.close()




def test_a_slow_resolver_holds_up_only_its_own_client(instance_factory, monkeypatch, tmp_path):
    shim = qharness.build_slow_resolver(tmp_path)
    monkeypatch.setenv("LD_PRELOAD", str(shim))
    # A sanitizer runtime linked dynamically wants to come first; the shim needs none.
    monkeypatch.setenv("ASAN_OPTIONS",
                       os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    server = instance_factory(CONF, LDIF)
    with server.raw(timeout=10) as served:
        assert served.bind().code == 0  # waits for its own lookup
        newcomers = []
        waits = []

        def connect_and_bind():
            start = time.monotonic()
            with server.raw(timeout=10) as c:
                code = c.bind().code
            newcomers.append(code)
            waits.append(time.monotonic() - start)

        threads = [threading.Thread(target=connect_and_bind) for _ in range(3)]
        for t in threads:
            t.start()
        slowest = 0.0
        while any(t.is_alive() for t in threads):
            start = time.monotonic()
            entries, done = served.search("o=test", ber.SCOPE_BASE)
            assert (len(entries), done.code) == (1, 0)
            slowest = max(slowest, time.monotonic() - start)
        for t in threads:
            t.join()
    assert newcomers == [0, 0, 0]
    # The newcomers waited for their own lookups, side by side (not one behind the
    # other's on one thread); the served client waited for none.
    assert 1.5 <= min(waits) and max(waits) < 5.0, waits
    assert slowest < 1.0, slowest


def test_large_requests_pipelined_are_all_answered_in_turn(instance_factory):
    # Two of these requests are more than one connection's running requests may hold:
    # the later ones start as the earlier ones end, and all are answered.
    server = instance_factory(CONF, LDIF)
    value = "x" * (3 * 1024 * 1024)
    with server.raw(timeout=30) as c:
        ids = [c.msgid() for _ in range(4)]
        c.send(b"".join(ber.search_request(i, "o=test", filt=ber.f_eq("cn", value)) for i in ids))
        done = []
        while len(done) < len(ids):
            data = c.recv()
            assert data is not None
            result = ber.parse_result(data)
            done.append((result.msgid, result.code))
        assert sorted(done) == [(i, 0) for i in ids]


def test_one_address_holds_only_its_share_of_the_slots(instance_factory, limits):
    limits(60000, 1000)
    server = instance_factory(CONF, LDIF)
    crowd = []
    try:
        for _ in range(16):
            c = server.raw()
            crowd.append(c)
            assert c.bind().code == 0
        # A 17th from the same address finds no slot of its own to take (all were
        # used just now), although the table has room: it is refused.
        extra = server.raw()
        assert extra.closed_by_peer()
        extra.close()
        server.wait_for_log("exceeded max number of sockets allowed for 127.0.0.1\n")
        # Clients from other addresses are served, the crowd goes on.
        for i in range(2):
            with server.raw(source=source(i)) as other:
                assert other.bind().code == 0
        for c in crowd:
            assert c.bind().code == 0
        # Once one of the crowd has been idle long enough, the next client of that
        # address takes its slot.
        time.sleep(1.5)
        for c in crowd[1:]:
            assert c.bind().code == 0
        with server.raw() as newcomer:
            assert newcomer.bind().code == 0
        assert crowd[0].closed_by_peer(timeout=10)
    finally:
        for c in crowd:
            c.close()
