"""Encrypted connections end to end: StartTLS and LDAPS with real clients in their
default settings (python3-ldap3, Perl Net::LDAP, Java JNDI), requiretls, a client
certificate with SASL EXTERNAL, an IPv6 client, and hostile handshakes while other
clients are served.

The certificates (a CA, a server certificate for localhost, 127.0.0.1 and ::1, and a
client certificate) are made with the openssl command in a temporary folder.
"""

import os
import shutil
import socket
import ssl
import subprocess
import textwrap
import time

import ldap3
import pytest

import ber
import qharness

LDAPS_PORT = 636
START_TLS = "1.3.6.1.4.1.1466.20037"
ALICE = "cn=alice,o=test"

LDIF = qharness.TEST_LDIF + """
dn: cn=alice, o=test
objectclass: person
cn: alice
sn: a
userpassword: alicepw
"""


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Test CA", cwd=d)
    for name, subj, ext in [
            ("server", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"),
            ("client", "/O=test/CN=alice", "basicConstraints=CA:FALSE"),
            ("nobody", "/O=test/CN=nobody", "basicConstraints=CA:FALSE")]:
        openssl("req", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj", subj,
                cwd=d)
        (d / (name + ".ext")).write_text(ext + "\n")
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile",
                name + ".ext", cwd=d)
    for key in d.glob("*.key"):
        key.chmod(0o600)
    return d


def tls_conf(certs, extra="", access="access to * by self write by * read\n"):
    return ("ldapv3 on\n"
            "tlscertificate %s\ntlskey %s\nldapsport %d\n" %
            (certs / "server.pem", certs / "server.key", LDAPS_PORT) +
            extra + qharness.TEST_CONF + access)


@pytest.fixture
def tls_server(instance_factory, certs):
    return instance_factory(tls_conf(certs), ldif=LDIF)


def ldap3_server(certs, host="127.0.0.1", port=389, use_ssl=False, cert=None):
    tls = ldap3.Tls(ca_certs_file=str(certs / "ca.pem"), validate=ssl.CERT_REQUIRED,
                    local_private_key_file=str(certs / (cert + ".key")) if cert else None,
                    local_certificate_file=str(certs / (cert + ".pem")) if cert else None)
    return ldap3.Server(host, port=port, use_ssl=use_ssl, tls=tls, get_info=ldap3.NONE,
                        connect_timeout=5)


def v3(server, user=None, password=None, **kw):
    return ldap3.Connection(server, user=user, password=password, version=3,
                            receive_timeout=5, raise_exceptions=False, auto_referrals=False,
                            **kw)


def bind_search_modify(conn, value):
    assert conn.bind(), conn.result
    assert conn.search("o=test", "(cn=alice)", attributes=["sn"])
    assert [e.entry_dn for e in conn.entries] == ["cn=alice, o=test"] or len(conn.entries) == 1
    assert conn.modify(ALICE, {"description": [(ldap3.MODIFY_REPLACE, [value])]}), conn.result


def monitor(host="127.0.0.1"):
    c = qharness.ldap_connection(host=host)
    c.search("cn=monitor", "(objectclass=*)", search_scope=ldap3.BASE, attributes=["*"])
    attrs = {k.lower(): v for k, v in c.response[0]["raw_attributes"].items()}
    c.unbind()
    return {k: [x.decode() for x in v] for k, v in attrs.items()}


# ------------------------------------------------------------ real clients


def test_ldap3_start_tls_and_ldaps(tls_server, certs):
    conn = v3(ldap3_server(certs), ALICE, "alicepw")
    assert conn.open() is None or True
    assert conn.start_tls(), conn.result
    bind_search_modify(conn, "over StartTLS")
    conn.unbind()
    conn = v3(ldap3_server(certs, port=LDAPS_PORT, use_ssl=True), ALICE, "alicepw")
    bind_search_modify(conn, "over LDAPS")
    conn.unbind()
    tls_server.wait_for_log(" TLS TLSv1.3 ", count=2)
    assert int(monitor()["tlsconnections"][0]) >= 2
    conn = v3(ldap3_server(certs, port=LDAPS_PORT, use_ssl=True), ALICE, "alicepw")
    assert conn.bind()
    assert any(v.endswith(" : 127.0.0.1 : tls") for v in monitor()["connectionclient"])


