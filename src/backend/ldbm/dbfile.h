// The file layer of the ldbm database: one B-tree file of Berkeley DB per DbFile.
//
// This is the only code that talks to the B-tree library. Keys and values are opaque
// byte strings here; the entry store, ID lists and indexes define their layouts.
// The handles are free-threaded: calls on one DbFile may run in parallel (the
// open-file cache still serialises the writes to a file).
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quarvel {

// An open B-tree file. Opaque; made by dbfile_open, destroyed by dbfile_close.
struct DbFile;

// A value read from a file. It owns a private copy of the bytes, so it stays valid
// after the file's lock is released. Empty (null data, size 0) means "not found".
struct DbDatum {
  std::string bytes;

  const char* data() const { return bytes.empty() ? nullptr : bytes.data(); }
  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes.size()); }
  bool empty() const { return bytes.empty(); }
};

// Open flags every caller passes: read-write, create the file when it does not exist.
inline constexpr int DB_OPEN_FLAGS = O_RDWR | O_CREAT;
// Store flags. NO_OVERWRITE: refuse (result 1) when the key exists.
// SYNC: write the file to disk after the put, whatever the put returned.
inline constexpr std::uint32_t DB_STORE_NO_OVERWRITE = 8;
inline constexpr std::uint32_t DB_STORE_SYNC = 0x80000000u;
// Suffix of every B-tree file name.
inline constexpr const char* DB_FILE_SUFFIX = ".db2";

// Opens or creates the B-tree file `name` (a name relative to the environment's folder)
// inside the transactional environment `env` (a DB_ENV*): free-threaded, its creation
// and every write logged. Returns null when the library fails.
// Without `durable` the file's writes are not logged (a bulk load that is started over
// when it does not finish): transactions still abort, but a crash loses the file.
// *error (when given) receives the library's code of a failure.
DbFile* dbfile_open_in_env(void* env, const std::string& name, int open_flags, int mode,
                           bool durable = true, int* error = nullptr);

// One transaction as the file calls see it: the library's handle and what its calls
// met. The caller owns it and passes it to each fetch, store and delete of the
// transaction; a null DbTxn (or one without a handle) means none: a fetch then reads
// the last committed state and a store or delete commits on its own.
struct DbTxn {
  void* handle = nullptr;  // a DB_TXN*
  // Set when a call of the transaction failed: it must not commit.
  bool failed = false;
  // Set when a call was refused to break a deadlock (or its lock wait timed out): the
  // transaction must be aborted, and may then be run again. Calls made after that
  // fail at once without asking the library.
  bool deadlocked = false;
  // The library's code of the last failed call (0: none).
  int last_error = 0;
};

// The library's text of a code (dbfile_open_in_env's, dbfile_walk's, a DbTxn's).
std::string dbfile_error_text(int code);

// Opens or creates the B-tree file at `path` (no duplicate keys, bytewise key order,
// a private page cache of `cache_bytes` bytes; `mode` gives the permission bits of a
// new file). Returns null when the library fails.
DbFile* dbfile_open(const std::string& path, int open_flags, int mode, int cache_bytes);

// Closes the file (writing out what is cached) and destroys the handle, even when the
// library reports a failure. Returns 0, or -1 on failure. A null db gives 0.
int dbfile_close(DbFile* db);

// Writes every cached change of the file to disk: dbfile_write_out, then
// dbfile_flush. Returns 0, or -1 on failure.
int dbfile_sync(DbFile* db);

// Writes every cached change of the file into the file without waiting for the disk:
// afterwards a dbfile_flush makes them durable. Returns 0, or the library's (non-zero)
// code on failure.
int dbfile_write_out(DbFile* db);

// Waits until everything written into the file so far (by dbfile_write_out, or by the
// library to make room in its cache) is on disk. Needs no lock: other calls on the
// file may run meanwhile; what they write is not covered. Returns 0, or -1 on failure.
int dbfile_flush(DbFile* db);

// How a fetch inside a transaction locks what it reads (outside one, a fetch keeps no
// lock). By default the read lock is kept until the transaction ends.
// DB_FETCH_FOR_UPDATE takes the write lock at once, for a read the transaction's write
// follows: two read-modify-writes of one key then wait for each other instead of
// meeting in a deadlock. DB_FETCH_PEEK reads the committed state (or the
// transaction's own writes) and keeps no lock.
inline constexpr std::uint32_t DB_FETCH_FOR_UPDATE = 1;
inline constexpr std::uint32_t DB_FETCH_PEEK = 2;

// Returns a copy of the value stored under `key`, or an empty datum when the key is
// missing, the library fails, or the stored value is empty.
DbDatum dbfile_fetch(DbFile* db, std::string_view key, DbTxn* txn = nullptr,
                     std::uint32_t fetch_flags = 0);

// Stores `value` under `key`. Only DB_STORE_NO_OVERWRITE and DB_STORE_SYNC of `flags`
// have a meaning. Returns 0 stored, 1 key exists (only with DB_STORE_NO_OVERWRITE),
// -1 error.
int dbfile_store(DbFile* db, std::string_view key, std::string_view value, std::uint32_t flags,
                 DbTxn* txn = nullptr);

// Replaces value.size() bytes at `offset` of the value stored under `key` (which must
// exist and be long enough) with `value`. Returns 0, or -1 on error.
int dbfile_store_part(DbFile* db, std::string_view key, std::uint32_t offset,
                      std::string_view value, DbTxn* txn = nullptr);

// A read for update and rewrites of what it read, inside a transaction, through one
// cursor: the key is looked up in the B-tree once, where a fetch with
// DB_FETCH_FOR_UPDATE and stores of the same key would look it up for each call. Made
// and destroyed within one body of the transaction (the cursor closes before the
// transaction ends). Without a usable transaction (null, or refused already) it reads
// and writes nothing.
class DbFileRmw {
 public:
  DbFileRmw(DbFile* db, DbTxn* txn);
  ~DbFileRmw();
  DbFileRmw(const DbFileRmw&) = delete;
  DbFileRmw& operator=(const DbFileRmw&) = delete;

  // The value under key, its write lock taken; empty when the key is missing or the
  // read failed (the transaction then says so).
  DbDatum read(std::string_view key);
  // Replaces bytes.size() bytes at offset of the value read last. Returns 0, or -1.
  int write_part(std::uint32_t offset, std::string_view bytes);

 private:
  DbTxn* txn_;
  void* cursor_ = nullptr;  // a DBC*
  bool positioned_ = false;
};

// Deletes `key`. Returns 0 deleted, 1 no such key, -1 error. Does not sync: the
// environment's log makes it durable.
int dbfile_delete(DbFile* db, std::string_view key, DbTxn* txn = nullptr);

// Calls visit with every key of the file in the file's (bytewise) order, and its value
// unless keys_only, until visit returns false. The views are valid during the call.
// Reads the last committed state, outside every transaction. Returns 0, or the
// library's (non-zero) code when it failed.
int dbfile_walk(DbFile* db, bool keys_only,
                const std::function<bool(std::string_view key, std::string_view value)>& visit);

// The library's counts of the transactional environment `env` (a DB_ENV*) since it was
// opened, as a line of text for the statistics log: page lock requests, those that had
// to wait for another transaction, deadlocks broken, transactions begun and undone.
// Empty when the library cannot say.
std::string dbfile_env_counts(void* env);

// Returns an owned copy of `size` bytes at `data` (empty datum for size 0).
DbDatum datum_copy(const void* data, std::uint32_t size);

}  // namespace quarvel
