"""End-to-end tests of the database folder under an unlucky administrator: a full disk (a
small tmpfs holds the database folder), the state a power loss leaves, and a folder
restored without NEXTID.

Each acknowledged update must survive; a full disk refuses updates and serves reads, and
takes updates again once there is room, without a restart; the server stops on a signal
while the disk is full; a power loss, or a restore, needs no help at the next start.
"""

import os
import re
import shutil
import signal
import subprocess

import pytest

import ber
import qharness

ROOT_DN = qharness.TEST_ROOT_DN
ROOT_PW = "secret"
MIB = 1024 * 1024
FS_BYTES = 64 * MIB
RESERVE = 4 * MIB
BIG = "x" * (32 * 1024)  # each add writes this much to the log, and later to its file

SUFFIX_ENTRY = [("objectclass", ["top", "organization"]), ("o", ["test"])]


def person(cn, description=None):
    attrs = [("objectclass", ["top", "person"]), ("cn", [cn]), ("sn", [cn])]
    if description is not None:
        attrs.append(("description", [description]))
    return attrs


def add(c, dn, attrs):
    return c.request(ber.add_request(c.msgid(), dn, attrs))


def present_dns(c):
    found, done = c.search("o=test", ber.SCOPE_SUB, ber.f_present("objectclass"), attrs=("cn",))
    assert done.code == 0, done
    return {e.dn.decode().replace(", ", ",").lower() for e in found}


def verify_copy(folder, tmp_path):
    """db5.3_verify on a copy of the (stopped server's) folder: every file passes."""
    copy = tmp_path / "verified"
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(folder, copy)
    files = sorted(p.name for p in copy.glob("*.db2"))
    assert "id2entry.db2" in files
    for name in files:
        done = subprocess.run(["db5.3_verify", "-h", str(copy), name], capture_output=True,
                              timeout=60)
        assert done.returncode == 0, (name, done.stdout, done.stderr)


@pytest.fixture
def small_fs(tmp_path):
    """A tmpfs of FS_BYTES over tmp_path/smalldisk, seen by programs started in it."""
    db = tmp_path / "smalldisk"
    db.mkdir()
    try:
        fs = qharness.SmallFileSystem(db, FS_BYTES)
    except qharness.SmallFileSystemUnavailable as e:
        pytest.skip("no small file system for the disk-full test on this machine: %s" % e)
    yield fs
    fs.close()


def fill(fs, filler, leave):
    """Writes the filler file until at most `leave` bytes are free."""
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        while True:
            room = fs.free_bytes() - leave
            if room <= 0:
                return
            try:
                os.write(fd, b"\0" * min(max(room, 4096), MIB))
            except OSError:
                return
    finally:
        os.close(fd)


# The reserve refuses before anything is written; without one the writes themselves
# fail on a full disk, are undone, and answer operationsError.
DISK_FULL_CASES = [
    pytest.param(RESERVE, 53, id="reserve"),
    pytest.param(0, 1, id="no-reserve"),
]


@pytest.mark.skipif(shutil.which("nsenter") is None or shutil.which("unshare") is None,
                    reason="nsenter and unshare (util-linux) are needed for a private tmpfs")
@pytest.mark.parametrize("reserve,refused", DISK_FULL_CASES)
def test_full_disk_refuses_updates_serves_reads_and_recovers(small_fs, instance_factory,
                                                             tmp_path, reserve, refused):
    conf = qharness.TEST_CONF.replace("@DB@", str(small_fs.mountpoint)) + \
        "diskreserve %d\n" % reserve
    server = instance_factory(conf, start=False)
    server.command_prefix = small_fs.prefix
    server.start()
    db = small_fs.view()
    filler = db / "filler"
    acknowledged = set()

    def fill_and_add(c, prefix):
        """Fills the disk, then adds until the database refuses; returns the refusal."""
        fill(small_fs, filler, reserve + 2 * MIB if reserve else 256 * 1024)
        for i in range(2000):
            dn = "cn=%s%d,o=test" % (prefix, i)
            res = add(c, dn, person("%s%d" % (prefix, i), BIG))
            if res.code != 0:
                return res
            acknowledged.add(dn)
            if not reserve and i % 8 == 7:
                fill(small_fs, filler, 0)  # what the log took back: fill it again
        raise AssertionError("the disk never filled")

    with server.raw(timeout=30) as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert add(c, "o=test", SUFFIX_ENTRY).code == 0
        acknowledged.add("o=test")

        res = fill_and_add(c, "a")
        assert res.code == refused, res
        if reserve:
            assert res.text == b"the database disk is full", res
            # Nothing more is taken while the disk is full, each refused the same way.
            mod = c.request(ber.modify_request(c.msgid(), "o=test",
                                               [(ber.MOD_REPLACE, "description", ["d"])]))
            assert (mod.code, mod.text) == (53, b"the database disk is full"), mod
            assert add(c, "cn=more,o=test", person("more")).code == 53
        # Reads go on.
        assert present_dns(c) == acknowledged

        # Room again: updates are taken without a restart.
        filler.unlink()
        assert add(c, "cn=after,o=test", person("after")).code == 0, "not taken with room"
        acknowledged.add("cn=after,o=test")

        # Full again, then a stop request: the server ends.
        res = fill_and_add(c, "b")
        assert res.code == refused, res
    if reserve:
        log = server.wait_for_log("is full (", count=2)
        assert log.count("is full (") == 2, log  # once per filling
        assert "has room again" in log, log
    else:  # the failed write, with the file and the system's text
        server.wait_for_log_match(r"failed and is undone: .*No space left on device")
    server.proc.send_signal(signal.SIGTERM)
    assert server.wait_exit() == 0, server.stderr_tail()
    assert not server.sanitizer_report()

    # With room, a restart finds every acknowledged update, and the files pass the check.
    filler.unlink()
    server.start()
    with server.raw(timeout=30) as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert present_dns(c) == acknowledged
        assert add(c, "cn=restarted,o=test", person("restarted")).code == 0
    server.stop()
    verify_copy(db, tmp_path)


