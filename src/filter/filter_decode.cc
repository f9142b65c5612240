// Decoding search filters from BER (see filter_decode.h).
//
// A filter element is one of the LDAP filter alternatives, told apart by its tag:
//   A0 and / A1 or     SET OF Filter
//   A2 not             Filter
//   A3 = / A5 >= / A6 <= / A8 ~=   SEQUENCE { type, value }
//   A4 substrings      SEQUENCE { type, SEQUENCE OF { 80 initial | 81 any | 82 final } }
//   87 present         the type as the contents
#include "filter/filter_decode.h"

#include "ber/ber_decode.h"
#include "filter/filter_decode_test_support.h"
#include "model/attr.h"
#include "model/strarray.h"
#include "model/syntax.h"
#include "model/value.h"
#include "platform/debug_log.h"

namespace quarvel {
namespace {

constexpr int LEGACY_PROTOCOL = 30;

bool legacy(int protocol) { return protocol == LEGACY_PROTOCOL; }

// A value in the printable form: all of its bytes (the log escapes what is not printable),
// but never a password being tried.
std::string_view value_text(const std::string& type, const OctetString& v) {
  // The comparison is exact, so callers pass a type that has already been through
  // attr_type_canonicalize. Just the printable form is masked; the filter keeps the real value.
  return type == "userpassword" ? std::string_view("***") : std::string_view(v);
}

// Declared ahead because decoding is mutually recursive: decode_node comes back here for the
// operand of a NOT and, through get_filter_list, for the members of an AND or OR.
int decode_filter(int protocol, BerBuffer* ber, std::unique_ptr<Filter>* out, std::string* text,
                  int depth);

// Decodes one node into f and its printable form into text. Returns the result code.
int decode_node(int protocol, BerBuffer* ber, Filter* f, std::string* text, int depth) {
  uint32_t tag = ber_peek_tag(ber, nullptr);
  // Drops the additional header around these alternatives. AND, OR and substrings are left out
  // because get_filter_list and get_substring_filter skip theirs, and NOT because its case below
  // skips a header for both protocols.
  if (legacy(protocol) &&
      (tag == 0x87 || tag == 0xA3 || tag == 0xA5 || tag == 0xA6 || tag == 0xA7 || tag == 0xA8)) {
    ber_get_header(ber, nullptr);
    // Rewritten before choice is stored, so the rest of the program sees one tag for presence.
    if (tag == 0xA7) tag = FILTER_PRESENT;
  }
  f->choice = tag;
  switch (tag) {
    case FILTER_EQUALITY:
    case FILTER_GE:
    case FILTER_LE:
    case FILTER_APPROX: {
      const char* word = tag == FILTER_EQUALITY ? "EQUALITY\n"
                         : tag == FILTER_GE     ? "GE\n"
                         : tag == FILTER_LE     ? "LE\n"
                                                : "APPROX\n";
      const char* op = tag == FILTER_EQUALITY ? "="
                       : tag == FILTER_GE     ? ">="
                       : tag == FILTER_LE     ? "<="
                                              : "~=";
      debug_log(LOG_FILTER, "%s", word);
      int rc = get_ava(ber, &f->ava);
      if (rc != 0) return rc;
      std::string_view value = value_text(f->ava.type, f->ava.value);
      // The 5 spare bytes cover the two parentheses and an operator of at most two characters.
      text->reserve(f->ava.type.size() + value.size() + 5);
      *text = "(";
      *text += f->ava.type;
      *text += op;
      *text += value;
      *text += ")";
      return 0;
    }
    case FILTER_PRESENT:
      debug_log(LOG_FILTER, "PRESENT\n");
      if (ber_scanf(ber, "a", &f->type) == BER_ERROR) return 2;
      attr_type_canonicalize(f->type);
      *text = "(" + f->type + "=*)";
      return 0;
    case FILTER_SUBSTRINGS:
      debug_log(LOG_FILTER, "SUBSTRINGS\n");
      return get_substring_filter(protocol, ber, f, text);
    case FILTER_AND:
    case FILTER_OR: {
      debug_log(LOG_FILTER, tag == FILTER_AND ? "AND\n" : "OR\n");
      std::string list;
      // The members sit one level below this node; get_filter_list passes the depth on unchanged.
      int rc = get_filter_list(protocol, ber, &f->members, &list, depth + 1);
      if (rc != 0) return rc;
      *text = (tag == FILTER_AND ? "(&" : "(|") + list + ")";
      return 0;
    }
    case FILTER_NOT: {
      debug_log(LOG_FILTER, "NOT\n");
      // Steps over the NOT's own header, so the operand is the next element to decode.
      ber_get_header(ber, nullptr);
      std::unique_ptr<Filter> inner;
      std::string inner_text;
      int rc = decode_filter(protocol, ber, &inner, &inner_text, depth + 1);
      if (rc != 0) return rc;
      f->members.push_back(std::move(inner));
      *text = "(!" + inner_text + ")";
      return 0;
    }
    default:
      debug_log(LOG_ANY, "unknown filter type %d\n", static_cast<int>(tag));
      return 2;
  }
}

// get_filter at a nesting depth (1 for the outermost filter).
int decode_filter(int protocol, BerBuffer* ber, std::unique_ptr<Filter>* out, std::string* text,
                  int depth) {
  debug_log(LOG_FILTER, "begin get_filter\n");
  out->reset();
  text->clear();
  int rc;
  // Bounds the recursion a client can cause. In (!(cn=x)) the NOT is at depth 1 and the equality
  // at 2; depth FILTER_MAX_DEPTH itself is still accepted.
  if (depth > FILTER_MAX_DEPTH) {
    debug_log(LOG_ANY, "filter nested deeper than %d levels\n", FILTER_MAX_DEPTH);
    rc = 2;
  } else {
    // Node and text are built in locals and moved out on success, so a failure at any level leaves
    // the caller's results empty and frees the partial tree.
    auto f = std::make_unique<Filter>();
    std::string s;
    rc = decode_node(protocol, ber, f.get(), &s, depth);
    if (rc == 0) {
      *out = std::move(f);
      *text = std::move(s);
    }
  }
  debug_log(LOG_FILTER, "end get_filter %d\n", rc);
  return rc;
}

}  // namespace

int get_filter(int protocol, BerBuffer* ber, std::unique_ptr<Filter>* filter, std::string* text) {
  return decode_filter(protocol, ber, filter, text, 1);
}

// Appends to list and text without clearing them, so callers pass empty ones. After a failure they
// may hold the members decoded so far; decode_filter discards these with the node.
int get_filter_list(int protocol, BerBuffer* ber, std::vector<std::unique_ptr<Filter>>* list,
                    std::string* text, int depth) {
  debug_log(LOG_FILTER, "begin get_filter_list\n");
  if (legacy(protocol)) ber_get_header(ber, nullptr);
  uint32_t len = 0;
  size_t last = 0;
  for (uint32_t tag = ber_first_member(ber, &len, &last); tag != BER_ERROR;
       tag = ber_next_member(ber, &len, last)) {
    std::unique_ptr<Filter> member;
    std::string member_text;
    int rc = decode_filter(protocol, ber, &member, &member_text, depth);
    if (rc != 0) return rc;
    list->push_back(std::move(member));
    *text += member_text;
  }
  // The loop ends on BER_ERROR both after the last member and on a damaged one; this check tells
  // the two apart.
  if (!ber_members_complete(ber, last)) return 2;
  debug_log(LOG_FILTER, "end get_filter_list\n");
  return 0;
}

// Builds the printable form piece by piece: initial "ab", any "cd" and final "ef" on cn give
// "(cn=ab", then "*cd", then "*ef" and the closing parenthesis. The caller's text is set only on
// success.
int get_substring_filter(int protocol, BerBuffer* ber, Filter* f, std::string* text) {
  debug_log(LOG_FILTER, "begin get_substring_filter\n");
  if (legacy(protocol)) ber_get_header(ber, nullptr);
  // Opens the sequence and reads the type, leaving the read position at the list of pieces.
  if (ber_scanf(ber, "{a", &f->substr_type) == BER_ERROR) return 2;
  attr_type_canonicalize(f->substr_type);
  const int syntax = attr_type_syntax(f->substr_type);
  f->substr_initial.reset();
  f->substr_any.clear();
  f->substr_final.reset();
  std::string s = "(" + f->substr_type + "=";
  // Legacy clients wrap each piece's value once more, so the format opens and closes that wrapper.
  const char* value_format = legacy(protocol) ? "{a}" : "a";
  uint32_t len = 0;
  size_t last = 0;
  for (uint32_t tag = ber_first_member(ber, &len, &last); tag != BER_ERROR;
       tag = ber_next_member(ber, &len, last)) {
    std::string value;
    if (ber_scanf(ber, value_format, &value) == BER_ERROR) return 2;
    // An empty piece gets 21, a complaint about the value, where a malformed encoding gets 2.
    if (value.empty()) return 21;
    value_canonicalize(&value, syntax);
    switch (tag) {
      // The second tag of each pair is the first with the BER constructed bit (0x20) set, as on a
      // wrapped piece.
      case 0x80:
      case 0xA0:
        debug_log(LOG_FILTER, "  INITIAL\n");
        // At most one initial piece is allowed, and likewise one final piece; any pieces may
        // repeat.
        if (f->substr_initial) return 2;
        // The text is extended before the move below, because value_text may return a view into
        // value.
        s += value_text(f->substr_type, value);
        f->substr_initial = std::move(value);
        break;
      case 0x81:
      case 0xA1:
        debug_log(LOG_FILTER, "  ANY\n");
        s += "*";
        s += value_text(f->substr_type, value);
        strarray_add(&f->substr_any, std::move(value));
        break;
      case 0x82:
      case 0xA2:
        debug_log(LOG_FILTER, "  FINAL\n");
        if (f->substr_final) return 2;
        s += "*";
        s += value_text(f->substr_type, value);
        f->substr_final = std::move(value);
        break;
      default:
        debug_log(LOG_FILTER, "  unknown type\n");
        return 2;
    }
  }
  if (!ber_members_complete(ber, last)) return 2;
  // Without a final piece the pattern is open at the end: initial "ab" alone prints as "(cn=ab*)".
  if (!f->substr_final) s += "*";
  s += ")";
  *text = std::move(s);
  debug_log(LOG_FILTER, "end get_substring_filter\n");
  return 0;
}

int get_ava(BerBuffer* ber, AttributeAssertion* ava) {
  if (ber_scanf(ber, "{ao}", &ava->type, &ava->value) == BER_ERROR) {
    debug_log(LOG_ANY, "  get_ava ber_scanf\n");
    return 2;
  }
  // The type comes first, because its canonical form is what the syntax lookup for the value uses.
  attr_type_canonicalize(ava->type);
  value_canonicalize(&ava->value, attr_type_syntax(ava->type));
  return 0;
}

}  // namespace quarvel
