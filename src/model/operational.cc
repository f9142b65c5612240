// The operational attribute types (see operational.h).
#include "model/operational.h"

#include "model/text_case.h"

namespace quarvel {

// Scans nine fixed names and compares whole strings without regard to ASCII case, so any casing
// matches but a longer or shorter name does not.
bool attr_is_operational(std::string_view type) {
  static constexpr const char* kTypes[] = {
      "creatorsname",  "createtimestamp", "modifiersname", "modifytimestamp", "subschemasubentry",
      "objectclasses", "attributetypes",  "matchingrules", "ldapsyntaxes",
  };
  for (const char* t : kTypes) {
    if (ascii_caseeq(type, t)) return true;
  }
  return false;
}

}  // namespace quarvel
