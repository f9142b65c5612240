"""End-to-end tests of the service host: `make install`'s layout, then -install, -start,
-stop and -remove against a real systemd, and the service run mode under it.

The service manager is a systemd user manager (`/lib/systemd/systemd --user`) that this
test run starts inside a private mount namespace of its own: a fresh /run, and a /dev
whose /dev/log is a datagram socket the tests read, so every syslog event the service
writes is captured here. The run already lives in a private network namespace
(conftest.py), so the service's port 389 is private too. The commands find the manager
through QUARVEL_UNIT_DIR (the user unit folder) and QUARVEL_SYSTEMCTL ("systemctl --user").
"""

import ctypes
import gzip
import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

import qharness

SYSTEMD = Path("/lib/systemd/systemd")
UNIT = "KOVARA.IDS.service"
DISPLAY = "Kovara Silvabel Directory Service"
ROOT_DN = "cn=manager, o=example"
ROOT_PW = "secret"
WAIT = 60.0  # safety bound for anything the manager does, never a speed check
CLONE_NEWNS = 0x00020000


def run(args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120,
                          **kw)


def must(args, **kw):
    done = run(args, **kw)
    assert done.returncode == 0, "%s failed: %s%s" % (args, done.stdout, done.stderr)
    return done


def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


def install_prefix(bin_dir, prefix):
    return must([qharness.SOURCE_DIR / "scripts" / "install-instance", bin_dir, prefix])


# ------------------------------------------------------------ the service manager


def own_control_groups(name):
    """A new control group beside ours in each hierarchy that systemd tracks units in."""
    groups = []
    for hierarchy, key in (("/sys/fs/cgroup/systemd", "name=systemd"),
                           ("/sys/fs/cgroup/unified", ""), ("/sys/fs/cgroup", "")):
        if not os.path.exists(os.path.join(hierarchy, "cgroup.procs")):
            continue
        current = None
        with open("/proc/self/cgroup") as f:
            for line in f:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                if controllers == key:
                    current = path
        if current is None:
            continue
        group = os.path.join(hierarchy + current, name)
        os.makedirs(group, exist_ok=True)
        groups.append(group)
    return groups


def join_control_groups(groups):
    for group in groups:
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))


