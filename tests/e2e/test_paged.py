"""End-to-end tests of paged results and server-side sort on version 3 connections.

A person (not the root DN) pages through 1,006 entries under a size limit of 500 with
python3-ldap3's paged_search generator, Perl Net::LDAP (Net::LDAP::Control::Paged, the
script paged_netldap.pl beside this file), a small JNDI program (PagedResultsControl
critical, SortControl; compiled with javac into the test's folder) and Node's ldapjs
(`paged: true`, when it can be installed from the npm registry into the build folder).
Hand-made BER checks the response controls on every page, the cookie's life (a stale
cookie, a changed request, page size 0, the oldest of too many open searches dropped),
the malformed and the critical controls, and the sort orders and refusals.
"""

import os
import shutil
import subprocess
from pathlib import Path

import ldap3
import pytest

import ber
import qharness

HERE = Path(__file__).resolve().parent
NETLDAP_SCRIPT = HERE / "paged_netldap.pl"
JNDI_SOURCE = HERE / "PagedJndi.java"
LDAPJS_SCRIPT = HERE / "paged_ldapjs.js"
PAGED = "1.2.840.113556.1.4.319"
SORT = "1.2.840.113556.1.4.473"
SORT_RESPONSE = "1.2.840.113556.1.4.474"
PEOPLE = 1006
USER_DN = "uid=reader,o=test"
USER_PW = "readerpw"

CONF = """\
loglevel 256
ldapv3 on
sizelimit 500
%s
database ldbm
suffix "o=test"
directory @DB@
rootdn "cn=root, o=test"
rootpw secret
"""


def people_ldif(count):
    # sn runs backwards against the id order (and repeats every 7), so that sorting
    # shows; telephoneNumber sorts by its digits whatever the spaces.
    out = [qharness.TEST_LDIF,
           "\ndn: uid=reader,o=test\nobjectclass: top\nobjectclass: person\ncn: reader\n"
           "sn: zz-reader\nuserpassword: %s\n" % USER_PW,
           "\ndn: ou=people,o=test\nobjectclass: top\nobjectclass: organizationalunit\n"
           "ou: people\n"]
    for i in range(count):
        out.append("\ndn: cn=p%04d,ou=people,o=test\nobjectclass: top\nobjectclass: person\n"
                   "cn: p%04d\nsn: S%d\n" % (i, i, (count - i) % 7))
    return "".join(out)


def make_server(tmp_path_factory, name, extra, count):
    yield from qharness.shared_instance(tmp_path_factory, name, CONF % extra, people_ldif(count),
                                        "o=test")


@pytest.fixture(scope="class")
def big(tmp_path_factory):
    yield from make_server(tmp_path_factory, "paged_big", "", PEOPLE)


@pytest.fixture(scope="class")
def bounded(tmp_path_factory):
    yield from make_server(tmp_path_factory, "paged_bounded", "pagedsizelimit 25", 40)


def ldap3_client(user=USER_DN, password=USER_PW):
    server = ldap3.Server("127.0.0.1", port=qharness.LDAP_PORT, get_info=ldap3.NONE)
    conn = ldap3.Connection(server, user=user, password=password, receive_timeout=20)
    assert conn.bind(), conn.result
    return conn


# ------------------------------------------------------------ hand-made BER


def control(oid, critical=None, value=None):
    parts = [ber.octet_string(oid)]
    if critical is not None:
        parts.append(ber.boolean(critical))
    if value is not None:
        parts.append(ber.octet_string(value))
    return ber.sequence(*parts)


def paged_value(size, cookie=b""):
    return ber.sequence(ber.integer(size), ber.octet_string(cookie))


def sort_value(*keys):
    """keys: (type, ordering_rule or None, reverse)."""
    members = []
    for attr, rule, reverse in keys:
        parts = [ber.octet_string(attr)]
        if rule is not None:
            parts.append(ber.octet_string(rule, tag=0x80))
        if reverse:
            parts.append(ber.tlv(0x81, b"\xff"))
        members.append(ber.sequence(*parts))
    return ber.sequence(*members)


