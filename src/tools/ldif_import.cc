// The import of quarvel-ldif: every record of an LDIF text checked against the database
// and the records before it, then stored the way an add stores a new entry (see ldif.h).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "backend/backend.h"
#include "backend/ldbm/ldbm_tool.h"
#include "model/dn.h"
#include "model/schema.h"
#include "model/settings.h"
#include "model/text_case.h"
#include "tools/ldif.h"
#include "tools/ldif_progress.h"

namespace quarvel {

namespace {

// Checks one record of an import against the database and the records before it
// (seen: upper-case normal DN -> line). Returns 0 and records the DN in seen, or -1
// with *error set.
int check_record(Backend* be, const LdifRecord& rec, std::unordered_map<std::string, int>* seen,
                 FILE* diag, std::string* error) {
  std::string at = ldif_line_prefix(rec.line);
  std::string norm = rec.dn;
  dn_normalize(norm);
  if (norm.empty()) {
    *error = at + "the DN \"" + rec.dn + "\" is empty";
    return -1;
  }
  if (backend_select(norm) != be) {
    *error = at + "the DN \"" + rec.dn + "\" is not served by this database";
    return -1;
  }
  std::string key = norm;
  string_upcase(key);
  if (auto it = seen->find(key); it != seen->end()) {
    *error =
        at + "duplicate DN \"" + rec.dn + "\" (also at line " + std::to_string(it->second) + ")";
    return -1;
  }
  if (ldbm_entry_id(be, norm) != NO_ENTRY_ID) {
    *error = at + "the DN \"" + rec.dn + "\" is already in the database";
    return -1;
  }
  if (std::optional<std::string> parent = dn_parent_of(be->suffixes, norm)) {
    std::string parent_key = *parent;
    dn_normalize_upper(parent_key);
    if (seen->find(parent_key) == seen->end()) {
      if (!ldbm_entry_exists(be, *parent)) {
        *error = at + "the parent \"" + *parent + "\" of \"" + rec.dn +
                 "\" is neither in the database nor earlier in the input";
        return -1;
      }
    }
  }
  for (const LdifValue& v : rec.values) {
    if (v.value.empty() && diag != nullptr) {
      std::fprintf(diag, "%s: line %d: warning: empty value of \"%s\" left out\n", LDIF_TOOL,
                   v.line, v.type.c_str());
    }
  }
  if (schema_check) {
    std::unique_ptr<Entry> e = ldif_record_to_entry(rec, error, false);
    if (e == nullptr) return -1;
    if (std::string why; schema_check_entry(e.get(), &why) != 0) {
      *error = at + "the entry \"" + rec.dn + "\" violates the schema: " + why +
               " (schemacheck is on; " + LDIF_NO_SCHEMA_CHECK + " skips the check)";
      return -1;
    }
  }
  seen->emplace(std::move(key), rec.line);
  return 0;
}

// What went wrong when storing a record stopped at step.
const char* store_failure(NewEntryStep step) {
  switch (step) {
    case NewEntryStep::kParent:
      return "its parent cannot be read";
    case NewEntryStep::kChildren:
      return "the children list (id2children) cannot be written";
    case NewEntryStep::kIndex:
      return "an index cannot be written";
    case NewEntryStep::kDnTaken:
      return "its DN is already in dn2id";
    case NewEntryStep::kDn2id:
      return "dn2id cannot be written";
    case NewEntryStep::kId2entry:
      return "id2entry cannot be written";
    case NewEntryStep::kCommit:
      return "the commit failed";
    default:
      return nullptr;
  }
}

}  // namespace

int ldif_import(Backend* be, std::string_view input, FILE* diag, LdifImportResult* result,
                std::string* error) {
  auto start = std::chrono::steady_clock::now();
  *result = LdifImportResult{};
  LdifRecord rec;
  int rc;

  // Check everything before the first write, so that refused input changes nothing.
  size_t records = 0;
  {
    std::unordered_map<std::string, int> seen;
    LdifReader reader(input);
    LdifProgress checked(diag, "checked");
    while ((rc = reader.next(&rec, error)) == 1) {
      if (check_record(be, rec, &seen, diag, error) != 0) return 1;
      checked.step(++records);
    }
    if (rc < 0) return 1;
  }
  if (records > static_cast<size_t>(INT32_MAX) - ldbm_next_id(be)) {
    *error = "too many entries for the entry ids left";
    return 1;
  }

  // From the first write until the final checkpoint the folder is marked unfinished:
  // neither the server nor this tool opens it again until it is started over.
  if (ldbm_mark_unfinished(be, true, error) != 0) return -1;
  EntryId next = ldbm_reserve_ids(be, records);
  if (next == NO_ENTRY_ID) {
    *error = "NEXTID cannot be written (see the log)";
    return -1;
  }
  LdifReader reader(input);
  LdifProgress imported(diag, "imported");
  while ((rc = reader.next(&rec, error)) == 1) {
    std::unique_ptr<Entry> e = ldif_record_to_entry(rec, error);
    NewEntryStep step =
        e == nullptr ? NewEntryStep::kBegin : ldbm_import_entry(be, std::move(e), next++);
    if (step != NewEntryStep::kStored) {
      if (step == NewEntryStep::kCached) {
        *error = ldif_line_prefix(rec.line) + "the entry \"" + rec.dn + "\" is already cached";
      } else if (const char* what = store_failure(step)) {
        *error = ldif_line_prefix(rec.line) + "storing \"" + rec.dn + "\" failed: " + what;
      } else if (error->empty()) {
        *error = ldif_line_prefix(rec.line) + "storing \"" + rec.dn + "\" failed";
      }
      result->seconds = ldif_seconds_since(start);
      return -1;
    }
    imported.step(++result->entries);
  }
  if (rc < 0) return -1;  // the text read cleanly before, so rc is 0 here
  if (std::string why; ldbm_checkpoint(be, &why) != 0) {
    *error = "the final checkpoint failed: " + why;
    result->seconds = ldif_seconds_since(start);
    return -1;
  }
  if (ldbm_mark_unfinished(be, false, error) != 0) return -1;
  result->seconds = ldif_seconds_since(start);
  return 0;
}

}  // namespace quarvel
