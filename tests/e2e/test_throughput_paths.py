"""End-to-end tests of how requests travel through the server: an abandon reaches a
search of the same connection while it runs, pipelined requests are all answered, a
slow reader holds up no other client, and a shutdown with requests in flight ends.
"""

import re
import threading
import time

import ber
import qharness

CONF = qharness.TEST_CONF.replace("loglevel 256", "loglevel 260")

ROOT_DN = qharness.TEST_ROOT_DN

LDIF = qharness.TEST_LDIF

people_ldif = qharness.people_ldif


def read_answers(client, msgids, timeout=60):
    """Reads until every msgid has its result; returns ({msgid: result}, {msgid: [dn]})."""
    results, entries = {}, {}
    while not set(msgids) <= set(results):
        data = client.recv(timeout)
        assert data is not None, "closed with %s unanswered" % sorted(set(msgids) - set(results))
        msgid, tag, _ = ber.split_message(data)
        if tag == ber.SEARCH_ENTRY:
            entries.setdefault(msgid, []).append(ber.parse_entry(data).dn)
        else:
            assert msgid not in results, "two results for %d" % msgid
            results[msgid] = ber.parse_result(data)
    return results, entries


def test_abandon_reaches_a_running_search_of_the_same_connection(instance_factory):
    # About 20 MB of answer: far more than the socket buffers take while nobody reads.
    server = instance_factory(CONF, people_ldif(400, 50000))
    with server.raw(timeout=60) as c:
        c.send(ber.search_request(1, "o=test"))
        # The search is running and waits for the client to read; the abandon sent
        # behind it on the same connection is read and acted on meanwhile.
        server.wait_for_log("conn=0 op=0 SRCH base=", timeout=30)
        c.send(ber.abandon_request(2, 1))
        server.wait_for_log("do_abandon: id 1\n", timeout=30)
        c.send(ber.search_request(3, "o=test", filt=ber.f_eq("cn", "p7")))
        results, entries = read_answers(c, [3])
        assert 1 not in results
        assert len(entries.get(1, [])) < 401
        assert results[3].code == 0
        assert entries[3] == [b"cn=p7, o=test"]


def test_pipelined_requests_are_all_answered_with_distinct_operation_ids(instance_factory):
    server = instance_factory(CONF, people_ldif(40, 100))
    requests, expected = [], {}
    for i in range(60):
        msgid = i + 1
        if i % 3 == 0:
            requests.append(ber.bind_request(msgid, ROOT_DN, "secret"))
            expected[msgid] = (ber.BIND_RESPONSE, [])
        elif i % 3 == 1:
            cn = "p%d" % (i % 40)
            requests.append(ber.search_request(msgid, "cn=%s, o=test" % cn, ber.SCOPE_BASE))
            expected[msgid] = (ber.SEARCH_DONE, [b"cn=%s, o=test" % cn.encode()])
        else:
            requests.append(ber.compare_request(msgid, "cn=p1, o=test", "sn", "s"))
            expected[msgid] = (ber.COMPARE_RESPONSE, [])
    with server.raw(timeout=30) as c:
        c.send(b"".join(requests))  # all at once: one receive brings many of them
        results, entries = read_answers(c, list(expected))
        for msgid, (tag, dns) in expected.items():
            assert results[msgid].tag == tag, msgid
            assert entries.get(msgid, []) == dns, msgid
        assert all(results[m].code == 0 for m in expected if expected[m][0] != ber.COMPARE_RESPONSE)
        assert all(results[m].code == 6 for m in expected if expected[m][0] == ber.COMPARE_RESPONSE)
    # A result's log line may follow its answer: wait until all sixty are written.
    deadline = time.monotonic() + 30
    while True:
        ops = re.findall(r"conn=0 op=(\d+) RESULT", server.stderr)
        if len(ops) >= 60 or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert sorted(int(o) for o in ops) == list(range(60))