def search_message(client, ctrls, base="ou=people,o=test", filt=None, attrs=("cn",),
                   size_limit=0):
    if filt is None:
        filt = ber.f_eq("objectclass", "person")
    msg = ber.search_request(client.msgid(), base, ber.SCOPE_SUB, filt=filt, attrs=attrs,
                             size_limit=size_limit)
    _, content, _ = ber.decode_tlv(msg)
    return ber.tlv(ber.SEQUENCE, content + ber.tlv(0xA0, b"".join(ctrls)))


def response_controls(done):
    """The controls of a message: {oid: value bytes}."""
    _, content, _ = ber.decode_tlv(done)
    found = {}
    for tag, value in ber.decode_all(content)[2:]:
        if tag == 0xA0:
            for _, ctl in ber.decode_all(value):
                parts = ber.decode_all(ctl)
                found[parts[0][1].decode()] = parts[-1][1] if len(parts) > 1 else b""
    return found


def paged_cookie(done):
    ctrls = response_controls(done)
    assert PAGED in ctrls, "no paged results response control"
    (tag, inner), = ber.decode_all(ctrls[PAGED])
    size, cookie = ber.decode_all(inner)
    assert tag == ber.SEQUENCE
    assert size[0] == ber.INTEGER and cookie[0] == ber.OCTET_STRING
    return cookie[1]


def sort_result(done):
    (_, inner), = ber.decode_all(response_controls(done)[SORT_RESPONSE])
    parts = ber.decode_all(inner)
    return ber.decode_int(parts[0][1]), (parts[1][1].decode() if len(parts) > 1 else None)


def run_search(client, ctrls, **kw):
    """Sends a search with the controls; returns (entry DNs, result code, done bytes)."""
    client.send(search_message(client, ctrls, **kw))
    dns = []
    while True:
        data = client.recv()
        assert data is not None, "connection closed during search"
        tag = ber.split_message(data)[1]
        if tag == ber.SEARCH_DONE:
            return dns, ber.parse_result(data).code, data
        if tag == ber.SEARCH_ENTRY:
            dns.append(ber.parse_entry(data).dn.decode().lower())


def v3_raw(server, dn=USER_DN, password=USER_PW):
    c = server.raw()
    assert c.bind(dn, password, version=3).code == 0
    return c


def cn_of(dn):
    return dn.split(",")[0].split("=")[1]


# ------------------------------------------------------------ the large directory


