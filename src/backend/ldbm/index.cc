// Attribute indexes: writing the keys of values and reading the lists of keys.
#include "backend/ldbm/index.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "algo/avl.h"
#include "algo/phonetic.h"
#include "backend/ldbm/index_spec.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_txn.h"
#include "model/attr.h"
#include "model/dn.h"
#include "model/entry.h"
#include "model/syntax.h"
#include "model/text_case.h"
#include "model/value.h"

namespace quarvel {

namespace {

// Values up to this size (with their NUL and one spare byte) are canonicalised in a
// stack buffer.
constexpr size_t kValueBufferSize = 512;

// The text up to its first NUL: keys are NUL-terminated, so a piece ends there.
std::string_view text_of(std::string_view piece) {
  size_t nul = piece.find('\0');
  return nul == std::string_view::npos ? piece : piece.substr(0, nul);
}

// The NUL-terminated key of kind and piece: the prefix (if any), the piece, a NUL.
std::string make_key(int kind, std::string_view piece) {
  std::string key;
  char prefix = index_key_prefix(kind);
  if (prefix != 0) key.push_back(prefix);
  key.append(text_of(piece));
  key.push_back('\0');
  return key;
}

// Matches an IndexSpec by name, ignoring case. The lookup does not depend on the
// order the tree was built with.
int spec_name_matches(const void* key, const void* data) {
  const auto* name = static_cast<const std::string_view*>(key);
  const auto* def = static_cast<const IndexSpec*>(data);
  return ascii_caseeq(*name, def->attr) ? 0 : 1;
}

const IndexSpec* find_spec(const LdbmPrivate* li, std::string_view name) {
  return static_cast<const IndexSpec*>(avl_find_linear(li->index_specs, &name, spec_name_matches));
}

bool is_letter_or_digit(char c) {
  return ascii_isdigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A numeric object identifier: digit runs separated by single dots.
bool is_numeric_oid(std::string_view name) {
  bool digit_seen = false;
  for (char c : name) {
    if (ascii_isdigit(c)) {
      digit_seen = true;
    } else if (c == '.' && digit_seen) {
      digit_seen = false;
    } else {
      return false;
    }
  }
  return digit_seen;
}

// The canonical form of a type name, as used for its file.
std::string canonical_type(std::string_view type) {
  std::string canonical(type);
  attr_type_canonicalize(canonical);
  return canonical;
}

}  // namespace

char index_key_prefix(int kind) {
  switch (kind) {
    case INDEX_EQUALITY:
      return '=';
    case INDEX_APPROX:
      return '~';
    case INDEX_SUBSTRING:
      return '*';
    default:
      return 0;
  }
}

bool index_type_is_file_name(const LdbmPrivate* li, std::string_view type) {
  if (type.empty() || type.find('\0') != std::string_view::npos) return false;
  if (type.find('.') != std::string_view::npos) {
    if (!is_numeric_oid(type)) return false;
  } else {
    for (char c : type) {
      if (!is_letter_or_digit(c) && c != '-') return false;
    }
  }
  // The entry store's own files are never index files (id2children is: it is the
  // equality index of the pseudo-attribute id2children).
  if (ascii_caseeq(type, "id2entry") || ascii_caseeq(type, "dn2id")) return false;
  // The file name has to fit a directory entry, and the path the open-file cache.
  size_t name_size = type.size() + std::strlen(DB_FILE_SUFFIX);
  if (name_size > 255) return false;
  return li->directory.size() + 1 + name_size <= DB_MAX_PATH;
}

void index_masks_for(LdbmPrivate* li, std::string_view type, int* mask, int* syntax) {
  *mask = 0;
  *syntax = ValueSyntax::CaseIgnore;
  if (const IndexSpec* def = find_spec(li, type)) {
    *mask = def->mask;
    *syntax = def->syntax;
  } else if (const IndexSpec* fallback = find_spec(li, "default")) {
    *mask = fallback->mask;
    *syntax = attr_type_syntax(type);
  } else {
    return;
  }
  // Only the presence key is written for binary values, so only presence can be read.
  if ((*syntax & ValueSyntax::Binary) != 0) *mask &= INDEX_PRESENCE;
  if ((*mask & (INDEX_PRESENCE | INDEX_EQUALITY | INDEX_APPROX | INDEX_SUBSTRING)) == 0) {
    *mask = 0;
    return;
  }
  if (!index_type_is_file_name(li, canonical_type(type))) *mask = 0;
}

int index_write_key(Backend* be, DbCacheSlot* slot, LdbmTxn* txn, std::string_view /*type*/,
                    int kind, std::string_view piece, EntryId id) {
  std::string key = make_key(kind, piece);
  return idlist_add_to_key(be, slot, txn, key.data(), static_cast<std::uint32_t>(key.size()), id);
}

std::string index_value_keys(LdbmPrivate* li, std::string_view type, const ValueArray& values,
                             const IndexKeyVisitor& visit) {
  int mask = 0;
  int syntax = 0;
  index_masks_for(li, type, &mask, &syntax);
  if (mask == 0) return std::string();

  std::string key;
  auto emit = [&](int kind, std::string_view piece) {
    key.clear();
    if (char prefix = index_key_prefix(kind); prefix != 0) key.push_back(prefix);
    key.append(text_of(piece));
    key.push_back('\0');
    visit(key);
  };
  char small[kValueBufferSize];
  std::string large;
  for (const OctetString& value : values) {
    if ((mask & INDEX_PRESENCE) != 0) emit(INDEX_PRESENCE, "*");
    if ((syntax & ValueSyntax::Binary) != 0) break;

    char* text;
    if (value.size() + 2 <= kValueBufferSize) {
      text = small;
    } else {
      large.assign(value.size() + 1, '\0');
      text = large.data();
    }
    std::memcpy(text, value.data(), value.size());
    text[value.size()] = '\0';
    value_canonicalize(text, syntax);
    std::string_view canon(text);  // up to the first NUL
    size_t n = canon.size();

    if ((mask & INDEX_EQUALITY) != 0) emit(INDEX_EQUALITY, canon);
    if ((mask & INDEX_APPROX) != 0) {
      for (const char* w = first_word(text); w != nullptr; w = next_word(w)) {
        std::string code = phonetic_code(w);
        if (!code.empty()) emit(INDEX_APPROX, code);
      }
    }
    if ((mask & INDEX_SUBSTRING) != 0 && n > 1) {
      std::string piece = "^";
      piece.append(canon.substr(0, 2));
      emit(INDEX_SUBSTRING, piece);
      piece.assign(canon.substr(n - 2, 2));
      piece.push_back('$');
      emit(INDEX_SUBSTRING, piece);
      for (size_t p = 0; p + 3 <= n; ++p) emit(INDEX_SUBSTRING, canon.substr(p, 3));
    }
  }
  return canonical_type(type);
}

void index_entry_keys(LdbmPrivate* li, const Entry* e, const IndexEntryKeyVisitor& visit) {
  auto one_type = [&](std::string_view type, const ValueArray& values) {
    int mask = 0;
    int syntax = 0;
    index_masks_for(li, type, &mask, &syntax);
    if (mask == 0) return;
    const std::string file = canonical_type(type);
    index_value_keys(li, type, values, [&](std::string_view key) { visit(file, key); });
  };
  std::string dn(text_of(e->dn));
  dn_normalize_upper(dn);
  one_type("dn", ValueArray{dn});
  for (const Attribute* a = e->attrs.get(); a != nullptr; a = a->next.get()) {
    one_type(a->type, a->values);
  }
}

int index_write_values(Backend* be, LdbmTxn* txn, std::string_view type, const ValueArray& values,
                       EntryId id, bool new_id) {
  LdbmPrivate* li = ldbm_private(be);
  int mask = 0;
  int syntax = 0;
  index_masks_for(li, type, &mask, &syntax);
  if (mask == 0) return 0;

  DbSlotRef slot_ref = dbcache_hold(be, canonical_type(type), DB_FILE_SUFFIX, DB_OPEN_FLAGS, txn);
  if (!slot_ref) return -1;
  DbCacheSlot* slot = slot_ref.get();
  // Every key first, then the writes in key order: the pages of the file are then
  // locked in their order by every update, which keeps concurrent updates from meeting
  // in deadlocks inside one file, and a key that several values give is written once.
  std::vector<std::string> keys;
  index_value_keys(li, type, values, [&](std::string_view key) { keys.emplace_back(key); });
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const std::string& key : keys) {
    idlist_add_in_txn(be, slot, txn, key.data(), static_cast<std::uint32_t>(key.size()), id,
                      new_id);
  }
  return 0;
}

int index_write_entry(Backend* be, LdbmTxn* txn, const Entry* e) {
  // The files in the order of their names, as every update writes them (see
  // index_write_values).
  std::vector<std::pair<std::string, ValueArray>> types;
  std::string dn(text_of(e->dn));
  dn_normalize_upper(dn);
  types.emplace_back("dn", ValueArray{dn});
  if (entry_is_packed(*e)) {
    for (AttrRef a : entry_attrs(*e)) {
      types.emplace_back(canonical_type(a.type), a.values.to_array());
    }
  } else {
    for (const Attribute* a = e->attrs.get(); a != nullptr; a = a->next.get()) {
      types.emplace_back(canonical_type(a->type), a->values);
    }
  }
  std::stable_sort(types.begin(), types.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [type, values] : types) {
    int rc = index_write_values(be, txn, type, values, e->id, true);
    if (rc != 0) return rc;
  }
  return 0;
}

int index_write_mods(Backend* be, LdbmTxn* txn, const std::vector<Modification>& mods, EntryId id) {
  // The values of each type together, the files in the order of their names.
  std::map<std::string, ValueArray> by_type;
  for (const Modification& mod : mods) {
    int op = mod.op & ~0x80;
    if (op != MOD_ADD && op != MOD_REPLACE) continue;
    if (!mod.values.has_value()) continue;
    ValueArray& values = by_type[canonical_type(mod.type)];
    values.insert(values.end(), mod.values->begin(), mod.values->end());
  }
  for (const auto& [type, values] : by_type) {
    int rc = index_write_values(be, txn, type, values, id);
    if (rc != 0) return rc;
  }
  return 0;
}

IdListPtr index_read_key(Backend* be, std::string_view type, int kind, std::string_view piece) {
  int mask = 0;
  int syntax = 0;
  index_masks_for(ldbm_private(be), type, &mask, &syntax);
  if ((mask & kind) == 0) return idlist_all(be);

  DbSlotRef slot = dbcache_hold(be, canonical_type(type), DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  if (!slot) return nullptr;
  std::string key = make_key(kind, piece);
  return idlist_read_key(be, slot.get(), key.data(), static_cast<std::uint32_t>(key.size()));
}

IdListPtr index_read_substring(Backend* be, std::string_view type, std::string_view piece,
                               char anchor) {
  piece = text_of(piece);
  size_t n = piece.size();
  IdListPtr result;
  // A piece too short for any key says nothing about the entries.
  if ((anchor != 0 && n < 2) || (anchor == 0 && n < 3)) return idlist_all(be);
  if (anchor == '^' || anchor == '$') {
    std::string key;
    if (anchor == '^') {
      key = "^";
      key.append(piece.substr(0, 2));
    } else {
      key.assign(piece.substr(n - 2, 2));
      key.push_back('$');
    }
    result = index_read_key(be, type, INDEX_SUBSTRING, key);
    if (result == nullptr) return nullptr;
  }
  for (size_t p = 0; p + 3 <= n; ++p) {
    IdListPtr list = index_read_key(be, type, INDEX_SUBSTRING, piece.substr(p, 3));
    if (list == nullptr) return nullptr;
    if (result == nullptr) {
      result = std::move(list);
    } else {
      result = idlist_and(be, result.get(), list.get());
      if (result == nullptr) return nullptr;
    }
  }
  return result;
}

}  // namespace quarvel
