// Tests of the export of quarvel-ldif: import and export round trips through the
// database files, and the parent-first order of an export.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/ldbm_tool_test_support.h"
#include "tools/ldif_test_support.h"

namespace quarvel {
namespace {

// Feeds LDIF text to the import, reopens the database and compares the whole exported text with
// the expected one. The table-driven test does this twice: the first export, imported into a wiped
// database, has to come out unchanged, so the writer's output is checked as input for the reader
// too. The last test skips the import and stores entries directly, because it needs an order of
// ids that the import would refuse.
struct RoundTripCase {
  const char* name;
  const char* input;
  const char* output;  // what an export gives afterwards
};

// In the folding case "description: " takes 13 characters, so 63 of the 100 digits fit on the
// 76-character first line and the other 37 follow after a space. The last case ends without a line
// feed, and its second cn value joins the first one ahead of sn.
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

TEST_P(LdifRoundTrip, ImportThenExportThroughTheFiles) {
  const RoundTripCase& c = GetParam();
  open();
  std::string error;
  // ASSERT rather than EXPECT, since comparing an export means nothing once the import has failed.
  ASSERT_EQ(import(c.input, &error), 0) << error;
  reopen();
  std::string exported = export_text();
  EXPECT_EQ(exported, c.output);

  // The export is itself an input that gives the same export.
  wipe();
  // The import refuses DNs that are already stored, so this second pass depends on the wipe before
  // it.
  ASSERT_EQ(import(exported, &error), 0) << error;
  reopen();
  EXPECT_EQ(export_text(), c.output);
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, LdifRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LdifTest, ExportPutsParentsFirstAndWarnsOfOrphans) {
  open();
  // Ids out of DN order, as a rename of an ancestor can leave them: the child first.
  const char* dns[] = {"cn=c, ou=p, o=t", "ou=p, o=t", "o=t", "cn=x, ou=gone, o=t"};
  // Stored one by one without import(), which would refuse the very first DN because its parent
  // comes later. The last DN has a parent that is never stored.
  for (const char* dn : dns) {
    auto e = std::make_unique<Entry>();
    e->dn = dn;
    attr_merge(e.get(), "cn", ValueArray{OctetString("v")});
    ASSERT_TRUE(ldbm_test_store_bare_entry(be_, std::move(e)));
  }
  reopen();
  // The three related entries come out from the top down, the reverse of their storing order. The
  // orphan is still exported, after them.
  EXPECT_EQ(export_text(),
            "version: 1\n\n"
            "dn: o=t\ncn: v\n\n"
            "dn: ou=p, o=t\ncn: v\n\n"
            "dn: cn=c, ou=p, o=t\ncn: v\n\n"
            "dn: cn=x, ou=gone, o=t\ncn: v\n");
  // The warning shows the DN in normal form, without the spaces after the commas that the exported
  // dn line keeps.
  EXPECT_NE(stream_text(diag_).find("the parent of entry 4 \"cn=x,ou=gone,o=t\" is not in"),
            std::string::npos);
}

// A restored folder: the export must come back with every entry or fail, whatever
// NEXTID says and whatever the records hold.
struct ExportGuardCase {
  const char* name;
  const char* nextid;   // NEXTID's text after the import; null: the file removed
  const char* garbage;  // a record stored under id 2 in place of its entry; null: none
  int status;           // ldif_export's result
  size_t count;         // entries exported
  const char* error;    // a part of the error text
};

const ExportGuardCase kExportGuards[] = {
    {"NextIdMissing", nullptr, nullptr, 0, 3, ""},
    {"NextIdBehind", "1\n", nullptr, 0, 3, ""},
    {"UnreadableRecord", "4\n", "no entry text", -1, 0, "entry 2 of "},
    {"UnreadableRecordAndNoNextId", nullptr, "", -1, 0, "entry 2 of "},
};

class LdifExportGuard : public LdifTest, public ::testing::WithParamInterface<ExportGuardCase> {};

TEST_P(LdifExportGuard, EveryRecordIsExportedOrTheExportFails) {
  const ExportGuardCase& c = GetParam();
  open();
  std::string error;
  ASSERT_EQ(import("dn: o=t\no: t\n\ndn: cn=a, o=t\ncn: a\n\ndn: cn=b, o=t\ncn: b\n", &error), 0)
      << error;
  if (c.garbage != nullptr) {
    DbSlotRef file = dbcache_hold(be_, ID2ENTRY_FILE, DB_FILE_SUFFIX, DB_OPEN_FLAGS);
    ASSERT_TRUE(file);
    const EntryId id = 2;
    ASSERT_EQ(dbcache_store(file.get(), nullptr, &id, sizeof id, c.garbage,
                            std::strlen(c.garbage) + 1, 0),
              0);
  }
  close();
  const std::string nextid = folder_ + "/db/NEXTID";
  std::filesystem::remove(nextid);
  if (c.nextid != nullptr) {
    FILE* f = std::fopen(nextid.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(c.nextid, f);
    std::fclose(f);
  }
  open(global_);

  FILE* out = std::tmpfile();
  size_t count = 0;
  EXPECT_EQ(ldif_export(be_, out, diag_, &count, &error), c.status) << error;
  std::fclose(out);
  EXPECT_EQ(count, c.count);
  EXPECT_NE(error.find(c.error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, LdifExportGuard, ::testing::ValuesIn(kExportGuards),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarvel
