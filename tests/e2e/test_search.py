"""End-to-end tests of searching: every filter kind on indexed and unindexed attributes in
the three scopes, size and time limits, referral entries, abandon of a running search, a
client that reads slowly, requested attributes and attributes-only under access rules, and
answers that stay the same across a restart.

The filter cases are checked against a model of the small directory kept in this file. Each
case runs twice: on attributes with indexes (sn, telephonenumber) and on attributes that
hold the same values without any index (title, homephone); both runs must give exactly the
entries the model gives, in entry order.

The directories are imported with quarvel-ldif; each server runs in console mode on port
389 of a private network namespace, and the tests talk to it with hand-made BER.
"""

import re
import socket
import time

import pytest

import ber
import qharness

ROOT_DN = qharness.TEST_ROOT_DN
ROOT_PW = qharness.TEST_ROOT_PW
ANON = (None, None)
ROOT = (ROOT_DN, ROOT_PW)
SIZE_LIMIT = 8

CONF = """\
loglevel 260
referral ldap://elsewhere.example/
attribute telephonenumber tel
attribute homephone tel
attribute userpassword ces
""" + qharness.TEST_DATABASE + """\
sizelimit %d
index sn
index telephonenumber eq
index cn eq,sub
access to attrs=userpassword by self write by * none
access to * by self write by * read
""" % SIZE_LIMIT

# ------------------------------------------------------------ the small directory

PEOPLE_DN = "ou=people,o=test"
ENG_DN = "ou=eng," + PEOPLE_DN
BRANCH = {"": PEOPLE_DN, "eng": ENG_DN, "sales": "ou=sales," + PEOPLE_DN,
          "lab": "ou=lab," + ENG_DN}

# cn, branch, surnames, telephone number, locality
PEOPLE = [
    ("alice", "eng", ["Smith"], "555-0101", "Paris"),
    ("bob", "eng", ["Smyth"], "555 0102", None),
    ("carol", "eng", ["Smithers"], "+1 555 0103", "Oslo"),
    ("dave", "eng", ["Goldsmith"], None, None),
    ("erin", "eng", ["Smith Theodor"], "555-0105", "Paris"),
    ("frank", "sales", ["Jones"], "555-0106", None),
    ("grace", "sales", ["Johnson"], "555 0107", "Oslo"),
    ("heidi", "sales", ["Jonson"], None, None),
    ("ivan", "sales", ["Miller"], None, "Paris"),
    ("judy", "sales", ["Muller"], None, None),
    ("ken", "lab", ["Smith"], None, "Oslo"),
    ("mallory", "", ["Brown"], None, None),
    ("niaj", "", ["Braun"], None, None),
    ("olivia", "", ["Black"], None, None),
    ("peggy", "", ["White"], None, None),
    ("quentin", "eng", ["Whitman"], None, None),
    ("rupert", "sales", ["Adams"], None, None),
    ("sybil", "lab", ["Baker"], None, None),
    ("trent", "sales", ["Clark"], None, None),
    ("uma", "", ["Clarke"], None, None),
    ("victor", "eng", ["M"], None, None),
    ("walter", "sales", ["N"], None, None),
    ("xavier", "", ["A"], None, None),
    ("yolanda", "eng", ["Taylor", "Smith"], None, "Paris"),
    ("zoe", "sales", [], None, "Oslo"),
    ("stjohn", "", ["St. John"], None, None),
    ("stone", "eng", ["Stone"], None, None),
]
PASSWORDS = {"alice": "alicepw", "bob": "bobpw"}


def person_dn(cn):
    return "cn=%s,%s" % (cn, BRANCH[next(p[1] for p in PEOPLE if p[0] == cn)])


def _ou(dn, name):
    return (dn, [("objectclass", ["top", "organizationalunit"]), ("ou", [name])])


def _referral(dn, refs):
    return (dn, [("objectclass", ["top", "referral"]), ("ref", refs)])


