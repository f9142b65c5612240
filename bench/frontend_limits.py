#!/usr/bin/python3
"""Measures what the front end's bounds give: threads when idle, under clients that
never read and after they leave; resident memory under clients that send large
requests and never read, and after they close; the wait of a served client while new
clients' host lookups take 2 s each; and the share of a legitimate client's
connect-bind-search attempts that succeed against hostile clients.

    bench/frontend_limits.py [threads] [memory] [resolver] [hostile]   default: all

Runs itself inside a private network namespace (scripts/netns) with fresh servers in
temporary folders (BUILD, default build/, holds the program). The hostile clients
connect from 18 loopback addresses (127.0.0.10 on), so the per-address bound does not
hide the reclaim rule; the legitimate client connects from 127.0.0.1. Prints one line
of key=value figures per measurement.
"""

import os
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import ber  # noqa: E402
import qharness  # noqa: E402

CONF = qharness.TEST_CONF
ROOT_DN = qharness.TEST_ROOT_DN



def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise SystemExit("no %s line" % key)


def source(i):
    return "127.0.0.%d" % (10 + i)


def instance(tmp, ldif, env=None):
    binary = Path(os.environ.get("BUILD", ROOT / "build")) / "quarvel"
    inst = qharness.Instance(tmp, CONF, binary)
    inst.load_ldif(ldif)
    saved = dict(os.environ)
    os.environ.update(env or {})
    try:
        inst.start()
    finally:
        os.environ.clear()
        os.environ.update(saved)
    return inst


def bind_works(inst, timeout=5):
    try:
        with inst.raw(timeout=timeout) as c:
            return c.bind().code == 0
    except (OSError, ber.BerError):
        return False


def threads():
    with tempfile.TemporaryDirectory() as tmp:
        inst = instance(tmp, qharness.people_ldif(200, 1000))
        pid = inst.proc.pid
        bind_works(inst)
        time.sleep(3)
        idle = status(pid, "Threads")
        blocked = []
        for i in range(17):
            c = inst.raw(source=source(i))
            c.send(b"".join(ber.search_request(n + 1, "o=test") for n in range(16)))
            blocked.append(c)
        peak = 0
        for _ in range(30):
            peak = max(peak, status(pid, "Threads"))
            time.sleep(0.1)
        for c in blocked:
            c.close()
        left = time.monotonic()
        back = None
        while time.monotonic() - left < 30:
            if status(pid, "Threads") <= idle + 2 and back is None:
                back = time.monotonic() - left
                break
            time.sleep(0.1)
        time.sleep(max(0.0, 5 - (time.monotonic() - left)))
        after5 = status(pid, "Threads")
        print("threads cores=%d idle=%d peak_17_non_reading=%d after_5s=%d back_to_idle_s=%s"
              % (os.cpu_count(), idle, peak, after5,
                 "%.1f" % back if back is not None else "never"), flush=True)
        inst.stop(check=False)


