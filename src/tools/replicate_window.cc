// The order rules of the changes in flight to one replica (see tools/replicate_window.h).
#include "tools/replicate_window.h"

#include <algorithm>
#include <optional>

#include "backend/replog.h"
#include "model/dn.h"

namespace quarvel {

namespace {

// Takes dn by value because it is normalised in place, read for its parent and only then moved
// into entries. A DN for which dn_parent_of gives nothing adds an entry but no parent.
void add_with_parent(ChangeScope* scope, std::string dn) {
  dn_normalize_upper(dn);
  if (std::optional<std::string> parent = dn_parent_of({}, dn)) {
    scope->parents.push_back(std::move(*parent));
  }
  scope->entries.push_back(std::move(dn));
}

bool any_in(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  }
  return false;
}

// True when an entry or parent of a lies in one of b's subtrees.
bool within_subtrees(const ChangeScope& a, const ChangeScope& b) {
  for (const std::string& root : b.subtrees) {
    for (const std::string& x : a.entries) {
      if (dn_within(x, root)) return true;
    }
    for (const std::string& x : a.parents) {
      if (dn_within(x, root)) return true;
    }
  }
  return false;
}

}  // namespace

ChangeScope change_scope(const ReplogRecord& rec) {
  ChangeScope scope;
  add_with_parent(&scope, rec.dn);
  scope.adds = rec.changetype == "add";
  if (rec.changetype == "delete") {
    scope.subtrees.push_back(scope.entries.front());
  } else if (rec.changetype == "modrdn") {
    scope.subtrees.push_back(scope.entries.front());
    std::string superior;
    if (rec.new_superior) {
      superior = *rec.new_superior;
      dn_normalize_upper(superior);
    } else if (!scope.parents.empty()) {
      superior = scope.parents.front();
    }
    // Without a new superior the entry stays under its old parent: cn=a,o=t renamed to cn=b gives
    // cn=b,O=T, normalised in the next call. An empty superior leaves the bare RDN, without a
    // trailing comma.
    std::string new_dn = superior.empty() ? rec.new_rdn : rec.new_rdn + "," + superior;
    add_with_parent(&scope, new_dn);
    // The last entry is the new DN just added, so changes below the new name wait too.
    scope.subtrees.push_back(scope.entries.back());
  }
  return scope;
}

// A shared parent alone is no conflict: modifies of cn=a,o=t and cn=b,o=t go side by side. Parents
// and subtrees are checked both ways, so the order of the arguments does not matter.
bool changes_conflict(const ChangeScope& a, const ChangeScope& b) {
  return (a.adds && b.adds) || any_in(a.entries, b.entries) || any_in(a.parents, b.entries) ||
         any_in(b.parents, a.entries) || within_subtrees(a, b) || within_subtrees(b, a);
}

}  // namespace quarvel
