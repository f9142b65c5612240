/*
 * Checks that both textual time forms parse to the same instants, that instants order by time, and
 * that the stored and sent forms come out as expected. Parsing runs from a table that mixes
 * accepted and refused texts. The ordering test feeds parsed results straight into the compare
 * function, so it relies on parsing.
 */
#include "model/timestamp.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// Seconds since 1970 of 2027-01-01 17:40:00 UTC.
constexpr int64_t k2027 = 1798825200;

TEST(TimestampInstant, ReadsBothFormsAndZones) {
  struct Case {
    const char* value;
    // nullopt marks a text that must be refused; the fraction of such a row is not compared.
    std::optional<int64_t> seconds;
    const char* fraction;
  };
  // The zone offset is taken off the written time: 18:40 at +0100 and 16:40 at -0100 both give
  // 17:40 UTC.
  const Case cases[] = {
      {"270101174000Z", k2027, ""},
      {"20270101174000Z", k2027, ""},
      {"20270101174000.250Z", k2027, "25"},
      {"20270101174000,5Z", k2027, "5"},
      {"20270101184000+0100", k2027, ""},
      {"20270101164000-0100", k2027, ""},
      {"2701011740Z", k2027, ""},         // UTCTime without seconds
      {"20270101174000", k2027, ""},      // no zone: read as UTC
      {"500101000000Z", -631152000, ""},  // 1950
      {"491231235959Z", 2524607999, ""},  // 2049
      {"19700101000000Z", 0, ""},
      {"20991231000000Z", 4102358400, ""},
      {"20240229120000Z", 1709208000, ""},
      {"20230229120000Z", std::nullopt, ""},  // no 29 February in 2023
      {"20271301000000Z", std::nullopt, ""},
      {"20270101246000Z", std::nullopt, ""},
      {"270101174000", std::nullopt, ""},  // UTCTime needs a zone
      {"20270101174000Zx", std::nullopt, ""},
      {"20270101174000.Z", std::nullopt, ""},
      {"20270101174000+01", std::nullopt, ""},
      {"abc", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::optional<TimeInstant> got = timestamp_instant(c.value);
    // A mismatch ends the test here, so below this line both optionals are set or both are empty.
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.value;
    if (!got) continue;
    EXPECT_EQ(got->seconds, *c.seconds) << c.value;
    EXPECT_EQ(got->fraction, c.fraction) << c.value;
  }
}

TEST(TimestampInstant, OrdersAcrossForms) {
  // Dereferences without a check, so both texts must be ones that parse.
  auto cmp = [](const char* a, const char* b) {
    return timestamp_instant_compare(*timestamp_instant(a), *timestamp_instant(b));
  };
  EXPECT_LT(cmp("270101174000Z", "20991231000000Z"), 0);  // a two-digit year is not 1927
  EXPECT_GT(cmp("20991231000000Z", "270101174000Z"), 0);
  EXPECT_EQ(cmp("270101174000Z", "20270101174000Z"), 0);
  EXPECT_LT(cmp("20270101174000Z", "20270101174000.1Z"), 0);
  // Trailing zeros are dropped, so both fractions are "1".
  EXPECT_EQ(cmp("20270101174000.10Z", "20270101174000.1Z"), 0);
  EXPECT_LT(cmp("991231235959Z", "000101000000Z"), 0);  // 1999 before 2000
}

TEST(TimestampForms, StoredAndGeneralized) {
  EXPECT_EQ(timestamp_stored_form(static_cast<time_t>(k2027)), "270101174000Z");
  EXPECT_EQ(timestamp_stored_form(0), "700101000000Z");
  // Years 50 and 49 sit on either side of the century split. A 13-character text with a letter
  // among its digits stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"270101174000Z", "20270101174000Z"},   {"991231235959Z", "19991231235959Z"},
      {"500101000000Z", "19500101000000Z"},   {"491231000000Z", "20491231000000Z"},
      {"20270101174000Z", "20270101174000Z"},  // already GeneralizedTime
      {"27010117400xZ", "27010117400xZ"},     {"something", "something"},
  };
  for (const auto& [stored, sent] : cases) EXPECT_EQ(timestamp_generalized(stored), sent) << stored;
}

}  // namespace
}  // namespace quarvel