def _records():
    out = [qharness.TEST_TOP_ENTRY,
           _ou(PEOPLE_DN, "people"), _ou(ENG_DN, "eng"), _ou(BRANCH["sales"], "sales"),
           _ou(BRANCH["lab"], "lab")]
    for cn, branch, surnames, phone, locality in PEOPLE:
        attrs = [("objectclass", ["top", "person"]), ("cn", [cn])]
        if surnames:
            attrs += [("sn", surnames), ("title", surnames)]
        if phone:
            attrs += [("telephonenumber", [phone]), ("homephone", [phone])]
        if locality:
            attrs.append(("l", [locality]))
        if cn in PASSWORDS:
            attrs.append(("userpassword", [PASSWORDS[cn]]))
        out.append(("cn=%s,%s" % (cn, BRANCH[branch]), attrs))
    out += [
        _ou("ou=links,o=test", "links"),
        _referral("ref=a,ou=links,o=test", ["ldap://a.example/"]),
        # Only a DN beginning with ref= makes a referral entry; this one is plain.
        ("cn=notref,ou=links,o=test", [("objectclass", ["top", "referral"]), ("cn", ["notref"]),
                                       ("ref", ["ldap://notref.example/"])]),
        _ou("ou=deep,ou=links,o=test", "deep"),
        _referral("ref=b,ou=deep,ou=links,o=test", ["ldap://b1.example/", "ldap://b2.example/"]),
        ("cn=plain,ou=deep,ou=links,o=test", [("objectclass", ["top", "person"]),
                                              ("cn", ["plain"]), ("sn", ["Plain"])]),
        _referral("ref=c,o=test", ["ldap://c.example/"]),
    ]
    return out


RECORDS = _records()
ATTRS = {dn: {t: vs for t, vs in attrs} for dn, attrs in RECORDS}


def to_ldif(records):
    return "\n".join("dn: %s\n%s" % (dn, "".join("%s: %s\n" % (t, v) for t, vs in attrs
                                                  for v in vs))
                     for dn, attrs in records)


LDIF = to_ldif(RECORDS)


def parent(dn):
    return dn.split(",", 1)[1] if "," in dn else ""


def in_scope(dn, base, scope):
    if scope == ber.SCOPE_BASE:
        return dn == base
    if scope == ber.SCOPE_ONE:
        return parent(dn) == base
    return dn == base or dn.endswith("," + base)


# ------------------------------------------------------------ filters and their model
#
# A filter is a tuple: (kind, attribute, ...) or (kind, [members]) or ("not", filter).
# Attribute "@" stands for sn or title, "#" for telephonenumber or homephone, "@U" for the
# upper-cased name of "@". The model gives 0 (match), 1 (no match) or -1 (no such attribute)
# the way the server's evaluation does, so that a negation matches an entry without the
# attribute.

INDEXED = {"@": "sn", "#": "telephonenumber"}
UNINDEXED = {"@": "title", "#": "homephone"}
TELEPHONE = {"telephonenumber", "homephone"}
ANY_VALUE = object()


def resolve(attr, names):
    if attr == "@U":
        return names["@"].upper()
    return names.get(attr, attr)


def canon(attr, value):
    value = value.upper()
    if attr in TELEPHONE:
        value = value.replace(" ", "").replace("-", "")
    return value


def to_ber(f, names):
    kind = f[0]
    if kind in ("and", "or"):
        return (ber.f_and if kind == "and" else ber.f_or)(*[to_ber(m, names) for m in f[1]])
    if kind == "not":
        return ber.f_not(to_ber(f[1], names))
    attr = resolve(f[1], names)
    if kind == "pres":
        return ber.f_present(attr)
    if kind == "sub":
        return ber.f_substrings(attr, f[2], f[3], f[4])
    return {"eq": ber.f_eq, "ge": ber.f_ge, "le": ber.f_le, "approx": ber.f_approx}[kind](attr, f[2])


def model(f, attrs, names):
    kind = f[0]
    if kind == "and":
        return 0 if f[1] and all(model(m, attrs, names) == 0 for m in f[1]) else 1
    if kind == "or":
        return 0 if any(model(m, attrs, names) == 0 for m in f[1]) else 1
    if kind == "not":
        return 1 if model(f[1], attrs, names) == 0 else 0
    attr = resolve(f[1], names).lower()
    values = attrs.get(attr)
    if values is None:
        return -1
    if kind == "pres":
        return 0
    if kind == "approx":  # f[3]: the stored values that sound like the assertion
        if f[3] is ANY_VALUE:
            return 0
        return 0 if any(v in f[3] for v in values) else 1
    if kind == "sub":
        pattern = ("^" + re.escape(canon(attr, f[2])) if f[2] is not None else "") + \
            "".join(".*" + re.escape(canon(attr, a)) for a in f[3]) + \
            (".*" + re.escape(canon(attr, f[4])) + "$" if f[4] is not None else "")
        return 0 if any(re.match(pattern, canon(attr, v)) for v in values) else 1
    wanted = canon(attr, f[2]).lower()
    test = {"eq": lambda v: v == wanted, "ge": lambda v: v >= wanted,
            "le": lambda v: v <= wanted}[kind]
    return 0 if any(test(canon(attr, v).lower()) for v in values) else 1


