"""End-to-end tests of the configuration checks on the real program: every mistake of
a table (an unknown word, a value that means nothing, a file that cannot be read) ends
the start with its file, line and message and status 1 before the server listens, and
`quarvel -check` reports the same mistake with status 1, and also a database folder
or replication log the start could not use; a good configuration checks with status
0, also while a server runs on its database.
"""

import os
import subprocess

import pytest

import ber
import qharness

CONF = qharness.TEST_CONF
# The harness puts an "ldapv3 on" line first when the suite runs with version 3 served.
SHIFT = 1 if os.environ.get("QUARVEL_E2E_LDAPV3") == "on" else 0

# (text added after the database definition's lines, or replacing them, the message
# expected after "<quarvel.conf>: line <n>: " — n given — or the whole message (n None))
MISTAKES = [
    ("databse ldbm\n" + CONF, 1,
     'unknown directive "databse" outside database definition (did you mean "database"?)'),
    (CONF + "acess to attrs=userpassword by * none\n", 7,
     'unknown directive "acess" in ldbm database definition (did you mean "access"?)'),
    ("ldapv3 true\n" + CONF, 1, 'expecting on or off in "ldapv3 <on|off>" line, got "true"'),
    (CONF + "sizelimit abc\n", 7,
     'expecting a number in "sizelimit <limit>" line, got "abc" (from -1 to 2147483647)'),
    (CONF + "mode 9999\n", 7,
     'expecting a number in "mode <mode>" line, got "9999" (from 0 to 0777)'),
    (CONF + "access to * by * wirte\n", 7, 'expecting <access> got "wirte"'),
    (CONF + 'rootdn "cn=a\n', 7, 'unterminated quote (a " without its closing ")'),
    (CONF + "include @FOLDER@/missing.conf\n", 7,
     'could not open config file "@FOLDER@/missing.conf" - absolute path? (No such file or '
     'directory)'),
    (CONF + "include @FOLDER@/db\n", 7,
     'could not open config file "@FOLDER@/db" - absolute path? (a folder, not a file)'),
    (CONF + "database ldbm\ndirectory @FOLDER@\n", 7,
     'database without a suffix (expecting a "suffix <dn>" line after its "database" line)'),
    (CONF + 'database ldbm\ndirectory @FOLDER@\nsuffix "O=Test"\n', 9,
     'suffix "O=Test" is already the suffix of the database of @FOLDER@/quarvel.conf line {db_line}'),
    # A comment longer than any buffer stays a comment: the line after it is the error.
    (CONF + "#" + "x" * 600 + " access to * by * write\nfrobnicate\n", 8,
     'unknown directive "frobnicate" in ldbm database definition'),
]


def expected(inst, line, message):
    message = inst.expand(message).replace("{db_line}", str(2 + SHIFT))
    return "%s: line %d: %s" % (inst.conf_path, line + SHIFT, message)


@pytest.mark.parametrize("text,line,message", MISTAKES, ids=[m[2][:40] for m in MISTAKES])
def test_a_mistake_ends_the_start_and_fails_the_check(instance_factory, text, line, message):
    inst = instance_factory(text, start=False)
    inst.spawn()
    assert inst.wait_exit() == 1
    assert expected(inst, line, message) in inst.stderr, inst.stderr
    assert "the server does not start" in inst.stderr
    assert not qharness.port_listening()

    check = subprocess.run([str(inst.program), "-check"], cwd="/", capture_output=True,
                           timeout=30, text=True)
    assert check.returncode == 1, check.stdout + check.stderr
    assert expected(inst, line, message) in check.stderr, check.stderr


