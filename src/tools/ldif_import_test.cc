// Tests of the import of quarvel-ldif: refused input (with its line number, leaving
// nothing written), later imports on top of earlier ones, the schema, stored passwords,
// the files built from sorted runs against entries stored one by one, and a write
// failure in each file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/ldbm/dbenv.h"
#include "backend/ldbm/ldbm_bulk.h"
#include "backend/ldbm/ldbm_tool_test_support.h"
#include "model/password.h"
#include "tools/ldif_test_support.h"

namespace quarvel {
namespace {

// Imports small LDIF texts and checks the return code, the error text and what the database then
// holds. The import returns 1 for input refused before the first write, -1 when it stops after
// that point and 0 when everything is stored. Most checks are made again after a reopen, so that
// they also cover what reached the files. The fault test makes one storing step fail through a
// global hook, which has to be cleared before the next import can succeed.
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
  // 1 and not -1: the refusal has to come from the checking pass, before anything is written.
  EXPECT_EQ(import(c.input, &error), 1);
  EXPECT_NE(error.find(c.message), std::string::npos) << error;
  // "c2Vj" begins the broken base64 password of one case. The message may name the attribute but
  // not repeat its value.
  EXPECT_EQ(error.find("c2Vj"), std::string::npos) << error;  // no password text
  // The next id is still 1, so no ids were reserved for the valid first record either.
  EXPECT_EQ(ldbm_next_id(be_), 1u);
  // The same questions are asked again after a reopen, in case something was left in the files but
  // not visible before.
  reopen();
  EXPECT_EQ(ldbm_next_id(be_), 1u);
  EXPECT_EQ(ldbm_entry_id(be_, "o=t"), NO_ENTRY_ID);
  EXPECT_FALSE(ldbm_read_entry(be_, 1, [](const Entry&) {}));
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, LdifRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LdifTest, LaterImportsBuildOnTheDatabaseAndRefuseItsDns) {
  open();
  std::string error;
  ASSERT_EQ(import("dn: o=t\no: t\n", &error), 0) << error;
  reopen();
  // A parent stored by an earlier run counts; a DN it stored may not come again.
  EXPECT_EQ(import("dn: cn=a, o=t\ncn: a\n\ndn: O=T\no: t\n", &error), 1);
  // "O=T" differs from the stored "o=t" only in case, so this also shows that DNs are compared
  // without regard to it.
  EXPECT_NE(error.find("line 4: the DN \"O=T\" is already in the database"), std::string::npos)
      << error;
  // cn=a passed its own checks, but the refusal of the second record holds back the whole input.
  EXPECT_EQ(ldbm_entry_id(be_, "cn=a, o=t"), NO_ENTRY_ID);
  ASSERT_EQ(import("dn: cn=a, o=t\ncn: a\n", &error), 0) << error;
  reopen();
  // Id 1 went to o=t, and the refused import used none, so cn=a gets 2 and the next free id is 3.
  EXPECT_EQ(ldbm_entry_id(be_, "cn=a, o=t"), 2u);
  EXPECT_EQ(ldbm_next_id(be_), 3u);
  EXPECT_EQ(export_text(), "version: 1\n\ndn: o=t\no: t\n\ndn: cn=a, o=t\ncn: a\n");
}

TEST_F(LdifTest, SchemaCheckingRefusesWhatAnAddWould) {
  // Person requires sn, which the first input below leaves out. The second input differs only by
  // adding it.
  open(
      "schemacheck on\nobjectclass top\n\trequires objectclass\n"
      "objectclass person\n\trequires cn, sn\n\tallows description\n");
  std::string error;
  EXPECT_EQ(import("dn: o=t\nobjectclass: top\n\n"
                   "dn: cn=a, o=t\nobjectclass: person\ncn: a\n",
                   &error),
            1);
  // The line named is that of the record's dn, since a missing attribute has no line of its own.
  EXPECT_NE(error.find("line 4: the entry \"cn=a, o=t\" violates the schema"), std::string::npos)
      << error;
  // The first record satisfies the schema, yet it takes no id, because every record is checked
  // before one is stored.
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
  // Two clear-text values, one plain and one in base64 under another spelling of the type, then
  // two that already carry a scheme prefix.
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
  // Both spellings of the type end up in one attribute, with the values in input order, which the
  // indexes below rely on.
  ASSERT_EQ(values.size(), 4u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(values[i].rfind("{SSHA512}", 0), 0u) << values[i];
  // The stored text cannot be compared directly, so the hash is checked against the password. For
  // the second value this also shows that the base64 was decoded before hashing.
  EXPECT_TRUE(password_verify(values[0], "plain-secret"));
  EXPECT_TRUE(password_verify(values[1], "base64-secret"));
  // Values with a scheme prefix are stored unchanged; hashing them again would make the original
  // password useless.
  EXPECT_EQ(values[2], "{SHA}qUqP5cyxm6YcTAhz05Hph5gvu9M=");
  EXPECT_EQ(values[3], "{crypt}abJnggxhB/yWI");
  std::string diag = stream_text(diag_);
  // The clear text may not leak through the tool's messages or through an export.
  EXPECT_EQ(diag.find("secret"), std::string::npos) << diag;
  EXPECT_EQ(export_text().find("secret"), std::string::npos);
}

// ---- Files built from sorted runs, compared with entries stored one by one ----

std::string base64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

constexpr int kDepth = 40;

// The organisation, four units and a chain of kDepth units below each other.
std::string directory_top() {
  std::string text = "dn: o=t\nobjectclass: top\nobjectclass: organization\no: t\n\n";
  for (int u = 0; u < 4; u++) {
    text += "dn: ou=u" + std::to_string(u) + ", o=t\nobjectclass: top\nou: u" + std::to_string(u) +
            "\n\n";
  }
  std::string parent = "o=t";
  for (int d = 0; d < kDepth; d++) {
    parent = "ou=d" + std::to_string(d) + ", " + parent;
    text += "dn: " + parent + "\nobjectclass: top\nou: d" + std::to_string(d) + "\n\n";
  }
  return text;
}

std::string deepest_unit() {
  std::string dn = "o=t";
  for (int d = 0; d < kDepth; d++) dn = "ou=d" + std::to_string(d) + ", " + dn;
  return dn;
}

// People from .. to-1: multi-valued, long (folded) and shared values, non-ASCII text
// in base64, binary photos holding NUL bytes, DN values, and values only one has.
std::string directory_people(int from, int to) {
  static const std::string deepest = deepest_unit();
  std::string text;
  for (int i = from; i < to; i++) {
    const std::string n = std::to_string(i);
    const std::string unit = i % 50 == 0 ? deepest : "ou=u" + std::to_string(i % 4) + ", o=t";
    text += "dn: cn=Person " + n + ", " + unit + "\n";
    text += "objectclass: top\nobjectclass: person\n";
    text += "cn: Person " + n + "\ncn: P" + n + " alias\n";
    text += "sn: Name" + std::to_string(i % 37) + "\n";
    text += "sn:: " + base64("M\xc3\xbcller-\xe6\x97\xa5" + std::to_string(i % 5)) + "\n";
    text += "uid: u" + n + "\nmail: p" + n + "@example.org\n";
    const std::size_t length = i % 97 == 0 ? 600 + i % 50 : 10 + i % 70;  // folded, or long
    text += "description: " + std::string(length, static_cast<char>('a' + i % 3)) + "\n";
    if (i % 2 == 0) text += "description: shared by every second person\n";
    text += "telephonenumber: +1 555-" + std::to_string(i % 100) + "\n";
    if (i % 3 == 0) {
      std::string photo("\xff\xd8\0\x01", 4);
      photo += static_cast<char>(i & 0xff);
      photo += std::string(i % 200, '\0');
      text += "jpegphoto:: " + base64(photo) + "\n";
    }
    if (i % 7 == 0 && i > from) {
      text += "seealso: cn=Person " + std::to_string(i - 1) + ", ou=u" +
              std::to_string((i - 1) % 4) + ", o=t\n";
    }
    text += "userpassword: {SSHA512}" + base64("hash of " + n) + "\n\n";
  }
  return text;
}

constexpr const char* kEveryKindGlobal =
    "attribute jpegphoto bin\nattribute seealso dn\nattribute telephonenumber tel\n";
constexpr const char* kEveryKindIndexes =
    "index sn,mail pres,eq,sub,approx\nindex description pres,eq\n"
    "index telephonenumber eq,sub\nindex jpegphoto pres\nindex seealso eq\n"
    "index default pres\n";

// Past the all-IDs limit of the keys every person has (4 blocks of 1022 ids).
constexpr int kPeople = 4200;

class LdifBulkTest : public LdifTest {
 protected:
  using Files = std::map<std::string, std::map<std::string, std::string>>;

  // Stores the records one by one, as an add stores an entry (how imports stored
  // them before their files were built from sorted runs); the input must be valid.
  void import_entry_by_entry(const std::string& text) {
    open_for_import();
    std::vector<LdifRecord> records;
    LdifReader reader(text);
    LdifRecord rec;
    std::string error;
    int rc;
    while ((rc = reader.next(&rec, &error)) == 1) records.push_back(rec);
    ASSERT_EQ(rc, 0) << error;
    EntryId id = ldbm_reserve_ids(be_, records.size());
    ASSERT_NE(id, NO_ENTRY_ID);
    for (const LdifRecord& r : records) {
      std::unique_ptr<Entry> e = ldif_record_to_entry(r, &error);
      ASSERT_NE(e, nullptr) << error;
      ASSERT_EQ(ldbm_test_store_new_entry(be_, std::move(e), id++), NewEntryStep::kStored) << r.dn;
    }
    ASSERT_EQ(ldbm_checkpoint(be_, &error), 0) << error;
  }

  // Opens the database as the tool opens it for an import: unlogged writes.
  void open_for_import() {
    std::string error;
    LdbmToolOpen bulk;
    bulk.min_entry_cache = 20000;
    bulk.min_db_cache_bytes = 4 << 20;
    bulk.bulk_load = true;
    ASSERT_EQ(ldbm_tool_open(be_, bulk, &error), 0) << error;
  }

  void import_ok(const std::string& text) {
    open_for_import();
    std::string error;
    ASSERT_EQ(import(text, &error), 0) << error;
  }

  // Every record of every file, after the database was closed and opened again.
  Files files_after_reopen() {
    reopen();
    return ldbm_test_files(be_);
  }

  static void expect_same_files(const Files& built, const Files& reference) {
    EXPECT_GT(reference.size(), 10u);
    for (const auto& [name, records] : reference) {
      auto it = built.find(name);
      ASSERT_NE(it, built.end()) << name;
      EXPECT_EQ(it->second.size(), records.size()) << name;
      for (const auto& [key, value] : records) {
        auto found = it->second.find(key);
        ASSERT_NE(found, it->second.end()) << name << " lacks " << key;
        ASSERT_EQ(found->second, value) << name << " differs under " << key;
      }
    }
    EXPECT_EQ(built.size(), reference.size());
  }

  bool marker_present() {
    return std::filesystem::exists(folder_ + "/db/" + std::string(LDBM_UNFINISHED_FILE));
  }

  void TearDown() override {
    ldif_import_run_memory = LDIF_IMPORT_RUN_MEMORY;
    ldbm_bulk_fault_hook = nullptr;
    LdifTest::TearDown();
  }
};

// The files built from sorted runs hold exactly the records the entries stored one
// by one leave, index keys of every kind, ID lists of every shape (one block, several
// blocks, all-IDs) and the children lists of a deep tree included, and the export is
// the same: with the runs in memory, spilled to temporary files, and for an import on
// top of an earlier one (keys the files already hold).
TEST_F(LdifBulkTest, FilesAreThoseOfEntriesStoredOneByOne) {
  open(kEveryKindGlobal, kEveryKindIndexes);
  const std::string input = directory_top() + directory_people(0, kPeople);
  import_entry_by_entry(input);
  const std::string reference_export = export_text();
  const Files reference = files_after_reopen();
  ASSERT_GT(reference.at("sn").size(), 100u);
  ASSERT_EQ(reference.at("objectclass").at(std::string("=PERSON", 8)).size(), 8u);  // all-IDs

  wipe();
  import_ok(input);
  EXPECT_FALSE(marker_present());
  EXPECT_EQ(export_text(), reference_export);
  expect_same_files(files_after_reopen(), reference);
  EXPECT_EQ(ldbm_next_id(be_), static_cast<EntryId>(kPeople + 5 + kDepth + 1));

  wipe();
  ldif_import_run_memory = 64 << 10;
  import_ok(input);
  ldif_import_run_memory = LDIF_IMPORT_RUN_MEMORY;
  expect_same_files(files_after_reopen(), reference);

  // On top of an earlier import: both ways in two runs.
  const std::string earlier = directory_top() + directory_people(0, 1500);
  const std::string later = directory_people(1500, 2500);
  wipe();
  import_entry_by_entry(earlier);
  reopen();
  import_entry_by_entry(later);
  const std::string reference_export_2 = export_text();
  const Files reference_2 = files_after_reopen();
  wipe();
  import_ok(earlier);
  reopen();
  import_ok(later);
  EXPECT_EQ(export_text(), reference_export_2);
  expect_same_files(files_after_reopen(), reference_2);
}

// An entry that cannot be taken far into a large input (after many batches have been
// encoded) refuses the whole input: nothing is written, no marker is left.
TEST_F(LdifBulkTest, AFailingEntryInTheMiddleLeavesNothing) {
  struct Case {
    std::string bad;
    std::string message;
  };
  const std::string before = directory_top() + directory_people(0, kPeople);
  const int line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
  const Case cases[] = {
      {"dn: cn=Person 17, ou=u1, o=t\ncn: again\n\n",
       "line " + std::to_string(line) + ": duplicate DN \"cn=Person 17, ou=u1, o=t\""},
      {"dn:: " + base64(std::string("cn=a\0b, o=t", 11)) + "\ncn: a\n\n",
       "line " + std::to_string(line) + ": NUL byte in the DN"},
  };
  open(kEveryKindGlobal, kEveryKindIndexes);
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(import(before + c.bad + directory_people(kPeople, kPeople + 100), &error), 1);
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    EXPECT_FALSE(marker_present());
    reopen();
    EXPECT_EQ(ldbm_next_id(be_), 1u);
    EXPECT_EQ(ldbm_entry_id(be_, "o=t"), NO_ENTRY_ID);
    EXPECT_FALSE(ldbm_read_entry(be_, 1, [](const Entry&) {}));
  }
}

// A write failure in any file stops the import with the file named and leaves the
// folder marked unfinished, which the next open refuses.
const char* const kFaultFiles[] = {"id2entry", "dn2id", "id2children", "cn", "dn"};

std::string failing_file;
bool fail_one_file(std::string_view file) { return file == failing_file; }

class LdifBulkFault : public LdifBulkTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LdifBulkFault, NamesTheFileAndLeavesTheFolderRefused) {
  open();
  std::string error;
  ASSERT_EQ(import("dn: o=t\no: t\n\ndn: cn=a, o=t\ncn: a\n", &error), 0) << error;
  failing_file = GetParam();
  ldbm_bulk_fault_hook = &fail_one_file;
  EXPECT_EQ(import("dn: cn=b, o=t\ncn: b\n", &error), -1);
  ldbm_bulk_fault_hook = nullptr;
  EXPECT_EQ(error, "writing " + failing_file + ".db2 failed: the write was refused");
  EXPECT_TRUE(marker_present());
  reopen();
  EXPECT_EQ(ldbm_tool_open(be_, LdbmToolOpen(), &error), -1);
  EXPECT_NE(error.find("did not finish"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Files, LdifBulkFault, ::testing::ValuesIn(kFaultFiles),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quarvel
