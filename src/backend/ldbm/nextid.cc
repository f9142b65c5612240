// Entry id allocation: the next id to hand out, kept in memory and in the text file
// NEXTID of the database folder ("%ld\n"). While the database is open the file runs
// ahead of the ids handed out by up to NEXTID_RESERVE, so that it is written and synced
// once per block of ids instead of once per add; closing the database writes the exact
// next id. After a crash the ids of the unused rest of a block are skipped. At open the
// next id is raised above the highest id of id2entry when the file fell behind.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backend/ldbm/dbfile.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/ldbm_private.h"
#include "platform/debug_log.h"

namespace quarvel {

namespace {

std::string nextid_path(const LdbmPrivate* li) { return li->directory + "/NEXTID"; }

// Loads next_id from the file when it is not known yet. A missing or empty file, or
// one that does not start with a positive number, gives 1: ids start at 1, 0 stands
// for "no parent" and -1 for "not loaded yet". REQUIRES: next_id_lock held.
void nextid_load(LdbmPrivate* li) REQUIRES(li->next_id_lock) {
  if (li->next_id != -1) return;
  li->next_id = 1;
  FILE* f = std::fopen(nextid_path(li).c_str(), "r");
  if (f == nullptr) return;
  char line[20];
  if (std::fgets(line, sizeof line, f) != nullptr) {
    long value = std::strtol(line, nullptr, 10);
    if (value >= 1 && value < INT32_MAX) {
      li->next_id = static_cast<std::int32_t>(value);
      li->next_id_on_disk = li->next_id;
    }
  }
  std::fclose(f);
}

// Rewrites the file with value and waits until it is on disk; a file that cannot be
// written is left as it is (and -1 is returned). The number is written over the old one
// in place (no truncation first), so a crash never leaves an empty file.
// REQUIRES: next_id_lock held.
int nextid_write(LdbmPrivate* li, std::int32_t value) REQUIRES(li->next_id_lock) {
  int fd = open(nextid_path(li).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, li->file_mode);
  if (fd < 0) {
    debug_log(LOG_ANY, "ldbm: cannot open %s: %s\n", nextid_path(li).c_str(), std::strerror(errno));
    return -1;
  }
  char text[24];
  int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(value));
  int rc = -1;
  if (pwrite(fd, text, static_cast<size_t>(n), 0) == n && ftruncate(fd, n) == 0 &&
      fdatasync(fd) == 0) {
    rc = 0;
    li->next_id_on_disk = value;
  } else {
    debug_log(LOG_ANY, "ldbm: writing %s failed: %s\n", nextid_path(li).c_str(),
              std::strerror(errno));
  }
  close(fd);
  return rc;
}

// The next id, with the file written ahead of it first. REQUIRES: next_id_lock held.
EntryId allocate_locked(LdbmPrivate* li) REQUIRES(li->next_id_lock) {
  nextid_load(li);
  EntryId id = static_cast<EntryId>(li->next_id);
  li->next_id++;
  // The file must be on disk with a number above every id handed out before the id is
  // used: a NEXTID that fell behind after a crash would give an id still in use to the
  // next add, whose record would then replace that entry.
  if (li->next_id > li->next_id_on_disk) {
    std::int32_t ahead = li->next_id <= INT32_MAX - (NEXTID_RESERVE - 1)
                             ? li->next_id + (NEXTID_RESERVE - 1)
                             : li->next_id;
    if (nextid_write(li, ahead) != 0) {
      li->next_id--;
      return NO_ENTRY_ID;
    }
  }
  return id;
}

}  // namespace

EntryId nextid_allocate(Backend* be) {
  LdbmPrivate* li = ldbm_private(be);
  MutexGuard guard(li->next_id_lock);
  return allocate_locked(li);
}

EntryId nextid_reserve(Backend* be, std::size_t count) {
  LdbmPrivate* li = ldbm_private(be);
  MutexGuard guard(li->next_id_lock);
  nextid_load(li);
  const auto first = static_cast<EntryId>(li->next_id);
  if (count == 0) return first;
  // The last id of the block is allocated the ordinary way, which writes the file.
  li->next_id = static_cast<std::int32_t>(first + count - 1);
  if (allocate_locked(li) == NO_ENTRY_ID) {
    li->next_id = static_cast<std::int32_t>(first);
    return NO_ENTRY_ID;
  }
  return first;
}

void nextid_give_back(Backend* be, EntryId id) {
  LdbmPrivate* li = ldbm_private(be);
  MutexGuard guard(li->next_id_lock);
  if (li->next_id <= 1 || id != static_cast<EntryId>(li->next_id - 1)) return;
  li->next_id--;  // the file stays ahead; closing writes the exact number
}

int nextid_close(Backend* be) {
  LdbmPrivate* li = ldbm_private(be);
  MutexGuard guard(li->next_id_lock);
  if (li->next_id == -1 || li->next_id == li->next_id_on_disk) return 0;
  return nextid_write(li, li->next_id);
}

int nextid_repair(Backend* be, std::string* error) {
  LdbmPrivate* li = ldbm_private(be);
  // A folder without the file has no entries; reading would create it.
  const std::string entry_file = li->directory + "/" + ID2ENTRY_FILE + DB_FILE_SUFFIX;
  if (access(entry_file.c_str(), F_OK) != 0) return 0;
  EntryId highest = 0;
  bool odd_key = false;
  if (id2entry_each_id(
          be,
          [&](EntryId id) {
            if (id == NO_ENTRY_ID) {
              odd_key = true;
            } else if (id > highest) {
              highest = id;
            }
            return true;
          },
          error) != 0) {
    return -1;
  }
  if (odd_key) {
    debug_log(LOG_ANY, "ldbm: %s/%s%s holds a key that is not an entry id (skipped)\n",
              li->directory.c_str(), ID2ENTRY_FILE, DB_FILE_SUFFIX);
  }
  MutexGuard guard(li->next_id_lock);
  nextid_load(li);
  if (highest == 0 || static_cast<EntryId>(li->next_id) > highest) return 0;
  if (highest >= static_cast<EntryId>(INT32_MAX)) {
    *error = "the highest entry id in " + li->directory + "/" + ID2ENTRY_FILE + DB_FILE_SUFFIX +
             " (" + std::to_string(highest) + ") leaves no id to hand out";
    return -1;
  }
  const std::string held = li->next_id_on_disk == -1 ? std::string("is missing or unreadable")
                                                     : "holds " + std::to_string(li->next_id);
  debug_log(LOG_ANY, "ldbm: %s %s, but the highest entry id is %u: the next id is set to %u\n",
            nextid_path(li).c_str(), held.c_str(), highest, highest + 1);
  li->next_id = static_cast<std::int32_t>(highest + 1);
  // A failed write is logged; the next allocation writes the file before it hands out
  // an id, so no id is used that the file does not cover.
  nextid_write(li, li->next_id);
  return 0;
}

EntryId nextid_peek(Backend* be) {
  LdbmPrivate* li = ldbm_private(be);
  MutexGuard guard(li->next_id_lock);
  nextid_load(li);
  return static_cast<EntryId>(li->next_id);
}

}  // namespace quarvel