def memory():
    with tempfile.TemporaryDirectory() as tmp:
        inst = instance(tmp, qharness.TEST_LDIF)
        pid = inst.proc.pid
        bind_works(inst)
        idle = status(pid, "VmRSS")
        value = "x" * (4 * 1024 * 1024)
        one = ber.search_request(1, "o=test", filt=ber.f_eq("cn", value))
        clients = []
        peak = 0
        stop = threading.Event()

        def sample():
            nonlocal peak
            while not stop.is_set():
                peak = max(peak, status(pid, "VmRSS"))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        for i in range(18):
            c = inst.raw(timeout=60, source=source(i))
            clients.append(c)
        senders = [threading.Thread(target=lambda c=c: c.send(one * 17)) for c in clients]
        for t in senders:
            t.start()
        for t in senders:
            t.join(timeout=120)
        time.sleep(3)
        for c in clients:
            c.close()
        closed = time.monotonic()
        time.sleep(10)
        stop.set()
        sampler.join()
        after = status(pid, "VmRSS")
        print("memory 18_clients_x_17_searches_4MB idle_rss_mb=%d peak_rss_mb=%d "
              "rss_10s_after_close_mb=%d" % (idle // 1024, peak // 1024, after // 1024), flush=True)
        del closed
        inst.stop(check=False)


def resolver():
    with tempfile.TemporaryDirectory() as tmp:
        shim = qharness.build_slow_resolver(tmp)
        for name, env in (("normal", {}), ("slow_2s", {"LD_PRELOAD": str(shim)})):
            with tempfile.TemporaryDirectory() as inst_tmp:
                inst = instance(inst_tmp, qharness.TEST_LDIF, env)
                served = inst.raw(timeout=10)
                served.bind()
                waits = []

                def newcomer():
                    start = time.monotonic()
                    with inst.raw(timeout=10) as c:
                        c.bind()
                    waits.append(time.monotonic() - start)

                ts = [threading.Thread(target=newcomer) for _ in range(3)]
                for t in ts:
                    t.start()
                slowest = 0.0
                count = 0
                end = time.monotonic() + 3
                while time.monotonic() < end or any(t.is_alive() for t in ts):
                    start = time.monotonic()
                    served.search("o=test", ber.SCOPE_BASE)
                    slowest = max(slowest, time.monotonic() - start)
                    count += 1
                for t in ts:
                    t.join()
                print("resolver %s served_client_searches=%d served_client_slowest_ms=%.2f "
                      "newcomers_bind_s=%s" % (name, count, slowest * 1000,
                                               ",".join("%.2f" % w for w in sorted(waits))),
                      flush=True)
                served.close()
                inst.stop(check=False)


def hostile():
    attempts_of = 40
    for kind in ("abandons", "pipelined", "plain_vs_bound"):
        with tempfile.TemporaryDirectory() as tmp:
            inst = instance(tmp, qharness.people_ldif(200, 1000))
            clients = []
            ok = 0
            if kind == "plain_vs_bound":
                bound = [inst.raw(source=source(i)) for i in range(17)]
                for c in bound:
                    c.bind(ROOT_DN, "secret")
                time.sleep(6)
                for _ in range(18):
                    clients.append(inst.raw())
                time.sleep(1)
                for c in bound:
                    try:
                        entries, done = c.search("o=test", ber.SCOPE_BASE)
                        ok += done.code == 0
                    except (OSError, ber.BerError):
                        pass
                print("hostile plain_vs_bound bound_clients_still_served=%d/17" % ok, flush=True)
                for c in bound + clients:
                    c.close()
                inst.stop(check=False)
                continue
            for i in range(18):
                c = inst.raw(source=source(i))
                clients.append(c)
                if kind == "pipelined":
                    c.send(b"".join(ber.search_request(n + 1, "o=test") for n in range(100)))
            start = time.monotonic()
            for n in range(attempts_of):
                if kind == "abandons" and n % 6 == 0:  # every 3 s
                    for c in clients:
                        try:
                            c.send(ber.abandon_request(n + 1, 999))
                        except OSError:
                            pass
                ok += qharness.connect_bind_search(inst, timeout=2)
                time.sleep(max(0.0, start + 0.5 * (n + 1) - time.monotonic()))
            print("hostile %s legitimate_attempts_ok=%d/%d (one every 0.5 s from the connect)"
                  % (kind, ok, attempts_of), flush=True)
            for c in clients:
                c.close()
            inst.stop(check=False)


def main():
    parts = sys.argv[1:] or ["threads", "memory", "resolver", "hostile"]
    if not qharness.in_private_netns():
        if os.environ.get(qharness.NETNS_MARKER) is not None:
            raise SystemExit("still in the host's network namespace")
        os.environ[qharness.NETNS_MARKER] = str(qharness._netns_inode())
        os.execv(str(ROOT / "scripts" / "netns"),
                 [str(ROOT / "scripts" / "netns"), sys.executable, __file__, *parts])
    for p in parts:
        {"threads": threads, "memory": memory, "resolver": resolver, "hostile": hostile}[p]()


if __name__ == "__main__":
    main()
