"""End-to-end tests of who may open a database folder: one process at a time (a second
server, or quarvel-ldif while a server runs, is refused with the folder and the holder's
pid), and a folder that cannot be used stops the start with the folder and the system's
error, status 1.
"""

import os
import subprocess

import ber
import qharness

CONF = qharness.TEST_CONF


def shared_conf(folder):
    return CONF.replace("@DB@", str(folder))


def tool(server, command, data=b""):
    return subprocess.run([str(server.ldif_tool), command, str(server.conf_path)], input=data,
                          cwd=server.folder, capture_output=True, timeout=60)


def test_second_server_and_the_tool_are_refused_while_a_server_runs(instance_factory, tmp_path):
    first = instance_factory(CONF)
    with first.raw() as c:
        assert c.bind("cn=root,o=test", "secret").code == 0
        assert c.request(ber.add_request(c.msgid(), "o=test",
                                         [("objectclass", ["organization"]),
                                          ("o", ["test"])])).code == 0
    pid = str(first.proc.pid)

    second = instance_factory(shared_conf(first.db), start=False, name="second")
    second.spawn()
    assert second.wait_exit() == 1
    assert str(first.db) in second.stderr and "in use" in second.stderr
    assert pid in second.stderr

    ldif = b"dn: cn=x,o=test\nobjectclass: person\ncn: x\nsn: y\n"
    for command, data in (("import", ldif), ("export", b"")):
        done = tool(first, command, data)
        assert done.returncode == 1, command
        message = done.stderr.decode()
        assert str(first.db) in message and "in use" in message and pid in message, message

    # The first server goes on, and once it has stopped the folder is free again.
    with first.raw() as c:
        assert c.search("o=test", ber.SCOPE_BASE)[1].code == 0
    assert first.stop() == 0
    done = tool(first, "export")
    assert done.returncode == 0 and b"dn: o=test" in done.stdout


def test_a_folder_that_cannot_be_used_stops_the_start(instance_factory, tmp_path):
    plain_file = tmp_path / "plain"
    plain_file.write_text("not a folder\n")
    cases = [
        (tmp_path / "missing", os.strerror(2), ""),
        (plain_file, os.strerror(20), ""),
        (tmp_path / "missing", os.strerror(2), "loglevel 0\n"),  # said with the log silenced
    ]
    for i, (folder, reason, extra) in enumerate(cases):
        server = instance_factory(shared_conf(folder).replace("loglevel 256\n", extra),
                                  start=False, name="case%d" % i)
        server.spawn()
        assert server.wait_exit() == 1
        assert str(folder) in server.stderr and reason in server.stderr, server.stderr
        assert server.stderr.count(str(folder)) == 1, server.stderr  # said once
        assert not qharness.port_listening()
