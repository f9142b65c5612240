// The file layer over Berkeley DB's native interface: one free-threaded DB handle per
// file, B-tree access method; a file of a database lives in the database's
// transactional environment (dbenv.cc), a standalone file has its own page cache.
#include "backend/ldbm/dbfile.h"

#include <db.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace quarvel {

struct DbFile {
  DB* handle = nullptr;
  int fd = -1;  // the handle's file (standalone files only), for dbfile_flush
};

namespace {

constexpr u_int32_t kEnvPageBytes = 32 * 1024;

bool is_deadlock(int rc) { return rc == DB_LOCK_DEADLOCK || rc == DB_LOCK_NOTGRANTED; }

// The library's handle of a transaction, or null for none.
DB_TXN* handle_of(const DbTxn* txn) {
  return txn == nullptr ? nullptr : static_cast<DB_TXN*>(txn->handle);
}

// Notes the outcome of a library call: failures inside a transaction doom it.
void note_result(DbTxn* txn, int rc) {
  if (rc == 0 || rc == DB_NOTFOUND || rc == DB_KEYEXIST || rc == DB_KEYEMPTY) return;
  if (handle_of(txn) == nullptr) return;
  txn->last_error = rc;
  txn->failed = true;
  if (is_deadlock(rc)) txn->deadlocked = true;
}

// A transaction picked to break a deadlock holds no lock worth waiting for: its
// further calls fail at once, until it is aborted.
bool refused_at_once(DbTxn* txn) { return handle_of(txn) != nullptr && txn->deadlocked; }

// A DBT that points at borrowed bytes (the library does not write through it).
DBT borrowed(std::string_view bytes) {
  DBT dbt;
  std::memset(&dbt, 0, sizeof dbt);
  dbt.data = const_cast<char*>(bytes.data());
  dbt.size = static_cast<u_int32_t>(bytes.size());
  return dbt;
}

// Reads one value through get (the library's get of a handle or of a cursor, given the
// DBT to fill) into memory of this call: a buffer on the stack or, for a longer value,
// the datum itself, as the handles are shared by threads. Returns the library's code;
// on 0 *out holds the value.
template <typename Get>
int read_value(Get&& get, DbDatum* out) {
  char buffer[16 * 1024];
  DbDatum big;
  for (;;) {
    DBT value;
    std::memset(&value, 0, sizeof value);
    value.flags = DB_DBT_USERMEM;
    value.data = big.bytes.empty() ? buffer : big.bytes.data();
    value.ulen = static_cast<u_int32_t>(big.bytes.empty() ? sizeof buffer : big.bytes.size());
    int rc = get(&value);
    if (rc == DB_BUFFER_SMALL) {
      big.bytes.assign(value.size, '\0');
      continue;
    }
    if (rc != 0) return rc;
    if (big.bytes.empty()) {
      *out = datum_copy(value.data, value.size);
    } else {
      big.bytes.resize(value.size);
      *out = std::move(big);
    }
    return 0;
  }
}

u_int32_t library_open_flags(int open_flags) {
  u_int32_t flags = DB_THREAD;
  if (open_flags & O_CREAT) flags |= DB_CREATE;
  if ((open_flags & O_ACCMODE) == O_RDONLY) flags |= DB_RDONLY;
  return flags;
}

}  // namespace

std::string dbfile_error_text(int code) { return code == 0 ? "no error" : db_strerror(code); }

DbFile* dbfile_open(const std::string& path, int open_flags, int mode, int cache_bytes) {
  DB* handle = nullptr;
  if (db_create(&handle, nullptr, 0) != 0) return nullptr;
  // Library diagnostics are not wanted on standard error; failures are returned.
  handle->set_errfile(handle, nullptr);
  handle->set_errcall(handle, nullptr);
  if (cache_bytes > 0 &&
      handle->set_cachesize(handle, 0, static_cast<u_int32_t>(cache_bytes), 1) != 0) {
    handle->close(handle, 0);
    return nullptr;
  }
  if (int rc = handle->open(handle, nullptr, path.c_str(), nullptr, DB_BTREE,
                            library_open_flags(open_flags), mode);
      rc != 0) {
    handle->close(handle, 0);
    return nullptr;
  }
  int fd = -1;
  if (handle->fd(handle, &fd) != 0) {
    handle->close(handle, 0);
    return nullptr;
  }
  return std::make_unique<DbFile>(DbFile{handle, fd}).release();  // dbfile_close takes it back
}

