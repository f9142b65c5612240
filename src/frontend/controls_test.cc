// Tests of the version 3 controls element: what is accepted, what is malformed, and
// which critical control is reported.
#include "frontend/controls.h"

#include <gtest/gtest.h>

#include "ber/ber.h"
#include "frontend/frontend_test_util.h"

namespace quarvel {
namespace {

using fetest::octets;
using fetest::tlv;

// Feeds messages built from BER pieces to the controls decoder and check, and compares the
// verdict, the control named and the read position afterwards. This helper wraps an OID and any
// further members in a SEQUENCE; the cases put the results in an outer element and append it to a
// small request. The size of that request is the offset where decoding starts. Malformed cases use
// the wrong tag or order, or raw bytes with false lengths.
std::string control(const std::string& oid, const std::string& rest = "") {
  return tlv(0x30, octets(oid) + rest);
}
const std::string kTrue = tlv(0x01, "\xff");
// Built by count because a plain "\0" literal would convert to an empty string and lose the
// content byte.
const std::string kFalse = tlv(0x01, std::string(1, '\0'));

TEST(ControlsCheckTest, DecodesWhatFollowsTheRequest) {
  const std::string request = tlv(0x42, "");  // an unbind: the controls start after it
  // The two overrun cases fail at different bounds. In "member overruns" the SEQUENCE claims 16
  // bytes and 3 follow. In "string overruns its member" the SEQUENCE claims 2 bytes, just enough
  // for the string's header, while the 5 characters still fit the outer element, so only the check
  // against the member's own end can catch it.
  struct Case {
    const char* name;
    std::string controls;
    ControlsCheck want;
    const char* type;  // reported critical control
  } cases[] = {
      {"none", "", ControlsCheck::kNone, ""},
      {"empty", tlv(0xa0, ""), ControlsCheck::kNone, ""},
      {"non-critical", tlv(0xa0, control("1.2.3")), ControlsCheck::kNone, ""},
      {"false with value", tlv(0xa0, control("1.2.3", kFalse + octets("v"))), ControlsCheck::kNone,
       ""},
      {"value only", tlv(0xa0, control("1.2.3", octets("v"))), ControlsCheck::kNone, ""},
      {"critical", tlv(0xa0, control("1.2.3", kTrue)), ControlsCheck::kCriticalUnsupported,
       "1.2.3"},
      {"first critical named",
       tlv(0xa0,
           control("1.1.1") + control("1.2.4", kTrue + octets("v")) + control("1.2.5", kTrue)),
       ControlsCheck::kCriticalUnsupported, "1.2.4"},
      {"wrong tag", tlv(0xa1, control("1.2.3")), ControlsCheck::kMalformed, ""},
      {"member not a sequence", tlv(0xa0, octets("1.2.3")), ControlsCheck::kMalformed, ""},
      {"empty type", tlv(0xa0, control("")), ControlsCheck::kMalformed, ""},
      {"no type", tlv(0xa0, tlv(0x30, kTrue)), ControlsCheck::kMalformed, ""},
      {"value before criticality", tlv(0xa0, control("1.2.3", octets("v") + kTrue)),
       ControlsCheck::kMalformed, ""},
      {"member overruns", tlv(0xa0, std::string("\x30\x10\x04\x01x", 5)), ControlsCheck::kMalformed,
       ""},
      {"string overruns its member", tlv(0xa0, std::string("\x30\x02\x04\x05", 4) + "1.2.3"),
       ControlsCheck::kMalformed, ""},
      {"junk after", tlv(0xa0, control("1.2.3")) + octets("x"), ControlsCheck::kMalformed, ""},
  };
  for (const Case& c : cases) {
    BerBuffer ber;
    ber_init_read(&ber, request + c.controls);
    std::string type;
    EXPECT_EQ(controls_check(&ber, request.size(), &type), c.want) << c.name;
    // The type stays empty unless a critical control is refused, for malformed input too.
    EXPECT_EQ(type, c.type) << c.name;
    // The read position was 0 before the call and must be 0 again, whatever the verdict.
    EXPECT_EQ(ber.pos, 0u) << c.name;
  }
}

TEST(ControlsCheckTest, SearchesOfVersion3ConnectionsSupportPagingAndSort) {
  const std::string request = tlv(0x42, "");
  const std::string paged = control("1.2.840.113556.1.4.319", kTrue + octets("v"));
  const std::string sort = control("1.2.840.113556.1.4.473", kTrue + octets("v"));
  struct Case {
    const char* name;
    std::string controls;
    // False passes a null predicate, as for any request other than a version 3 search; the same
    // paged control is then refused.
    bool supported;  // checked as a search of a version 3 connection
    ControlsCheck want;
    const char* type;
  } cases[] = {
      {"paged", tlv(0xa0, paged), true, ControlsCheck::kNone, ""},
      {"paged and sort", tlv(0xa0, sort + paged), true, ControlsCheck::kNone, ""},
      {"paged, then unknown", tlv(0xa0, paged + control("1.2.3", kTrue)), true,
       ControlsCheck::kCriticalUnsupported, "1.2.3"},
      {"sort response oid is no request", tlv(0xa0, control("1.2.840.113556.1.4.474", kTrue)), true,
       ControlsCheck::kCriticalUnsupported, "1.2.840.113556.1.4.474"},
      {"paged elsewhere", tlv(0xa0, paged), false, ControlsCheck::kCriticalUnsupported,
       "1.2.840.113556.1.4.319"},
  };
  for (const Case& c : cases) {
    BerBuffer ber;
    ber_init_read(&ber, request + c.controls);
    std::string type;
    // The controls here are critical, so each case depends on the predicate. With paged results
    // followed by 1.2.3, the first is accepted and the search goes on to name the second.
    EXPECT_EQ(controls_check(&ber, request.size(), &type,
                             c.supported ? search_control_supported : nullptr),
              c.want)
        << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
}

TEST(ControlsDecodeTest, KeepsTypesCriticalityAndValues) {
  const std::string request = tlv(0x42, "");
  BerBuffer ber;
  // The value holds a zero byte in the middle, and its length of 3 is given explicitly, so a
  // decoder that treated it as a C string would return just "a". The second control has neither
  // boolean nor value and shows the defaults.
  ber_init_read(&ber, request + tlv(0xa0, control("1.2.3", kTrue + octets(std::string("a\0b", 3))) +
                                              control("1.2.4")));
  std::vector<RequestControl> got;
  ASSERT_TRUE(controls_decode(&ber, request.size(), &got));
  // Stops the test on a wrong count, since the lines below index both elements.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "1.2.3");
  EXPECT_TRUE(got[0].critical);
  EXPECT_TRUE(got[0].has_value);
  EXPECT_EQ(got[0].value, std::string("a\0b", 3));
  EXPECT_EQ(got[1].type, "1.2.4");
  EXPECT_FALSE(got[1].critical);
  EXPECT_FALSE(got[1].has_value);
  EXPECT_EQ(ber.pos, 0u);
}

}  // namespace
}  // namespace quarvel