def Eq(a, v):
    return ("eq", a, v)


def Sub(a, initial=None, any_=(), final=None):
    return ("sub", a, initial, list(any_), final)


def Approx(a, v, sounds_like):
    return ("approx", a, v, sounds_like)


def And(*m):
    return ("and", list(m))


def Or(*m):
    return ("or", list(m))


def Not(f):
    return ("not", f)


def Pres(a):
    return ("pres", a)


SMITHS = {"Smith", "Smyth", "Smith Theodor"}
FILTERS = [
    ("eq", Eq("@", "Smith")),
    ("eq-case", Eq("@", "sMITH")),
    ("eq-two-words", Eq("@", "smith theodor")),
    ("eq-none", Eq("@", "Nobody")),
    ("eq-type-case", Eq("@U", "smith")),
    ("eq-tel", Eq("#", "555 01-01")),
    ("sub-initial", Sub("@", "Smi")),
    ("sub-initial-short", Sub("@", "S")),
    ("sub-any", Sub("@", any_=["mith"])),
    # SMITH THEODOR holds ITH and THE but not ITHE.
    ("sub-any-pieces", Sub("@", any_=["ithe"])),
    ("sub-final", Sub("@", final="son")),
    ("sub-final-short", Sub("@", final="n")),
    ("sub-all-three", Sub("@", "J", ["hn"], "on")),
    ("sub-two-any", Sub("@", any_=["mi", "th"])),
    ("sub-dot-literal", Sub("@", "St.")),
    ("sub-tel", Sub("#", "+1", final="01-03")),
    ("ge", ("ge", "@", "M")),
    ("le", ("le", "@", "M")),
    ("ge-tel", ("ge", "#", "555 0105")),
    ("le-tel", ("le", "#", "5550102")),
    ("pres", Pres("@")),
    ("pres-tel", Pres("#")),
    ("approx", Approx("@", "smith", SMITHS)),
    ("approx-sound", Approx("@", "jonsson", {"Johnson", "Jonson"})),
    ("approx-initial-b", Approx("@", "braun", {"Brown", "Braun"})),
    ("approx-words-in-order", Approx("@", "smyth theodore", {"Smith Theodor"})),
    ("approx-words-reversed", Approx("@", "theodor smith", set())),
    ("approx-no-words", Approx("@", " - ", ANY_VALUE)),
    ("and", And(Eq("@", "Smith"), Pres("objectclass"))),
    ("and-not", And(Sub("@", "Sm"), Not(Eq("@", "Smith")))),
    ("and-disjoint", And(Eq("@", "Smith"), Eq("@", "Jones"), Pres("cn"))),
    ("or", Or(Eq("@", "Jones"), Sub("@", final="er"), Eq("@", "Nobody"))),
    ("or-unindexed-member", Or(Eq("@", "Adams"), ("le", "@", "B"))),
    ("not-pres", Not(Pres("@"))),
    ("not-eq", Not(Eq("@", "Smith"))),
    ("not-sub-pieces", Not(Sub("@", any_=["ithe"]))),
    ("not-approx", Not(Approx("@", "smith", SMITHS))),
    ("not-not", Not(And(Pres("@"), Not(Eq("@", "Brown"))))),
    ("mixed", Or(And(Eq("cn", "ALICE"), Eq("@", "smith")),
                 And(Eq("l", "oslo"), ("le", "@", "Smithers")))),
    ("mixed-cn-sub", And(Sub("cn", final="ice"), Pres("#"))),
    ("mixed-l", And(Eq("l", "Paris"), Not(Sub("@", any_=["theo"])))),
    ("objectclass", And(Pres("objectclass"), Not(Eq("objectclass", "person")))),
    ("empty-and", And()),
    ("empty-or", Or()),
]


def bound(server, who):
    c = server.raw()
    if who[0] is not None:
        assert c.bind(*who).code == 0
    return c


def dns(entries):
    return [e.dn.decode() for e in entries]


