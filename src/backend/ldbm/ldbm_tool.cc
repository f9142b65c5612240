// The ldbm database as the offline tools see it (see ldbm_tool.h).
#include "backend/ldbm/ldbm_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "backend/backend.h"
#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/dbenv.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/ldbm_private.h"

namespace quarvel {

// Lets a tool open an ldbm database, read its entries, reserve ids and close it again, with all
// state kept in the LdbmPrivate behind the Backend. What ldbm_tool_open sets there, such as the
// cache sizes and bulk_load, is in place before the environment opens and stays set for the calls
// that follow. Reads go through the entry store and the entry cache, between the open and
// ldbm_tool_close. ldbm_backup stands apart: it opens and closes the database itself, or exchanges
// files with the process that uses the folder.
bool ldbm_is_ldbm(const Backend* be) { return be->type == "ldbm" && be->private_data != nullptr; }

const std::string& ldbm_directory(Backend* be) { return ldbm_private(be)->directory; }

int ldbm_tool_open(Backend* be, const LdbmToolOpen& how, std::string* error) {
  LdbmPrivate* li = ldbm_private(be);
  // The larger value wins, so a tool can raise a configured size but not lower it: with 1000
  // configured, a request of 0 leaves 1000 and one of 5000 gives 5000.
  li->entry_cache.max_entries = std::max(li->entry_cache.max_entries, how.min_entry_cache);
  li->db_cache_bytes = std::max(li->db_cache_bytes, how.min_db_cache_bytes);
  li->bulk_load = how.bulk_load;
  return ldbm_env_open(be, error);
}

bool ldbm_tool_close(Backend* be) {
  // A failed sync is only remembered in ok: the files, the environment and the cache are still
  // closed and emptied below.
  bool ok = dbcache_sync_all(be) == 0;
  ldbm_close(be);
  LdbmPrivate* li = ldbm_private(be);
  {
    MutexGuard guard(li->db_slots_lock);
    for (DbCacheSlot& slot : li->db_slots) {
      if (slot.db == nullptr) continue;
      if (dbfile_close(slot.db) != 0) ok = false;
      // The slot is emptied even when the close failed, so that no later pass over the slots
      // closes the same handle again.
      slot.db = nullptr;
      slot.path.clear();
      slot.dirty = false;
    }
  }
  ldbm_env_close(li);
  entry_cache_clear(&li->entry_cache);
  return ok;
}

int ldbm_checkpoint(Backend* be, std::string* error) {
  if (dbcache_sync_all(be) == 0) return 0;
  *error = "the checkpoint of " + ldbm_private(be)->directory + " failed (see the log)";
  return -1;
}

// Removing a marker that is not there counts as a failure, since unlink then fails too.
int ldbm_mark_unfinished(Backend* be, bool on, std::string* error) {
  const std::string& folder = ldbm_private(be)->directory;
  const std::string path = folder + "/" + LDBM_UNFINISHED_FILE;
  if (on) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    static const char kText[] = "an import into this folder did not finish\n";
    // The size less 1 leaves out the terminating null, and a short write counts as a failure.
    bool ok = fd >= 0 && write(fd, kText, sizeof kText - 1) == sizeof kText - 1 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!ok) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      return -1;
    }
  } else if (unlink(path.c_str()) != 0) {
    *error = "cannot remove " + path + ": " + std::strerror(errno);
    return -1;
  }
  // The fsync of the file covers its contents; its name being added or removed is a change to the
  // folder, which needs an fsync of its own.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool synced = dir >= 0 && fsync(dir) == 0;
  if (dir >= 0) close(dir);
  if (!synced) {
    *error = "cannot sync the folder " + folder + ": " + std::strerror(errno);
    return -1;
  }
  return 0;
}

EntryId ldbm_next_id(Backend* be) { return nextid_peek(be); }

// (Allocating the ids one by one rewrites NEXTID once per entry, which costs more than
// storing the entry.)
EntryId ldbm_reserve_ids(Backend* be, std::size_t count) { return nextid_reserve(be, count); }

int ldbm_backup(Backend* be, const std::string& target, int timeout_seconds, bool* online,
                std::string* error) {
  LdbmPrivate* li = ldbm_private(be);
  *online = ldbm_folder_in_use(li->directory);
  if (!*online) {
    if (ldbm_tool_open(be, LdbmToolOpen(), error) != 0) return -1;
    int rc = ldbm_env_backup(li, target, error);
    // The close runs whatever the copy returned, but its failure is reported only after a good
    // copy, so the copy's own error text is kept.
    if (!ldbm_tool_close(be) && rc == 0) {
      *error = "closing the database failed after the copy";
      rc = -1;
    }
    return rc;
  }
  const std::string request = li->directory + "/" + LDBM_BACKUP_REQUEST_FILE;
  const std::string result = li->directory + "/" + LDBM_BACKUP_RESULT_FILE;
  // An answer left by an earlier request must go before the new request appears, or the loop below
  // would take it for this one's.
  std::remove(result.c_str());
  {
    // The request is written under another name and renamed into place, so the process watching
    // for it never reads half a path.
    const std::string temporary = request + ".new";
    FILE* f = std::fopen(temporary.c_str(), "w");
    if (f == nullptr || std::fprintf(f, "%s\n", target.c_str()) < 0 || std::fclose(f) != 0 ||
        std::rename(temporary.c_str(), request.c_str()) != 0) {
      *error = "cannot write " + request + ": " + std::strerror(errno);
      return -1;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  // Each round sleeps before it looks, so a timeout of 0 gives up without looking for an answer.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    FILE* f = std::fopen(result.c_str(), "r");
    if (f == nullptr) continue;
    char line[4096] = {0};
    bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    std::remove(result.c_str());
    std::string answer = read ? line : "";
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    // The prefix "failed " is 7 characters long, so "failed disk full" gives the error "disk
    // full".
    if (answer.rfind("ok ", 0) == 0) return 0;
    *error = answer.rfind("failed ", 0) == 0 ? answer.substr(7)
                                             : "the server gave no answer in " + result;
    return -1;
  }
  // Withdraws the request, so that it is not picked up after the caller has been told it failed.
  std::remove(request.c_str());
  *error = "the process using " + li->directory + " did not answer the backup request within " +
           std::to_string(timeout_seconds) + " s";
  return -1;
}

int ldbm_entry_ids(Backend* be, std::vector<EntryId>* ids, std::string* error) {
  // Ids from an earlier call are dropped first; after a failure the list may hold only part of the
  // ids, unsorted.
  ids->clear();
  if (id2entry_each_id(
          be,
          [&](EntryId id) {
            ids->push_back(id);
            return true;
          },
          error) != 0) {
    return -1;
  }
  std::sort(ids->begin(), ids->end());
  return 0;
}

EntryId ldbm_entry_id(Backend* be, const std::string& dn) { return dn2id_lookup(be, dn); }

bool ldbm_entry_exists(Backend* be, const std::string& dn) {
  return static_cast<bool>(
      CachedEntry(&ldbm_private(be)->entry_cache, dn_lookup_entry(be, dn, nullptr)));
}

bool ldbm_read_entry(Backend* be, EntryId id, const std::function<void(const Entry&)>& use) {
  if (id == NO_ENTRY_ID) return false;
  // The CachedEntry holds the reference until this function returns, so use must copy what it
  // wants to keep of the entry.
  CachedEntry e(&ldbm_private(be)->entry_cache, id2entry_fetch(be, id));
  if (!e) return false;
  use(*e);
  return true;
}

}  // namespace quarvel
