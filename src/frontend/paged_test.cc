// Tests of the paged results and sort control values, byte by byte, and of the open
// paged searches a connection holds.
#include "frontend/paged.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/frontend_test_util.h"
#include "model/value.h"

namespace quarvel {
namespace {

using fetest::octets;
using fetest::tlv;

// Values are taken as int so that 0xff can be written without a narrowing error, and each is cast
// to one char. Zero bytes are kept, which a plain string literal converted to std::string would
// cut off at the first one.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// An accepted value is a SEQUENCE of exactly an INTEGER page size and an OCTET STRING cookie, in
// that order and with nothing after either. In "with cookie" the size bytes 01 f4 give 256 + 244 =
// 500, and the outer length 8 is 4 bytes of size plus 4 of cookie. A size of 0 is valid, while the
// single byte ff is -1 and is refused.
TEST(PagedControlTest, RequestValues) {
  struct Case {
    const char* name;
    std::string value;
    bool ok;
    int32_t size;
    std::string cookie;
  } cases[] = {
      {"first page", bytes({0x30, 0x05, 0x02, 0x01, 0x0a, 0x04, 0x00}), true, 10, ""},
      {"with cookie", bytes({0x30, 0x08, 0x02, 0x02, 0x01, 0xf4, 0x04, 0x02, 0x00, 0x07}), true,
       500, bytes({0x00, 0x07})},
      {"size 0 ends", bytes({0x30, 0x06, 0x02, 0x01, 0x00, 0x04, 0x01, 'c'}), true, 0, "c"},
      {"negative size", bytes({0x30, 0x05, 0x02, 0x01, 0xff, 0x04, 0x00}), false, 0, ""},
      {"no cookie", bytes({0x30, 0x03, 0x02, 0x01, 0x05}), false, 0, ""},
      {"cookie first", bytes({0x30, 0x05, 0x04, 0x00, 0x02, 0x01, 0x05}), false, 0, ""},
      {"not a sequence", bytes({0x31, 0x05, 0x02, 0x01, 0x05, 0x04, 0x00}), false, 0, ""},
      {"junk inside", bytes({0x30, 0x07, 0x02, 0x01, 0x05, 0x04, 0x00, 0x05, 0x00}), false, 0, ""},
      {"junk after", bytes({0x30, 0x05, 0x02, 0x01, 0x05, 0x04, 0x00, 0x00}), false, 0, ""},
      {"cookie overruns", bytes({0x30, 0x05, 0x02, 0x01, 0x05, 0x04, 0x09}), false, 0, ""},
      {"size too long", bytes({0x30, 0x0a, 0x02, 0x05, 1, 2, 3, 4, 5, 0x04, 0x01, 'x'}), false, 0,
       ""},
      {"sequence overruns", bytes({0x30, 0x7f, 0x02, 0x01, 0x05}), false, 0, ""},
      {"empty", "", false, 0, ""},
  };
  for (const Case& c : cases) {
    PagedRequest got;
    EXPECT_EQ(paged_request_decode(c.value, &got), c.ok) << c.name;
    // The decoded fields are compared only on success; what a refused value leaves in got is not
    // pinned down here.
    if (c.ok) {
      EXPECT_EQ(got.size, c.size) << c.name;
      EXPECT_EQ(got.cookie, c.cookie) << c.name;
    }
  }
}

TEST(PagedControlTest, ResponseValues) {
  // An empty cookie is still written as an element of length zero (04 00), not left out.
  EXPECT_EQ(paged_response_encode(0, ""), bytes({0x30, 0x05, 0x02, 0x01, 0x00, 0x04, 0x00}));
  // 1006 is 3 * 256 + 238, hence 03 ee; the outer length 0e is 4 bytes of integer plus 10 of
  // cookie. The zero bytes of the cookie must come through unchanged.
  EXPECT_EQ(paged_response_encode(1006, bytes({0, 0, 0, 0, 0, 0, 0, 9})),
            bytes({0x30, 0x0e, 0x02, 0x02, 0x03, 0xee, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0, 9}));
  // 128 needs a leading zero byte: INTEGER is signed, so 80 alone would read back as -128.
  EXPECT_EQ(paged_response_encode(128, ""),
            bytes({0x30, 0x06, 0x02, 0x02, 0x00, 0x80, 0x04, 0x00}));
}

// Each key is a SEQUENCE of a type, an optional rule (tag 80) and an optional reverse flag (tag
// 81), accepted only in that order. At least one key is required, and neither the type nor a rule
// that is present may be empty.
TEST(SortControlTest, RequestValues) {
  const std::string rule = tlv(0x80, "caseIgnoreOrderingMatch");
  const std::string reverse = bytes({0x81, 0x01, 0xff});
  struct Case {
    const char* name;
    std::string value;
    bool ok;
    std::vector<std::string> keys;  // type, "rule" when given, "-" when reversed
  } cases[] = {
      {"one key", tlv(0x30, tlv(0x30, octets("cn"))), true, {"cn"}},
      {"reverse", tlv(0x30, tlv(0x30, octets("sn") + reverse)), true, {"sn-"}},
      {"rule and reverse", tlv(0x30, tlv(0x30, octets("sn") + rule + reverse)), true, {"snrule-"}},
      {"not reversed",
       tlv(0x30, tlv(0x30, octets("sn") + bytes({0x81, 0x01, 0x00}))),
       true,
       {"sn"}},
      {"two keys",
       tlv(0x30, tlv(0x30, octets("sn")) + tlv(0x30, octets("cn") + reverse)),
       true,
       {"sn", "cn-"}},
      {"no key", tlv(0x30, ""), false, {}},
      {"empty type", tlv(0x30, tlv(0x30, octets(""))), false, {}},
      {"no type", tlv(0x30, tlv(0x30, reverse)), false, {}},
      {"reverse before rule", tlv(0x30, tlv(0x30, octets("sn") + reverse + rule)), false, {}},
      {"empty rule", tlv(0x30, tlv(0x30, octets("sn") + tlv(0x80, ""))), false, {}},
      {"long boolean", tlv(0x30, tlv(0x30, octets("sn") + bytes({0x81, 0x02, 0, 1}))), false, {}},
      {"key not a sequence", tlv(0x30, octets("cn")), false, {}},
      {"key overruns", tlv(0x30, bytes({0x30, 0x05, 0x04, 0x02, 'c', 'n'})), false, {}},
      {"junk after", tlv(0x30, tlv(0x30, octets("cn"))) + "x", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<SortRequestKey> got;
    EXPECT_EQ(sort_request_decode(c.value, &got), c.ok) << c.name;
    if (!c.ok) continue;
    std::vector<std::string> keys;
    for (const SortRequestKey& k : got) {
      // Flattens a key into one string for comparison: type sn with a rule and reverse set becomes
      // "snrule-". Only the presence of the rule is checked, not its text.
      keys.push_back(k.type + (k.ordering_rule ? "rule" : "") + (k.reverse ? "-" : ""));
    }
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

TEST(SortControlTest, ResponseValuesAndRules) {
  // With a null attribute the 80 element is left out altogether, so only the ENUMERATED result
  // code remains.
  EXPECT_EQ(sort_response_encode(0, nullptr), bytes({0x30, 0x03, 0x0a, 0x01, 0x00}));
  const std::string cn = "cn";
  // Code 53 is 35 in hex; the length 7 is 3 bytes of code plus 4 of attribute name.
  EXPECT_EQ(sort_response_encode(53, &cn),
            bytes({0x30, 0x07, 0x0a, 0x01, 0x35, 0x80, 0x02, 'c', 'n'}));

  struct Case {
    const char* rule;
    // A combination of ValueSyntax flags: extra flags such as Telephone do not stop CaseIgnore
    // from matching its rule.
    int syntax;
    bool ok;
  } cases[] = {
      {"caseIgnoreOrderingMatch", ValueSyntax::CaseIgnore, true},
      {"CASEIGNOREORDERINGMATCH", ValueSyntax::CaseIgnore | ValueSyntax::DnSyntax, true},
      {"2.5.13.3", ValueSyntax::CaseIgnore | ValueSyntax::Telephone, true},
      {"caseExactOrderingMatch", ValueSyntax::CaseIgnore, false},
      {"caseExactOrderingMatch", ValueSyntax::CaseExact, true},
      {"2.5.13.6", ValueSyntax::CaseExact, true},
      {"octetStringOrderingMatch", ValueSyntax::Binary, true},
      {"caseIgnoreOrderingMatch", ValueSyntax::Binary, false},
      {"caseIgnoreOrderingMatchX", ValueSyntax::CaseIgnore, false},
      {"generalizedTimeOrderingMatch", ValueSyntax::CaseIgnore, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sort_rule_is_default(c.rule, c.syntax), c.ok) << c.rule << " " << c.syntax;
  }
}

TEST(ResponseControlsTest, Element) {
  // No controls still gives the outer a0 element, with length zero.
  EXPECT_EQ(response_controls_encode({}), bytes({0xa0, 0x00}));
  std::string want =
      tlv(0xa0, tlv(0x30, octets("1.2") + octets("v")) + tlv(0x30, octets("1.3") + octets("")));
  EXPECT_EQ(response_controls_encode({{"1.2", "v"}, {"1.3", ""}}), want);
}

TEST(PagedSignatureTest, ADigestOfTheFieldsWhereFieldsNeverRunTogether) {
  // Each call starts from a fresh PagedSignature. The views may point at temporary strings, since
  // those live until the full expression with the call ends.
  auto digest = [](std::initializer_list<std::string_view> fields) {
    PagedSignature s;
    for (std::string_view f : fields) s.add(f);
    return s.digest();
  };
  const std::string one = digest({"ou=a", std::string(1000000, 'x')});
  EXPECT_EQ(one.size(), 32u);  // however large the request
  EXPECT_EQ(one, digest({"ou=a", std::string(1000000, 'x')}));
  // Both lists join to "abc", so a digest of the bare concatenation could not tell them apart.
  EXPECT_NE(digest({"ab", "c"}), digest({"a", "bc"}));
  EXPECT_NE(digest({"a", ""}), digest({"a"}));
  // The explicit length 2 keeps the zero byte in the field. If fields were merely ended by a zero
  // byte, both sides would feed the same bytes: a, 0, 0.
  EXPECT_NE(digest({std::string("a\0", 2)}), digest({"a", ""}));
}

// Only the signature is set; the tests use it to tell which search came back.
std::unique_ptr<OpenPagedSearch> open_search(const std::string& signature) {
  auto s = std::make_unique<OpenPagedSearch>();
  s->signature = signature;
  return s;
}

TEST(PagedSearchesTest, CookiesAreTakenOnceAndNewOnEachKeep) {
  PagedSearches paged;
  std::string first, second;
  paged.keep(4, open_search("a"), &first);
  ASSERT_EQ(first.size(), 8u);
  // A cookie that matches nothing must not use up the open search: the take that follows still
  // gets it.
  EXPECT_EQ(paged.take(4, "nonsense"), nullptr);
  std::unique_ptr<OpenPagedSearch> s = paged.take(4, first);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->signature, "a");
  EXPECT_EQ(paged.take(4, first), nullptr);  // taken
  paged.keep(4, std::move(s), &second);
  EXPECT_NE(second, first);
  EXPECT_EQ(paged.take(4, first), nullptr);  // the old cookie is stale
  EXPECT_NE(paged.take(4, second), nullptr);
}

TEST(PagedSearchesTest, TheOldestIsDroppedPastTheBound) {
  PagedSearches paged;
  std::vector<std::string> cookies(kPagedSearchesPerConnection + 1);
  for (size_t i = 0; i < cookies.size(); ++i) {
    paged.keep(1, open_search(std::to_string(i)), &cookies[i]);
  }
  EXPECT_EQ(paged.count(), kPagedSearchesPerConnection);
  // With a bound of N, N + 1 searches were kept, so keeping the last pushed out number 0 and left
  // 1 to N.
  EXPECT_EQ(paged.take(1, cookies[0]), nullptr);
  for (size_t i = 1; i < cookies.size(); ++i) {
    std::unique_ptr<OpenPagedSearch> s = paged.take(1, cookies[i]);
    ASSERT_NE(s, nullptr) << i;
    EXPECT_EQ(s->signature, std::to_string(i));
  }
}

// The clock is passed in as the last argument, so idle times are exact and nothing has to sleep.
TEST(PagedSearchesTest, OnesIdleTooLongAreDropped) {
  PagedSearches paged;
  std::string old_one, recent, newest;
  paged.keep(3, open_search("old"), &old_one, 1000);
  paged.keep(3, open_search("recent"), &recent, 1000 + kPagedSearchIdleMs / 2);
  // Just under the limit for the first: both still there.
  EXPECT_EQ(paged.count(), 2u);
  // The first search has now been idle for exactly kPagedSearchIdleMs, which is already too long;
  // the second has been idle for half of that.
  paged.keep(3, open_search("newest"), &newest, 1000 + kPagedSearchIdleMs);
  EXPECT_EQ(paged.count(), 2u);  // the first went as the third was kept
  EXPECT_EQ(paged.take(3, old_one, 1000 + kPagedSearchIdleMs), nullptr);
  // Later still: the newest is taken in time, the one before it had been idle too long.
  EXPECT_NE(paged.take(3, newest, 1000 + 2 * kPagedSearchIdleMs - 1), nullptr);
  // One take emptied the table: newest had been idle one millisecond less than the limit and was
  // handed over, while recent, idle for about one and a half times the limit, was dropped in the
  // same call.
  EXPECT_EQ(paged.count(), 0u);
  EXPECT_EQ(paged.take(3, recent, 1000 + 2 * kPagedSearchIdleMs - 1), nullptr);
}

TEST(PagedSearchesTest, TheCloseFreesAndLaterClientsSeeNothingOfEarlierOnes) {
  PagedSearches paged;
  std::string cookie, late;
  paged.keep(7, open_search("a"), &cookie);
  paged.close(7);
  EXPECT_EQ(paged.count(), 0u);
  EXPECT_EQ(paged.take(7, cookie), nullptr);
  // A search of the closed client that ends after the close keeps nothing.
  paged.keep(7, open_search("b"), &late);
  // The cookie string stays empty when nothing is kept, so there is no cookie to hand to the
  // client.
  EXPECT_TRUE(late.empty());
  EXPECT_EQ(paged.count(), 0u);
  // The next client of the slot starts empty, and a cookie of the earlier one means
  // nothing to it.
  paged.keep(9, open_search("c"), &cookie);
  EXPECT_EQ(paged.take(9, "x"), nullptr);
  EXPECT_EQ(paged.count(), 1u);
  // A client that left without a close (its slot taken by a later one) is forgotten.
  paged.keep(12, open_search("d"), &late);
  // The cookie here belongs to client 9, whose search was dropped when client 12 kept its own; the
  // count of 1 below is that of client 12.
  EXPECT_EQ(paged.take(12, cookie), nullptr);
  EXPECT_EQ(paged.count(), 1u);
  EXPECT_GT(paged.memory_size(), 0u);
}

}  // namespace
}  // namespace quarvel
