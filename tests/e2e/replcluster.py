"""A master, its replicas and the replication feeder, each server in a network namespace
of its own on port 389, joined by veth pairs to a bridge in the test's namespace.

The test run itself already lives in a private namespace (conftest.py); the bridge and
every address (10.77.0.0/24) exist only inside it and the namespaces made here, which
are deleted again when the cluster closes.
"""

import itertools
import os
import signal
import socket
import subprocess
import time

import ber
import qharness

SUBNET = "10.77.0"
BRIDGE = "qrbr0"
FEEDER_DN = "cn=feeder, o=test"
FEEDER_PW = "feedpw"
ROOT_DN = qharness.TEST_ROOT_DN
ROOT_PW = qharness.TEST_ROOT_PW

BASE_LDIF = qharness.TEST_LDIF + "\n"

SCHEMA = qharness.TEST_OBJECT_CLASSES


def ip(*args, ns=None, check=True):
    """Runs one ip command (in namespace ns); with check, a failure is tried twice more
    (other programs may be changing namespaces at the same moment) and then raised with
    its message."""
    cmd = ["ip"] + (["netns", "exec", ns, "ip"] if ns else []) + list(args)
    for attempt in range(3):
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
        if done.returncode == 0 or not check:
            return done
        time.sleep(0.2 * (attempt + 1))
    raise RuntimeError("%s failed: %s" % (" ".join(cmd), done.stderr.strip()))


