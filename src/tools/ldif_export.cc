// The export of quarvel-ldif: every stored entry as LDIF, parents before their
// children (see ldif.h).
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/backend.h"
#include "backend/ldbm/ldbm_tool.h"
#include "model/dn.h"
#include "model/text_case.h"
#include "tools/ldif.h"
#include "tools/ldif_progress.h"

namespace quarvel {

int ldif_export(Backend* be, FILE* out, FILE* diag, size_t* count, std::string* error) {
  LdifProgress exported(diag, "exported");
  *count = 0;

  // Every stored entry with its parent, by id. Ids are parent-first for entries added
  // under an existing parent, but a rename of an ancestor (which leaves the stored DNs
  // below it as they were) can make an entry's parent DN name a later entry; so the
  // order is made from the DNs.
  struct Item {
    EntryId id;
    std::string dn;          // normal form
    std::string parent_key;  // upper-case normal form; empty without a parent
  };
  std::vector<Item> items;
  std::unordered_map<std::string, size_t> by_dn;
  // Every record of id2entry, whatever NEXTID says: an entry that cannot be read ends
  // the export, so that a backup never lacks an entry without saying so.
  std::vector<EntryId> ids;
  if (ldbm_entry_ids(be, &ids, error) != 0) return -1;
  auto unreadable = [&](EntryId id) {
    *error = "entry " + std::to_string(id) + " of " + ldbm_directory(be) +
             "/id2entry.db2 cannot be read; the export is not complete";
    return -1;
  };
  for (EntryId id : ids) {
    if (id == NO_ENTRY_ID) {
      *error = "id2entry.db2 of " + ldbm_directory(be) + " holds a key that is not an entry id";
      return -1;
    }
    Item item{id, "", ""};
    if (!ldbm_read_entry(be, id, [&](const Entry& e) { item.dn = e.dn; })) return unreadable(id);
    dn_normalize(item.dn);
    if (std::optional<std::string> parent = dn_parent_of(be->suffixes, item.dn)) {
      item.parent_key = std::move(*parent);
      dn_normalize_upper(item.parent_key);
    }
    std::string key = item.dn;
    string_upcase(key);
    if (!by_dn.emplace(std::move(key), items.size()).second && diag != nullptr) {
      std::fprintf(diag, "%s: warning: entry %u has the DN \"%s\" of an earlier entry\n", LDIF_TOOL,
                   id, item.dn.c_str());
    }
    items.push_back(std::move(item));
  }

  // Each entry after its ancestors: climb from it to the first ancestor already
  // placed, then place that chain top-down.
  std::vector<size_t> order;
  order.reserve(items.size());
  std::vector<char> placed(items.size(), 0);
  std::vector<size_t> chain;
  for (size_t i = 0; i < items.size(); ++i) {
    chain.clear();
    for (size_t cur = i; !placed[cur];) {
      placed[cur] = 1;
      chain.push_back(cur);
      const Item& item = items[cur];
      if (item.parent_key.empty()) break;
      auto it = by_dn.find(item.parent_key);
      if (it == by_dn.end()) {
        if (diag != nullptr) {
          std::fprintf(diag,
                       "%s: warning: the parent of entry %u \"%s\" is not in the database; "
                       "an import will refuse it\n",
                       LDIF_TOOL, item.id, item.dn.c_str());
        }
        break;
      }
      cur = it->second;
    }
    order.insert(order.end(), chain.rbegin(), chain.rend());
  }

  auto write = [&](const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), out) == text.size()) return true;
    *error = std::string("writing the output failed: ") + std::strerror(errno);
    return false;
  };
  std::string text = "version: 1\n";
  if (!write(text)) return -1;
  for (size_t index : order) {
    text.assign("\n");
    if (!ldbm_read_entry(be, items[index].id, [&](const Entry& e) { ldif_append_entry(&text, e); }))
      return unreadable(items[index].id);
    if (!write(text)) return -1;
    ++*count;
    exported.step(*count);
  }
  if (*count != ids.size()) {  // cannot happen: each record was read or the export ended
    *error = "id2entry.db2 of " + ldbm_directory(be) + " holds " + std::to_string(ids.size()) +
             " entries, " + std::to_string(*count) + " exported";
    return -1;
  }
  if (std::fflush(out) != 0) {
    *error = std::string("writing the output failed: ") + std::strerror(errno);
    return -1;
  }
  return 0;
}

}  // namespace quarvel
