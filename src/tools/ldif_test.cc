// Tests of the LDIF tool: import and export round trips through the database files,
// refused input (with its line number, leaving nothing written), stored passwords,
// and the parent-first order of an export.
#include "tools/ldif.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/ldbm_private.h"
#include "config/config_test_support.h"
#include "model/attr.h"
#include "model/password.h"

namespace quarvel {
namespace {

// Everything written to a temporary stream so far.
std::string stream_text(FILE* f) {
  // Flushing first makes buffered output part of the file, so the size taken next covers it.
  std::fflush(f);
  // The position doubles as the length, which holds as long as the stream stands at its end, as it
  // does after plain writing.
  long size = std::ftell(f);
  std::string text(static_cast<size_t>(size), '\0');
  std::rewind(f);
  size_t got = std::fread(text.data(), 1, text.size(), f);
  // The text is cut to what was actually read, so a short read gives a shorter string and not
  // trailing zero bytes.
  text.resize(got);
  return text;
}

// Fixture over one database o=t kept in real files. Tests reach it through be_, which is set
// between open and close; import, export_text and stored_values all need it. Calling reopen
// between writing and checking makes a test see the files and not what was still in memory.
class LdifTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    diag_ = std::tmpfile();
    ASSERT_NE(diag_, nullptr);
  }

  void TearDown() override {
    // A test may leave its database open or closed; close copes with both, because it skips a null
    // be_. It runs before the base class tears down the folder that holds the files.
    close();
    std::fclose(diag_);
    ConfigTest::TearDown();
  }

  // Reads a configuration of one database o=t in the test folder (global lines
  // first), creating its database folder.
  void open(const std::string& global = "") {
    // Kept for reopen and wipe, which must read the same global lines again. They pass global_
    // itself as the argument, and the self-assignment leaves it unchanged.
    global_ = global;
    // The result is not looked at, because on a reopen the folder already exists and mkdir fails
    // with EEXIST.
    mkdir((folder_ + "/db").c_str(), 0700);
    read(global_ + "database ldbm\nsuffix \"o=t\"\ndirectory " + folder_ +
         "/db\nindex cn,uid eq,sub\n");
    ASSERT_FALSE(backend_table.empty());
    // be_ points into backend_table, so it is good for the current configuration and is fetched
    // again after each read.
    be_ = &backend_table.front();
  }

  void close() {
    // The null check lets TearDown call this again after a test has closed the database itself. A
    // close that reports failure fails the test, since later checks rely on the files being
    // complete.
    if (be_ != nullptr) {
      EXPECT_TRUE(ldif_database_close(be_));
    }
    // The pointer is dropped along with the settings it came from, so no helper can use a backend
    // of the previous configuration.
    be_ = nullptr;
    reset_settings();
  }

  // Closes the database and reads the configuration again: what follows sees only what
  // reached the files.
  void reopen() {
    close();
    open(global_);
  }

  // Closes the database, removes its files and opens it again, empty.
  void wipe() {
    close();
    // The files go while the database is closed; open then creates the folder anew, and ids start
    // again at 1.
    std::filesystem::remove_all(folder_ + "/db");
    open(global_);
  }

  // Returns the tool's status, which these tests expect to be 0 for success and 1 for refused
  // input. The result counts are discarded; messages go to diag_, where a test can read them.
  int import(const std::string& text, std::string* error) {
    LdifImportResult result;
    return ldif_import(be_, text, diag_, &result, error);
  }

  std::string export_text() {
    FILE* out = std::tmpfile();
    size_t count = 0;
    std::string error;
    // EXPECT is used because ASSERT needs a function that returns void. After a failure the text
    // written so far is still returned.
    EXPECT_EQ(ldif_export(be_, out, diag_, &count, &error), 0) << error;
    std::string text = stream_text(out);
    std::fclose(out);
    return text;
  }

  // The stored values of one attribute of an entry, read back from the files.
  std::vector<std::string> stored_values(const std::string& dn, const std::string& type) {
    std::vector<std::string> values;
    // The lookup hands out an entry that must be given back to the cache, which is why the found
    // path ends in a release.
    Entry* e = dn_lookup_entry(be_, dn, nullptr);
    // An unknown DN gives an empty list, the same as an entry without the attribute, so callers
    // check the size first.
    if (e == nullptr) return values;
    if (const Attribute* a = attr_lookup(e->attrs.get(), type)) {
      for (const OctetString& v : a->values) values.emplace_back(v);
    }
    // Released after the loop, because a points into the entry; the values were copied into
    // strings of their own by then.
    entry_cache_release(&ldbm_private(be_)->entry_cache, e);
    return values;
  }

  std::string global_;
  Backend* be_ = nullptr;
  FILE* diag_ = nullptr;
};

// One import and the exact text that exporting it must give, compared byte for byte.
struct RoundTripCase {
  const char* name;
  const char* input;
  const char* output;  // what an export gives afterwards
};