def test_check_reports_every_error_and_the_database_folder(instance_factory):
    text = ("ldapv3 true\n" + CONF.replace("@DB@", "@FOLDER@/nowhere")
            + "readonly maybe\nreplogfile @FOLDER@/nowhere/replog\n")
    inst = instance_factory(text, start=False)
    check = subprocess.run([str(inst.program), "-check"], cwd="/", capture_output=True,
                           timeout=30, text=True)
    assert check.returncode == 1
    err = check.stderr
    assert expected(inst, 1, 'expecting on or off in "ldapv3 <on|off>" line, got "true"') in err
    assert expected(inst, 8, 'expecting on or off in "readonly <on|off>" line, got "maybe"') in err
    assert ("cannot open database folder %s/nowhere: No such file or directory" % inst.folder
            in err), err
    assert ("cannot make the replication log %s/nowhere/replog in %s/nowhere/: No such file or "
            "directory" % (inst.folder, inst.folder) in err), err
    assert err.rstrip().endswith("%s: 4 errors" % inst.conf_path), err


def test_check_of_a_good_configuration_leaves_a_running_server_alone(instance_factory):
    inst = instance_factory(CONF, ldif=qharness.TEST_LDIF)
    check = subprocess.run([str(inst.program), "-check"], cwd="/", capture_output=True,
                           timeout=30, text=True)
    assert check.returncode == 0, check.stderr
    assert check.stdout.endswith("%s: configuration OK (1 database)\n" % inst.conf_path)
    assert "may be in use by a running server (pid %d" % inst.proc.pid in check.stdout
    # The server still serves, and a second check while it runs says the same.
    with inst.raw() as c:
        assert c.bind(qharness.TEST_ROOT_DN, "secret").code == 0
    again = subprocess.run([str(inst.program), "-check"], cwd="/", capture_output=True,
                           timeout=30, text=True)
    assert again.returncode == 0
    assert inst.stop() == 0


def test_configuration_file_messages(instance_factory):
    inst = instance_factory(CONF, start=False)
    inst.conf_path.unlink()
    why = "Could not find configuration file. No quarvel.conf in %s/." % inst.folder
    inst.spawn()
    assert inst.wait_exit() == 1
    assert why in inst.stderr, inst.stderr
    check = subprocess.run([str(inst.program), "-check"], cwd="/", capture_output=True,
                           timeout=30, text=True)
    assert check.returncode == 1 and why in check.stderr, check.stderr
    # A folder where the file should be: an error, not a server without configuration.
    inst.conf_path.mkdir()
    inst.spawn()
    assert inst.wait_exit() == 1
    why = "Could not read configuration file %s: a folder, not a file." % inst.conf_path
    assert why in inst.stderr, inst.stderr
    inst.conf_path.rmdir()
    if os.geteuid() != 0:  # the superuser reads any file
        inst.write_conf(CONF)
        inst.conf_path.chmod(0)
        inst.spawn()
        assert inst.wait_exit() == 1
        assert ("Could not read configuration file %s: Permission denied." % inst.conf_path
                in inst.stderr)


SCHEMA = """schemacheck on
objectclass top
	requires objectclass
objectclass organization
	requires o
objectclass person
	requires cn, sn
"""


def test_the_import_checks_the_schema_unless_told_not_to(instance_factory):
    inst = instance_factory(SCHEMA + CONF, start=False)
    ldif = qharness.TEST_LDIF + "\ndn: cn=nobody, o=test\ncn: nobody\nsn: n\n"
    done = inst.load_ldif(ldif, check=False)
    assert done.returncode == 1
    assert ('line 6: the entry "cn=nobody, o=test" violates the schema: no object class'
            in done.stderr.decode()), done.stderr
    # Nothing was stored: the server, whose add refuses the same entry, has no entry.
    inst.start()
    with inst.raw() as c:
        assert c.bind(qharness.TEST_ROOT_DN, "secret").code == 0
        entries, result = c.search("o=test", ber.SCOPE_BASE)
        assert (entries, result.code) == ([], 32)
        assert c.request(ber.add_request(c.msgid(), "o=test", [("o", ["test"])])).code == 65
    assert inst.stop() == 0

    skipped = subprocess.run([str(inst.ldif_tool), "import", "--no-schema-check",
                              str(inst.conf_path)], input=ldif.encode(), cwd=inst.folder,
                             capture_output=True, timeout=60)
    assert skipped.returncode == 0, skipped.stderr
    assert ("quarvel-ldif: --no-schema-check: the entries are not checked against the schema"
            in skipped.stderr.decode()), skipped.stderr
