/*
 * Runs configuration text through the reader and then through config_tls_finish, checking both the
 * recorded settings and the outcome of the start-up check. Accepted configurations run in the test
 * process, and the tests look at tls_settings and tls_server_context directly. Faulty ones end the
 * process, so each runs in a child whose exit status and message are compared. The certificates
 * and keys come from TlsTestFiles, which has to be constructed before its paths are put into the
 * configuration text.
 */
#include "config/tls_config.h"

#include <sys/stat.h>

#include <string>

#include "config/config_test_support.h"
#include "model/settings.h"
#include "platform/tls.h"
#include "platform/tls_test_support.h"

namespace quarvel {
namespace {

using TlsConfigTest = ConfigTest;
using TlsConfigDeath = ConfigTest;

TEST_F(TlsConfigTest, DirectivesAreRecordedAndMakeTheContext) {
  testing::TlsTestFiles files;
  read("tlscertificate " + files.path("server.pem") + "\n" +
       "tlskey " + files.path("server.key") + "\n" +
       "tlscacertificate " + files.path("ca.pem") + "\n" +
       "tlsprotocolmin 1.3\n"
       "tlsciphers ECDHE+AESGCM\n"
       "tlsverifyclient allow\n"
       "ldapsport 636\n"
       "listen 127.0.0.1\n"
       "listen [::1]\n"
       "requiretls on\n");
  // The protocol version is kept as a whole number: "1.3" is recorded as 13.
  EXPECT_EQ(tls_settings.protocol_min, 13);
  EXPECT_EQ(tls_settings.verify_client, 1);
  EXPECT_EQ(tls_settings.ldaps_port, 636);
  // The tlskey directive is the second line of the text; a later fault would be reported with this
  // number.
  EXPECT_EQ(tls_settings.key_at.line, 2);
  // Repeated listen lines add up in order, and the brackets around an IPv6 address are dropped.
  EXPECT_EQ(listen_addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_TRUE(require_tls);
  ASSERT_TRUE(config_tls_finish());
  ASSERT_NE(tls_server_context, nullptr);
  EXPECT_TRUE(tls_server_context->asks_client_certificate());
}

// Without a certificate config_tls_finish leaves tls_server_context alone, so this test needs the
// pointer to be null beforehand.
TEST_F(TlsConfigTest, NoCertificateNoContext) {
  read("requiretls off\n");
  EXPECT_FALSE(config_tls_finish());
  EXPECT_EQ(tls_server_context, nullptr);
}

// Each fault ends the start naming the file, the line and the reason.
TEST_F(TlsConfigDeath, FaultsEndTheStartWithFileLineAndReason) {
  testing::TlsTestFiles files;
  const std::string cert = "tlscertificate " + files.path("server.pem") + "\n";
  const std::string key = "tlskey " + files.path("server.key") + "\n";
  const std::string open_key = files.path("open.key");
  ASSERT_EQ(system(("cp " + files.path("server.key") + " " + open_key).c_str()), 0);
  // The copy still matches the certificate, so its mode is the one thing wrong with it: 0644 lets
  // group and others read.
  chmod(open_key.c_str(), 0644);
  struct Case {
    std::string text;
    std::string expected;  // after "<file>: line "
  };
  const Case cases[] = {
      {"tlsprotocolmin 1.1\n", "1: expecting 1.2 or 1.3 in \"tlsprotocolmin <1.2|1.3>\" line"},
      {"tlsverifyclient maybe\n", "1: expecting never, allow or demand"},
      {"ldapsport 70000\n", "1: expecting a port number from 1 to 65535 other than 389"},
      {"ldapsport 389\n", "1: expecting a port number"},
      {"listen localhost\n", "1: expecting a numeric IPv4 or IPv6 address or *"},
      {"requiretls yes\n", "1: expecting on or off in \"requiretls <on|off>\" line"},
      {"ldapsport 636\n", "1: LDAPS needs tlscertificate and tlskey in \"ldapsport <port>\""},
      {cert, "1: missing tlskey for the certificate"},
      {"\n" + key, "2: missing tlscertificate for the key"},
      {"tlscertificate /nonexistent/c.pem\n" + key,
       "1: cannot read \"/nonexistent/c.pem\": No such file or directory in \"tlscertificate"},
      {cert + "tlskey " + open_key + "\n", "2: private key \"" + open_key +
                                               "\" is readable by group or others"},
      {cert + "tlskey " + files.path("other.key") + "\n", "2: private key \"" +
                                                              files.path("other.key") +
                                                              "\" does not match certificate"},
      {cert + key + "tlsciphers BOGUS\n", "3: bad cipher list \"BOGUS\": no cipher match"},
      {cert + key + "tlsverifyclient demand\n",
       "3: client certificates cannot be verified without tlscacertificate"},
      {cert + key + "tlscacertificate " + files.path("nope.pem") + "\n",
       "3: cannot read \"" + files.path("nope.pem") + "\""},
  };
  for (const Case& c : cases) {
    const std::string conf = folder_ + "/test.conf";
    // The block runs in a child process, so its exit and its changed settings do not reach the
    // next case. The pattern may match anywhere in the child's error output, which lets expected
    // stop partway through a message.
    EXPECT_EXIT(
        {
          read(c.text);
          if (errors_ > 0) exit(1);  // a line's error, as the start counts it
          config_tls_finish();
          exit(0);
        },
        ::testing::ExitedWithCode(1), regex_literal(conf + ": line " + c.expected))
        << c.text;
  }
}

}  // namespace
}  // namespace quarvel