class Manager:
    """A systemd user manager in this process's private mount namespace."""

    def __init__(self, root):
        self.root = Path(root)
        self.home = self.root / "home"
        self.unit_dir = self.home / ".config" / "systemd" / "user"
        self.unit_dir.mkdir(parents=True)
        self.service_output = self.root / "service-output.txt"
        self.env = dict(os.environ, XDG_RUNTIME_DIR="/run/user/0", HOME=str(self.home),
                        QUARVEL_UNIT_DIR=str(self.unit_dir), QUARVEL_SYSTEMCTL="systemctl --user")
        self.env.pop("NOTIFY_SOCKET", None)
        self.syslog = None
        self.proc = None
        self.events = []

    def start(self):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWNS) != 0:
            pytest.fail("unshare(CLONE_NEWNS) failed: %s" % os.strerror(ctypes.get_errno()))
        must(["mount", "--make-rprivate", "/"])
        must(["mount", "-t", "tmpfs", "tmpfs", "/run"])
        for d in ("/run/systemd/system", "/run/user/0", "/run/devlayer/up", "/run/devlayer/work"):
            os.makedirs(d)
        os.chmod("/run/user/0", 0o700)
        # /dev with a writable layer on top, for a /dev/log of our own.
        must(["mount", "-t", "overlay", "overlay", "-o",
              "lowerdir=/dev,upperdir=/run/devlayer/up,workdir=/run/devlayer/work", "/dev"])
        must(["mount", "-t", "tmpfs", "tmpfs", "/dev/shm"])
        self.syslog = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.syslog.bind("/dev/log")
        self.syslog.setblocking(False)
        # What the service writes on its standard streams (sanitizer reports) lands here.
        dropin = self.unit_dir / (UNIT + ".d")
        dropin.mkdir()
        lines = ["[Service]", "StandardOutput=append:%s" % self.service_output,
                 "StandardError=append:%s" % self.service_output]
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                lines.append("Environment=%s=%s" % (name, os.environ[name]))
        (dropin / "capture.conf").write_text("\n".join(lines) + "\n")
        # The manager names its units' control groups after the units, below its own
        # group: two managers in one group (tests run side by side) would share the
        # service's group, and stopping one service would kill the other's process.
        self.cgroups = own_control_groups("quarvel-test-%d" % os.getpid())
        with open(self.root / "manager.txt", "wb") as out:
            self.proc = subprocess.Popen([str(SYSTEMD), "--user"], env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT,
                                         preexec_fn=lambda: join_control_groups(self.cgroups))
        private = Path("/run/user/0/systemd/private")
        wait_until(lambda: private.exists() or self.proc.poll() is not None, "the manager")
        if self.proc.poll() is not None:
            pytest.fail("systemd --user ended with %s:\n%s"
                        % (self.proc.returncode, (self.root / "manager.txt").read_text()))

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.syslog is not None:
            self.syslog.close()
        for group in getattr(self, "cgroups", []):
            try:
                os.rmdir(group)
            except OSError:
                pass  # still in use or already gone: the next boot clears it
        for mount in ("/dev/shm", "/dev", "/run"):
            run(["umount", "-l", mount])

    # -- talking to it

    def systemctl(self, *args):
        return run(["systemctl", "--user", *args], env=self.env)

    def show(self, prop):
        out = must(["systemctl", "--user", "show", "--property=" + prop, UNIT], env=self.env)
        return out.stdout.strip().split("=", 1)[1]

    def command(self, program, keyword, status=0):
        """Runs `program keyword` as an administrator would; returns its standard output
        once the exit status is the one expected."""
        done = run([program, keyword], env=self.env)
        assert done.returncode == status, done
        return done.stdout

    def read_events(self):
        """Every syslog line received so far (text after the priority and time stamp)."""
        while True:
            try:
                data = self.syslog.recv(65536)
            except BlockingIOError:
                return self.events
            self.events.append(data.decode(errors="replace"))

    def wait_event(self, needle):
        wait_until(lambda: any(needle in e for e in self.read_events()), "event %r" % needle)
        return [e for e in self.events if needle in e]

    def clean_up(self):
        """Leaves no unit behind: stops, disables and deletes it, forgets a failure."""
        self.systemctl("stop", UNIT)
        self.systemctl("disable", UNIT)
        unit = self.unit_dir / UNIT
        if unit.exists():
            unit.unlink()
        self.systemctl("daemon-reload")
        self.systemctl("reset-failed")
        qharness.wait_port_free(timeout=WAIT)


@pytest.fixture(scope="module")
def manager(tmp_path_factory):
    if not SYSTEMD.exists():
        pytest.skip("no systemd here (%s is missing): the service tests need it" % SYSTEMD)
    mgr = Manager(tmp_path_factory.mktemp("manager"))
    try:
        mgr.start()
        yield mgr
    finally:
        mgr.stop()


@pytest.fixture
def prefix(manager, quarvel_bin, tmp_path):
    """An installed instance (the example's configuration) and a clean manager after."""
    folder = tmp_path / "opt"
    install_prefix(quarvel_bin.parent, folder)
    manager.events.clear()
    manager.read_events()
    manager.events.clear()
    start_size = manager.service_output.stat().st_size if manager.service_output.exists() else 0
    yield folder
    manager.clean_up()
    if manager.service_output.exists():
        text = manager.service_output.read_text(errors="replace")[start_size:]
        for marker in qharness.SANITIZER_MARKERS:
            assert marker not in text, "the service reported:\n" + text


def started(text):
    return re.fullmatch(r"Starting %s\.\.*\n%s started\.\n" % (DISPLAY, DISPLAY), text)


def stopped(text):
    return re.fullmatch(r"Stopping %s\.\.*\n%s stopped\.\n" % (DISPLAY, DISPLAY), text)


def log_text(folder):
    return "".join(p.read_text(errors="replace") for p in sorted((folder / "log").glob("id*")))


# ------------------------------------------------------------ tests