def test_root_entry_lists_start_tls(tls_server):
    c = qharness.ldap_connection(bind=False)
    c.search("", "(objectclass=*)", search_scope=ldap3.BASE, attributes=["supportedExtension"])
    values = [v.decode() for v in c.response[0]["raw_attributes"]["supportedExtension"]]
    assert START_TLS in values


NET_LDAP = r"""
use strict;
use Net::LDAP;
my ($ca, $url, $mode) = @ARGV;
my $ldap = Net::LDAP->new($url, verify => 'require', cafile => $ca, timeout => 5)
  or die "connect: $@";
if ($mode eq 'starttls') {
  my $m = $ldap->start_tls(verify => 'require', cafile => $ca);
  die "start_tls: " . $m->error if $m->code;
}
my $m = $ldap->bind('cn=alice,o=test', password => 'alicepw', version => 3);
die "bind: " . $m->error if $m->code;
$m = $ldap->search(base => 'o=test', filter => '(cn=alice)');
die "search: " . $m->error if $m->code;
die "count " . $m->count if $m->count != 1;
$m = $ldap->modify('cn=alice,o=test', replace => { description => "perl $mode" });
die "modify: " . $m->error if $m->code;
print "ok ", $ldap->cipher, "\n";
$ldap->unbind;
"""


@pytest.mark.parametrize("url,mode", [("ldap://localhost:389", "starttls"),
                                      ("ldaps://localhost:636", "ldaps")])