def expected(filt, base, scope, names):
    return [dn for dn, attrs in RECORDS
            if in_scope(dn, base, scope) and model(filt, ATTRS[dn], names) == 0]


# ------------------------------------------------------------ servers shared by a class


shared_server = qharness.shared_instance


class TestSmallDirectory:
    @pytest.fixture(scope="class")
    def server(self, tmp_path_factory):
        yield from shared_server(tmp_path_factory, "small", CONF, LDIF)

    # -------------------------------------------------- filters in three scopes

    @pytest.mark.parametrize("names", [INDEXED, UNINDEXED], ids=["indexed", "unindexed"])
    @pytest.mark.parametrize("filt", [f for _, f in FILTERS], ids=[i for i, _ in FILTERS])
    def test_filter_in_every_scope(self, server, filt, names):
        subtree = expected(filt, PEOPLE_DN, ber.SCOPE_SUB, names)
        others = [dn for dn, _ in RECORDS if in_scope(dn, PEOPLE_DN, ber.SCOPE_SUB)
                  and dn not in subtree]
        # Base searches on the first and last match and on the first entry that does not.
        bases = subtree[:1] + subtree[-1:] + others[:1]
        with bound(server, ROOT) as c:
            for base, scope in [(PEOPLE_DN, ber.SCOPE_SUB), (PEOPLE_DN, ber.SCOPE_ONE),
                                (ENG_DN, ber.SCOPE_SUB), (ENG_DN, ber.SCOPE_ONE)] + \
                    [(b, ber.SCOPE_BASE) for b in bases]:
                entries, done = c.search(base, scope, to_ber(filt, names))
                assert (done.code, done.text) == (0, b""), (base, scope)
                assert dns(entries) == expected(filt, base, scope, names), (base, scope)

    def test_model_finds_what_the_cases_are_about(self):
        # Guards the table against cases that test nothing: the tricky ones have answers.
        def cns(filt):
            return [dn.split(",")[0][3:] for dn in expected(filt, PEOPLE_DN, ber.SCOPE_SUB,
                                                            INDEXED)]
        table = dict(FILTERS)
        assert cns(table["sub-any-pieces"]) == ["carol"]
        assert "erin" in cns(table["not-sub-pieces"])
        assert cns(table["sub-dot-literal"]) == ["stjohn"]
        assert cns(table["eq-tel"]) == ["alice"]
        assert cns(table["approx-words-in-order"]) == ["erin"]
        assert "zoe" in cns(table["not-pres"]) and "zoe" not in cns(table["approx-no-words"])

    @pytest.mark.parametrize("scope", [ber.SCOPE_BASE, ber.SCOPE_ONE, ber.SCOPE_SUB])
    def test_missing_base_names_the_nearest_entry(self, server, scope):
        with server.raw() as c:
            entries, done = c.search("cn=nobody,cn=ghost," + ENG_DN, scope)
            assert (entries, done.code, done.matched) == ([], 32, ENG_DN.encode())

    # -------------------------------------------------- size limit

    @pytest.mark.parametrize("who,asked,filt,sent,code", [
        (ANON, 0, Pres("objectclass"), SIZE_LIMIT, 4),       # the database's limit
        (ANON, 3, Pres("objectclass"), 3, 4),                # a smaller limit wins
        (ANON, 100, Pres("objectclass"), SIZE_LIMIT, 4),     # a larger one does not
        (ANON, -5, Pres("objectclass"), SIZE_LIMIT, 4),      # below 1: the database's
        (ROOT, 0, Pres("objectclass"), None, 0),             # the root asking none: all
        (ROOT, 5, Pres("objectclass"), 5, 4),
        (ROOT, 100, Pres("objectclass"), SIZE_LIMIT, 4),
        (ANON, 4, Eq("l", "paris"), 4, 0),                   # exactly the limit: success
        (ANON, 3, Eq("l", "paris"), 3, 4),
    ], ids=["anon-none", "anon-smaller", "anon-larger", "anon-negative", "root-none",
            "root-smaller", "root-larger", "exact-fit", "one-short"])
    def test_size_limit(self, server, who, asked, filt, sent, code):
        matches = expected(filt, PEOPLE_DN, ber.SCOPE_SUB, INDEXED)
        assert len(matches) > SIZE_LIMIT or filt[0] == "eq"
        with bound(server, who) as c:
            entries, done = c.search(PEOPLE_DN, ber.SCOPE_SUB, to_ber(filt, INDEXED),
                                     size_limit=asked)
        assert (done.code, done.text) == (code, b"")
        assert dns(entries) == matches[:sent]

    # -------------------------------------------------- referrals

    @pytest.mark.parametrize("base,scope,filt,entries,refs", [
        ("ou=links,o=test", ber.SCOPE_SUB, Pres("objectclass"),
         ["ou=links,o=test", "cn=notref,ou=links,o=test", "ou=deep,ou=links,o=test",
          "cn=plain,ou=deep,ou=links,o=test"], ["a", "b1", "b2"]),
        # Referrals are collected whatever the filter says.
        ("ou=links,o=test", ber.SCOPE_SUB, Eq("cn", "plain"),
         ["cn=plain,ou=deep,ou=links,o=test"], ["a", "b1", "b2"]),
        ("ou=links,o=test", ber.SCOPE_SUB, Eq("cn", "nobody"), [], ["a", "b1", "b2"]),
        ("ou=deep,ou=links,o=test", ber.SCOPE_SUB, Pres("objectclass"),
         ["ou=deep,ou=links,o=test", "cn=plain,ou=deep,ou=links,o=test"], ["b1", "b2"]),
        ("o=test", ber.SCOPE_SUB, Eq("objectclass", "referral"),
         ["cn=notref,ou=links,o=test"], ["a", "b1", "b2", "c"]),
        # One level and base searches return referral entries like any other.
        ("ou=links,o=test", ber.SCOPE_ONE, Eq("objectclass", "referral"),
         ["ref=a,ou=links,o=test", "cn=notref,ou=links,o=test"], []),
        ("ref=b,ou=deep,ou=links,o=test", ber.SCOPE_BASE, Pres("ref"),
         ["ref=b,ou=deep,ou=links,o=test"], []),
        # The one outside the base is not collected.
        (PEOPLE_DN, ber.SCOPE_SUB, Eq("cn", "alice"), [person_dn("alice")], []),
    ], ids=["subtree", "subtree-filter", "subtree-no-match", "deeper-base", "whole-tree",
            "one-level", "base", "outside"])
    def test_referral_entries(self, server, base, scope, filt, entries, refs):
        with bound(server, ROOT) as c:
            got, done = c.search(base, scope, to_ber(filt, INDEXED))
        assert dns(got) == entries
        if refs:
            text = "Referral:" + "".join("\nldap://%s.example/" % r for r in refs)
            assert (done.code, done.text) == (9, text.encode())
        else:
            assert (done.code, done.text) == (0, b"")
        if scope == ber.SCOPE_BASE:
            assert got[0].get("ref") == [b"ldap://b1.example/", b"ldap://b2.example/"]

    def test_size_limit_result_carries_the_referrals_so_far(self, server):
        with bound(server, ROOT) as c:
            got, done = c.search("ou=links,o=test", ber.SCOPE_SUB, size_limit=2)
        assert dns(got) == ["ou=links,o=test", "cn=notref,ou=links,o=test"]
        assert (done.code, done.text) == (4, b"Referral:\nldap://a.example/")

    # -------------------------------------------------- attributes and access rules

    @pytest.mark.parametrize("who,attrs,attrs_only,want", [
        (ANON, [], False, "objectclass cn sn title telephonenumber homephone l"),
        (("cn=bob," + ENG_DN, "bobpw"), [], False,
         "objectclass cn sn title telephonenumber homephone l"),
        (("cn=alice," + ENG_DN, "alicepw"), [], False,
         "objectclass cn sn title telephonenumber homephone l userpassword"),
        (ROOT, [], False, "objectclass cn sn title telephonenumber homephone l userpassword"),
        (ANON, ["SN", "cn"], False, "cn sn"),               # in the entry's order
        (ANON, ["surname"], False, "sn"),
        (ANON, ["userpassword"], False, ""),
        (ANON, ["nosuch"], False, ""),
        (("cn=alice," + ENG_DN, "alicepw"), ["userPassword"], False, "userpassword"),
        (ANON, [], True, "objectclass cn sn title telephonenumber homephone l"),
        (("cn=alice," + ENG_DN, "alicepw"), ["userpassword", "cn"], True, "cn userpassword"),
        (("cn=bob," + ENG_DN, "bobpw"), ["userpassword", "cn"], True, "cn"),
    ], ids=["anon", "other-user", "owner", "root", "list", "list-alias", "list-hidden",
            "list-unknown", "owner-list", "attrsonly", "owner-attrsonly",
            "other-attrsonly"])
    def test_requested_attributes(self, server, who, attrs, attrs_only, want):
        dn = person_dn("alice")
        with bound(server, who) as c:
            got, done = c.search(dn, ber.SCOPE_BASE, attrs=attrs, attrs_only=attrs_only)
        assert done.code == 0 and dns(got) == [dn]
        types = [t.decode() for t, _ in got[0].attributes]
        assert types == want.split()
        for t, vs in got[0].attributes:
            if attrs_only:
                assert vs == [], t
            elif t == b"userpassword":
                assert len(vs) == 1 and vs[0]
            else:
                assert [v.decode() for v in vs] == ATTRS[dn][t.decode()]

    @pytest.mark.parametrize("who,filt,want", [
        (ANON, Pres("userpassword"), []),
        (ANON, Not(Pres("userpassword")), ["alice", "bob", "carol"]),
        (ANON, Eq("userpassword", "alicepw"), []),
        (("cn=alice," + ENG_DN, "alicepw"), Pres("userpassword"), ["alice"]),
        (("cn=alice," + ENG_DN, "alicepw"), Not(Pres("userpassword")), ["bob", "carol"]),
        (ROOT, Pres("userpassword"), ["alice", "bob"]),
    ], ids=["anon", "anon-not", "anon-value", "owner", "owner-not", "root"])
    def test_filters_cannot_probe_hidden_attributes(self, server, who, filt, want):
        scope = Or(Eq("cn", "alice"), Eq("cn", "bob"), Eq("cn", "carol"))
        with bound(server, who) as c:
            got, done = c.search(ENG_DN, ber.SCOPE_ONE, to_ber(And(scope, filt), INDEXED))
        assert done.code == 0
        assert dns(got) == [person_dn(cn) for cn in want]