def test_install_layout_keeps_an_existing_configuration_and_database(quarvel_bin, tmp_path):
    folder = tmp_path / "opt"
    install_prefix(quarvel_bin.parent, folder)
    for name in ("quarvel", "quarvel-ldif", "quarvel-passwd"):
        assert os.access(folder / name, os.X_OK), name
    example = (qharness.SOURCE_DIR / "examples" / "instance" / "quarvel.conf").read_text()
    assert (folder / "quarvel.conf").read_text() == example
    assert (folder / "db").is_dir() and (folder / "log").is_dir()
    (folder / "quarvel.conf").write_text("# changed by the administrator\n")
    (folder / "db" / "id2entry").write_text("data")
    install_prefix(quarvel_bin.parent, folder)
    assert (folder / "quarvel.conf").read_text() == "# changed by the administrator\n"
    assert (folder / "db" / "id2entry").read_text() == "data"


# A stand-in for systemctl that accepts every request and then never lets the unit
# leave its pending state: what a hanging service looks like to the commands.
HANGING_SYSTEMCTL = """#!/bin/sh
state="$QUARVEL_FAKE_STATE"
case "$1" in
  show) echo "ActiveState=$(cat "$state")"; echo "Job=" ;;
  start) echo activating > "$state" ;;
  stop) echo deactivating > "$state" ;;
esac
exit 0
"""


def test_start_and_stop_give_up_on_a_service_that_hangs(quarvel_bin, tmp_path):
    fake = tmp_path / "systemctl"
    fake.write_text(HANGING_SYSTEMCTL)
    fake.chmod(0o755)
    (tmp_path / UNIT).write_text("[Service]\n")
    commands = {}
    for keyword, initial in (("-start", "inactive"), ("-stop", "active")):
        state = tmp_path / ("state" + keyword)
        state.write_text(initial + "\n")
        env = dict(os.environ, QUARVEL_UNIT_DIR=str(tmp_path), QUARVEL_SYSTEMCTL=str(fake),
                   QUARVEL_FAKE_STATE=str(state))
        commands[keyword] = subprocess.Popen([str(quarvel_bin), keyword], env=env, text=True,
                                             stdout=subprocess.PIPE)
    outputs = {k: p.communicate(timeout=300)[0] for k, p in commands.items()}
    dots = "." * 60  # one a second for the 60 seconds the commands wait at most
    assert outputs["-start"] == "Starting %s.%s\n%s failed to start.\n" % (DISPLAY, dots, DISPLAY)
    assert outputs["-stop"] == "Stopping %s.%s\n%s failed to stop.\n" % (DISPLAY, dots, DISPLAY)
    assert {k: p.returncode for k, p in commands.items()} == {"-start": 1, "-stop": 1}


def test_without_a_running_manager_install_and_remove_still_work(quarvel_bin, tmp_path):
    env = dict(os.environ, QUARVEL_UNIT_DIR=str(tmp_path), QUARVEL_SYSTEMCTL="false")
    done = run([quarvel_bin, "-install"], env=env)
    assert done.stdout == ('%s installed.\nThe service manager did not enable it; '
                           '"false enable KOVARA.IDS" does.\n' % DISPLAY)
    assert done.returncode == 0  # the unit is there; enabling it is one command away
    assert "ExecStart=%s\n" % quarvel_bin in (tmp_path / UNIT).read_text()
    # Starting and stopping need a manager that answers.
    for keyword in ("-start", "-stop"):
        done = run([quarvel_bin, keyword], env=env)
        assert (done.stdout, done.returncode) == \
            ("OpenSCManager failed - Connection refused (0x6f)\n", 1)
    done = run([quarvel_bin, "-remove"], env=env)
    assert (done.stdout, done.returncode) == ("%s removed.\n" % DISPLAY, 0)


