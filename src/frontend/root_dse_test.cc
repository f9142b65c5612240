// Tests of the root entry: the naming contexts of every database in table order and
// the fixed attributes.
#include "frontend/root_dse.h"

#include <gtest/gtest.h>

#include "backend/backend.h"
#include "model/attr.h"
#include "model/entry.h"
#include "platform/tls.h"
#include "platform/tls_test_support.h"

namespace quarvel {
namespace {

// Checks root_dse_build through its two global inputs, backend_table and tls_server_context. One
// test fills the table and compares the whole attribute list; the other swaps TLS contexts and
// looks at the two attributes that depend on them. Both globals outlive a test, so each test puts
// back what it changed: the table emptied, the context null.
TEST(RootDseTest, ListsEverySuffixAndTheVersions) {
  backend_table.clear();
  backend_table.emplace_back().suffixes = {"o=a", "o=b"};
  backend_table.emplace_back();  // a definition without suffixes adds nothing
  backend_table.emplace_back().suffixes = {"o=c"};
  std::unique_ptr<Entry> e = root_dse_build();
  // Emptied before the checks, so the values compared below cannot be read out of the table.
  backend_table.clear();

  EXPECT_EQ(e->dn, "");
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const Attribute* a = e->attrs.get(); a != nullptr; a = a->next.get()) {
    got.emplace_back(a->type, std::vector<std::string>(a->values.begin(), a->values.end()));
  }
  using Values = std::vector<std::string>;
  // Comparing vectors makes the order of types and values part of the test. The types are lower
  // case although root_dse_build passes mixed case. The list also relies on a null TLS context:
  // with one, StartTLS would come first among the extensions.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Values>>{
                     {"objectclass", {"top"}},
                     {"namingcontexts", {"o=a", "o=b", "o=c"}},
                     {"supportedldapversion", {"2", "3"}},
                     {"supportedcontrol", {"1.2.840.113556.1.4.319", "1.2.840.113556.1.4.473"}},
                     {"supportedextension", {"1.3.6.1.4.1.4203.1.11.3", "1.3.6.1.4.1.4203.1.11.1"}},
                     {"supportedfeatures", {"1.3.6.1.4.1.4203.1.5.1"}},
                     {"subschemasubentry", {"cn=subschema"}},
                     {"vendorname", {"quarvel"}},
                     {"vendorversion", {"Kovara quarvel 3.4"}},
                 }));
}

std::vector<std::string> values_of(const Entry& e, const char* type) {
  const Attribute* a = attr_lookup(e.attrs.get(), type);
  // A missing attribute gives an empty list, which is how the cases without mechanisms match an
  // entry that has no supportedsaslmechanisms.
  if (a == nullptr) return {};
  return std::vector<std::string>(a->values.begin(), a->values.end());
}

// StartTLS is listed only with TLS configured, EXTERNAL only when clients are asked
// for certificates.
TEST(RootDseTest, ExtensionAndMechanismFollowTheTlsSettings) {
  testing::TlsTestFiles files;
  TlsOptions o;
  o.certificate_file = files.path("server.pem");
  o.key_file = files.path("server.key");
  TlsError error;
  auto plain = TlsContext::create(o, &error);
  // The options are reused: plain was created before the CA file and the verify mode were set, so
  // the two contexts differ in just these.
  o.ca_file = files.path("ca.pem");
  o.verify = TlsVerifyClient::kAllow;
  auto verifying = TlsContext::create(o, &error);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(verifying, nullptr);
  using Values = std::vector<std::string>;
  struct Case {
    const TlsContext* ctx;
    Values extensions;
    Values mechanisms;
  };
  const std::string who = "1.3.6.1.4.1.4203.1.11.3", passwd = "1.3.6.1.4.1.4203.1.11.1";
  const std::string tls = "1.3.6.1.4.1.1466.20037";
  const Case cases[] = {
      {nullptr, {who, passwd}, {}},
      {plain.get(), {tls, who, passwd}, {}},
      {verifying.get(), {tls, who, passwd}, {"EXTERNAL"}},
  };
  for (const Case& c : cases) {
    tls_server_context = c.ctx;
    std::unique_ptr<Entry> e = root_dse_build();
    EXPECT_EQ(values_of(*e, "supportedextension"), c.extensions);
    EXPECT_EQ(values_of(*e, "supportedsaslmechanisms"), c.mechanisms);
  }
  // The contexts belong to this function's unique_ptrs, so the global must let go of them before
  // they are destroyed.
  tls_server_context = nullptr;
}

}  // namespace
}  // namespace quarvel
