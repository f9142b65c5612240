// Search candidates: the entry ids a filter can match, computed from the indexes.
#include "backend/ldbm/candidates.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "algo/phonetic.h"
#include "backend/ldbm/index.h"
#include "backend/ldbm/index_spec.h"
#include "model/timestamp.h"

namespace quarvel {

namespace {

// String values are text up to their first NUL (canonicalisation may shorten a value
// in place without changing its size).
std::string_view text_of(const std::string& value) { return std::string_view(value.c_str()); }

// Narrows the running result of an intersection with the next list: the first list
// becomes the result, later ones are intersected with it. Returns false, leaving the
// result null, when the next list is null or the intersection is empty.
bool narrow(Backend* be, IdListPtr* running, IdListPtr next) {
  if (next == nullptr) {
    running->reset();
    return false;
  }
  *running = *running == nullptr ? std::move(next) : idlist_and(be, running->get(), next.get());
  return *running != nullptr;
}

}  // namespace

IdListPtr candidates_for_filter(Backend* be, const Filter* f) {
  if (f == nullptr) return nullptr;
  switch (f->choice) {
    case FILTER_AND:
    case FILTER_OR:
      return candidates_for_list(be, f->members, f->choice);
    case FILTER_NOT:
      // The operand's candidates are only a superset of its matches, so nothing can
      // be taken away from the entries a negation may match.
      return idlist_all(be);
    case FILTER_EQUALITY:
      return candidates_for_equality(be, f->ava);
    case FILTER_SUBSTRINGS:
      return candidates_for_substrings(be, f);
    case FILTER_GE:
    case FILTER_LE:
      return idlist_all(be);
    case FILTER_PRESENT:
      return candidates_for_presence(be, f->type);
    case FILTER_APPROX:
      return candidates_for_approx(be, f->ava);
    default:
      return nullptr;
  }
}

namespace {

// The union of the members' candidates, gathered and sorted once: merging each list
// into the running union in turn would cost the union's size per member.
IdListPtr candidates_for_or(Backend* be, const std::vector<std::unique_ptr<Filter>>& members) {
  std::vector<EntryId> ids;
  bool any = false;
  bool all = false;
  for (const std::unique_ptr<Filter>& member : members) {
    IdListPtr list = candidates_for_filter(be, member.get());
    if (list == nullptr) continue;
    any = true;
    if (list->is_all_ids()) all = true;
    if (!all) ids.insert(ids.end(), list->ids.begin(), list->ids.begin() + list->count);
  }
  if (!any) return nullptr;
  if (all) return idlist_all(be);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // At least one slot: a list of capacity 0 would be all-IDs.
  IdListPtr result = idlist_new(std::max<std::uint32_t>(1, static_cast<std::uint32_t>(ids.size())));
  std::copy(ids.begin(), ids.end(), result->ids.begin());
  result->count = static_cast<std::uint32_t>(ids.size());
  return result;
}

}  // namespace

IdListPtr candidates_for_list(Backend* be, const std::vector<std::unique_ptr<Filter>>& members,
                              uint32_t choice) {
  if (choice != FILTER_AND) return candidates_for_or(be, members);
  IdListPtr running;
  for (const std::unique_ptr<Filter>& member : members) {
    IdListPtr list = candidates_for_filter(be, member.get());
    if (choice == FILTER_AND) {
      if (!narrow(be, &running, std::move(list))) return nullptr;
    } else {
      running = idlist_or(be, running.get(), list.get());
    }
  }
  return running;
}

IdListPtr candidates_for_presence(Backend* be, const std::string& type) {
  return index_read_key(be, type, INDEX_PRESENCE, "*");
}

IdListPtr candidates_for_equality(Backend* be, const AttributeAssertion& ava) {
  // A time matches values of another form that name the same instant: its index
  // keys (the stored text) cannot find them.
  if (is_timestamp_type(ava.type)) return idlist_all(be);
  return index_read_key(be, ava.type, INDEX_EQUALITY, text_of(ava.value));
}

IdListPtr candidates_for_approx(Backend* be, const AttributeAssertion& ava) {
  IdListPtr running;
  for (const char* w = first_word(ava.value.c_str()); w != nullptr; w = next_word(w)) {
    std::string code = phonetic_code(w);
    // A word without a code has no key in the index; it narrows nothing.
    if (code.empty()) continue;
    if (!narrow(be, &running, index_read_key(be, ava.type, INDEX_APPROX, code))) return nullptr;
  }
  // Without any word the assertion matches every entry that has the attribute.
  if (running == nullptr) return idlist_all(be);
  return running;
}

IdListPtr candidates_for_substrings(Backend* be, const Filter* f) {
  IdListPtr running;
  // Each piece gives the list of its keys, or all-IDs when it is too short for a key.
  auto piece_list = [&](const std::string& value, char anchor) {
    std::string_view piece = text_of(value);
    size_t shortest = anchor == 0 ? 3 : 2;
    if (piece.size() < shortest) return idlist_all(be);
    return index_read_substring(be, f->substr_type, piece, anchor);
  };
  if (f->substr_initial.has_value() && !narrow(be, &running, piece_list(*f->substr_initial, '^'))) {
    return nullptr;
  }
  if (f->substr_final.has_value() && !narrow(be, &running, piece_list(*f->substr_final, '$'))) {
    return nullptr;
  }
  for (const std::string& any : f->substr_any) {
    if (!narrow(be, &running, piece_list(any, 0))) return nullptr;
  }
  return running;
}

}  // namespace quarvel
