// The replication outbox of an ldbm database folder (see outbox.h).
#include "backend/ldbm/outbox.h"

#include <db.h>

#include <cstring>

#include "backend/backend.h"
#include "backend/ldbm/dbfile.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/replog.h"
#include "platform/debug_log.h"

namespace quarvel {

namespace {

// Keys are 8 bytes, most significant first: the file's byte order is their order.
std::string key_bytes(std::uint64_t key) {
  std::string bytes(8, '\0');
  // Filled from the last byte backwards: key 258 gives six zero bytes, then 1 and 2. Stored the
  // other way round, 256 would sort before 255 and a walk of the file would no longer follow
  // commit order.
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>(key & 0xff);
    key >>= 8;
  }
  return bytes;
}

bool key_of(std::string_view bytes, std::uint64_t* key) {
  if (bytes.size() != 8) return false;
  std::uint64_t k = 0;
  // Without the unsigned cast, a byte of 0x80 or above would be sign-extended where char is
  // signed, and would overwrite the higher bytes already gathered in k.
  for (char c : bytes) k = (k << 8) | static_cast<unsigned char>(c);
  *key = k;
  return true;
}

}  // namespace

int LdbmOutbox::open(void* env, int mode, std::string* error) {
  if (file_ != nullptr) return 0;
  int rc = 0;
  const std::string name = std::string(LDBM_OUTBOX_FILE) + DB_FILE_SUFFIX;
  file_ = dbfile_open_in_env(env, name, DB_OPEN_FLAGS, mode, true, &rc);
  if (file_ == nullptr) {
    *error = "cannot open " + name + ": " + dbfile_error_text(rc);
    return -1;
  }
  env_ = env;
  return 0;
}

void LdbmOutbox::close() {
  if (file_ == nullptr) return;
  dbfile_close(file_);
  // The null pointer lets the destructor call close again, and makes appended skip its removal
  // once the file is closed.
  file_ = nullptr;
}

int LdbmOutbox::put(DbTxn* txn, std::string_view text, std::uint64_t* key) {
  *key = next_key_.fetch_add(1);
  // A failed store still uses up its number. The gap does no harm, since only the order of the
  // keys matters.
  return dbfile_store(file_, key_bytes(*key), text, 0, txn) == 0 ? 0 : -1;
}

void LdbmOutbox::committed(std::uint64_t key) {
  MutexGuard guard(lock_);
  // Callers add keys in rising order, so held_ stays sorted; appended relies on this when it looks
  // only at the front.
  held_.push_back(key);
}

std::size_t LdbmOutbox::held() {
  MutexGuard guard(lock_);
  return held_.size();
}

int LdbmOutbox::delete_keys(const std::vector<std::uint64_t>& keys) {
  auto* env = static_cast<DB_ENV*>(env_);
  DB_TXN* handle = nullptr;
  if (int rc = env->txn_begin(env, nullptr, &handle, 0); rc != 0) return rc;
  DbTxn txn;
  txn.handle = handle;
  for (std::uint64_t key : keys) {
    if (dbfile_delete(file_, key_bytes(key), &txn) < 0) break;
  }
  // The abort also undoes the deletes made before the failing one. With no error code noted, -1 is
  // returned, because 0 would read as success.
  if (txn.failed) {
    handle->abort(handle);
    return txn.last_error != 0 ? txn.last_error : -1;
  }
  return handle->commit(handle, DB_TXN_NOSYNC);
}

