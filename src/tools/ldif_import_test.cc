// Tests of the import of quarvel-ldif: refused input (with its line number, leaving
// nothing written), later imports on top of earlier ones, the schema, stored passwords,
// and a write failure at each step of storing an entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/ldbm/ldbm_tool_test_support.h"
#include "model/password.h"
#include "tools/ldif_test_support.h"

namespace quarvel {
namespace {

struct RefusedCase {
  const char* name;
  const char* input;
  const char* message;  // expected in the error, which starts with "line N: "
};

// Each input begins with a valid organisation entry, which must not be stored either.
const RefusedCase kRefused[] = {
    {"LineWithoutColon", "dn: o=t\no: t\n\ndn: cn=a, o=t\ncn a\n", "line 5: no \":\""},
    {"BadBase64Character", "dn: o=t\no: t\n\ndn: cn=a, o=t\ncn:: YW$h\n",
     "line 5: bad base64 value of \"cn\""},
    {"BadBase64Padding", "dn: o=t\no: t\n\ndn: cn=a, o=t\ncn: a\ndescription:: YWJ\n",
     "line 6: bad base64 value of \"description\""},
    {"BadBase64Password", "dn: o=t\no: t\n\ndn: cn=a, o=t\ncn: a\nuserpassword:: c2Vj=mV0\n",
     "line 6: bad base64 value of \"userpassword\""},
    {"MissingParent", "dn: o=t\no: t\n\ndn: cn=a, ou=gone, o=t\ncn: a\n",
     "line 4: the parent \"ou=gone,o=t\" of \"cn=a, ou=gone, o=t\" is neither"},
    {"ParentOnlyLater", "dn: o=t\no: t\n\ndn: cn=a, ou=p, o=t\ncn: a\n\ndn: ou=p, o=t\nou: p\n",
     "line 4: the parent \"ou=p,o=t\""},
    {"DuplicateDn", "dn: o=t\no: t\n\ndn: cn=a,o=t\ncn: a\n\ndn: CN=A,  o=t\ncn: a\n",
     "line 7: duplicate DN \"CN=A,  o=t\" (also at line 4)"},
    {"SecondDnLine", "dn: o=t\no: t\ndn: cn=a, o=t\ncn: a\n", "line 3: a second \"dn:\" line"},
    {"RecordWithoutDn", "dn: o=t\no: t\n\ncn: a\n", "line 4: a record must begin with"},
    {"RecordWithoutAttributes", "dn: o=t\no: t\n\ndn: cn=a, o=t\n\n",
     "line 4: the record of \"cn=a, o=t\" has no attributes"},
    {"RecordOfEmptyValuesOnly", "dn: o=t\no: t\n\ndn: cn=a, o=t\ncn:\ndescription:\n",
     "line 4: the record of \"cn=a, o=t\" has no attributes"},
    {"LeadingContinuation", "dn: o=t\no: t\n\n cn: a\n", "line 4: continuation line"},
    {"ValueFromUrl", "dn: o=t\no: t\njpegphoto:< file:///tmp/x\n", "line 3: values from URLs"},
    {"ChangeRecord", "dn: o=t\no: t\n\ndn: cn=a, o=t\nchangetype: modify\n",
     "line 5: change records"},
    {"ChangetypeAsAnAttribute", "dn: o=t\no: t\n\ndn: cn=a, o=t\ncn: a\nchangetype: add\n",
     "line 6: \"changetype\" may only follow the dn line"},
    {"UnknownVersion", "version: 2\n\ndn: o=t\no: t\n", "line 1: unsupported LDIF version"},
    {"DnOfAnotherDatabase", "dn: o=t\no: t\n\ndn: o=elsewhere\no: elsewhere\n",
     "line 4: the DN \"o=elsewhere\" is not served by this database"},
};

class LdifRefused : public LdifTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(LdifRefused, NamesTheLineAndWritesNothing) {
  const RefusedCase& c = GetParam();
  open();
  std::string error;
  EXPECT_EQ(import(c.input, &error), 1);
  EXPECT_NE(error.find(c.message), std::string::npos) << error;
  EXPECT_EQ(error.find("c2Vj"), std::string::npos) << error;  // no password text
  EXPECT_EQ(ldbm_next_id(be_), 1u);
  reopen();
  EXPECT_EQ(ldbm_next_id(be_), 1u);
  EXPECT_EQ(ldbm_entry_id(be_, "o=t"), NO_ENTRY_ID);
  EXPECT_FALSE(ldbm_read_entry(be_, 1, [](const Entry&) {}));
}

INSTANTIATE_TEST_SUITE_P(Cases, LdifRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LdifTest, LaterImportsBuildOnTheDatabaseAndRefuseItsDns) {
  open();
  std::string error;
  ASSERT_EQ(import("dn: o=t\no: t\n", &error), 0) << error;
  reopen();
  // A parent stored by an earlier run counts; a DN it stored may not come again.
  EXPECT_EQ(import("dn: cn=a, o=t\ncn: a\n\ndn: O=T\no: t\n", &error), 1);
  EXPECT_NE(error.find("line 4: the DN \"O=T\" is already in the database"), std::string::npos)
      << error;
  EXPECT_EQ(ldbm_entry_id(be_, "cn=a, o=t"), NO_ENTRY_ID);
  ASSERT_EQ(import("dn: cn=a, o=t\ncn: a\n", &error), 0) << error;
  reopen();
  EXPECT_EQ(ldbm_entry_id(be_, "cn=a, o=t"), 2u);
  EXPECT_EQ(ldbm_next_id(be_), 3u);
  EXPECT_EQ(export_text(), "version: 1\n\ndn: o=t\no: t\n\ndn: cn=a, o=t\ncn: a\n");
}

TEST_F(LdifTest, SchemaCheckingRefusesWhatAnAddWould) {
  open(
      "schemacheck on\nobjectclass top\n\trequires objectclass\n"
      "objectclass person\n\trequires cn, sn\n\tallows description\n");
  std::string error;
  EXPECT_EQ(import("dn: o=t\nobjectclass: top\n\n"
                   "dn: cn=a, o=t\nobjectclass: person\ncn: a\n",
                   &error),
            1);
  EXPECT_NE(error.find("line 4: the entry \"cn=a, o=t\" violates the schema"), std::string::npos)
      << error;
  EXPECT_EQ(ldbm_next_id(be_), 1u);
  EXPECT_EQ(import("dn: o=t\nobjectclass: top\n\n"
                   "dn: cn=a, o=t\nobjectclass: person\ncn: a\nsn: a\n",
                   &error),
            0)
      << error;
}

// Under schemacheck on the whole input is refused at its first entry that an add would
// refuse, with the entry's line and the reason, and nothing is written.
TEST_F(LdifTest, SchemaViolationsRefuseTheInputWithLineAndReason) {
  open(
      "schemacheck on\nobjectclass top\n\trequires objectclass\n"
      "objectclass organization\n\trequires o\n"
      "objectclass person\n\trequires cn, sn\n\tallows description\n");
  const std::string top = "dn: o=t\nobjectclass: top\nobjectclass: organization\no: t\n\n";
  const std::pair<std::string, std::string> cases[] = {
      {"dn: cn=a, o=t\ncn: a\nsn: a\n", "no object class"},
      {"dn: cn=a, o=t\nobjectclass: person\ncn: a\n",
       "required attr (sn) of object class person missing"},
      {"dn: cn=a, o=t\nobjectclass: person\ncn: a\nsn: a\nmail: a@t\n",
       "attr (mail) not allowed by its object classes"},
  };
  for (const auto& [entry, reason] : cases) {
    std::string error;
    EXPECT_EQ(import(top + entry + "\ndn: cn=b, o=t\ncn: b\n", &error), 1) << entry;
    EXPECT_EQ(error, "line 6: the entry \"cn=a, o=t\" violates the schema: " + reason +
                         " (schemacheck is on; --no-schema-check skips the check)")
        << entry;
    EXPECT_EQ(ldbm_next_id(be_), 1u) << entry;
    EXPECT_EQ(ldbm_entry_id(be_, "o=t"), NO_ENTRY_ID) << entry;
  }
  // With the check off (the tool's --no-schema-check) the same input is stored.
  schema_check = 0;
  std::string error;
  EXPECT_EQ(import(top + "dn: cn=a, o=t\ncn: a\n", &error), 0) << error;
  EXPECT_EQ(ldbm_entry_id(be_, "cn=a, o=t"), 2u);
}

TEST_F(LdifTest, ClearTextPasswordsAreStoredHashed) {
  open();
  const char* input =
      "dn: o=t\no: t\n\n"
      "dn: cn=a, o=t\n"
      "cn: a\n"
      "userpassword: plain-secret\n"
      "userPassword:: YmFzZTY0LXNlY3JldA==\n"  // "base64-secret"
      "userpassword: {SHA}qUqP5cyxm6YcTAhz05Hph5gvu9M=\n"
      "userpassword: {crypt}abJnggxhB/yWI\n";
  std::string error;
  ASSERT_EQ(import(input, &error), 0) << error;
  reopen();
  std::vector<std::string> values = stored_values("cn=a, o=t", "userpassword");
  ASSERT_EQ(values.size(), 4u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(values[i].rfind("{SSHA512}", 0), 0u) << values[i];
  EXPECT_TRUE(password_verify(values[0], "plain-secret"));
  EXPECT_TRUE(password_verify(values[1], "base64-secret"));
  EXPECT_EQ(values[2], "{SHA}qUqP5cyxm6YcTAhz05Hph5gvu9M=");
  EXPECT_EQ(values[3], "{crypt}abJnggxhB/yWI");
  std::string diag = stream_text(diag_);
  EXPECT_EQ(diag.find("secret"), std::string::npos) << diag;
  EXPECT_EQ(export_text().find("secret"), std::string::npos);
}

// A write failure injected at each step of storing an imported entry (the import's
// files unlogged, as the tool opens them): the import stops with the step named, the
// entry is nowhere to be seen, and its id, under which nothing stays, is handed out
// again.
struct FaultCase {
  const char* name;
  NewEntryStep step;
  const char* message;
};

const FaultCase kFaults[] = {
    {"ChildrenList", NewEntryStep::kChildren, "the children list (id2children) cannot be written"},
    {"Index", NewEntryStep::kIndex, "an index cannot be written"},
    {"Dn2id", NewEntryStep::kDn2id, "dn2id cannot be written"},
    {"Id2entry", NewEntryStep::kId2entry, "id2entry cannot be written"},
};

NewEntryStep failing_step = NewEntryStep::kStored;
bool fail_one_step(NewEntryStep step) { return step == failing_step; }

class LdifImportFault : public LdifTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void TearDown() override {
    new_entry_fault_hook = nullptr;
    LdifTest::TearDown();
  }
};

TEST_P(LdifImportFault, LeavesNoVisibleEntryAndReusesTheId) {
  const FaultCase& c = GetParam();
  open();
  std::string error;
  LdbmToolOpen bulk;
  bulk.bulk_load = true;
  ASSERT_EQ(ldbm_tool_open(be_, bulk, &error), 0) << error;
  ASSERT_EQ(import("dn: o=t\no: t\n\ndn: cn=a, o=t\ncn: a\n", &error), 0) << error;
  const EntryId top = ldbm_entry_id(be_, "o=t");
  const EntryId a = ldbm_entry_id(be_, "cn=a, o=t");
  const EntryId id = ldbm_next_id(be_);

  failing_step = c.step;
  new_entry_fault_hook = &fail_one_step;
  EXPECT_EQ(import("dn: cn=b, o=t\ncn: b\n", &error), -1);
  new_entry_fault_hook = nullptr;
  EXPECT_EQ(error, std::string("line 1: storing \"cn=b, o=t\" failed: ") + c.message);

  EXPECT_EQ(ldbm_entry_id(be_, "cn=b, o=t"), NO_ENTRY_ID);
  EXPECT_FALSE(ldbm_read_entry(be_, id, [](const Entry&) {}));
  EXPECT_EQ(ldbm_test_children_of(be_, top), std::vector<EntryId>{a});
  EXPECT_EQ(ldbm_test_equality_ids(be_, "cn", "B"), std::vector<EntryId>{});
  EXPECT_EQ(ldbm_next_id(be_), id);

  // Started over, the import stores the entry under that id.
  ASSERT_EQ(import("dn: cn=b, o=t\ncn: b\n", &error), 0) << error;
  reopen();
  EXPECT_EQ(ldbm_entry_id(be_, "cn=b, o=t"), id);
  EXPECT_EQ(ldbm_test_children_of(be_, top), (std::vector<EntryId>{a, id}));
  EXPECT_EQ(ldbm_test_equality_ids(be_, "cn", "B"), std::vector<EntryId>{id});
}

INSTANTIATE_TEST_SUITE_P(Steps, LdifImportFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarvel
