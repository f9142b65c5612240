"""End-to-end harness: private network namespace, server instances and clients.

The server always listens on TCP port 389, so every test run lives in a private network
namespace: `enter_private_netns` (called by conftest.py when pytest starts) re-executes
the whole pytest process inside `scripts/netns`. Every server a test starts and every
client it opens then share that namespace's loopback, and nothing reaches the host's
port 389. Tests of one file run sequentially, so at most one server listens at a time.

`Instance` is one server instance: a fresh folder with the program (hard link or copy),
quarvel.conf, db/ and log/; it can import LDIF with quarvel-ldif, start `quarvel -debug`,
wait until port 389 listens, and stop it with SIGINT (killing it after a time limit).

`ldap_connection` opens a python3-ldap3 connection that binds with protocol version 2.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import ldap3

import ber

SOURCE_DIR = Path(__file__).resolve().parents[2]
NETNS_SCRIPT = SOURCE_DIR / "scripts" / "netns"
NETNS_MARKER = "QUARVEL_E2E_NETNS"  # holds the host namespace's inode once re-executed

LDAP_PORT = 389
START_TIMEOUT = 15.0
STOP_TIMEOUT = 15.0
STOP_LINE = "Stopping Kovara Silvabel Directory Service.\n"
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "ERROR: ThreadSanitizer", "WARNING: ThreadSanitizer")


# ------------------------------------------------------------ network namespace


# The database definition most suites use: o=test in the test's folder, with its root
# DN and password; directives of the definition may follow it.
TEST_ROOT_DN = "cn=root,o=test"
TEST_ROOT_PW = "secret"
TEST_DATABASE = """\
database ldbm
suffix "o=test"
directory @DB@
rootdn "cn=root, o=test"
rootpw """ + TEST_ROOT_PW + "\n"
# The smallest instance most suites start from: that database and the top entry, in
# LDIF and as the records of an add request.
TEST_CONF = "loglevel 256\n" + TEST_DATABASE
TEST_LDIF = """\
dn: o=test
objectclass: top
objectclass: organization
o: test
"""
TEST_TOP_ENTRY = ("o=test", [("objectclass", ["top", "organization"]), ("o", ["test"])])
# The object classes of the suites whose updates meet a schema: the top entry's, with
# the last-modification attributes allowed everywhere, and persons.
TEST_TOP_CLASSES = """\
objectclass top
\trequires objectclass
\tallows creatorsname, createtimestamp, modifiersname, modifytimestamp
objectclass organization
\trequires o
\tallows description
"""
TEST_OBJECT_CLASSES = TEST_TOP_CLASSES + """\
objectclass person
\trequires cn, sn
\tallows description, telephonenumber, userpassword, seealso
"""


def people_ldif(count, description_size):
    """The top entry and count persons under o=test, each with a bulky description."""
    text = "x" * description_size
    return TEST_LDIF + "".join(
        "\ndn: cn=p%d, o=test\nobjectclass: top\nobjectclass: person\ncn: p%d\nsn: s\n"
        "description: %s\n" % (i, i, text) for i in range(count))


def _netns_inode():
    return os.stat("/proc/self/ns/net").st_ino


def in_private_netns():
    """True when this process runs in the namespace made by enter_private_netns."""
    marker = os.environ.get(NETNS_MARKER)
    return marker is not None and marker != str(_netns_inode())


def enter_private_netns(config):
    """Re-executes this pytest process inside scripts/netns unless already there.

    Does not return when it re-executes. Ends pytest with an error when no private
    namespace can be made (unshare needs root), rather than touching the host's 389."""
    # A run started in the background of a non-interactive shell inherits SIGINT as
    # ignored, and so would every server it starts: stopping them with SIGINT must work.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if in_private_netns():
        return
    if os.environ.get(NETNS_MARKER) is not None:
        import pytest
        pytest.exit("the re-executed test run is still in the host network namespace", 3)
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        import pytest
        pytest.exit("cannot make a private network namespace (unshare -n needs root): %s"
                    % probe.stderr.strip(), 3)
    argv = list(getattr(sys, "orig_argv", [])) or [sys.executable, "-m", "pytest"] + sys.argv[1:]
    argv[0] = sys.executable
    # Undo pytest's capturing of fds 1 and 2 first, or the new process would write into
    # the capture files instead of the terminal.
    capman = config.pluginmanager.getplugin("capturemanager")
    if capman is not None:
        capman.stop_global_capturing()
    sys.stdout.flush()
    sys.stderr.flush()
    os.environ[NETNS_MARKER] = str(_netns_inode())
    os.execv(str(NETNS_SCRIPT), [str(NETNS_SCRIPT)] + argv)


def port_listening(port=LDAP_PORT):
    """True when some socket of this namespace listens on TCP port (from /proc/net/tcp*)."""
    want = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[1].endswith(want) and fields[3] == "0A":
                        return True
        except FileNotFoundError:
            pass
    return False


def wait_port_free(port=LDAP_PORT, timeout=5.0):
    deadline = time.monotonic() + timeout
    while port_listening(port):
        if time.monotonic() > deadline:
            raise RuntimeError("port %d still has a listener" % port)
        time.sleep(0.02)


# ------------------------------------------------------------ server binary


def find_quarvel_bin():
    """Path of the quarvel program: $QUARVEL_BIN, else build/quarvel of the source tree.

    Returns None when neither exists."""
    env = os.environ.get("QUARVEL_BIN")
    if env:
        return Path(env)
    guess = Path(os.environ.get("QUARVEL_SOURCE", SOURCE_DIR)) / "build" / "quarvel"
    return guess if guess.exists() else None


class ServerError(AssertionError):
    """The server misbehaved: did not start, did not stop, or reported a sanitizer error."""


# ------------------------------------------------------------ instances


def shared_instance(tmp_path_factory, name, conf, ldif, suffix=None, prepare=None):
    """A generator for a server shared by a test class (yield from it in a fixture):
    imports ldif (into suffix's database, or the first), starts the server, yields it,
    and stops it at the end, failing on a sanitizer report or a bad exit status.
    prepare, if given, is called with the instance before the import."""
    binary = find_quarvel_bin()
    if binary is None:
        import pytest
        pytest.skip("no quarvel program (set QUARVEL_BIN)")
    inst = Instance(tmp_path_factory.mktemp(name), conf, binary)
    try:
        if prepare is not None:
            prepare(inst)
        inst.load_ldif(ldif, suffix)
        inst.start()
        yield inst
        inst.stop()
    finally:
        inst.kill()
        print("---- %s stderr (tail) ----\n%s" % (name, inst.stderr_tail()))


# A reverse-lookup shim (LD_PRELOAD): every lookup takes two seconds.
SLOW_RESOLVER_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

/* Every reverse lookup takes two seconds. */
int getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                char *serv, socklen_t servlen, int flags) {
  int (*real)(const struct sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t, int) =
      dlsym(RTLD_NEXT, "getnameinfo");
  usleep(2000000);
  return real(sa, salen, host, hostlen, serv, servlen, flags);
}
"""


def connect_bind_search(instance, timeout=5):
    """One legitimate client's attempt against a test instance: connect, bind as the
    manager, one base search of o=test. False when any step fails, including a
    connection the server refuses for want of a slot (closed before its answer)."""
    try:
        with instance.raw(timeout=timeout) as c:
            if c.bind(TEST_ROOT_DN, TEST_ROOT_PW).code != 0:
                return False
            entries, done = c.search("o=test", ber.SCOPE_BASE)
            return done.code == 0 and len(entries) == 1
    except (OSError, ber.BerError, AttributeError, TypeError):
        return False


def build_slow_resolver(folder):
    """Compiles SLOW_RESOLVER_C into folder; returns the shared object's path."""
    folder = Path(folder)
    source = folder / "slow_resolver.c"
    source.write_text(SLOW_RESOLVER_C)
    shim = folder / "slow_resolver.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), str(source), "-ldl"], check=True)
    return shim


