// One item of a modify request. A request's items are a std::vector<Modification> in
// request order, which frees its items, their types and values when it goes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ber/octet_string.h"

namespace quarvel {

inline constexpr int MOD_ADD = 0;
inline constexpr int MOD_DELETE = 1;
inline constexpr int MOD_REPLACE = 2;

// `op` is MOD_ADD, MOD_DELETE or MOD_REPLACE (bit 7 is a flag, cleared before use);
// `type` is canonical; `values` is absent only for a delete of the whole attribute.
struct Modification {
  int op = 0;
  std::string type;
  std::optional<ValueArray> values;
  // Set only on the last-modification items (modifiersname, modifytimestamp) that the
  // server adds itself; those skip the access check. Items from a client never have it.
  bool server_added = false;
};

// "add", "delete" or "replace" for an item's op (flag bit cleared), null for any other.
inline const char* modification_op_name(int op) {
  switch (op) {
    case MOD_ADD:
      return "add";
    case MOD_DELETE:
      return "delete";
    case MOD_REPLACE:
      return "replace";
    default:
      return nullptr;
  }
}

}  // namespace quarvel