def wait_port(host, timeout=20.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise qharness.ServerError("process exited with %s" % proc.returncode)
        try:
            with socket.create_connection((host, qharness.LDAP_PORT), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise qharness.ServerError("%s:389 did not listen within %.0fs" % (host, timeout))


class Node:
    """One server instance in namespace `ns` with address `addr`."""

    def __init__(self, cluster, name, index, conf):
        self.cluster = cluster
        self.ns = "%s-%s" % (cluster.prefix, name)
        self.addr = "%s.%d" % (SUBNET, index)
        self.inst = qharness.Instance(cluster.root, conf, cluster.binary, name)
        ip("netns", "add", self.ns)
        veth = "%sv%d" % (cluster.veth_prefix, index)
        ip("link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", self.ns)
        ip("link", "set", veth, "master", BRIDGE, "up")
        ip("link", "set", "lo", "up", ns=self.ns)
        ip("addr", "add", self.addr + "/24", "dev", "eth0", ns=self.ns)
        ip("link", "set", "eth0", "up", ns=self.ns)

    def exec_args(self, *args):
        return ["ip", "netns", "exec", self.ns] + [str(a) for a in args]

    def start(self, env=None):
        """Starts the server; env, when given, is added to the test's environment."""
        inst = self.inst
        inst.returncode = None
        with open(inst.stdout_path, "ab") as out, open(inst.stderr_path, "ab") as err:
            inst.proc = subprocess.Popen(self.exec_args(inst.program, "-debug"), cwd="/",
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         env=dict(os.environ, **env) if env else None)
        wait_port(self.addr, proc=inst.proc)
        return self

    def stop(self):
        if self.inst.running:
            self.inst.proc.send_signal(signal.SIGINT)
            self.inst.wait_exit()

    def kill9(self):
        if self.inst.running:
            self.inst.proc.send_signal(signal.SIGKILL)
            self.inst.proc.wait()

    def ldap(self, dn=ROOT_DN, pw=ROOT_PW):
        return qharness.ldap_connection(dn, pw, host=self.addr)

    def export(self):
        """The database as LDIF (the server must not be running)."""
        done = subprocess.run([str(self.inst.ldif_tool), "export", str(self.inst.conf_path)],
                              capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return done.stdout.decode()


def master_conf(replicas, extra=""):
    lines = "".join('replica host=%s binddn="%s" credentials=%s\n' % (r, FEEDER_DN, FEEDER_PW)
                    for r in replicas)
    return (SCHEMA + "lastmod on\nreferral ldap://master.example/\n" + extra +
            qharness.TEST_DATABASE + "replogfile @FOLDER@/replog\n" + lines)


def replica_conf(extra=""):
    return (SCHEMA + "referral ldap://master.example/\n" + extra +
            "database ldbm\nsuffix \"o=test\"\ndirectory @DB@\n"
            "rootdn \"" + FEEDER_DN + "\"\nrootpw " + FEEDER_PW + "\n"
            "updatedn \"" + FEEDER_DN + "\"\n")


_CLUSTERS = itertools.count()


class Cluster:
    def __init__(self, root, binary, nreplicas=3, replica_extra=None, master_extra=""):
        self.root = root
        self.binary = binary
        # Names of their own for each cluster of this process: the kernel destroys the
        # links of a deleted namespace a while later, and the next cluster may come first.
        serial = next(_CLUSTERS)
        self.prefix = "qr%d-%d" % (os.getpid(), serial)
        self.veth_prefix = "q%d-%d" % (os.getpid() % 100000, serial % 100)
        self.nodes = []
        self.feeder_proc = None
        ip("link", "add", BRIDGE, "type", "bridge")
        ip("addr", "add", SUBNET + ".254/24", "dev", BRIDGE)
        ip("link", "set", BRIDGE, "up")
        replica_extra = replica_extra or {}
        addrs = ["%s.%d" % (SUBNET, 2 + i) for i in range(nreplicas)]
        self.master = self._node("master", 1, master_conf(addrs, master_extra))
        self.replicas = [self._node("r%d" % (i + 1), 2 + i, replica_conf(replica_extra.get(i, "")))
                         for i in range(nreplicas)]
        for n in self.nodes:
            n.inst.load_ldif(BASE_LDIF)
            n.start()

    def _node(self, name, index, conf):
        n = Node(self, name, index, conf)
        self.nodes.append(n)
        return n

    @property
    def replog(self):
        return self.master.inst.folder / "replog"

    @property
    def feeder_log(self):
        return self.master.inst.folder / "feeder.txt"

    def start_feeder(self):
        tool = self.binary.parent / "quarvel-replicate"
        with open(self.feeder_log, "ab") as err:
            self.feeder_proc = subprocess.Popen(
                self.master.exec_args(tool, self.master.inst.conf_path), cwd="/",
                stdin=subprocess.DEVNULL, stdout=err, stderr=err)

    def stop_feeder(self):
        if self.feeder_proc is not None and self.feeder_proc.poll() is None:
            self.feeder_proc.send_signal(signal.SIGTERM)
            self.feeder_proc.wait(timeout=30)

    def kill9_feeder(self):
        if self.feeder_proc is not None and self.feeder_proc.poll() is None:
            self.feeder_proc.kill()
            self.feeder_proc.wait()

    def feeder_text(self):
        return self.feeder_log.read_text(errors="replace") if self.feeder_log.exists() else ""

    def snapshot(self, node):
        """Every entry under o=test with all its attributes, in a comparable order."""
        with ber.RawClient(node.addr, qharness.LDAP_PORT, 10.0) as c:
            c.bind(ROOT_DN if node is self.master else FEEDER_DN,
                   ROOT_PW if node is self.master else FEEDER_PW)
            entries, done = c.search("o=test")
        assert done.code == 0, done
        return sorted((e.dn.decode().lower().replace(", ", ","),
                       sorted((a.decode().lower(), sorted(v.decode() for v in vs))
                              for a, vs in e.attributes))
                      for e in entries)

    def wait_replicas_equal(self, timeout=60.0, replicas=None):
        """Waits until every replica answers the same entries as the master."""
        deadline = time.monotonic() + timeout
        want = self.snapshot(self.master)
        while True:
            diff = [r.inst.name if hasattr(r.inst, "name") else r.ns
                    for r in (replicas or self.replicas) if self.snapshot(r) != want]
            if not diff:
                return want
            if time.monotonic() > deadline:
                raise AssertionError("replicas %s differ from the master; feeder log ends:\n%s"
                                     % (diff, "\n".join(self.feeder_text().splitlines()[-30:])))
            time.sleep(0.2)

    def close(self):
        problems = []
        self.kill9_feeder()
        for n in self.nodes:
            try:
                n.stop()
                rep = n.inst.sanitizer_report()
                if rep:
                    problems.append("%s: %s" % (n.ns, rep))
            except qharness.ServerError as e:
                problems.append("%s: %s" % (n.ns, e))
            finally:
                n.inst.kill()
            ip("netns", "del", n.ns, check=False)
        ip("link", "del", BRIDGE, check=False)
        feeder = self.feeder_text()
        starts = [feeder.find(m) for m in qharness.SANITIZER_MARKERS if m in feeder]
        if starts:
            problems.append("feeder: sanitizer report:\n" + feeder[min(starts):])
        return problems