def test_without_a_keyword_the_usage_says_every_command_and_why_it_ends(quarvel_bin, tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    for args in ([], ["-help"], ["start"]):  # no keyword, another word, no prefix
        done = run([quarvel_bin, *args], cwd=tmp_path, env=env)
        assert done.stdout.splitlines() == [
            "quarvel -install          to install the service",
            "quarvel -remove           to remove the service",
            "quarvel -start            to start the service",
            "quarvel -stop             to stop the service",
            "quarvel -debug <params>   to run as a console app for debugging",
            "quarvel -check            to check the configuration and the database folders",
            "",
            "Not started by the service manager, so there is no service to run: exit status 1.",
        ], args
        assert done.returncode == 1


def test_install_writes_the_unit_once(manager, prefix):
    program = prefix / "quarvel"
    assert manager.command(program, "-install") == "%s installed.\n" % DISPLAY
    unit = (manager.unit_dir / UNIT).read_text()
    lines = unit.splitlines()
    for line in ("Description=" + DISPLAY, "ExecStart=%s" % program, "Type=notify",
                 "WantedBy=multi-user.target", "#User=quarvel",
                 "AmbientCapabilities=CAP_NET_BIND_SERVICE"):
        assert line in lines, unit
    assert manager.systemctl("is-enabled", UNIT).stdout.strip() == "enabled"
    assert manager.command(program, "/INSTALL", status=1) == \
        "CreateService failed - File exists (0x11)\n"
    assert (manager.unit_dir / UNIT).read_text() == unit


def test_install_makes_a_missing_unit_folder(manager, prefix):
    """A user manager's unit folder does not exist until something is installed."""
    program = prefix / "quarvel"
    aside = manager.root / "units-aside"
    shutil.move(str(manager.unit_dir), str(aside))  # with the capture drop-in
    try:
        shutil.rmtree(manager.home / ".config")  # as in a fresh home folder
        assert manager.command(program, "-install") == "%s installed.\n" % DISPLAY
        assert (manager.unit_dir / UNIT).is_file()
        assert manager.systemctl("is-enabled", UNIT).stdout.strip() == "enabled"
        assert manager.command(program, "-remove") == "%s removed.\n" % DISPLAY
    finally:
        manager.systemctl("disable", UNIT)
        shutil.rmtree(manager.unit_dir, ignore_errors=True)
        manager.unit_dir.parent.mkdir(parents=True, exist_ok=True)
        shutil.move(str(aside), str(manager.unit_dir))
        manager.systemctl("daemon-reload")
    # A folder that cannot be made is named.
    blocked = manager.root / "blocked"
    blocked.write_text("a file where the folder should be\n")
    done = run([program, "-install"], env=dict(manager.env, QUARVEL_UNIT_DIR=str(blocked / "user")))
    assert (done.stdout, done.returncode) == (
        "CreateService failed - cannot make the unit folder %s/user: Not a directory (0x14)\n"
        % blocked, 1)


def what_happened(manager, prefix):
    """The events, the service's own output and its log files, for a failed start."""
    text = "events: %r\n" % manager.read_events()
    if manager.service_output.exists():
        text += "output:\n" + manager.service_output.read_text(errors="replace")
    for log in sorted((prefix / "log").glob("id*")):
        text += "%s:\n%s" % (log.name, log.read_text(errors="replace"))
    return text


def test_start_serves_and_stop_ends_cleanly(manager, prefix):
    program = prefix / "quarvel"
    manager.command(program, "-install")
    out = manager.command(program, "-start")
    assert started(out), out + what_happened(manager, prefix)
    assert manager.show("ActiveState") == "active"
    assert manager.show("StatusText") == "Running"
    conn = qharness.ldap_connection(ROOT_DN, ROOT_PW, check_names=False)
    assert conn.result["result"] == 0, conn.result
    assert conn.add("o=example", ["top", "organization"], {"o": "example"}), conn.result
    conn.unbind()
    event = manager.wait_event("Kovara Directory Service Started")
    # daemon.info: a start that went well sets off no alert.
    assert re.match(r"<30>.*KOVARA\.IDS\[\d+\]: KOVARA\.IDS error: \d+ - "
                    r"Kovara Directory Service Started$", event[0]), event
    # What the service writes on its standard output goes to its journal: no usage there.
    output = manager.service_output.read_text() if manager.service_output.exists() else ""
    for text in ("to install the service", "StartServiceCtrlDispatcher", "Please wait"):
        assert text not in output, output

    assert manager.command(program, "-Start") == ""  # running already: refused, silent

    out = manager.command(program, "-stop")
    assert stopped(out), out
    assert manager.show("ActiveState") == "inactive"
    # Result is "exit-code" or "signal" when the process ended otherwise than with 0.
    assert (manager.show("Result"), manager.show("ExecMainStatus")) == ("success", "0")
    assert manager.wait_event("Kovara Directory Service Stopped")[0].startswith("<30>")
    assert "quarvel stopping\n" in log_text(prefix)
    export = must([prefix / "quarvel-ldif", "export", prefix / "quarvel.conf"], cwd=prefix)
    assert "dn: o=example" in export.stdout
    assert manager.command(program, "-stop") == ""  # stopped already: refused, silent


def test_hangup_starts_the_next_log_file_and_serving_goes_on(manager, prefix):
    program = prefix / "quarvel"
    manager.command(program, "-install")
    assert started(manager.command(program, "-start"))
    first = sorted((prefix / "log").glob("id*"))
    assert len(first) == 1
    pid = manager.show("MainPID")
    must(["systemctl", "--user", "kill", "--signal=HUP", UNIT], env=manager.env)

    def bind_and_look():  # each bind logs a line; the first one after the signal opens a file
        conn = qharness.ldap_connection(ROOT_DN, ROOT_PW, check_names=False)
        assert conn.result["result"] == 0, conn.result
        conn.unbind()
        return len(list((prefix / "log").glob("id*"))) == 2

    wait_until(bind_and_look, "a second log file")
    second = sorted(set((prefix / "log").glob("id*")) - set(first))
    assert manager.show("MainPID") == pid and manager.show("ActiveState") == "active"
    assert stopped(manager.command(program, "-stop"))
    assert "BIND dn=" in second[0].read_text()
    assert "quarvel stopping\n" in second[0].read_text()
    assert "quarvel stopping\n" not in first[0].read_text()


def test_two_rotations_on_one_day_and_a_restart_keep_every_file(manager, prefix):
    """Rotated as logrotate does it (rename the live file, then SIGHUP): no later file
    takes a renamed file's name, in the same run or the next one."""
    program = prefix / "quarvel"
    log = prefix / "log"
    manager.command(program, "-install")
    assert started(manager.command(program, "-start"))

    def live():
        return [p for p in log.iterdir() if re.fullmatch(r"id\d{6}\.\d{3}", p.name)]

    def bind_until_a_new_file():
        def new_file():
            conn = qharness.ldap_connection(ROOT_DN, ROOT_PW, check_names=False)
            assert conn.result["result"] == 0, conn.result
            conn.unbind()
            return len(live()) == 1
        wait_until(new_file, "a new log file")
        return live()[0]

    names = [bind_until_a_new_file().name]
    for _ in range(2):
        os.rename(log / names[-1], log / (names[-1] + ".1"))
        must(["systemctl", "--user", "kill", "--signal=HUP", UNIT], env=manager.env)
        names.append(bind_until_a_new_file().name)
    assert stopped(manager.command(program, "-stop"))
    os.rename(log / names[-1], log / (names[-1] + ".1"))
    assert started(manager.command(program, "-start"))
    names.append(bind_until_a_new_file().name)
    assert stopped(manager.command(program, "-stop"))

    assert len(set(names)) == 4, names
    rotated = [(log / (n + ".1")).read_text() for n in names[:3]]
    assert "quarvel starting\n" in rotated[0] and "BIND dn=" in rotated[1], rotated
    assert "quarvel stopping\n" in rotated[2]
    assert "quarvel starting\n" in (log / names[3]).read_text()


def readme_logrotate_example():
    """The logrotate configuration the README gives, as an administrator copies it."""
    lines = (qharness.SOURCE_DIR / "README.md").read_text().splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith("    /opt/quarvel/log/id"))
    end = next(i for i in range(start, len(lines)) if lines[i] == "    }")
    return "\n".join(l[4:] for l in lines[start:end + 1]) + "\n"