DbFile* dbfile_open_in_env(void* env, const std::string& name, int open_flags, int mode,
                           bool durable, int* error) {
  DB* handle = nullptr;
  if (int rc = db_create(&handle, static_cast<DB_ENV*>(env), 0); rc != 0) {
    if (error != nullptr) *error = rc;
    return nullptr;
  }
  if (!durable) handle->set_flags(handle, DB_TXN_NOT_DURABLE);
  // Pages big enough that a full ID-list block (about 4 KB) stays on its leaf page: the
  // log then holds only the changed bytes of a rewritten list, not the old and new
  // copies of a chain of overflow pages. Only a new file takes it.
  handle->set_pagesize(handle, kEnvPageBytes);
  if (int rc = handle->open(handle, nullptr, name.c_str(), nullptr, DB_BTREE,
                            library_open_flags(open_flags) | DB_AUTO_COMMIT, mode);
      rc != 0) {
    if (error != nullptr) *error = rc;
    handle->close(handle, 0);
    return nullptr;
  }
  return std::make_unique<DbFile>(DbFile{handle, -1}).release();  // dbfile_close takes it back
}

int dbfile_close(DbFile* db) {
  if (db == nullptr) return 0;
  std::unique_ptr<DbFile> owned(db);  // freed on return
  int rc = db->handle->close(db->handle, 0);
  return rc == 0 ? 0 : -1;
}

int dbfile_sync(DbFile* db) { return dbfile_write_out(db) == 0 && dbfile_flush(db) == 0 ? 0 : -1; }

int dbfile_write_out(DbFile* db) { return db->handle->sync(db->handle, 0); }

int dbfile_flush(DbFile* db) {
  // Always, even when the library found nothing to write: pages it wrote out earlier
  // to make room in its cache were not flushed then.
  // (A file of an environment has no descriptor here: its log makes it durable.)
  if (db->fd < 0) return 0;
  return fdatasync(db->fd) == 0 ? 0 : -1;
}

DbDatum dbfile_fetch(DbFile* db, std::string_view key, DbTxn* txn, std::uint32_t fetch_flags) {
  if (refused_at_once(txn)) return DbDatum{};
  DB_TXN* handle = handle_of(txn);
  u_int32_t flags = 0;
  if (handle != nullptr && (fetch_flags & DB_FETCH_FOR_UPDATE) != 0) flags = DB_RMW;
  if (handle != nullptr && (fetch_flags & DB_FETCH_PEEK) != 0) flags = DB_READ_COMMITTED;
  DBT k = borrowed(key);
  for (;;) {
    DbDatum found;
    int rc = read_value(
        [&](DBT* value) { return db->handle->get(db->handle, handle, &k, value, flags); }, &found);
    // A read of its own is refused only to break a deadlock with an update: again.
    if (handle == nullptr && is_deadlock(rc)) continue;
    note_result(txn, rc);
    return rc == 0 ? found : DbDatum{};
  }
}

int dbfile_store(DbFile* db, std::string_view key, std::string_view value, std::uint32_t flags,
                 DbTxn* txn) {
  if (refused_at_once(txn)) return -1;
  DBT k = borrowed(key);
  DBT v = borrowed(value);
  u_int32_t put_flags = (flags & DB_STORE_NO_OVERWRITE) ? DB_NOOVERWRITE : 0;
  int rc = db->handle->put(db->handle, handle_of(txn), &k, &v, put_flags);
  note_result(txn, rc);
  if (flags & DB_STORE_SYNC) dbfile_sync(db);
  if (rc == 0) return 0;
  return rc == DB_KEYEXIST ? 1 : -1;
}

int dbfile_store_part(DbFile* db, std::string_view key, std::uint32_t offset,
                      std::string_view value, DbTxn* txn) {
  if (refused_at_once(txn)) return -1;
  DBT k = borrowed(key);
  DBT v = borrowed(value);
  v.flags = DB_DBT_PARTIAL;
  v.doff = offset;
  v.dlen = v.size;
  int rc = db->handle->put(db->handle, handle_of(txn), &k, &v, 0);
  note_result(txn, rc);
  return rc == 0 ? 0 : -1;
}