void LdbmOutbox::appended(std::uint64_t key) {
  // Held until the removal has ended, while lock_ is taken only around held_, so that committed
  // never waits for a database transaction. With 3, 4 and 6 held, key 4 takes 3 and 4 and leaves
  // 6.
  MutexGuard removing(remove_lock_);
  std::vector<std::uint64_t> keys;
  {
    MutexGuard guard(lock_);
    while (!held_.empty() && held_.front() <= key) {
      keys.push_back(held_.front());
      held_.pop_front();
    }
  }
  if (keys.empty() || file_ == nullptr) return;
  if (int rc = delete_keys(keys); rc != 0) {
    // Kept: the next removal takes them too, and an open after a crash finds them in
    // the log already.
    debug_log(LOG_ANY, "ldbm: cannot remove %zu record(s) from the replication outbox: %s\n",
              keys.size(), dbfile_error_text(rc).c_str());
    MutexGuard guard(lock_);
    // Put back at the front, these keys still precede any that were committed meanwhile, so held_
    // stays sorted.
    held_.insert(held_.begin(), keys.begin(), keys.end());
  }
}

int LdbmOutbox::leftovers(std::vector<std::pair<std::uint64_t, std::string>>* records,
                          std::string* error) {
  records->clear();
  bool bad_key = false;
  int rc = dbfile_walk(file_, false, [&](std::string_view k, std::string_view v) {
    std::uint64_t key = 0;
    if (!key_of(k, &key)) {
      bad_key = true;
      return false;
    }
    records->emplace_back(key, std::string(v));
    return true;
  });
  if (rc != 0 || bad_key) {
    *error = "cannot read the replication outbox: " +
             (bad_key ? std::string("a key that is not a record number") : dbfile_error_text(rc));
    return -1;
  }
  // Records 5, 6 and 7 make the next key 8; a lower number could replace a waiting record or sort
  // before it.
  next_key_ = records->empty() ? 1 : records->back().first + 1;
  return 0;
}

int LdbmOutbox::remove(const std::vector<std::uint64_t>& keys, std::string* error) {
  MutexGuard removing(remove_lock_);
  if (int rc = delete_keys(keys); rc != 0) {
    *error = "cannot remove records from the replication outbox: " + dbfile_error_text(rc);
    return -1;
  }
  auto* env = static_cast<DB_ENV*>(env_);
  // delete_keys commits without a flush, so the removal is made durable here; a null position
  // flushes the whole log.
  if (int rc = env->log_flush(env, nullptr); rc != 0) {
    *error = "cannot write the log to disk: " + dbfile_error_text(rc);
    return -1;
  }
  return 0;
}

int ldbm_outbox_recover(Backend* be, LdbmOutbox* outbox, std::string* error) {
  const std::string& folder = ldbm_private(be)->directory;
  std::vector<std::pair<std::uint64_t, std::string>> left;
  if (outbox->leftovers(&left, error) != 0) {
    *error = folder + ": " + *error;
    return -1;
  }
  if (left.empty()) return 0;
  if (!replog_configured(be)) {
    debug_log(LOG_ANY,
              "ldbm: %zu replication record(s) wait in the outbox of %s, but the database has "
              "no replication log: kept until it has one\n",
              left.size(), folder.c_str());
    return 0;
  }
  std::vector<std::string> texts;
  std::vector<std::uint64_t> keys;
  for (auto& [key, text] : left) {
    // Collected before the text is checked, so a record that is left out of the log is removed
    // from the outbox as well.
    keys.push_back(key);
    // Only whole records go to the log (the outbox holds nothing else).
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0) {
      texts.push_back(std::move(text));
    } else {
      debug_log(LOG_ANY,
                "ldbm: record %llu of the replication outbox of %s is not whole: left out\n",
                static_cast<unsigned long long>(key), folder.c_str());
    }
  }
  size_t already = 0;
  if (replog_recover(be, texts, &already, error) != 0) {
    *error = "cannot move the replication records left in the outbox of " + folder + ": " + *error;
    return -1;
  }
  // Removal comes only after the log has the records: a stop in between leaves them in both
  // places, and the next open counts them in already.
  if (outbox->remove(keys, error) != 0) {
    *error = folder + ": " + *error;
    return -1;
  }
  debug_log(LOG_ANY,
            "ldbm: %zu replication record(s) left in the outbox of %s moved to the replication "
            "log (%zu of them were in it already)\n",
            texts.size(), folder.c_str(), already);
  return 0;
}

}  // namespace quarvel