# ------------------------------------------------------------ persistence


RESTART_QUERIES = [
    (ROOT, PEOPLE_DN, ber.SCOPE_SUB, dict(FILTERS)["approx"]),
    (ROOT, PEOPLE_DN, ber.SCOPE_SUB, dict(FILTERS)["sub-any"]),
    (ROOT, PEOPLE_DN, ber.SCOPE_ONE, Pres("objectclass")),
    (ROOT, ENG_DN, ber.SCOPE_SUB, dict(FILTERS)["eq-tel"]),
    (ROOT, "o=test", ber.SCOPE_SUB, Eq("objectclass", "referral")),
    (ANON, ENG_DN, ber.SCOPE_ONE, Eq("cn", "alice")),
    (("cn=alice," + ENG_DN, "alicepw"), ENG_DN, ber.SCOPE_ONE, Pres("userpassword")),
]


def test_answers_survive_a_restart(instance_factory):
    server = instance_factory(CONF, ldif=LDIF)

    def answers():
        out = []
        for who, base, scope, filt in RESTART_QUERIES:
            with bound(server, who) as c:
                got, done = c.search(base, scope, to_ber(filt, INDEXED))
            out.append(([(e.dn, e.attributes) for e in got], done.code, done.text))
        return out

    before = answers()
    assert all(entries or code == 9 for entries, code, _ in before)
    server.stop()
    server.start()
    assert answers() == before