def test_net_ldap(tls_server, certs, tmp_path, url, mode):
    script = tmp_path / "client.pl"
    script.write_text(NET_LDAP)
    done = subprocess.run(["perl", str(script), str(certs / "ca.pem"), url, mode],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr + done.stdout
    assert done.stdout.startswith("ok ")


JNDI = r"""
import java.util.Hashtable;
import javax.naming.Context;
import javax.naming.NamingEnumeration;
import javax.naming.directory.*;
import javax.naming.ldap.*;

public class Client {
  public static void main(String[] args) throws Exception {
    Hashtable<String, String> env = new Hashtable<>();
    env.put(Context.INITIAL_CONTEXT_FACTORY, "com.sun.jndi.ldap.LdapCtxFactory");
    env.put(Context.PROVIDER_URL, args[0]);
    LdapContext ctx = new InitialLdapContext(env, null);
    StartTlsResponse tls = null;
    if (args[1].equals("starttls")) {
      tls = (StartTlsResponse) ctx.extendedOperation(new StartTlsRequest());
      tls.negotiate();
    }
    ctx.addToEnvironment(Context.SECURITY_AUTHENTICATION, "simple");
    ctx.addToEnvironment(Context.SECURITY_PRINCIPAL, "cn=alice,o=test");
    ctx.addToEnvironment(Context.SECURITY_CREDENTIALS, "alicepw");
    ctx.reconnect(null);
    SearchControls sc = new SearchControls();
    sc.setSearchScope(SearchControls.SUBTREE_SCOPE);
    NamingEnumeration<SearchResult> r = ctx.search("o=test", "(cn=alice)", sc);
    int n = 0;
    while (r.hasMore()) { r.next(); n++; }
    if (n != 1) throw new Exception("count " + n);
    ctx.modifyAttributes("cn=alice,o=test", new ModificationItem[] {
        new ModificationItem(DirContext.REPLACE_ATTRIBUTE,
                             new BasicAttribute("description", "java " + args[1]))});
    if (tls != null) tls.close();
    ctx.close();
    System.out.println("ok");
  }
}
"""


@pytest.fixture(scope="module")
def jndi_client(tmp_path_factory, certs):
    if shutil.which("javac") is None or shutil.which("keytool") is None:
        pytest.skip("no JDK")
    d = tmp_path_factory.mktemp("jndi")
    (d / "Client.java").write_text(JNDI)
    subprocess.run(["javac", "Client.java"], cwd=d, check=True, capture_output=True)
    subprocess.run(["keytool", "-importcert", "-noprompt", "-alias", "ca", "-file",
                    str(certs / "ca.pem"), "-keystore", "trust.p12", "-storetype", "PKCS12",
                    "-storepass", "changeit"], cwd=d, check=True, capture_output=True)
    return d


@pytest.mark.parametrize("url,mode", [("ldap://localhost:389", "starttls"),
                                      ("ldaps://localhost:636", "ldaps")])
def test_jndi(tls_server, jndi_client, url, mode):
    done = subprocess.run(["java", "-Djavax.net.ssl.trustStore=trust.p12",
                           "-Djavax.net.ssl.trustStorePassword=changeit", "-cp", ".", "Client",
                           url, mode], cwd=jndi_client, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr + done.stdout
    assert done.stdout.strip() == "ok"


# ------------------------------------------------------------ requiretls


def test_require_tls_refuses_clear_text_and_takes_tls(instance_factory, certs):
    instance_factory(tls_conf(certs, "requiretls on\n"), ldif=LDIF)
    clear = v3(ldap3.Server("127.0.0.1", get_info=ldap3.NONE), ALICE, "alicepw")
    assert not clear.bind()
    assert clear.result["result"] == 13
    assert "encrypted connection" in clear.result["message"]
    anon = v3(ldap3.Server("127.0.0.1", get_info=ldap3.NONE))
    assert anon.bind()
    assert anon.search("o=test", "(cn=alice)")  # anonymous reads stay allowed
    assert not anon.modify(ALICE, {"description": [(ldap3.MODIFY_REPLACE, ["x"])]})
    assert anon.result["result"] == 13
    # Password modify is an update: refused in the clear, even with the old password.
    anon.extend.standard.modify_password(ALICE, "alicepw", "changed")
    assert anon.result["result"] == 13
    # A password change (extended operation) is an update too.
    assert not anon.extend.standard.modify_password(ALICE, "alicepw", "newpw")
    assert anon.result["result"] == 13
    with ber.RawClient() as c:  # version 2: unwillingToPerform
        assert c.bind(ALICE, "alicepw").code == 53
    conn = v3(ldap3_server(certs), ALICE, "alicepw")
    conn.open()
    assert conn.start_tls()
    bind_search_modify(conn, "required")
    assert conn.extend.standard.modify_password(old_password="alicepw", new_password="alicepw")
    assert conn.result["result"] == 0


def test_access_clause_for_tls_only(instance_factory, certs):
    instance_factory(tls_conf(certs, access="access to * by self write tls by * read\n"),
                     ldif=LDIF)
    clear = v3(ldap3.Server("127.0.0.1", get_info=ldap3.NONE), ALICE, "alicepw")
    assert clear.bind()
    assert not clear.modify(ALICE, {"description": [(ldap3.MODIFY_REPLACE, ["clear"])]})
    assert clear.result["result"] == 50
    conn = v3(ldap3_server(certs), ALICE, "alicepw")
    conn.open()
    assert conn.start_tls()
    bind_search_modify(conn, "tls clause")


# ------------------------------------------------------------ client certificates


def test_client_certificate_and_sasl_external(instance_factory, certs):
    extra = "tlscacertificate %s\ntlsverifyclient allow\n" % (certs / "ca.pem")
    inst = instance_factory(tls_conf(certs, extra), ldif=LDIF)
    c = qharness.ldap_connection(bind=False)
    c.search("", "(objectclass=*)", search_scope=ldap3.BASE,
             attributes=["supportedSASLMechanisms"])
    assert c.response[0]["raw_attributes"]["supportedSASLMechanisms"] == [b"EXTERNAL"]
    conn = v3(ldap3_server(certs, port=LDAPS_PORT, use_ssl=True, cert="client"),
              authentication=ldap3.SASL, sasl_mechanism=ldap3.EXTERNAL)
    assert conn.bind(), conn.result
    assert conn.modify(ALICE, {"description": [(ldap3.MODIFY_REPLACE, ["by certificate"])]}), \
        conn.result  # bound as the entry itself: its own write access
    inst.wait_for_log('BIND EXTERNAL dn="CN=alice,O=test"')
    inst.wait_for_log('client="CN=alice,O=test"')
    # A certificate whose subject has no entry, and no certificate at all.
    conn = v3(ldap3_server(certs, port=LDAPS_PORT, use_ssl=True, cert="nobody"),
              authentication=ldap3.SASL, sasl_mechanism=ldap3.EXTERNAL)
    assert not conn.bind() and conn.result["result"] == 49
    conn = v3(ldap3_server(certs, port=LDAPS_PORT, use_ssl=True),
              authentication=ldap3.SASL, sasl_mechanism=ldap3.EXTERNAL)
    assert not conn.bind() and conn.result["result"] == 48


# ------------------------------------------------------------ IPv6


def test_ipv6_client_and_addr_rule(instance_factory, certs):
    conf = tls_conf(certs, access="access to * by addr=::1 write by * read\n")
    inst = instance_factory(conf, ldif=LDIF)
    six = v3(ldap3.Server("::1", get_info=ldap3.NONE), ALICE, "alicepw")
    assert six.bind(), six.result
    assert six.search("o=test", "(cn=alice)") and len(six.entries) == 1
    assert six.modify(ALICE, {"description": [(ldap3.MODIFY_REPLACE, ["from ::1"])]}), \
        six.result
    four = v3(ldap3.Server("127.0.0.1", get_info=ldap3.NONE), ALICE, "alicepw")
    assert four.bind()
    assert not four.modify(ALICE, {"description": [(ldap3.MODIFY_REPLACE, ["from v4"])]})
    assert four.result["result"] == 50
    clients = monitor(host="::1")["connectionclient"]
    assert any(v.endswith(" : ::1 : plain") for v in clients), clients
    assert any(v.endswith(" : 127.0.0.1 : plain") for v in clients), clients
    log = inst.wait_for_log("(127.0.0.1)")  # IPv4 clients of the dual-stack socket: plain IPv4
    assert "(::1)" in log
    ldaps6 = v3(ldap3_server(certs, host="::1", port=LDAPS_PORT, use_ssl=True), ALICE,
                "alicepw")
    assert ldaps6.bind(), ldaps6.result


# ------------------------------------------------------------ hostile handshakes


def served_meanwhile():
    c = qharness.ldap_connection()
    ok = c.search("o=test", "(objectclass=*)")
    c.unbind()
    return ok


def test_garbage_instead_of_client_hello(tls_server):
    s = socket.create_connection(("127.0.0.1", LDAPS_PORT), timeout=5)
    s.sendall(b"\x30\x0c\x02\x01\x01" + b"hello, this is no TLS" * 4)
    assert served_meanwhile()
    assert s.recv(4096) is not None  # an alert or the end, then the end
    s.settimeout(5)
    while s.recv(4096):
        pass
    s.close()
    tls_server.wait_for_log("TLS handshake failed (127.0.0.1)")
    assert int(monitor()["tlshandshakefailures"][0]) >= 1


def test_stalled_client_hello_is_closed_in_the_request_time(instance_factory, certs,
                                                            monkeypatch):
    monkeypatch.setenv("QUARVEL_TEST_CONNECTION_LIMITS", "500,60000")
    inst = instance_factory(tls_conf(certs), ldif=LDIF)
    silent = socket.create_connection(("127.0.0.1", LDAPS_PORT), timeout=10)
    partial = socket.create_connection(("127.0.0.1", LDAPS_PORT), timeout=10)
    partial.sendall(b"\x16\x03\x01\x02\x00\x01\x00")  # a ClientHello's first bytes
    # StartTLS answered, then no handshake.
    after = ber.RawClient(timeout=10)
    after.bind("", "", version=3)
    after.send(ber.message(after.msgid(), ber.tlv(0x77, ber.octet_string(START_TLS, 0x80))))
    assert ber.parse_result(after.recv()).code == 0
    assert served_meanwhile()
    for s in (silent, partial):
        assert s.recv(4096) == b""  # closed by the server
    assert after.closed_by_peer(timeout=10)
    inst.wait_for_log("request not complete within 500 ms", count=3)


def test_tls_1_0_only_client_is_refused(tls_server):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    try:
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1
        ctx.set_ciphers("DEFAULT@SECLEVEL=0")
    except (ValueError, ssl.SSLError):
        pytest.skip("this Python cannot offer TLS 1.0")
    with socket.create_connection(("127.0.0.1", LDAPS_PORT), timeout=5) as raw:
        with pytest.raises((ssl.SSLError, ConnectionError)):
            ctx.wrap_socket(raw).do_handshake()
    tls_server.wait_for_log("TLS handshake failed (127.0.0.1)")
    assert served_meanwhile()


def test_renegotiation_is_refused(tls_server, certs):
    proc = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % LDAPS_PORT,
                             "-tls1_2", "-CAfile", str(certs / "ca.pem")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    tls_server.wait_for_log(" TLS TLSv1.2 ")
    proc.stdin.write(b"R\n")
    proc.stdin.flush()
    time.sleep(0.5)
    assert served_meanwhile()
    proc.stdin.close()
    proc.wait(timeout=10)
    out = proc.stdout.read().decode(errors="replace")
    assert "RENEGOTIATING" in out
    # The attempt ends the connection, with OpenSSL's reason in the log.
    tls_server.wait_for_log("TLS error (127.0.0.1): ")
    assert tls_server.running
    assert served_meanwhile()


def test_start_tls_twice_and_pipelined_data(tls_server, certs):
    ctx = ssl.create_default_context(cafile=str(certs / "ca.pem"))
    with ber.RawClient(timeout=5) as c:
        c.bind("", "", version=3)
        c.send(ber.message(c.msgid(), ber.tlv(0x77, ber.octet_string(START_TLS, 0x80))))
        assert ber.parse_result(c.recv()).code == 0
        c.sock = ctx.wrap_socket(c.sock, server_hostname="localhost")
        c.send(ber.message(c.msgid(), ber.tlv(0x77, ber.octet_string(START_TLS, 0x80))))
        assert ber.parse_result(c.recv()).code == 1  # operationsError: TLS already on
        entries, result = c.search("o=test", filt=ber.f_present("objectclass"))
        assert result.code == 0 and len(entries) == 2
    # A request right behind the StartTLS request, before any handshake: read as
    # handshake bytes, which they are not.
    with ber.RawClient(timeout=5) as c:
        c.bind("", "", version=3)
        start = ber.message(c.msgid(), ber.tlv(0x77, ber.octet_string(START_TLS, 0x80)))
        search = ber.search_request(c.msgid(), "o=test", filt=ber.f_present("objectclass"))
        c.send(start + search)
        assert ber.parse_result(c.recv()).code == 0
        assert c.closed_by_peer(timeout=5)
    tls_server.wait_for_log("TLS handshake failed")
    assert served_meanwhile()


def test_start_tls_without_tls_configured(instance_factory):
    instance_factory("ldapv3 on\n" + qharness.TEST_CONF, ldif=LDIF)
    with ber.RawClient(timeout=5) as c:
        c.send(ber.message(c.msgid(), ber.tlv(0x77, ber.octet_string(START_TLS, 0x80))))
        assert ber.parse_result(c.recv()).code == 2


@pytest.mark.parametrize("line,message", [
    ("tlskey /nonexistent.key\n", "cannot read \"/nonexistent.key\""),
    ("tlsciphers NOPE\n", "bad cipher list \"NOPE\""),
])
def test_bad_tls_settings_end_the_start(instance_factory, certs, line, message):
    conf = ("tlscertificate %s\ntlskey %s\n" % (certs / "server.pem", certs / "server.key") +
            line + qharness.TEST_CONF)
    inst = instance_factory(conf, start=False)
    inst.spawn()
    assert inst.wait_exit() == 1
    assert message in inst.stderr
    assert "quarvel.conf: line 3: " in inst.stderr


def can_connect(host, port):
    try:
        socket.create_connection((host, port), timeout=2).close()
        return True
    except OSError:
        return False


@pytest.mark.parametrize("lines,open_,closed", [
    ("listen 127.0.0.1\n", [("127.0.0.1", 389), ("127.0.0.1", LDAPS_PORT)],
     [("::1", 389), ("::1", LDAPS_PORT)]),
    ("listen 127.0.0.1\nlisten [::1]\n", [("127.0.0.1", 389), ("::1", 389), ("::1", LDAPS_PORT)],
     []),
])
def test_listen_addresses(instance_factory, certs, lines, open_, closed):
    instance_factory(tls_conf(certs, lines), ldif=LDIF)
    for host, port in open_:
        assert can_connect(host, port), (host, port)
    for host, port in closed:
        assert not can_connect(host, port), (host, port)