def test_the_readme_logrotate_example_twice_on_one_day_keeps_both_files(manager, prefix,
                                                                         tmp_path):
    if shutil.which("logrotate") is None:
        pytest.skip("logrotate is not installed (scripts/install-deps installs it)")
    program = prefix / "quarvel"
    log = prefix / "log"
    conf = tmp_path / "logrotate.conf"
    conf.write_text(readme_logrotate_example()
                    .replace("/opt/quarvel/log", str(log))
                    .replace("systemctl kill", "systemctl --user kill"))
    conf.chmod(0o644)
    manager.command(program, "-install")
    assert started(manager.command(program, "-start"))

    def bind_until_a_live_file():
        def look():
            conn = qharness.ldap_connection(ROOT_DN, ROOT_PW, check_names=False)
            assert conn.result["result"] == 0, conn.result
            conn.unbind()
            return [p for p in log.iterdir() if re.fullmatch(r"id\d{6}\.\d{3}", p.name)]
        wait_until(look, "a live log file")
        return look()

    live = [bind_until_a_live_file()]
    for _ in range(2):
        must(["logrotate", "-f", "-s", tmp_path / "state", conf], env=manager.env)
        live.append(bind_until_a_live_file())
    assert stopped(manager.command(program, "-stop"))

    names = [files[0].name for files in live]
    assert [len(files) for files in live] == [1, 1, 1] and len(set(names)) == 3, live
    kept = sorted(p.name for p in log.iterdir())
    assert kept == sorted([names[0] + ".1.gz", names[1] + ".1.gz", names[2]]), kept
    rotated = [gzip.decompress((log / (n + ".1.gz")).read_bytes()).decode() for n in names[:2]]
    assert "quarvel starting\n" in rotated[0] and "BIND dn=" in rotated[1], rotated
    assert "quarvel stopping\n" in (log / names[2]).read_text()


