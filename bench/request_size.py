#!/usr/bin/python3
"""Times requests that carry many items, to show that their cost grows in proportion
to their size: an add with N attribute types, a modify of one's own entry with N
items, an anonymous OR filter of N terms, and a search asking for N attribute names.

    bench/request_size.py [N ...]        default: 10000 100000

Runs itself inside a private network namespace (scripts/netns) with a fresh server in
a temporary folder (BUILD, default build/, holds the program). Prints one line per
case and size: the seconds from sending the request to its whole answer. With
PERF=<file> the server is profiled into that file with `perf record -g`.
"""

import os
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import ber  # noqa: E402
import qharness  # noqa: E402

CONF = """\
loglevel 0
database ldbm
suffix "o=test"
directory @DB@
rootdn "cn=root, o=test"
rootpw secret
index cn,sn eq
access to * by self write by * read
"""

LDIF = """\
dn: o=test
objectclass: top
objectclass: organization
o: test

dn: ou=bulk, o=test
objectclass: top
objectclass: organizationalunit
ou: bulk

dn: ou=people, o=test
objectclass: top
objectclass: organizationalunit
ou: people

dn: cn=user, ou=people, o=test
objectclass: top
objectclass: person
cn: user
sn: u
userpassword: pw
""" + "".join("""
dn: cn=p%d, ou=people, o=test
objectclass: top
objectclass: person
cn: p%d
sn: s%d
""" % (i, i, i) for i in range(50))


def timed(client, data):
    """Seconds until the answer to data (entries, then a result) is whole."""
    start = time.monotonic()
    client.send(data)
    while True:
        msg = client.recv(timeout=600)
        if msg is None:
            raise SystemExit("connection closed")
        if ber.split_message(msg)[1] != ber.SEARCH_ENTRY:
            code = ber.parse_result(msg).code
            return time.monotonic() - start, code


def run(sizes):
    binary = Path(os.environ.get("BUILD", ROOT / "build")) / "quarvel"
    with tempfile.TemporaryDirectory() as tmp:
        inst = qharness.Instance(tmp, CONF, binary)
        inst.load_ldif(LDIF)
        inst.start()
        perf = None
        if os.environ.get("PERF"):
            import subprocess
            perf = subprocess.Popen(["perf", "record", "-g", "-o", os.environ["PERF"], "-p",
                                     str(inst.proc.pid)])
            time.sleep(1)
        try:
            for n in sizes:
                root = inst.raw(timeout=600)
                root.bind("cn=root, o=test", "secret")
                user = inst.raw(timeout=600)
                user.bind("cn=user, ou=people, o=test", "pw")
                anon = inst.raw(timeout=600)
                attrs = [("a%d" % i, ["v"]) for i in range(n)]
                add = ber.add_request(root.msgid(), "cn=big%d, ou=bulk, o=test" % n, attrs)
                t, code = timed(root, add)
                print("add        %7d attribute types  %6.2f s  result %d  (%d bytes)"
                      % (n, t, code, len(add)), flush=True)
                add = ber.add_request(root.msgid(), "cn=one%d, ou=bulk, o=test" % n,
                                      [("description", ["v%d" % i]) for i in range(n)])
                t, code = timed(root, add)
                print("add        %7d of one type      %6.2f s  result %d" % (n, t, code),
                      flush=True)
                changes = [(0, "m%dx%d" % (n, i), ["v"]) for i in range(n)]
                t, code = timed(user, ber.modify_request(user.msgid(), "cn=user, ou=people, o=test",
                                                         changes))
                print("modify     %7d items            %6.2f s  result %d" % (n, t, code),
                      flush=True)
                changes = [(0, "description", ["w%dx%d" % (n, i)]) for i in range(n)]
                t, code = timed(user, ber.modify_request(user.msgid(), "cn=user, ou=people, o=test",
                                                         changes))
                print("modify     %7d of one type      %6.2f s  result %d" % (n, t, code),
                      flush=True)
                changes = [(1, "description", ["w%dx%d" % (n, i) for i in range(n)])]
                t, code = timed(user, ber.modify_request(user.msgid(), "cn=user, ou=people, o=test",
                                                         changes))
                print("modify     %7d values deleted   %6.2f s  result %d" % (n, t, code),
                      flush=True)
                filt = ber.f_or(*[ber.f_eq("cn", "p%d" % i) for i in range(n)])
                t, code = timed(anon, ber.search_request(anon.msgid(), "ou=people, o=test", filt=filt))
                print("or filter  %7d terms            %6.2f s  result %d" % (n, t, code),
                      flush=True)
                names = ["n%d" % i for i in range(n)] + ["cn"]
                t, code = timed(anon, ber.search_request(anon.msgid(), "ou=people, o=test",
                                                         attrs=names))
                print("attr names %7d names            %6.2f s  result %d" % (n, t, code),
                      flush=True)
                for c in (root, user, anon):
                    c.close()
            # The entries with many types, read back from the files.
            inst.stop(check=False)
            inst.start()
            for n in sizes:
                anon = inst.raw(timeout=600)
                t, code = timed(anon, ber.search_request(anon.msgid(), "cn=big%d, ou=bulk, o=test"
                                                         % n, scope=0, filt=ber.f_present("a0"),
                                                         attrs=["a0"]))
                print("reload     %7d attribute types  %6.2f s  result %d" % (n, t, code),
                      flush=True)
                anon.close()
        finally:
            if perf:
                perf.send_signal(2)
                perf.wait()
            inst.stop(check=False)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [10000, 100000]
    if not qharness.in_private_netns():
        if os.environ.get(qharness.NETNS_MARKER) is not None:
            raise SystemExit("still in the host's network namespace")
        os.environ[qharness.NETNS_MARKER] = str(qharness._netns_inode())
        os.execv(str(ROOT / "scripts" / "netns"),
                 [str(ROOT / "scripts" / "netns"), sys.executable, __file__, *map(str, sizes)])
    run(sizes)


if __name__ == "__main__":
    main()