class TestLargeDirectory:
    def test_unpaged_search_stops_at_the_size_limit(self, big):
        conn = ldap3_client()
        conn.search("ou=people,o=test", "(objectclass=person)", attributes=["cn"])
        assert conn.result["result"] == 4
        assert len(conn.entries) == 500

    @pytest.mark.parametrize("page", [100, 500, 1000])
    def test_ldap3_paged_search_reads_every_entry(self, big, page):
        conn = ldap3_client()
        seen = [e["dn"] for e in conn.extend.standard.paged_search(
            "ou=people,o=test", "(objectclass=person)", attributes=["cn"], paged_size=page,
            generator=True)]
        assert conn.result["result"] == 0
        assert len(seen) == PEOPLE and len(set(seen)) == PEOPLE

    def test_every_page_has_the_control_and_the_last_an_empty_cookie(self, big):
        c = v3_raw(big)
        cookie, pages, total = b"", 0, 0
        while True:
            dns, code, done = run_search(c, [control(PAGED, True, paged_value(300, cookie))])
            assert code == 0
            cookie = paged_cookie(done)
            pages, total = pages + 1, total + len(dns)
            assert len(dns) == (300 if cookie else PEOPLE - 900)
            if not cookie:
                break
        assert (pages, total) == (4, PEOPLE)
        # The search is over: its cookie is no longer known.
        c.close()

    def test_sorted_paged_search(self, big):
        c = v3_raw(big)
        ctrls = lambda cookie: [control(PAGED, True, paged_value(400, cookie)),
                                control(SORT, True, sort_value(("sn", None, False),
                                                               ("cn", None, True)))]
        cookie, dns = b"", []
        while True:
            page, code, done = run_search(c, ctrls(cookie), attrs=("cn", "sn"))
            assert code == 0 and sort_result(done) == (0, None)
            dns += page
            cookie = paged_cookie(done)
            if not cookie:
                break
        assert len(dns) == PEOPLE
        # By sn ascending (S0 .. S6), then cn descending within one sn.
        numbers = [int(cn_of(d)[1:]) for d in dns]
        keys = [((PEOPLE - n) % 7, -n) for n in numbers]
        assert keys == sorted(keys)
        c.close()

    def test_ldap3_sort_control(self, big):
        conn = ldap3_client()
        value = sort_value(("cn", "caseIgnoreOrderingMatch", True))
        conn.search("ou=people,o=test", "(cn=p00*)", attributes=["cn"], controls=[
            (SORT, True, value)])
        assert conn.result["result"] == 0
        assert [str(e.cn) for e in conn.entries] == ["p%04d" % i for i in range(99, -1, -1)]

    def test_net_ldap_pages_every_entry(self, big):
        done = subprocess.run(["perl", str(NETLDAP_SCRIPT), "127.0.0.1", USER_DN, USER_PW,
                               "ou=people,o=test", "250"], capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        facts = dict(line.split("\t", 1) for line in done.stdout.splitlines())
        assert facts["code"] == "0", facts
        assert facts["entries"] == str(PEOPLE)
        assert facts["unique"] == str(PEOPLE)
        assert int(facts["pages"]) == 5
        assert facts["sorted_first"] == "p1005"  # cn descending

    def test_jndi_paged_critical_and_sorted(self, big, tmp_path):
        if shutil.which("javac") is None or shutil.which("java") is None:
            pytest.skip("no JDK (javac) on this machine")
        subprocess.run(["javac", "-d", str(tmp_path), str(JNDI_SOURCE)], check=True,
                       capture_output=True, timeout=120)
        done = subprocess.run(["java", "-cp", str(tmp_path), "PagedJndi",
                               "ldap://127.0.0.1:389", USER_DN, USER_PW, "ou=people,o=test",
                               "200"], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stdout + done.stderr
        facts = dict(line.split("\t", 1) for line in done.stdout.splitlines())
        assert facts["entries"] == str(PEOPLE)
        assert facts["unique"] == str(PEOPLE)
        assert facts["sorted"] == "true"
        assert facts["first"] == "p0000"

    def test_ldapjs_paged_search(self, big, ldapjs):
        done = subprocess.run(["node", str(LDAPJS_SCRIPT), "ldap://127.0.0.1:389", USER_DN,
                               USER_PW, "ou=people,o=test", "200"], capture_output=True,
                              text=True, timeout=120, env=dict(os.environ, NODE_PATH=ldapjs))
        assert done.returncode == 0, done.stdout + done.stderr
        facts = dict(line.split("\t", 1) for line in done.stdout.splitlines())
        assert facts["entries"] == str(PEOPLE), facts
        assert facts["unique"] == str(PEOPLE)
        assert int(facts["pages"]) >= 6


@pytest.fixture(scope="module")
def ldapjs():
    """The node_modules folder holding ldapjs. The test run's network namespace has no
    network, so it is installed before (the CTest set-up test npm_ldapjs, into the build
    folder); without it the test is skipped."""
    if shutil.which("node") is None:
        pytest.skip("no Node.js on this machine")
    folder = os.environ.get("QUARVEL_LDAPJS_DIR")
    if not folder:
        binary = qharness.find_quarvel_bin()
        folder = str(binary.parent / "npm-ldapjs")
    modules = Path(folder) / "node_modules"
    if not (modules / "ldapjs").is_dir():
        pytest.skip("ldapjs is not installed in %s (the set-up test npm_ldapjs could not "
                    "install it from the npm registry)" % folder)
    return str(modules)


# ------------------------------------------------------------ the cookie's life and errors


class TestPagedControl:
    def test_stale_changed_and_abandoned_cookies(self, big):
        c = v3_raw(big)
        first = lambda: run_search(c, [control(PAGED, None, paged_value(10))])
        dns, code, done = first()
        cookie = paged_cookie(done)
        assert code == 0 and len(dns) == 10 and cookie
        # The next page, then the old cookie again: it was replaced by the new one.
        dns2, code, done = run_search(c, [control(PAGED, None, paged_value(10, cookie))])
        assert code == 0 and len(dns2) == 10 and not set(dns) & set(dns2)
        newer = paged_cookie(done)
        _, code, done = run_search(c, [control(PAGED, None, paged_value(10, cookie))])
        assert code == 53 and paged_cookie(done) == b""
        # A changed filter with a valid cookie: refused, and that search is dropped.
        _, code, _ = run_search(c, [control(PAGED, None, paged_value(10, newer))],
                                filt=ber.f_eq("sn", "S1"))
        assert code == 53
        _, code, _ = run_search(c, [control(PAGED, None, paged_value(10, newer))])
        assert code == 53
        # Changed attributes count as a changed request too.
        _, _, done = first()
        _, code, _ = run_search(c, [control(PAGED, None, paged_value(10, paged_cookie(done)))],
                                attrs=("sn",))
        assert code == 53
        # Page size 0 with a cookie ends the search: no entries, an empty cookie, and
        # the cookie is gone.
        _, _, done = first()
        cookie = paged_cookie(done)
        dns, code, done = run_search(c, [control(PAGED, None, paged_value(0, cookie))])
        assert (dns, code, paged_cookie(done)) == ([], 0, b"")
        _, code, _ = run_search(c, [control(PAGED, None, paged_value(10, cookie))])
        assert code == 53
        # A cookie of another connection is not known here.
        _, _, done = first()
        other = v3_raw(big)
        _, code, _ = run_search(other, [control(PAGED, None, paged_value(10, paged_cookie(done)))])
        assert code == 53
        other.close()
        c.close()

    def test_the_oldest_of_too_many_open_searches_is_dropped(self, big):
        c = v3_raw(big)
        cookies = []
        for _ in range(9):
            _, code, done = run_search(c, [control(PAGED, None, paged_value(5))])
            assert code == 0
            cookies.append(paged_cookie(done))
        _, code, _ = run_search(c, [control(PAGED, None, paged_value(5, cookies[0]))])
        assert code == 53
        for cookie in cookies[1:]:
            dns, code, _ = run_search(c, [control(PAGED, None, paged_value(5, cookie))])
            assert code == 0 and len(dns) == 5
        c.close()

    @pytest.mark.parametrize("ctl,code", [
        (control(PAGED, True, b"\x30\x03\x02\x01\x05"), 2),  # no cookie
        (control(PAGED, False, b"\x04\x00"), 2),  # not a sequence
        (control(PAGED, True), 2),  # no value
        (control(PAGED, True, paged_value(-1)), 2),  # negative size
        (control(PAGED, True, paged_value(5) + b"\x00"), 2),  # junk after
        (control(SORT, True, b"\x30\x00"), 2),  # no sort key
        (control(SORT, True, b"\x30\x03\x30\x01\x04"), 2),  # a key overruns
        (control("1.2.3.4", True), 12),  # critical, unknown
    ])
    def test_malformed_and_unsupported_controls(self, big, ctl, code):
        c = v3_raw(big)
        dns, got, _ = run_search(c, [ctl])
        assert (dns, got) == ([], code)
        c.close()

    def test_unknown_non_critical_control_is_ignored(self, big):
        c = v3_raw(big)
        dns, code, done = run_search(c, [control("1.2.3.4", False)], filt=ber.f_eq("cn", "p0001"))
        assert (len(dns), code, response_controls(done)) == (1, 0, {})
        c.close()

    def test_version_2_connections_keep_their_forms(self, big):
        c = big.raw()
        assert c.bind(USER_DN, USER_PW, version=2).code == 0
        # Not acted on: a critical paged control is refused, a non-critical one ignored.
        _, code, _ = run_search(c, [control(PAGED, True, paged_value(10))])
        assert code == 12
        dns, code, done = run_search(c, [control(PAGED, False, paged_value(10))])
        assert (len(dns), code, response_controls(done)) == (500, 4, {})
        c.close()

    @pytest.mark.parametrize("base,scope", [("", ber.SCOPE_BASE), ("cn=subschema", ber.SCOPE_BASE),
                                            ("cn=monitor", ber.SCOPE_BASE),
                                            ("o=elsewhere", ber.SCOPE_SUB)])
    def test_answers_of_the_front_end_carry_the_response_controls(self, big, base, scope):
        c = v3_raw(big)
        ctrls = [control(PAGED, True, paged_value(5)), control(SORT, False, sort_value(
            ("cn", None, False)))]
        msg = ber.search_request(c.msgid(), base, scope, filt=ber.f_present("objectclass"))
        _, content, _ = ber.decode_tlv(msg)
        c.send(ber.tlv(ber.SEQUENCE, content + ber.tlv(0xA0, b"".join(ctrls))))
        while True:
            data = c.recv()
            if ber.split_message(data)[1] == ber.SEARCH_DONE:
                break
        assert paged_cookie(data) == b""
        assert sort_result(data) == (0, None)
        c.close()

    def test_root_entry_lists_the_controls(self, big):
        conn = ldap3_client()
        conn.search("", "(objectclass=*)", ldap3.BASE, attributes=["supportedControl"])
        assert {PAGED, SORT} <= set(conn.entries[0].supportedControl.values)


# ------------------------------------------------------------ sort


class TestSort:
    @pytest.mark.parametrize("keys,want", [
        ((("cn", None, False),), ["p0000", "p0001", "p0002", "p0003"]),
        ((("cn", None, True),), ["p0003", "p0002", "p0001", "p0000"]),
        # sn is S5, S4, S3, S2 for these four.
        ((("sn", None, False), ("cn", None, False)), ["p0003", "p0002", "p0001", "p0000"]),
        ((("sn", None, True), ("cn", None, True)), ["p0000", "p0001", "p0002", "p0003"]),
        ((("CN", "2.5.13.3", True),), ["p0003", "p0002", "p0001", "p0000"]),
        # An attribute none of them has: every entry sorts alike, in id order.
        ((("mail", None, False),), ["p0000", "p0001", "p0002", "p0003"]),
    ])
    def test_orders(self, big, keys, want):
        c = v3_raw(big)
        filt = ber.f_or(*[ber.f_eq("cn", "p%04d" % i) for i in range(4)])
        dns, code, done = run_search(c, [control(SORT, True, sort_value(*keys))], filt=filt)
        assert code == 0 and sort_result(done) == (0, None)
        assert [cn_of(d) for d in dns] == want
        c.close()

    def test_other_ordering_rule(self, big):
        c = v3_raw(big)
        filt = ber.f_or(*[ber.f_eq("cn", "p%04d" % i) for i in range(4)])
        value = sort_value(("cn", "caseExactOrderingMatch", False))
        dns, code, done = run_search(c, [control(SORT, True, value)], filt=filt)
        assert (dns, code, sort_result(done)) == ([], 53, (53, "cn"))
        # Not critical: the entries come unsorted, the control says why.
        dns, code, done = run_search(c, [control(SORT, False, value)], filt=filt)
        assert (len(dns), code, sort_result(done)) == (4, 0, (53, "cn"))
        c.close()

    def test_sorted_search_keeps_the_size_limit(self, big):
        c = v3_raw(big)
        value = sort_value(("cn", None, True))
        dns, code, done = run_search(c, [control(SORT, True, value)])
        assert code == 4 and len(dns) == 500
        assert cn_of(dns[0]) == "p1005" and cn_of(dns[-1]) == "p0506"
        c.close()


# ------------------------------------------------------------ pagedsizelimit


class TestPagedSizeLimit:
    def test_a_person_is_bound_by_it(self, bounded):
        c = v3_raw(bounded)
        cookie, total = b"", 0
        while True:
            dns, code, done = run_search(c, [control(PAGED, True, paged_value(10, cookie))])
            total += len(dns)
            cookie = paged_cookie(done)
            if code != 0 or not cookie:
                break
        assert (code, total, cookie) == (4, 25, b"")
        c.close()

    def test_the_root_dn_is_not(self, bounded):
        conn = ldap3_client("cn=root,o=test", "secret")
        seen = list(conn.extend.standard.paged_search("ou=people,o=test", "(objectclass=person)",
                                                      attributes=["cn"], paged_size=10))
        assert conn.result["result"] == 0 and len(seen) == 40

    def test_the_clients_size_limit_bounds_the_whole_search(self, bounded):
        c = v3_raw(bounded)
        cookie, total = b"", 0
        while True:
            dns, code, done = run_search(c, [control(PAGED, True, paged_value(4, cookie))],
                                         size_limit=10)
            total += len(dns)
            cookie = paged_cookie(done)
            if code != 0 or not cookie:
                break
        assert (code, total) == (4, 10)
        c.close()