def test_missing_configuration_fails_the_start(manager, prefix):
    program = prefix / "quarvel"
    manager.command(program, "-install")
    (prefix / "quarvel.conf").unlink()
    out = manager.command(program, "-start", status=1)
    assert re.fullmatch(r"Starting %s\.\.*\n%s failed to start\.\n" % (DISPLAY, DISPLAY), out), out
    assert manager.show("ActiveState") == "failed"
    assert manager.show("ExecMainStatus") == "1"
    event = manager.wait_event("Could not find config file in current directory %s/" % prefix)
    assert event[0].startswith("<27>"), event  # daemon.err
    assert "Could not find configuration file. No quarvel.conf in %s/.\n" % prefix in log_text(prefix)


def test_port_taken_fails_the_start_with_the_reason(manager, prefix):
    program = prefix / "quarvel"
    manager.command(program, "-install")
    with socket.socket() as squatter:
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("0.0.0.0", qharness.LDAP_PORT))
        squatter.listen()
        out = manager.command(program, "-start", status=1)
    assert re.fullmatch(r"Starting %s\.\.*\n%s failed to start\.\n" % (DISPLAY, DISPLAY), out), out
    assert manager.show("ActiveState") == "failed"
    manager.wait_event("Could not listen on port 389 - Address already in use (0x62)")
    assert "bind() failed errno 98 on port 389: Address already in use\n" in log_text(prefix)
    assert not any("Service Started" in e for e in manager.read_events())


def test_missing_log_folder_is_reported_once(manager, prefix):
    program = prefix / "quarvel"
    manager.command(program, "-install")
    shutil.rmtree(prefix / "log")
    assert started(manager.command(program, "-start"))
    for _ in range(3):
        qharness.ldap_connection(ROOT_DN, ROOT_PW, check_names=False).unbind()
    assert stopped(manager.command(program, "-stop"))
    manager.wait_event("Kovara Directory Service Stopped")
    failures = [e for e in manager.read_events() if "Could not open log file" in e]
    assert len(failures) == 1, failures
    assert "%s/log/id" % prefix in failures[0]
    assert failures[0].endswith(" - No such file or directory (0x2)"), failures[0]


def test_remove_stops_a_running_service(manager, prefix):
    program = prefix / "quarvel"
    manager.command(program, "-install")
    assert started(manager.command(program, "-start"))
    out = manager.command(program, "-remove")
    assert re.fullmatch(r"Stopping %s\.\.*\n%s stopped\.\n%s removed\.\n"
                        % (DISPLAY, DISPLAY, DISPLAY), out), out
    assert not (manager.unit_dir / UNIT).exists()
    assert manager.systemctl("is-enabled", UNIT).returncode != 0
    assert not qharness.port_listening()


def test_remove_of_a_stopped_or_absent_service(manager, prefix):
    program = prefix / "quarvel"
    manager.command(program, "-install")
    assert manager.command(program, "-erase") == "%s removed.\n" % DISPLAY
    for keyword in ("-remove", "-start", "-stop"):
        assert manager.command(program, keyword, status=1) == \
            "OpenService failed - No such file or directory (0x2)\n"