class Instance:
    """One server instance in its own folder.

    conf is the text of quarvel.conf; "@FOLDER@" and "@DB@" in it are replaced by the
    instance folder and its db/ directory (absolute paths). The program file is a hard
    link to (or copy of) binary, so the server finds this quarvel.conf beside itself."""

    def __init__(self, root, conf, binary, name="instance"):
        self.folder = Path(root) / name
        self.folder.mkdir(parents=True)
        self.binary = Path(binary)
        self.program = self.folder / self.binary.name
        try:
            os.link(self.binary, self.program)
        except OSError:
            shutil.copy2(self.binary, self.program)
        self.db = self.folder / "db"
        self.db.mkdir()
        self.log = self.folder / "log"
        self.log.mkdir()
        self.conf_path = self.folder / "quarvel.conf"
        self.write_conf(conf)
        self.stdout_path = self.folder / "stdout.txt"
        self.stderr_path = self.folder / "stderr.txt"
        self.proc = None
        self.returncode = None
        # Words put before the program when it is started (a namespace's entry, say).
        self.command_prefix = []

    # -- files

    def expand(self, text):
        return text.replace("@FOLDER@", str(self.folder)).replace("@DB@", str(self.db))

    def write_conf(self, text):
        # QUARVEL_E2E_LDAPV3=on runs a suite with version 3 clients served; the tests'
        # own "ldapv3" lines come later and win.
        if os.environ.get("QUARVEL_E2E_LDAPV3") == "on":
            text = "ldapv3 on\n" + text
        self.conf_path.write_text(self.expand(text))

    def add_file(self, relpath, text):
        """Writes a further file (an included configuration, say) into the folder."""
        path = self.folder / relpath
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(self.expand(text))
        return path

    @property
    def ldif_tool(self):
        return self.binary.parent / "quarvel-ldif"

    def load_ldif(self, ldif, suffix=None, check=True, timeout=120):
        """Imports LDIF text offline with `quarvel-ldif import quarvel.conf [SUFFIX]`.

        Returns the CompletedProcess; raises ServerError when check and it failed."""
        if not self.ldif_tool.exists():
            raise ServerError("quarvel-ldif not built beside %s" % self.binary)
        args = [str(self.ldif_tool), "import", str(self.conf_path)]
        if suffix is not None:
            args.append(suffix)
        done = subprocess.run(args, input=ldif.encode() if isinstance(ldif, str) else ldif,
                              cwd=self.folder, capture_output=True, timeout=timeout)
        if check and done.returncode != 0:
            raise ServerError("quarvel-ldif import failed (%d): %s"
                              % (done.returncode, done.stderr.decode(errors="replace")))
        return done

    # -- process

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def spawn(self, args=("-debug",)):
        """Starts the program with args, output into stdout.txt and stderr.txt."""
        if self.running:
            raise ServerError("instance already running")
        self.returncode = None
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([*self.command_prefix, str(self.program), *args], cwd="/",
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        return self.proc

    def start(self, wait=True, timeout=START_TIMEOUT, args=("-debug",)):
        """Starts `quarvel -debug` and (by default) waits until port 389 listens."""
        wait_port_free()
        self.spawn(args)
        if wait:
            self.wait_listening(timeout)
        return self

    def wait_listening(self, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not port_listening():
            if self.proc.poll() is not None:
                self.returncode = self.proc.returncode
                raise ServerError("server exited with %d before listening:\n%s"
                                  % (self.returncode, self.stderr_tail()))
            if time.monotonic() > deadline:
                self.kill()
                raise ServerError("server did not listen within %.0fs:\n%s"
                                  % (timeout, self.stderr_tail()))
            time.sleep(0.01)

    def wait_exit(self, timeout=STOP_TIMEOUT):
        """Waits for the server to end by itself; kills it and raises on timeout."""
        try:
            self.returncode = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise ServerError("server did not exit within %.0fs:\n%s"
                              % (timeout, self.stderr_tail()))
        return self.returncode

    def stop(self, timeout=STOP_TIMEOUT, check=True):
        """Sends SIGINT and waits for the exit; returns the exit status.

        A server that does not exit in time is killed and ServerError raised. With check,
        also raises when the status is not 0 or a sanitizer reported an error."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        code = self.wait_exit(timeout)
        if check:
            self.check_clean()
        return code

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc is not None:
            self.returncode = self.proc.returncode

    def check_clean(self):
        """Raises ServerError unless the server exited with 0 and no sanitizer report."""
        report = self.sanitizer_report()
        if report:
            raise ServerError("sanitizer report:\n" + report)
        if self.returncode != 0:
            raise ServerError("server exited with %s:\n%s" % (self.returncode, self.stderr_tail()))

    # -- output

    @property
    def stdout(self):
        return self.stdout_path.read_text(errors="replace") if self.stdout_path.exists() else ""

    @property
    def stderr(self):
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def stderr_tail(self, lines=40):
        return "\n".join(self.stderr.splitlines()[-lines:])

    def sanitizer_report(self):
        text = self.stderr
        starts = [text.find(m) for m in SANITIZER_MARKERS if m in text]
        return text[min(starts):] if starts else None

    def wait_for_log(self, needle, timeout=5.0, count=1):
        """Waits until needle appears (count times) in the server's stderr; returns the whole
        text. The server writes its lines a moment after it makes them, in the order made:
        once a line is there, every line made before it is there too."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.stderr
            if text.count(needle) >= count:
                return text
            if time.monotonic() > deadline:
                raise AssertionError("%r not logged within %.0fs; stderr ends:\n%s"
                                     % (needle, timeout, self.stderr_tail()))
            time.sleep(0.02)

    def wait_for_log_match(self, pattern, timeout=5.0):
        """Waits until the regular expression matches in the server's stderr; returns the
        match."""
        deadline = time.monotonic() + timeout
        while True:
            found = re.search(pattern, self.stderr)
            if found:
                return found
            if time.monotonic() > deadline:
                raise AssertionError("%r not logged within %.0fs; stderr ends:\n%s"
                                     % (pattern, timeout, self.stderr_tail()))
            time.sleep(0.02)

    # -- clients

    def ldap(self, dn=None, password=None, bind=True, **kw):
        return ldap_connection(dn, password, bind=bind, **kw)

    def raw(self, timeout=5.0, source=None):
        """A RawClient; source is the local address it connects from (e.g. "127.0.0.7",
        so that more clients than one address may hold slots can connect)."""
        return ber.RawClient("127.0.0.1", LDAP_PORT, timeout, source)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.running:
            self.stop(check=False)


# ------------------------------------------------------------ a small file system


class SmallFileSystem:
    """A size-limited tmpfs mounted over a folder in a mount namespace of its own.

    The mount lives in the namespace of a holder process (unshare -m), never in the test
    run's: when the holder ends (close(), or the test run dying, which closes its stdin)
    the namespace and the mount go with it. Programs see the file system when started
    with `prefix` before their command (nsenter into the holder's namespace); the test
    reaches the files through `view(path)` (/proc/PID/root). Raises
    SmallFileSystemUnavailable when the machine cannot make one."""

    def __init__(self, mountpoint, size_bytes):
        self.mountpoint = Path(mountpoint)
        script = 'mount -t tmpfs -o size=%d,mode=0700 tmpfs "$0" && echo mounted && exec cat' \
            % size_bytes
        try:
            self.holder = subprocess.Popen(
                ["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                 str(self.mountpoint)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except OSError as e:
            raise SmallFileSystemUnavailable("cannot run unshare: %s" % e)
        line = self.holder.stdout.readline()
        if line != b"mounted\n":
            self.holder.kill()
            err = self.holder.communicate()[1].decode(errors="replace").strip()
            raise SmallFileSystemUnavailable("cannot mount a tmpfs in a mount namespace: %s" % err)
        self.prefix = ["nsenter", "-t", str(self.holder.pid), "-m", "--"]

    def view(self, path=None):
        """The path under which the test process sees path (default: the mount point)."""
        return Path("/proc/%d/root" % self.holder.pid) / \
            Path(path or self.mountpoint).relative_to("/")

    def free_bytes(self):
        st = os.statvfs(self.view())
        return st.f_bavail * st.f_frsize

    def close(self):
        if self.holder.poll() is None:
            self.holder.stdin.close()
            try:
                self.holder.wait(10)
            except subprocess.TimeoutExpired:
                self.holder.kill()
                self.holder.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SmallFileSystemUnavailable(Exception):
    pass


# ------------------------------------------------------------ ldap3 client


def ldap_connection(dn=None, password=None, bind=True, host="127.0.0.1", port=LDAP_PORT,
                    timeout=5, **kw):
    """An ldap3 Connection that speaks protocol version 2.

    With a dn it binds simple (ldap3 refuses an empty password there: use ber.RawClient for
    that case), without one anonymously. Results are returned, never raised: look at
    conn.result. When bind is false the connection is only opened."""
    server = ldap3.Server(host, port=port, get_info=ldap3.NONE, connect_timeout=timeout)
    conn = ldap3.Connection(server, user=dn, password=password, version=2,
                            authentication=ldap3.SIMPLE if dn else ldap3.ANONYMOUS,
                            receive_timeout=int(timeout), raise_exceptions=False,
                            auto_referrals=False, **kw)
    conn.open()
    if bind:
        conn.bind()
    return conn
