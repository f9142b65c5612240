"""End-to-end tests of the bundled example instance's access rules
(examples/instance/quarvel.conf, with the first people of its sample directory): a
person changes the attributes of their own entry but cannot add entries below it,
delete it or rename it, reads other people's entries without their passwords, and the
root DN keeps every right. And the run folder `make run` lays out (scripts/run-example)
keeps an edited quarvel.conf.
"""

import signal
import subprocess
import time

import ldap3

import ber
import qharness

EXAMPLE = qharness.SOURCE_DIR / "examples" / "instance"
PEOPLE = "ou=people, o=example"
USER1 = "uid=user0001, " + PEOPLE
USER2 = "uid=user0002, " + PEOPLE
ROOT_DN, ROOT_PW = "cn=manager, o=example", "secret"


def example_server(instance_factory):
    conf = (EXAMPLE / "quarvel.conf").read_text()
    # The version line, the organisation, its two units and the first three people.
    records = (EXAMPLE / "sample.ldif").read_text().split("\n\n")[:7]
    return instance_factory(conf, ldif="\n\n".join(records) + "\n")


def code(conn):
    return conn.result["result"]


def test_people_change_their_own_attributes_but_not_their_entries_children(instance_factory):
    server = example_server(instance_factory)
    child = [("objectclass", ["top", "person"]), ("cn", ["child"]), ("sn", ["c"])]
    with server.raw() as c:
        assert c.bind(USER1, "password0001").code == 0
        changes = [(ber.MOD_REPLACE, "description", ["changed by myself"])]
        assert c.request(ber.modify_request(c.msgid(), USER1, changes)).code == 0
        refused = [
            ber.add_request(c.msgid(), "cn=child, " + USER1, child),
            ber.delete_request(c.msgid(), USER1),
            ber.modrdn_request(c.msgid(), USER1, "uid=renamed"),
            ber.modify_request(c.msgid(), USER2, changes),
        ]
        for request in refused:
            assert c.request(request).code == 50  # insufficientAccessRights
    # Nothing was added below the person, who is still a leaf the root DN may delete.
    with server.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        entries, done = c.search("cn=child, " + USER1, ber.SCOPE_BASE)
        assert (entries, done.code) == ([], 32)
        entries, done = c.search(USER1, ber.SCOPE_BASE)
        assert entries[0].get("description") == [b"changed by myself"]
        # The root DN still adds and deletes anywhere.
        assert c.request(ber.add_request(c.msgid(), "cn=child, " + USER2, child)).code == 0
        assert c.request(ber.delete_request(c.msgid(), "cn=child, " + USER2)).code == 0
        assert c.request(ber.delete_request(c.msgid(), USER1)).code == 0


def test_people_read_each_other_but_not_passwords(instance_factory):
    server = example_server(instance_factory)
    conn = server.ldap(USER1, "password0001")
    assert code(conn) == 0
    # ldap3 refuses spaces after the commas of a DN it is given.
    assert conn.search("ou=people,o=example", "(objectclass=person)", ldap3.SUBTREE,
                       attributes=["cn", "uid", "userpassword"])
    found = {e.entry_dn.replace(", ", ","): e for e in conn.entries}
    assert len(found) == 3
    other = found["uid=user0002,ou=people,o=example"]
    assert other.uid.value == "user0002"
    assert not other.entry_attributes_as_dict.get("userpassword")  # requested, not sent
    conn.unbind()
    # Anonymous clients read the same entries.
    anon = server.ldap()
    assert anon.search("uid=user0002,ou=people,o=example", "(objectclass=*)", ldap3.BASE, attributes=["cn"])
    assert anon.entries[0].cn.value == "Jonas Novak"
    anon.unbind()


def run_example(run_dir, bin_dir):
    """Runs scripts/run-example until the server listens, stops it; returns its output."""
    qharness.wait_port_free()
    proc = subprocess.Popen([str(qharness.SOURCE_DIR / "scripts" / "run-example"), str(bin_dir),
                             str(run_dir)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while not qharness.port_listening():
            assert proc.poll() is None, proc.stdout.read().decode()
            assert time.monotonic() < deadline, "run-example's server never listened"
            time.sleep(0.02)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, out.decode()
    return out.decode()


def test_run_example_copies_the_configuration_only_once(quarvel_bin, tmp_path):
    run_dir = tmp_path / "run"
    first = run_example(run_dir, quarvel_bin.parent)
    conf = run_dir / "quarvel.conf"
    assert "keeping the existing" not in first
    assert conf.read_text().count("tlscertificate localhost.pem") == 1
    edited = conf.read_text().replace("sizelimit", "sizelimit 12\n# was: sizelimit", 1)
    conf.write_text(edited)
    second = run_example(run_dir, quarvel_bin.parent)
    assert "run-example: keeping the existing %s" % conf in second, second
    assert conf.read_text() == edited