DbFileRmw::DbFileRmw(DbFile* db, DbTxn* txn) : txn_(txn) {
  DB_TXN* handle = handle_of(txn);
  if (handle == nullptr || refused_at_once(txn)) return;
  DBC* cursor = nullptr;
  int rc = db->handle->cursor(db->handle, handle, &cursor, 0);
  note_result(txn, rc);
  if (rc == 0) cursor_ = cursor;
}

DbFileRmw::~DbFileRmw() {
  if (cursor_ != nullptr) {
    auto* cursor = static_cast<DBC*>(cursor_);
    note_result(txn_, cursor->close(cursor));
  }
}

DbDatum DbFileRmw::read(std::string_view key) {
  positioned_ = false;
  if (cursor_ == nullptr || refused_at_once(txn_)) return DbDatum{};
  auto* cursor = static_cast<DBC*>(cursor_);
  DBT k = borrowed(key);
  DbDatum found;
  int rc = read_value([&](DBT* value) { return cursor->get(cursor, &k, value, DB_SET | DB_RMW); },
                      &found);
  note_result(txn_, rc);
  if (rc != 0) return DbDatum{};
  positioned_ = true;
  return found;
}

int DbFileRmw::write_part(std::uint32_t offset, std::string_view bytes) {
  if (!positioned_ || refused_at_once(txn_)) return -1;
  auto* cursor = static_cast<DBC*>(cursor_);
  DBT k;
  std::memset(&k, 0, sizeof k);
  DBT v = borrowed(bytes);
  v.flags = DB_DBT_PARTIAL;
  v.doff = offset;
  v.dlen = v.size;
  int rc = cursor->put(cursor, &k, &v, DB_CURRENT);
  note_result(txn_, rc);
  return rc == 0 ? 0 : -1;
}

int dbfile_delete(DbFile* db, std::string_view key, DbTxn* txn) {
  if (refused_at_once(txn)) return -1;
  DBT k = borrowed(key);
  int rc = db->handle->del(db->handle, handle_of(txn), &k, 0);
  note_result(txn, rc);
  if (rc == 0) return 0;
  return (rc == DB_NOTFOUND || rc == DB_KEYEMPTY) ? 1 : -1;
}

std::string dbfile_env_counts(void* env) {
  auto* e = static_cast<DB_ENV*>(env);
  if (e == nullptr) return std::string();
  DB_LOCK_STAT* locks = nullptr;
  DB_TXN_STAT* txns = nullptr;
  std::string text;
  if (e->lock_stat(e, &locks, 0) == 0 && e->txn_stat(e, &txns, 0) == 0) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "%ju page lock requests, %ju waited, %ju deadlocks; %ju transactions, %ju undone",
                  locks->st_nrequests, locks->st_lock_wait, locks->st_ndeadlocks, txns->st_nbegins,
                  txns->st_naborts);
    text = line;
  }
  std::free(locks);
  std::free(txns);
  return text;
}

DbDatum datum_copy(const void* data, std::uint32_t size) {
  DbDatum datum;
  if (size == 0) return datum;
  try {
    datum.bytes.assign(static_cast<const char*>(data), size);
  } catch (const std::bad_alloc&) {
    // Like a missing value: the caller sees "not found".
    datum.bytes.clear();
  }
  return datum;
}

int dbfile_walk(DbFile* db, bool keys_only,
                const std::function<bool(std::string_view key, std::string_view value)>& visit) {
  DBC* cursor = nullptr;
  if (int rc = db->handle->cursor(db->handle, nullptr, &cursor, 0); rc != 0) return rc;
  // The buffers grow to the longest key and value and serve every step.
  DBT key;
  DBT value;
  std::memset(&key, 0, sizeof key);
  std::memset(&value, 0, sizeof value);
  key.flags = DB_DBT_REALLOC;
  value.flags = DB_DBT_REALLOC;
  if (keys_only) value.flags |= DB_DBT_PARTIAL;  // dlen 0: no bytes of the value
  int rc = 0;
  while ((rc = cursor->get(cursor, &key, &value, DB_NEXT)) == 0) {
    if (!visit(
            std::string_view(static_cast<const char*>(key.data), key.size),
            std::string_view(static_cast<const char*>(value.data), keys_only ? 0 : value.size))) {
      break;
    }
  }
  std::free(key.data);
  std::free(value.data);
  cursor->close(cursor);
  return rc == DB_NOTFOUND ? 0 : rc;
}

}  // namespace quarvel
