"""End-to-end tests of `quarvel-ldif import`: a directory imported offline answers every
kind of indexed search (equality, substring, presence, approximate) with the same
entries as the same directory added through the server, and an import killed while it
writes the files leaves the folder marked unfinished, which the server refuses.
"""

import base64
import subprocess

import ber
import qharness

ROOT_DN = qharness.TEST_ROOT_DN
ROOT_PW = "secret"

CONF = (qharness.TEST_CONF + "schemacheck off\nattribute jpegphoto bin\n"
        "index cn,sn pres,eq,sub,approx\nindex mail eq,sub\nindex jpegphoto pres\n")

SURNAMES = ["Meyer", "M\u00fcller", "Novak", "Silva", "Tanaka", "\u65e5\u672c"]


def people(count):
    """(dn, [(type, [values])]) of the top entry, two units and count persons: several
    values, non-ASCII text, binary photos for some."""
    entries = [("o=test", [("objectclass", ["top", "organization"]), ("o", ["test"])])]
    for unit in ("a", "b"):
        entries.append(("ou=%s,o=test" % unit,
                        [("objectclass", ["top", "organizationalunit"]), ("ou", [unit])]))
    for i in range(count):
        sn = SURNAMES[i % len(SURNAMES)]
        attrs = [("objectclass", ["top", "person"]),
                 ("cn", ["Person %d" % i, "%s %d" % (sn, i % 10)]),
                 ("sn", [sn]),
                 ("mail", ["p%d@example.org" % i])]
        if i % 4 == 0:
            attrs.append(("jpegphoto", [bytes([0xFF, 0xD8, 0, i & 0xFF])]))
        entries.append(("cn=Person %d,ou=%s,o=test" % (i, "ab"[i % 2]), attrs))
    return entries


def as_ldif(entries):
    out = []
    for dn, attrs in entries:
        lines = ["dn: " + dn]
        for attr, values in attrs:
            for v in values:
                raw = v if isinstance(v, bytes) else v.encode()
                if all(0x20 <= b < 0x7F for b in raw) and raw[:1] not in (b" ", b":"):
                    lines.append("%s: %s" % (attr, raw.decode()))
                else:
                    lines.append("%s:: %s" % (attr, base64.b64encode(raw).decode()))
        out.append("\n".join(lines) + "\n")
    return "\n".join(out)


FILTERS = [
    ber.f_eq("sn", "Novak"),
    ber.f_eq("cn", "person 17"),
    ber.f_eq("sn", "M\u00fcller"),
    ber.f_substrings("cn", initial="Pers", any_=["on 1"]),
    ber.f_substrings("cn", final="7"),
    ber.f_substrings("mail", any_=["1@exa"]),
    ber.f_present("jpegphoto"),
    ber.f_present("mail"),
    ber.f_approx("sn", "meyer"),
    ber.f_approx("cn", "Tanaka"),
    ber.f_and(ber.f_eq("objectclass", "person"), ber.f_substrings("sn", initial="Si")),
]


def answers(server):
    """The DNs each filter finds below o=test."""
    found = []
    with server.raw() as c:
        for filt in FILTERS:
            entries, done = c.search("o=test", ber.SCOPE_SUB, filt)
            assert done.code == 0
            found.append(sorted(e.dn for e in entries))
    return found


def test_imported_directory_answers_as_the_same_entries_added(instance_factory):
    entries = people(400)  # within the default size limit (500)
    imported = instance_factory(CONF, ldif=as_ldif(entries), name="imported")
    by_import = answers(imported)
    imported.stop()

    added = instance_factory(CONF, name="added")
    with added.raw() as c:
        assert c.bind(ROOT_DN, ROOT_PW).code == 0
        for dn, attrs in entries:
            assert c.request(ber.add_request(c.msgid(), dn, attrs)).code == 0, dn
    by_adds = answers(added)
    added.stop()

    assert all(by_import), str([len(found) for found in by_import])
    assert by_import == by_adds


def test_import_killed_while_it_writes_leaves_the_folder_refused(instance_factory):
    server = instance_factory(CONF, start=False)
    marker = server.db / "IMPORT-UNFINISHED"
    count = 20000
    for _ in range(6):
        source = server.folder / "in.ldif"
        source.write_text(as_ldif(people(count)))
        with open(source, "rb") as stdin:
            proc = subprocess.Popen([str(server.ldif_tool), "import", str(server.conf_path)],
                                    stdin=stdin, cwd=server.folder,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The marker is made before the first write: kill the import as soon as it
            # is there.
            while proc.poll() is None and not marker.exists():
                pass
            proc.kill()
            proc.wait()
        if proc.returncode != 0:
            break
        for p in server.db.iterdir():  # it finished first: again, with more entries
            p.unlink()
        count *= 2
    assert proc.returncode != 0, "every import finished before it could be killed"
    assert marker.exists()
    assert not [p for p in server.db.iterdir() if p.name.startswith("import-run")]
    server.start(wait=False)
    assert server.wait_exit() == 1
    assert "did not finish" in server.stderr and str(server.db) in server.stderr
