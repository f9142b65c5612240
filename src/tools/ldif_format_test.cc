// Tests of the LDIF format on its own: what the reader makes of records (values, their
// line numbers, the lines it accepts and skips) and how the writer chooses base64.
#include "tools/ldif_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

// The records of a text as "dn@line" followed by "type=value@line" items.
std::vector<std::vector<std::string>> read_all(const std::string& text, std::string* error) {
  std::vector<std::vector<std::string>> out;
  LdifReader reader(text);
  LdifRecord rec;
  int rc;
  while ((rc = reader.next(&rec, error)) == 1) {
    std::vector<std::string> items{rec.dn + "@" + std::to_string(rec.line)};
    for (const LdifValue& v : rec.values) {
      items.push_back(v.type + "=" + v.value + "@" + std::to_string(v.line));
    }
    out.push_back(std::move(items));
  }
  if (rc < 0) out.push_back({"error"});
  return out;
}

TEST(LdifReader, RecordsCarryTheLinesTheyCameFrom) {
  struct Case {
    const char* name;
    const char* input;
    std::vector<std::vector<std::string>> records;
  };
  const Case cases[] = {
      {"ByteOrderMarkAndVersion",
       "\xEF\xBB\xBFversion: 1\n\ndn: o=t\no: t\n",
       {{"o=t@3", "o=t@4"}}},
      {"ChangetypeAddIsAContentRecord", "dn: o=t\nchangetype: add\no: t\n", {{"o=t@1", "o=t@3"}}},
      {"ContinuationsAndComments",
       "dn: o=t\n# note\n  more\ndescription: a\n b\no:t\n\n\ndn: cn=x,o=t\ncn:  x \n",
       {{"o=t@1", "description=ab@4", "o=t@6"}, {"cn=x,o=t@9", "cn=x @10"}}},
      {"EmptyValueKept", "dn: o=t\ndescription:\no: t\n", {{"o=t@1", "description=@2", "o=t@3"}}},
      {"VersionOnlyBeforeTheFirstRecord",
       "dn: o=t\no: t\n\nversion: 1\n",
       {{"o=t@1", "o=t@2"}, {"error"}}},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(read_all(c.input, &error), c.records) << c.name << ": " << error;
  }
}

TEST(LdifWriter, Base64OnlyWhereAPlainValueWouldReadBackDifferently) {
  struct Case {
    const char* value;
    const char* line;
  };
  const Case cases[] = {
      {"plain text", "cn: plain text\n"},
      {"", "cn:\n"},
      {"a:b<c", "cn: a:b<c\n"},
      {" lead", "cn:: IGxlYWQ=\n"},
      {":x", "cn:: Ong=\n"},
      {"<x", "cn:: PHg=\n"},
      {"trail ", "cn:: dHJhaWwg\n"},
      {"tab\there", "cn:: dGFiCWhlcmU=\n"},
      {"caf\xC3\xA9", "cn:: Y2Fmw6k=\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    ldif_append_line(&out, "cn", c.value);
    EXPECT_EQ(out, c.line) << c.value;
    // Read back, the line gives the value again.
    const std::string text = "dn: o=t\no: t\n" + out;
    std::string error;
    LdifReader reader(text);
    LdifRecord rec;
    ASSERT_EQ(reader.next(&rec, &error), 1) << error;
    ASSERT_EQ(rec.values.size(), 2u);
    EXPECT_EQ(rec.values[1].value, c.value);
  }
}

}  // namespace
}  // namespace quarvel
