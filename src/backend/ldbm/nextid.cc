// Entry id allocation: the next id to hand out, kept in memory and in the text file
// NEXTID of the database folder ("%ld\n"), rewritten after every change.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/ldbm_private.h"

namespace quarvel {

namespace {

std::string nextid_path(const LdbmPrivate* li) { return li->directory + "/NEXTID"; }

// Loads next_id from the file when it is not known yet. A missing or empty file, or
// one that does not start with a positive number, gives 1: ids start at 1, 0 stands
// for "no parent" and -1 for "not loaded yet". REQUIRES: next_id_lock held.
void nextid_load(LdbmPrivate* li) {
  if (li->next_id != -1) return;
  li->next_id = 1;
  FILE* f = std::fopen(nextid_path(li).c_str(), "r");
  if (f == nullptr) return;
  char line[20];
  if (std::fgets(line, sizeof line, f) != nullptr) {
    long value = std::strtol(line, nullptr, 10);
    if (value >= 1 && value < INT32_MAX) li->next_id = static_cast<std::int32_t>(value);
  }
  std::fclose(f);
}

// Rewrites the file with next_id and waits until it is on disk; a file that cannot be
// written is left as it is. The number is written over the old one in place (no
// truncation first), so a crash never leaves an empty file, and it is synced before the
// id is handed out: a NEXTID that fell behind after a crash would give an id that is
// still in use to the next add, whose record would then replace that entry.
// REQUIRES: next_id_lock held.
void nextid_write(const LdbmPrivate* li) {
  int fd = open(nextid_path(li).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, li->file_mode);
  if (fd < 0) return;
  char text[24];
  int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(li->next_id));
  if (pwrite(fd, text, static_cast<size_t>(n), 0) == n) {
    if (ftruncate(fd, n) == 0) fdatasync(fd);
  }
  close(fd);
}

}  // namespace

EntryId nextid_allocate(Backend* be) {
  LdbmPrivate* li = ldbm_private(be);
  MutexGuard guard(li->next_id_lock);
  nextid_load(li);
  EntryId id = static_cast<EntryId>(li->next_id);
  li->next_id++;
  nextid_write(li);
  return id;
}

void nextid_give_back(Backend* be, EntryId id) {
  LdbmPrivate* li = ldbm_private(be);
  MutexGuard guard(li->next_id_lock);
  if (li->next_id <= 1 || id != static_cast<EntryId>(li->next_id - 1)) return;
  li->next_id--;
  nextid_write(li);
}

EntryId nextid_peek(Backend* be) {
  LdbmPrivate* li = ldbm_private(be);
  MutexGuard guard(li->next_id_lock);
  nextid_load(li);
  return static_cast<EntryId>(li->next_id);
}

}  // namespace quarvel
