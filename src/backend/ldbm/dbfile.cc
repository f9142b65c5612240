// The file layer over Berkeley DB's native interface: one DB handle per file, B-tree
// access method, no environment, so each file has its own page cache.
#include "backend/ldbm/dbfile.h"

#include <db.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>

namespace quarvel {

struct DbFile {
  DB* handle = nullptr;
  int fd = -1;  // the handle's file, for flushes that run beside its other calls
};

namespace {

// Set while this thread writes a file's cached pages out with dbfile_write_out: the
// library's flush at the end of DB->sync is left to the caller's dbfile_flush.
thread_local bool flush_deferred = false;

// The library's flush of a file (fdatasync, as the library itself does on this
// system), unless this thread defers it.
int library_flush(int fd) { return flush_deferred ? 0 : fdatasync(fd); }

// Installs library_flush once, before the first handle is made.
void install_flush_hook() {
  static std::once_flag once;
  std::call_once(once, [] { db_env_set_func_fsync(library_flush); });
}

// A DBT that points at borrowed bytes (the library does not write through it).
DBT borrowed(std::string_view bytes) {
  DBT dbt;
  std::memset(&dbt, 0, sizeof dbt);
  dbt.data = const_cast<char*>(bytes.data());
  dbt.size = static_cast<u_int32_t>(bytes.size());
  return dbt;
}

}  // namespace

DbFile* dbfile_open(const std::string& path, int open_flags, int mode, int cache_bytes) {
  install_flush_hook();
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
  u_int32_t flags = 0;
  if (open_flags & O_CREAT) flags |= DB_CREATE;
  if ((open_flags & O_ACCMODE) == O_RDONLY) flags |= DB_RDONLY;
  if (handle->open(handle, nullptr, path.c_str(), nullptr, DB_BTREE, flags, mode) != 0) {
    handle->close(handle, 0);
    return nullptr;
  }
  int fd = -1;
  if (handle->fd(handle, &fd) != 0) {
    handle->close(handle, 0);
    return nullptr;
  }
  return new DbFile{handle, fd};
}

int dbfile_close(DbFile* db) {
  if (db == nullptr) return 0;
  int rc = db->handle->close(db->handle, 0);
  delete db;
  return rc == 0 ? 0 : -1;
}

int dbfile_sync(DbFile* db) { return dbfile_write_out(db) == 0 && dbfile_flush(db) == 0 ? 0 : -1; }

int dbfile_write_out(DbFile* db) {
  flush_deferred = true;
  int rc = db->handle->sync(db->handle, 0);
  flush_deferred = false;
  return rc == 0 ? 0 : -1;
}

int dbfile_flush(DbFile* db) {
  // Always, even when the library found nothing to write: pages it wrote out earlier
  // to make room in its cache were not flushed then.
  return fdatasync(db->fd) == 0 ? 0 : -1;
}

DbDatum dbfile_fetch(DbFile* db, std::string_view key) {
  DBT k = borrowed(key);
  DBT value;
  std::memset(&value, 0, sizeof value);
  // The returned bytes belong to the handle until its next call: copy them now.
  if (db->handle->get(db->handle, nullptr, &k, &value, 0) != 0) return DbDatum{};
  return datum_copy(value.data, value.size);
}

int dbfile_store(DbFile* db, std::string_view key, std::string_view value, std::uint32_t flags) {
  DBT k = borrowed(key);
  DBT v = borrowed(value);
  u_int32_t put_flags = (flags & DB_STORE_NO_OVERWRITE) ? DB_NOOVERWRITE : 0;
  int rc = db->handle->put(db->handle, nullptr, &k, &v, put_flags);
  if (flags & DB_STORE_SYNC) dbfile_sync(db);
  if (rc == 0) return 0;
  return rc == DB_KEYEXIST ? 1 : -1;
}

int dbfile_delete(DbFile* db, std::string_view key) {
  DBT k = borrowed(key);
  int rc = db->handle->del(db->handle, nullptr, &k, 0);
  if (rc == 0) return 0;
  return (rc == DB_NOTFOUND || rc == DB_KEYEMPTY) ? 1 : -1;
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

void datum_free(DbDatum& datum) { std::string().swap(datum.bytes); }

}  // namespace quarvel