def dead_pid():
    """The pid of a process that has ended."""
    done = subprocess.Popen(["true"])
    done.wait()
    return done.pid


def test_power_loss_state_starts_without_help_and_keeps_acknowledged_updates(instance_factory):
    server = instance_factory(qharness.TEST_CONF)
    acknowledged = {"o=test"}
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert add(c, "o=test", SUFFIX_ENTRY).code == 0
        for i in range(50):
            dn = "cn=p%d,o=test" % i
            assert add(c, dn, person("p%d" % i)).code == 0
            acknowledged.add(dn)
    server.kill()
    # What the folder holds after the power came back to a server of the older kind:
    # the region files empty (their pages never written back) and the library's
    # register naming a process that is gone.
    for name in ("__db.001", "__db.002", "__db.003"):
        (server.db / name).write_bytes(b"")
    (server.db / "__db.register").write_text("%24d\n" % dead_pid())

    server.start()
    log = server.wait_for_log("removed the library's old region files")
    assert "__db.register" in log
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert present_dns(c) == acknowledged
        assert add(c, "cn=later,o=test", person("later")).code == 0
    server.stop()
    assert not [p.name for p in server.db.iterdir() if p.name.startswith("__db.")]


def export(server):
    return subprocess.run([str(server.ldif_tool), "export", str(server.conf_path)],
                          cwd=server.folder, capture_output=True, timeout=60)


@pytest.mark.parametrize("nextid", [None, "1\n"], ids=["missing", "behind"])
def test_restore_without_a_good_nextid_hands_out_new_ids_and_exports_everything(
        instance_factory, tmp_path, nextid):
    server = instance_factory(qharness.TEST_CONF, ldif=qharness.TEST_LDIF +
                              "".join("\ndn: cn=r%d,o=test\nobjectclass: person\ncn: r%d\n"
                                      "sn: r\n" % (i, i) for i in range(5)), start=False)
    # The restore: a copy of the folder that lacks NEXTID, or has an old one.
    (server.db / "NEXTID").unlink()
    if nextid is not None:
        (server.db / "NEXTID").write_text(nextid)
    server.start()
    server.wait_for_log("but the highest entry id is 6: the next id is set to 7")
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert add(c, "cn=new,o=test", person("new")).code == 0
        assert len(present_dns(c)) == 7
    server.stop()
    done = export(server)
    assert done.returncode == 0, done.stderr
    assert len(re.findall(rb"^dn: ", done.stdout, re.M)) == 7
    assert b"exported 7 entries" in done.stderr


def backup(server, target):
    return subprocess.run([str(server.ldif_tool), "backup", str(server.conf_path), str(target)],
                          cwd=server.folder, capture_output=True, timeout=120)


def test_backup_while_the_server_runs_is_a_database_a_server_starts_on(instance_factory,
                                                                        tmp_path):
    server = instance_factory(qharness.TEST_CONF)
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        assert add(c, "o=test", SUFFIX_ENTRY).code == 0
        for i in range(20):
            assert add(c, "cn=b%d,o=test" % i, person("b%d" % i)).code == 0
        copied = present_dns(c)

        # Online: the server makes the copy; updates go on afterwards.
        done = backup(server, tmp_path / "online")
        assert done.returncode == 0, done.stderr
        assert b"by the server using it" in done.stderr, done.stderr
        assert add(c, "cn=after,o=test", person("after")).code == 0
        # A folder that exists is never written into.
        done = backup(server, tmp_path / "online")
        assert done.returncode == 1 and b"exists already" in done.stderr, done.stderr
    server.wait_for_log("written to %s" % (tmp_path / "online"))
    server.stop()

    # Offline: the tool makes the copy itself.
    done = backup(server, tmp_path / "offline")
    assert done.returncode == 0 and b"by the server" not in done.stderr, done.stderr

    # Each copy is a database: a server starts on it with what was there at the copy.
    for name, expected in (("online", copied), ("offline", copied | {"cn=after,o=test"})):
        restored = instance_factory(qharness.TEST_CONF.replace("@DB@", str(tmp_path / name)),
                                    name="restored-" + name)
        with restored.raw() as c:
            assert c.bind(ROOT_DN, ROOT_PW).code == 0
            assert present_dns(c) == expected, name
        restored.stop()
        done = export(restored)
        assert done.returncode == 0, done.stderr
        assert b"exported %d entries" % len(expected) in done.stderr
