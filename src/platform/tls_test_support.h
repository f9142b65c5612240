// Test certificates made with libcrypto in a temporary folder: a CA, a server
// certificate and key signed by it, and client certificates, all PEM files. For unit
// tests of the TLS glue and of the configuration checks that use it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quarvel::testing {

// A freshly generated P-256 key.
inline EVP_PKEY* tls_test_key() { return EVP_EC_gen("P-256"); }

inline void tls_test_name(X509_NAME* name,
                          const std::vector<std::pair<std::string, std::string>>& rdns) {
  // Added least specific first, so the subject prints most specific first.
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    X509_NAME_add_entry_by_txt(name, it->first.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(it->second.c_str()), -1, -1,
                               0);
  }
}

// A certificate for key with the subject given as (type, value) pairs, most specific
// first, signed by issuer_key under issuer (null: self-signed).
inline X509* tls_test_certificate(EVP_PKEY* key,
                                  const std::vector<std::pair<std::string, std::string>>& subject,
                                  X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
  X509_set_pubkey(cert, key);
  tls_test_name(X509_get_subject_name(cert), subject);
  X509_set_issuer_name(
      cert, issuer != nullptr ? X509_get_subject_name(issuer) : X509_get_subject_name(cert));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints,
                                           ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(cert, bc, -1);
  X509_EXTENSION_free(bc);
  if (!ca) {
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name,
                                              "DNS:localhost,IP:127.0.0.1,IP:::1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
  }
  X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

// A temporary folder with ca.pem, server.pem (the server's certificate), server.key
// (mode 0600), other.key (a key of no certificate) and, for client certificates,
// client.pem / client.key (subject "cn=Alice,o=Example", signed by the CA) and
// stranger.pem / stranger.key (self-signed, not trusted). Removed at the end.
class TlsTestFiles {
 public:
  TlsTestFiles() {
    char tmpl[] = "/tmp/quarvel_tls_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir_ = tmpl;
    EVP_PKEY* ca_key = tls_test_key();
    X509* ca = tls_test_certificate(ca_key, {{"CN", "Test CA"}, {"O", "Example"}}, nullptr, nullptr,
                                    true, 1);
    write_cert("ca.pem", ca);
    EVP_PKEY* server_key = tls_test_key();
    X509* server = tls_test_certificate(server_key, {{"CN", "localhost"}}, ca, ca_key, false, 2);
    write_cert("server.pem", server);
    write_key("server.key", server_key);
    EVP_PKEY* other = tls_test_key();
    write_key("other.key", other);
    EVP_PKEY* client_key = tls_test_key();
    X509* client =
        tls_test_certificate(client_key, {{"CN", "Alice"}, {"O", "Example"}}, ca, ca_key, false, 3);
    write_cert("client.pem", client);
    write_key("client.key", client_key);
    EVP_PKEY* stranger_key = tls_test_key();
    X509* stranger = tls_test_certificate(stranger_key, {{"CN", "Mallory"}, {"O", "Example"}},
                                          nullptr, nullptr, false, 4);
    write_cert("stranger.pem", stranger);
    write_key("stranger.key", stranger_key);
    for (X509* c : {ca, server, client, stranger}) X509_free(c);
    for (EVP_PKEY* k : {ca_key, server_key, other, client_key, stranger_key}) EVP_PKEY_free(k);
  }
  ~TlsTestFiles() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  TlsTestFiles(const TlsTestFiles&) = delete;
  TlsTestFiles& operator=(const TlsTestFiles&) = delete;

  std::string path(const char* name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  void write_cert(const char* name, X509* cert) {
    FILE* f = fopen(path(name).c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
  }
  void write_key(const char* name, EVP_PKEY* key) {
    FILE* f = fopen(path(name).c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    chmod(path(name).c_str(), 0600);
  }
  std::string dir_;
};

}  // namespace quarvel::testing