// The outputs show the export's normal form: comments gone, folded lines joined, CR LF turned into
// LF, and base64 kept where a value needs it. "description: " is 13 characters, so the first 63 of
// the 100 digits fill a line of 76 and the other 37 follow after a space. In the last case cn, sn,
// cn comes out as both cn values and then sn, so values of a type gather where it first appeared.
// Its last line also lacks a line break.
const RoundTripCase kRoundTrips[] = {
    {"VersionCommentsFolding",
     "# written by hand\n"
     "version: 1\n"
     "\n"
     "# the organisation\n"
     "dn: o=t\n"
     "objectclass: top\n"
     "objectclass: organization\n"
     "o: t\n"
     "description: a long desc\n"
     " ription, folded\n"
     "# a comment inside the record,\n"
     "  continued\n"
     "\n"
     "\n"
     "dn: cn=Ann Lee,\n"
     "  o=t\n"
     "cn: Ann Lee\n"
     "sn: Lee\n",
     "version: 1\n"
     "\n"
     "dn: o=t\n"
     "objectclass: top\n"
     "objectclass: organization\n"
     "o: t\n"
     "description: a long description, folded\n"
     "\n"
     "dn: cn=Ann Lee, o=t\n"
     "cn: Ann Lee\n"
     "sn: Lee\n"},
    {"Base64Values",
     "dn:: bz10\n"                           // "o=t"
     "o:: dA==\n"                            // "t", needs no base64 on output
     "description:: IGxlYWRpbmcgc3BhY2U=\n"  // " leading space"
     "description:: Y2Fmw6k=\n"              // "café"
     "description:: OmNvbG9u\n"              // ":colon"
     "description:: PGFuZ2xl\n"              // "<angle"
     "description:: bGluZQpicmVhaw==\n"      // "line\nbreak"
     "description:: dHJhaWxpbmcg\n",         // "trailing "
     "version: 1\n"
     "\n"
     "dn: o=t\n"
     "o: t\n"
     "description:: IGxlYWRpbmcgc3BhY2U=\n"
     "description:: Y2Fmw6k=\n"
     "description:: OmNvbG9u\n"
     "description:: PGFuZ2xl\n"
     "description:: bGluZQpicmVhaw==\n"
     "description:: dHJhaWxpbmcg\n"},
    {"LongValuesFoldOnOutput",
     "dn: o=t\n"
     "description: 0123456789012345678901234567890123456789012345678901234567890123456789"
     "012345678901234567890123456789\n",
     "version: 1\n"
     "\n"
     "dn: o=t\n"
     "description: 012345678901234567890123456789012345678901234567890123456789012\n"
     " 3456789012345678901234567890123456789\n"},
    {"CrLfAndRepeatedTypes", "dn: o=t\r\ncn: a\r\nsn: s\r\ncn: b\r\n\r\n\r\ndn: cn=a, o=t\r\ncn: a",
     "version: 1\n"
     "\n"
     "dn: o=t\n"
     "cn: a\n"
     "cn: b\n"
     "sn: s\n"
     "\n"
     "dn: cn=a, o=t\n"
     "cn: a\n"},
};

