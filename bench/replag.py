#!/usr/bin/env python3
"""Replication lag: updates sent to the master at a fixed rate, and for a sample of them
the time from the master's answer until every replica shows the new value.

    bench/replag.py MASTER REPLICA[,REPLICA...] RATE SECONDS

MASTER and the replicas are IPv4 addresses (port 389) of servers in namespaces of this
machine (examples/replicas/up.sh). The updates replace the description of
uid=userN,ou=people,o=bench (N in turn from 1 to $ENTRIES, default 1000) as
cn=manager,o=bench; about 50 a second are watched on every replica by base searches. Runs
SECONDS and stops by itself. Prints one line: rate=... sent=... p50_ms=... p99_ms=...
max_ms=... late=... (late: samples not seen within 30 s).
"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import ber  # noqa: E402

ENTRIES = int(os.environ.get("ENTRIES", "1000"))
MANAGER = ("cn=manager,o=bench", os.environ.get("ROOT_PW", "secret"))


def dn(n):
    return "uid=user%d,ou=people,o=bench" % n


def modify_request(msgid, target, value):
    change = ber.sequence(ber.enumerated(2), ber.sequence(ber.octet_string("description"),
                                                          ber.set_of(ber.octet_string(value))))
    return ber.message(msgid, ber.tlv(0x66, ber.octet_string(target) + ber.sequence(change)))


def main():
    master, replicas, rate, seconds = sys.argv[1], sys.argv[2].split(","), float(sys.argv[3]), float(sys.argv[4])
    # Each writer waits for its answers (a durable modify takes a few ms under load):
    # one per 100 updates a second keeps the asked rate within reach, up to 14 (a
    # server gives one client address at most 16 connections).
    writers = min(14, max(1, int(rate // 100) + 1))
    every = max(1, int(rate // 50))  # about 50 watched updates a second
    samples = []  # (dn, value, t_answer)
    lags = []
    lock = threading.Lock()
    sent = [0]
    stop_at = time.monotonic() + seconds
    seq = [0]

    def writer(k):
        c = ber.RawClient(master, 389, 10.0)
        c.bind(*MANAGER)
        period = writers / rate
        next_t = time.monotonic()
        while time.monotonic() < stop_at:
            with lock:
                seq[0] += 1
                i = seq[0]
            target = dn(1 + i % ENTRIES)
            value = "lag %d" % i
            r = c.request(modify_request(c.msgid(), target, value))
            t = time.monotonic()
            if r.code != 0:
                print("modify %s: %d" % (target, r.code), file=sys.stderr)
            with lock:
                sent[0] += 1
                if i % every == 0:
                    samples.append((target, value, t))
            next_t += period
            pause = next_t - time.monotonic()
            if pause > 0:
                time.sleep(pause)

    def watcher():
        conns = {}
        for r in replicas:
            conns[r] = ber.RawClient(r, 389, 10.0)
            conns[r].bind("", "")
        while True:
            with lock:
                item = samples.pop(0) if samples else None
            if item is None:
                if time.monotonic() > stop_at + 1 and not any(w.is_alive() for w in ws):
                    return
                time.sleep(0.001)
                continue
            target, value, t = item
            deadline = t + 30
            pending = set(replicas)
            while pending and time.monotonic() < deadline:
                for r in list(pending):
                    entries, _ = conns[r].search(target, ber.SCOPE_BASE, attrs=["description"])
                    if entries and (entries[0].get("description") or [b""])[0].decode() == value:
                        pending.discard(r)
                if pending:
                    time.sleep(0.001)
            with lock:
                lags.append(time.monotonic() - t if not pending else None)

    ws = [threading.Thread(target=writer, args=(k,)) for k in range(writers)]
    watchers = [threading.Thread(target=watcher) for _ in range(8)]
    t0 = time.monotonic()
    for w in ws + watchers:
        w.start()
    for w in ws + watchers:
        w.join()
    elapsed = min(time.monotonic() - t0, seconds)
    done = sorted(x for x in lags if x is not None)
    late = sum(1 for x in lags if x is None)

    def pct(p):
        return done[min(len(done) - 1, int(p * len(done)))] * 1000 if done else float("nan")

    print("rate=%d achieved=%.0f sent=%d samples=%d p50_ms=%.1f p99_ms=%.1f max_ms=%.1f late=%d"
          % (rate, sent[0] / elapsed, sent[0], len(lags), pct(0.5), pct(0.99),
             done[-1] * 1000 if done else float("nan"), late))


if __name__ == "__main__":
    main()