# ------------------------------------------------------------ a large directory

BIG_ENTRIES = 2000
BIG_CONF = """\
loglevel 260
database ldbm
suffix "o=big"
directory @DB@
rootdn "cn=root, o=big"
rootpw secret
sizelimit 100000
timelimit 1
"""
BIG_ROOT = ("cn=root,o=big", "secret")


def big_description(i):
    return ("entry %04d " % i) * 360


BIG_DNS = ["o=big"] + ["cn=u%04d,o=big" % i for i in range(BIG_ENTRIES)]
BIG_LDIF = "dn: o=big\nobjectclass: organization\no: big\n\n" + "\n".join(
    "dn: cn=u%04d,o=big\nobjectclass: person\ncn: u%04d\nsn: %d\ndescription: %s\n"
    % (i, i, i, big_description(i)) for i in range(BIG_ENTRIES))


class SlowClient:
    """A client whose socket has a small receive buffer, so that a large answer soon fills
    it and the server's writer has to wait for the client to read."""

    def __init__(self, rcvbuf=4096):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", qharness.LDAP_PORT))

    def send(self, data):
        self.sock.sendall(data)

    def recv(self):
        data = ber.read_message(self.sock, 15)
        assert data is not None, "the server closed the connection"
        return ber.split_message(data)[:2] + (data,)

    def bind(self, msgid, who):
        self.send(ber.bind_request(msgid, *who))
        mid, tag, data = self.recv()
        assert (mid, tag, ber.parse_result(data).code) == (msgid, ber.BIND_RESPONSE, 0)

    def close(self):
        self.sock.close()


