// Attribute descriptions: the one check of attribute type names.
#include "model/attr_desc.h"

#include "model/text_case.h"

namespace quarvel {
namespace {

bool ascii_isalpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool keychar(char c) { return ascii_isalpha(c) || ascii_isdigit(c) || c == '-'; }

// A name: a letter, then letters, digits and hyphens.
bool valid_name(std::string_view s) {
  if (s.empty() || !ascii_isalpha(s[0])) return false;
  for (char c : s) {
    if (!keychar(c)) return false;
  }
  return true;
}

// Digits in groups separated by single dots, none empty.
bool valid_oid(std::string_view s) {
  if (s.empty()) return false;
  bool digit_before = false;
  for (char c : s) {
    if (c == '.') {
      if (!digit_before) return false;
      digit_before = false;
    } else if (ascii_isdigit(c)) {
      digit_before = true;
    } else {
      return false;
    }
  }
  return digit_before;
}

}  // namespace

bool attr_desc_valid(std::string_view type) {
  size_t semi = type.find(';');
  std::string_view base = type.substr(0, semi);
  if (!valid_name(base) && !valid_oid(base)) return false;
  while (semi != std::string_view::npos) {
    type.remove_prefix(semi + 1);
    semi = type.find(';');
    std::string_view option = type.substr(0, semi);
    if (option.empty()) return false;
    for (char c : option) {
      if (!keychar(c)) return false;
    }
  }
  return true;
}

bool attr_type_storable(std::string_view type) {
  return attr_desc_valid(type) && !ascii_caseeq(type, "dn");
}

}  // namespace quarvel