def test_a_slow_reader_holds_up_none_of_the_other_connections(instance_factory):
    server = instance_factory(CONF, people_ldif(200, 8000))
    slow = server.raw(timeout=60)
    slow_ids = list(range(1, 11))
    # Ten searches of about 1.6 MB each that this client reads one message at a time,
    # with pauses, until the others are done.
    slow.send(b"".join(ber.search_request(m, "o=test") for m in slow_ids))
    others_done = threading.Event()
    slow_read = []

    def read_slowly():
        finished = 0
        while finished < len(slow_ids) and not others_done.wait(0.01):
            data = slow.recv(60)
            if data is None:
                return
            slow_read.append(data)
            finished += ber.split_message(data)[1] == ber.SEARCH_DONE

    reader = threading.Thread(target=read_slowly)
    reader.start()
    failures = []

    def serve_one(n):
        try:
            # From addresses of their own: one address holds only some of the slots.
            with server.raw(timeout=60, source="127.0.0.%d" % (10 + n)) as c:
                for i in range(20):
                    cn = "p%d" % ((n * 20 + i) % 200)
                    entries, done = c.search("o=test", filt=ber.f_eq("cn", cn))
                    assert done.code == 0
                    assert [e.dn for e in entries] == [b"cn=%s, o=test" % cn.encode()]
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            failures.append((n, repr(e)))

    try:
        workers = [threading.Thread(target=serve_one, args=(n,)) for n in range(17)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(120)
        assert not any(w.is_alive() for w in workers), "a connection was not answered"
        assert failures == []
        others_done.set()
        reader.join(60)
        assert not reader.is_alive()
        # The slow reader gets its answers in full too.
        results, entries = {}, {}
        for data in slow_read:
            msgid, tag, _ = ber.split_message(data)
            if tag == ber.SEARCH_ENTRY:
                entries[msgid] = entries.get(msgid, 0) + 1
            else:
                results[msgid] = ber.parse_result(data)
        rest_results, rest_entries = read_answers(slow, [m for m in slow_ids if m not in results])
        results.update(rest_results)
        for m, dns in rest_entries.items():
            entries[m] = entries.get(m, 0) + len(dns)
        assert all(results[m].code == 0 for m in slow_ids)
        assert all(entries[m] == 201 for m in slow_ids)
    finally:
        others_done.set()
        slow.close()


def test_shutdown_with_requests_in_flight_and_a_client_that_reads_nothing(instance_factory):
    server = instance_factory(CONF.replace("loglevel 260", "loglevel 256"),
                              people_ldif(200, 4000))
    deaf = server.raw(timeout=60)
    deaf.send(b"".join(ber.search_request(m, "o=test") for m in range(1, 9)))
    stop = threading.Event()
    answered = []

    def keep_searching():
        try:
            with server.raw(timeout=30) as c:
                while not stop.is_set():
                    c.search("o=test", filt=ber.f_eq("cn", "p3"))
                    answered.append(1)
        except (OSError, ber.BerError):
            pass  # the server went away under a request

    busy = [threading.Thread(target=keep_searching) for _ in range(6)]
    try:
        for b in busy:
            b.start()
        # The others are answered while the deaf client's searches wait for it.
        deadline = time.monotonic() + 60
        while len(answered) < 30:
            assert time.monotonic() < deadline, "the other clients were not answered"
            time.sleep(0.05)
        # SIGINT with searches running: status 0 (stop checks it), well within the bound.
        assert server.stop(timeout=60) == 0
        server.wait_for_log("quarvel stopping\n", timeout=1)
    finally:
        stop.set()
        for b in busy:
            b.join(30)
        deaf.close()


def test_clients_that_read_nothing_hold_up_no_other_client(instance_factory, monkeypatch):
    # Clients whose answers fill their sockets: each one's owner waits for it to drain,
    # and every other client is still read and answered by its own.
    # All four must wait at once, while the output time limit closes a client whose
    # answer has waited for it that long: on a loaded machine (a sanitizer build) the
    # last one may fill its socket only after the first one's limit passed, so the
    # limit is made far longer than the test (the request and reclaim limits as usual).
    monkeypatch.setenv("QUARVEL_TEST_CONNECTION_LIMITS", "30000,5000,600000")
    server = instance_factory(CONF.replace("loglevel 260", "loglevel 256"),
                              people_ldif(200, 8000))
    deaf = [server.raw(timeout=60) for _ in range(4)]
    try:
        for c in deaf:
            c.send(b"".join(ber.search_request(m, "o=test") for m in range(1, 9)))
        # Each answer is about 1.6 MB: a writer of every one of these clients soon waits.
        wait_deadline = time.monotonic() + 60
        while True:
            with server.raw(timeout=60) as c:
                entries, _ = c.search("cn=monitor", ber.SCOPE_BASE)
            waiters = entries[0].get("writewaiters")
            if waiters and int(waiters[0]) == len(deaf):
                break
            assert time.monotonic() < wait_deadline, "write waiters: %s" % waiters
            time.sleep(0.1)
        with server.raw(timeout=60) as c:
            for i in range(5):
                entries, done = c.search("o=test", filt=ber.f_eq("cn", "p%d" % i))
                assert done.code == 0
                assert [e.dn for e in entries] == [b"cn=p%d, o=test" % i]
    finally:
        for c in deaf:
            c.close()
