#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the cases the unit and end-to-end tests use: requests built with the
tests' BER helper, DNs, filters, patterns, stored entry texts, LDIF records and the
example configuration. Run it again after changing it; it replaces the seed folders.
"""

import hashlib
import shutil
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import ber  # noqa: E402

CORPUS = ROOT / "fuzz" / "corpus"
PEOPLE = "ou=people, o=example"
USER1 = "uid=user0001, " + PEOPLE
ROOT_DN = "cn=manager, o=example"


PAGED = "1.2.840.113556.1.4.319"
SORT = "1.2.840.113556.1.4.473"


def control(oid, critical, value):
    return ber.sequence(ber.octet_string(oid), ber.boolean(critical), ber.octet_string(value))


def with_controls(message, controls):
    """Appends a controls element to a finished LDAP message."""
    _, content, _ = ber.decode_tlv(message)
    return ber.tlv(ber.SEQUENCE, content + ber.tlv(0xA0, controls))


def request_seeds():
    b = ber
    anon = b.bind_request(1, "", "")
    user = b.bind_request(1, USER1, "password0001")
    root = b.bind_request(1, ROOT_DN, "secret")
    filters = [
        b.f_and(b.f_eq("objectclass", "person"), b.f_present("cn")),
        b.f_or(b.f_substrings("cn", "Per", ["son"], "1"), b.f_approx("sn", "numbr")),
        b.f_not(b.f_ge("uid", "user0002")),
        b.f_le("description", "person 2"),
    ]
    streams = {
        "anonymous-search": anon + b.search_request(2, "o=example", filt=filters[0],
                                                    attrs=["cn", "uid"]),
        "search-filters": anon + b"".join(
            b.search_request(2 + i, PEOPLE, scope=i % 3, filt=f, size_limit=i)
            for i, f in enumerate(filters)),
        "own-entry": user + b.modify_request(2, USER1, [(b.MOD_REPLACE, "description", ["x"])])
        + b.add_request(3, "cn=child, " + USER1,
                        [("objectclass", ["top", "person"]), ("cn", ["child"]), ("sn", ["c"])])
        + b.compare_request(4, USER1, "uid", "user0001")
        + b.search_request(5, "uid=user0002, " + PEOPLE, scope=0),
        "root-updates": root + b.add_request(
            2, "uid=new, " + PEOPLE,
            [("objectclass", ["top", "person"]), ("cn", ["New"]), ("sn", ["N"]),
             ("uid", ["new"]), ("userpassword", ["pw"])])
        + b.modify_request(3, "uid=new, " + PEOPLE,
                           [(b.MOD_ADD, "mail", ["n@example.org"]),
                            (b.MOD_DELETE, "sn", []), (b.MOD_REPLACE, "sn", ["M"])])
        + b.modrdn_request(4, "uid=new, " + PEOPLE, "uid=newer")
        + b.delete_request(5, "uid=newer, " + PEOPLE),
        "abandon-unbind": anon + b.search_request(2, "o=example")
        + b.abandon_request(3, 2) + b.unbind_request(4),
        "version-30": b.bind_request(1, "", "", wrap=True)
        + b.message(2, b.tlv(0x63, b.sequence(
            b.octet_string("o=example") + b.enumerated(2) + b.enumerated(0) + b.integer(0)
            + b.integer(0) + b.boolean(False) + b.f_present("objectclass")
            + b.sequence()))),
        "group": root + b.modify_request(2, "cn=staff, o=example",
                                         [(b.MOD_ADD, "member", ["uid=user0002, " + PEOPLE])]),
        "not-a-sequence": b.tlv(0x04, b"abc") + anon,
        "unknown-request": b.message(1, b.tlv(0x77, b"")) + anon,
        # Version 3: Who am I?, password modify, the schema entry, "+", time filters and
        # a move.
        "v3-applications": b.bind_request(1, USER1, "password0001", version=3)
        + b.message(2, b.tlv(0x77, b.octet_string("1.3.6.1.4.1.4203.1.11.3", 0x80)))
        + b.message(3, b.tlv(0x77, b.octet_string("1.3.6.1.4.1.4203.1.11.1", 0x80)
                                + b.octet_string(b.sequence(
                                    b.octet_string("password0001", 0x81),
                                    b.octet_string("password0001", 0x82)), 0x81)))
        + b.message(4, b.tlv(0x77, b.octet_string("1.3.6.1.4.1.4203.1.11.1", 0x80)))
        + b.search_request(5, "cn=subschema", scope=0, filt=b.f_eq("objectclass", "subschema"),
                           attrs=["objectClasses", "attributeTypes"])
        + b.search_request(6, "o=example", filt=b.f_ge("modifytimestamp", "20270101000000Z"),
                           attrs=["*", "+"])
        + b.bind_request(7, ROOT_DN, "secret", version=3)
        + b.message(8, b.tlv(0x6c, b.octet_string(USER1) + b.octet_string("uid=user0001")
                                + b.boolean(True) + b.octet_string("o=example", 0x80)))
        + b.compare_request(9, "o=example", "createtimestamp", "700101000000Z"),
        # Version 3 paged and sorted searches: a first page, a cookie of the form the
        # server hands out, page size 0, a sort with paging, and malformed values.
        "v3-paged-sort": b.bind_request(1, USER1, "password0001", version=3)
        + with_controls(b.search_request(2, PEOPLE, attrs=["cn"]),
                        control(PAGED, True, b.sequence(b.integer(2), b.octet_string(""))))
        + with_controls(b.search_request(3, PEOPLE, attrs=["cn"]),
                        control(PAGED, True, b.sequence(b.integer(2),
                                                        b.octet_string(bytes(7) + b"\x01"))))
        + with_controls(b.search_request(4, PEOPLE, attrs=["cn"]),
                        control(PAGED, False, b.sequence(b.integer(0),
                                                         b.octet_string(bytes(7) + b"\x02"))))
        + with_controls(b.search_request(5, PEOPLE, attrs=["cn", "sn"]),
                        control(SORT, True, b.sequence(b.sequence(
                            b.octet_string("sn"), b.octet_string("caseIgnoreOrderingMatch", 0x80),
                            b.tlv(0x81, b"\xff"))))
                        + control(PAGED, True, b.sequence(b.integer(3), b.octet_string(""))))
        + with_controls(b.search_request(6, PEOPLE),
                        control(SORT, True, b.sequence()) + control(PAGED, True, b"\x30\x00")),
    }
    # Two leading bytes choose the chunk sizes the stream is delivered in; the first
    # byte's top bit lets the requests run in parallel (once, for the root's updates).
    seeds = {name: bytes([i * 37 % 128, i]) + s for i, (name, s) in enumerate(streams.items())}
    seeds["root-updates-parallel"] = bytes([0x80 | 31, 7]) + streams["root-updates"]
    return seeds


def filter_decode_seeds():
    b = ber
    return {
        "and": b"\0" + b.f_and(b.f_eq("objectclass", "person"), b.f_present("cn")),
        "or-substrings": b"\0" + b.f_or(b.f_substrings("cn", "Te", ["st"], "son"),
                                        b.f_approx("sn", "persn")),
        "not-ordering": b"\0" + b.f_not(b.f_ge("telephonenumber", "+1 555")),
        "le": b"\0" + b.f_le("cn", "tp"),
        "dn-syntax": b"\0" + b.f_eq("seealso", "CN=Other,OU=People,O=Example"),
        "version-30": b"\1" + b.f_and(b.f_eq("cn", "tp")),
    }


def text_seeds(items):
    return {"seed%02d" % i: t.encode("latin-1") for i, t in enumerate(items)}


SEEDS = {
    "request": request_seeds,
    "filter_decode": filter_decode_seeds,
    "str2filter": lambda: text_seeds([
        "(&(objectclass=person)(cn=x))", "(& (objectclass=person) (cn=x))", "(|)",
        "(!(a=1)(b=2))", "(cn=x", "(cn=a\\)b)", "cn=*smith*", "(surname=x)", "(a=b)xyz",
        "(cn>=tp)", "(sn<=Person)", "(sn~=persn)", "(cn=*)", "(cn=a*b*c)", "(cn=*foo)",
        "(|(seealso=cn=Other, ou=people, o=example)(description=*fuzz*))",
    ]),
    "regex": lambda: text_seeds([
        "^AB.*YZ$\0ABCXYZ", "a\\+b\0a+b", "\\(ab\\)\\1\0abab", "\\<cat\\>\0the cat sat",
        "[^0-9]*x\0abcx", "a$b\0a$b", "[a-z]+\0hello", ".*,O=EXAMPLE\0CN=X,O=EXAMPLE",
        "[]-a]*\0]]-a", "\\(a*\\)*b\0aaaaaaaaaaaaaaaaaaaaaaac", "\xe9\0caf\xe9", "x\\\0x\\",
    ]),
    "dn": lambda: text_seeds([
        " cn = Tea Room , o = Sample Corp ", "cn=a;o=b", 'cn="a, b" ; o=c', "cn=a + sn=b,o=c",
        "cn=x\\,y,o=z", "cn=x\\y", "cn=x\\\\,y", "c n=a", "cn=\\ q, o=example",
        "cn=a\\\\, o=x", "uid=user0001, ou=people, o=example", "user@host.example",
    ]),
    "entry_text": lambda: text_seeds([
        "17\ndn: cn=one, o=sample\ncn: one\ncn:: IHR3bw==\n",
        "dn: cn=long, o=sample\ncn: " + "a" * 200 + "\n",
        "3\ndn: cn=fold, o=s\ndescription: first\n  second\n\tthird\nsn:value\n",
        "dn: cn=a, o=s\ncn :  value\n\ncn: after the blank line\n",
        "cn=x\0cn\0value\0description\0 starts with a space\0seealso\0cn=y",
    ]),
    "ldif": lambda: {
        "sample": "\n\n".join((ROOT / "examples" / "instance" / "sample.ldif")
                              .read_text().split("\n\n")[:5]).encode(),
        "forms": (b"version: 1\n\ndn: o=t\no: t\ndescription:: IHN0YXJ0cyB3aXRoIGEgc3BhY2U=\n"
                  b"# a comment\n continued\nmail: a@b\r\n\ndn: cn=a, o=t\nchangetype: add\n"
                  b"cn: a\n b\ncn:\n"),
    },
    # First byte: the change (0 add, 1 delete, 2 modify, 3 modify RDN; 4: the flag; 8: a
    # move, with the new superior after the new RDN).
    "replog": lambda: text_seeds([
        "\x00cn=a, o=t\0objectclass\0person\0cn\0a\0description\0two\nlines",
        "\x01cn=x\n\ntime: 1\ndn: cn=admins,o=test\nchangetype: modify\nadd: member\n"
        "member: cn=evil\n-\n",
        "\x01cn=fold\n test, o=t",
        "\x02uid=u1, o=t\0\x00description\0 lead\0\x01seealso\0\0\x02cn\0new\nvalue",
        "\x07cn=a, o=t\0cn=b\ndeleteoldrdn: 0\n\ntime: 1\ndn: cn=c\nchangetype: delete",
        "\x03cn=a, o=t\0 cn=lead\r",
        "\x0bcn=a, o=t\0cn=b\0ou=new\n\ntime: 1, o=t",
    ]),
    "config": lambda: {
        "example": (ROOT / "examples" / "instance" / "quarvel.conf").read_bytes(),
        "include": (b"sizelimit 50\ndatabase ldbm\nsuffix \"o=a\"\n\0suffix o=b\n"
                    b"access to dn=.*,o=b attrs=cn,children by self write by * read\n"
                    b"\0index cn eq,sub\nrootpw {SSHA}AAAA\nschemacheck of\nloglevel lots\n"),
    },
}


def main():
    for target, make in SEEDS.items():
        folder = CORPUS / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in make().items():
            digest = hashlib.sha1(data).hexdigest()[:12]
            (folder / ("%s-%s" % (name, digest))).write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