def wait_until_writer_waits(server):
    """Waits until the server reports a writer waiting for a client to read."""
    deadline = time.monotonic() + 15
    with server.raw() as watcher:
        while True:
            entries, done = watcher.search("cn=monitor", ber.SCOPE_BASE)
            if entries[0].get("writewaiters") == [b"1"]:
                return
            assert time.monotonic() < deadline, "no writer ever waited for the client"
            time.sleep(0.02)


def read_answer(client, msgid, pause_every=0):
    """Reads the entries and the final result of search msgid: ([SearchEntry], result)."""
    entries = []
    while True:
        mid, tag, data = client.recv()
        assert mid == msgid
        if tag != ber.SEARCH_ENTRY:
            return entries, ber.parse_result(data)
        entries.append(ber.parse_entry(data))
        if pause_every and len(entries) % pause_every == 0:
            time.sleep(0.005)


class TestLargeDirectory:
    @pytest.fixture(scope="class")
    def server(self, tmp_path_factory):
        yield from shared_server(tmp_path_factory, "big", BIG_CONF, BIG_LDIF)

    def test_slow_reader_gets_every_entry_once_in_order(self, server):
        client = SlowClient()
        try:
            client.bind(1, BIG_ROOT)
            client.send(ber.search_request(2, "o=big", ber.SCOPE_SUB))
            wait_until_writer_waits(server)
            # Longer than the database's time limit: the root asked for none.
            time.sleep(2.1)
            entries, done = read_answer(client, 2, pause_every=25)
        finally:
            client.close()
        assert (done.tag, done.code, done.text) == (ber.SEARCH_DONE, 0, b"")
        assert dns(entries) == BIG_DNS
        for i, e in enumerate(entries[1:]):
            assert e.get("description") == [big_description(i).encode()]

    @pytest.mark.parametrize("who,asked", [(ANON, 0), (ANON, 30), (BIG_ROOT, 1)],
                             ids=["anon-none", "anon-larger", "root-asks-one"])
    def test_time_limit_ends_a_stalled_search(self, server, who, asked):
        client = SlowClient()
        try:
            if who[0] is not None:
                client.bind(1, who)
            client.send(ber.search_request(2, "o=big", ber.SCOPE_SUB, time_limit=asked))
            wait_until_writer_waits(server)
            time.sleep(2.1)  # the limit is checked in whole seconds
            entries, done = read_answer(client, 2)
        finally:
            client.close()
        assert (done.tag, done.code, done.text) == (ber.SEARCH_DONE, 3, b"")
        assert len(entries) < len(BIG_DNS)
        assert dns(entries) == BIG_DNS[:len(entries)]

    def test_abandoned_search_sends_nothing_more(self, server):
        client = SlowClient()
        try:
            client.bind(1, BIG_ROOT)
            client.send(ber.search_request(2, "o=big", ber.SCOPE_SUB))
            wait_until_writer_waits(server)
            client.send(ber.abandon_request(3, 2))
            server.wait_for_log("do_abandon: id 2\n")  # logged once the search is marked
            client.send(ber.bind_request(4, *BIG_ROOT))
            seen = []
            while True:
                mid, tag, data = client.recv()
                if mid != 2:
                    break
                assert tag == ber.SEARCH_ENTRY, "a result for the abandoned search"
                seen.append(ber.parse_entry(data).dn.decode())
            assert (mid, tag, ber.parse_result(data).code) == (4, ber.BIND_RESPONSE, 0)
            assert seen == BIG_DNS[:len(seen)] and len(seen) < len(BIG_DNS)
            # The connection goes on serving.
            client.send(ber.search_request(5, "cn=u0007,o=big", ber.SCOPE_BASE))
            entries, done = read_answer(client, 5)
            assert dns(entries) == ["cn=u0007,o=big"] and done.code == 0
        finally:
            client.close()