class LdifRoundTrip : public LdifTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Runs each case through the files twice: input to export, then that export back through an empty
// database. The second pass shows that the normal form is stable and can be imported again.
TEST_P(LdifRoundTrip, ImportThenExportThroughTheFiles) {
  const RoundTripCase& c = GetParam();
  open();
  std::string error;
  ASSERT_EQ(import(c.input, &error), 0) << error;
  // Without this the export could be served from memory and would prove nothing about what was
  // stored.
  reopen();
  std::string exported = export_text();
  EXPECT_EQ(exported, c.output);

  // The export is itself an input that gives the same export.
  wipe();
  // Uses the exported text and not c.output, so the tool's own output is what gets parsed.
  ASSERT_EQ(import(exported, &error), 0) << error;
  reopen();
  EXPECT_EQ(export_text(), c.output);
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, LdifRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// One bad input and a piece of the error it must cause. The message is searched for as a
// substring, so a case may give just the start of a long text.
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

// An import is all or nothing: a fault in a later record must also keep the valid o=t entry before
// it out of the database. This is checked in the open database and again after a reopen.
TEST_P(LdifRefused, NamesTheLineAndWritesNothing) {
  const RefusedCase& c = GetParam();
  open();
  std::string error;
  EXPECT_EQ(import(c.input, &error), 1);
  EXPECT_NE(error.find(c.message), std::string::npos) << error;
  // A piece of the encoded value in the BadBase64Password case. An error about a password line may
  // name the attribute but must not quote its value, not even in encoded form.
  EXPECT_EQ(error.find("c2Vj"), std::string::npos) << error;  // no password text
  // The next id is still 1, so no id was used up for the valid first entry.
  EXPECT_EQ(nextid_peek(be_), 1u);
  reopen();
  EXPECT_EQ(nextid_peek(be_), 1u);
  // The DN index and the entry store are checked separately, since a half-done import could leave
  // a trace in one and not the other.
  EXPECT_EQ(dn2id_lookup(be_, "o=t"), NO_ENTRY_ID);
  EXPECT_EQ(id2entry_fetch(be_, 1), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, LdifRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers a database that already holds entries: a parent may come from an earlier run, while a DN
// from an earlier run is refused even when spelled in another case.
TEST_F(LdifTest, LaterImportsBuildOnTheDatabaseAndRefuseItsDns) {
  open();
  std::string error;
  ASSERT_EQ(import("dn: o=t\no: t\n", &error), 0) << error;
  reopen();
  // A parent stored by an earlier run counts; a DN it stored may not come again.
  EXPECT_EQ(import("dn: cn=a, o=t\ncn: a\n\ndn: O=T\no: t\n", &error), 1);
  EXPECT_NE(error.find("line 4: the DN \"O=T\" is already in the database"), std::string::npos)
      << error;
  // The record of cn=a was valid and came first, yet it must not be stored when the one after it
  // is refused.
  EXPECT_EQ(dn2id_lookup(be_, "cn=a, o=t"), NO_ENTRY_ID);
  ASSERT_EQ(import("dn: cn=a, o=t\ncn: a\n", &error), 0) << error;
  reopen();
  // o=t took id 1 and the refused import took none, so this entry gets 2 and the next free id is
  // 3.
  EXPECT_EQ(dn2id_lookup(be_, "cn=a, o=t"), 2u);
  EXPECT_EQ(nextid_peek(be_), 3u);
  EXPECT_EQ(export_text(), "version: 1\n\ndn: o=t\no: t\n\ndn: cn=a, o=t\ncn: a\n");
}

// The same input is tried without and then with the sn that "person" requires, so the missing
// attribute is the one difference between refusal and success.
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
  // The first entry satisfies the schema, but it must not have been stored or have used an id.
  EXPECT_EQ(nextid_peek(be_), 1u);
  EXPECT_EQ(import("dn: o=t\nobjectclass: top\n\n"
                   "dn: cn=a, o=t\nobjectclass: person\ncn: a\nsn: a\n",
                   &error),
            0)
      << error;
}

// Two clear values, one plain and one in base64, must be hashed on import, while two that already
// carry a scheme prefix are kept as they are. The mixed spelling of userPassword also checks that
// values of both spellings land in one attribute.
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
  // The checks below go by position, so the values must come back in input order and in full
  // number.
  ASSERT_EQ(values.size(), 4u);
  // rfind with position 0 matches at the start alone, so this tests for a prefix.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(values[i].rfind("{SSHA512}", 0), 0u) << values[i];
  // The hash text cannot be known in advance, so the value is checked by verifying the clear
  // password against it. For the second one this also shows that the base64 was decoded before
  // hashing.
  EXPECT_TRUE(password_verify(values[0], "plain-secret"));
  EXPECT_TRUE(password_verify(values[1], "base64-secret"));
  EXPECT_EQ(values[2], "{SHA}qUqP5cyxm6YcTAhz05Hph5gvu9M=");
  EXPECT_EQ(values[3], "{crypt}abJnggxhB/yWI");
  std::string diag = stream_text(diag_);
  // Both clear passwords contain the word "secret", so one search covers them in the diagnostics
  // and, below, in the export.
  EXPECT_EQ(diag.find("secret"), std::string::npos) << diag;
  EXPECT_EQ(export_text().find("secret"), std::string::npos);
}

// Ids are given in the order of the list, so the child has id 1, its parent 2 and o=t 3. The
// export must still come out as 3, 2, 1, and then 4, whose parent does not exist.
TEST_F(LdifTest, ExportPutsParentsFirstAndWarnsOfOrphans) {
  open();
  // Ids out of DN order, as a rename of an ancestor can leave them: the child first.
  const char* dns[] = {"cn=c, ou=p, o=t", "ou=p, o=t", "o=t", "cn=x, ou=gone, o=t"};
  EntryCache* cache = &ldbm_private(be_)->entry_cache;
  for (const char* dn : dns) {
    // The entries are stored directly, because an import would refuse both a child before its
    // parent and an entry without one.
    Entry* e = new Entry;
    e->dn = dn;
    e->id = nextid_allocate(be_);
    attr_merge(e, "cn", ValueArray{OctetString("v")});
    // The DN index and the entry itself are separate stores, and both need the new entry before e
    // is released.
    ASSERT_EQ(dn2id_store(be_, dn, e->id), 0);
    ASSERT_EQ(id2entry_store(be_, e), 0);
    entry_cache_release(cache, e);
  }
  reopen();
  EXPECT_EQ(export_text(),
            "version: 1\n\n"
            "dn: o=t\ncn: v\n\n"
            "dn: ou=p, o=t\ncn: v\n\n"
            "dn: cn=c, ou=p, o=t\ncn: v\n\n"
            "dn: cn=x, ou=gone, o=t\ncn: v\n");
  // The orphan is exported as well as warned about. The warning shows the DN in its normalized
  // form, without spaces, while the export keeps the spelling that was stored.
  EXPECT_NE(stream_text(diag_).find("the parent of entry 4 \"cn=x,ou=gone,o=t\" is not in"),
            std::string::npos);
}

}  // namespace
}  // namespace quarvel
