// Building the files of an ldbm database from sorted runs (see ldbm_bulk.h).
#include "backend/ldbm/ldbm_bulk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <queue>
#include <thread>
#include <utility>

#include "backend/backend.h"
#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/dbenv.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/idlist.h"
#include "backend/ldbm/index.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_txn.h"
#include "model/dn.h"
#include "model/entry.h"
#include "model/entry_text.h"
#include "platform/thread.h"

namespace quarvel {

LdbmBulkFaultHook ldbm_bulk_fault_hook = nullptr;

namespace {

// Records written in one (unlogged) transaction: few enough that the page locks of
// every writer at once stay well inside the environment's lock table.
constexpr int kPutsPerTxn = 2000;
// Bytes read from a temporary file at a time, per run being merged.
constexpr std::size_t kReadBytes = 256 * 1024;
// Bytes of a spilled run gathered before they are written.
constexpr std::size_t kWriteBytes = 1 << 20;

// What the values of a file are: ID lists, or (dn2id) one entry id.
enum class FileKind { kIdList, kEntryId };

// The most ids a merged key keeps: one more than any ascending additions can leave
// short of the all-IDs marker, so the layout is decided by the ids kept.
std::size_t ids_kept() {
  return static_cast<std::size_t>(idlist_most_ids_kept(DB_SLOT_MAX_IDS, DB_SLOT_MAX_BLOCKS)) + 1;
}

void put_u32(std::string* out, std::uint32_t v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof v);
}

// A run record: the key's size, the key, the number of ids, the ids (native words).
void append_record(std::string* out, std::string_view key, const EntryId* ids, std::size_t n) {
  put_u32(out, static_cast<std::uint32_t>(key.size()));
  out->append(key);
  put_u32(out, static_cast<std::uint32_t>(n));
  out->append(reinterpret_cast<const char*>(ids), n * sizeof(EntryId));
}

std::string system_text(int err) { return std::strerror(err); }

// A temporary file in the database folder, unlinked as soon as it is made, so that
// nothing of it stays when the process ends, however it ends.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
  }

  // Appends the bytes; the file is made at the first call. Returns 0, or -1 (*error).
  int append(const std::string& folder, const char* data, std::size_t n, std::string* error) {
    if (fd_ < 0) {
      std::string pattern = folder + "/import-run-XXXXXX";
      fd_ = mkstemp(pattern.data());
      if (fd_ < 0) {
        *error = "cannot create a temporary file in " + folder + ": " + system_text(errno);
        return -1;
      }
      unlink(pattern.c_str());
    }
    while (n > 0) {
      ssize_t w = pwrite(fd_, data, n, static_cast<off_t>(size_));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *error = "cannot write a temporary file in " + folder + ": " + system_text(errno);
        return -1;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
      size_ += static_cast<std::uint64_t>(w);
    }
    return 0;
  }

  // Reads n bytes at offset; false when they cannot be read.
  bool read_at(std::uint64_t offset, char* data, std::size_t n) const {
    while (n > 0) {
      ssize_t r = pread(fd_, data, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      data += r;
      n -= static_cast<std::size_t>(r);
      offset += static_cast<std::uint64_t>(r);
    }
    return true;
  }

  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A sorted run: in memory, or a stretch of the file's temporary file.
struct Run {
  std::string bytes;
  bool on_disk = false;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Reads the records of one run in order.
class RunCursor {
 public:
  RunCursor(const Run& run, const TempFile* disk)
      : run_(run), disk_(disk), end_(run.on_disk ? run.size : run.bytes.size()) {}

  // Reads the next record into key and ids; false at the end of the run, and when the
  // temporary file cannot be read (failed() tells).
  bool next() {
    std::uint32_t key_size = 0;
    std::uint32_t count = 0;
    if (pos_ == end_ && buffer_at_ == buffer_.size()) return false;
    if (!read(&key_size, sizeof key_size)) return false;
    key.resize(key_size);
    if (!read(key.data(), key_size) || !read(&count, sizeof count)) return false;
    ids.resize(count);
    return read(ids.data(), count * sizeof(EntryId));
  }

  bool failed() const { return failed_; }

  std::string key;
  std::vector<EntryId> ids;

 private:
  bool read(void* to, std::size_t n) {
    char* out = static_cast<char*>(to);
    if (!run_.on_disk) {
      if (end_ - pos_ < n) return fail();
      std::memcpy(out, run_.bytes.data() + pos_, n);
      pos_ += n;
      return true;
    }
    while (n > 0) {
      if (buffer_at_ == buffer_.size()) {
        if (pos_ == end_) return fail();
        std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadBytes, end_ - pos_));
        buffer_.resize(chunk);
        if (!disk_->read_at(run_.offset + pos_, buffer_.data(), chunk)) return fail();
        pos_ += chunk;
        buffer_at_ = 0;
      }
      std::size_t take = std::min(n, buffer_.size() - buffer_at_);
      std::memcpy(out, buffer_.data() + buffer_at_, take);
      buffer_at_ += take;
      out += take;
      n -= take;
    }
    return true;
  }

  bool fail() {
    failed_ = true;
    return false;
  }

  const Run& run_;
  const TempFile* disk_;
  std::uint64_t end_;
  std::uint64_t pos_ = 0;  // of the run (for a run on disk: bytes read into the buffer)
  std::string buffer_;
  std::size_t buffer_at_ = 0;
  bool failed_ = false;
};

// Calls emit with every key of the runs in key order (bytewise, as the B-tree orders
// them) and its ids: those of the runs in the runs' order, at most keep of them.
// Returns 1 when every key was emitted, 0 when emit returned false, -1 when a run
// could not be read.
int merge_runs(const std::vector<Run>& runs, const TempFile* disk, std::size_t keep,
               const std::function<bool(const std::string&, const std::vector<EntryId>&)>& emit) {
  std::vector<RunCursor> cursors;
  cursors.reserve(runs.size());
  for (const Run& run : runs) cursors.emplace_back(run, disk);
  auto after = [&](std::size_t a, std::size_t b) {
    int c = cursors[a].key.compare(cursors[b].key);
    return c != 0 ? c > 0 : a > b;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(after)> heap(after);
  for (std::size_t i = 0; i < cursors.size(); i++) {
    if (cursors[i].next()) {
      heap.push(i);
    } else if (cursors[i].failed()) {
      return -1;
    }
  }
  std::string key;
  std::vector<EntryId> ids;
  auto take = [&](std::size_t i) {
    const std::vector<EntryId>& more = cursors[i].ids;
    std::size_t n = std::min(more.size(), keep - std::min(keep, ids.size()));
    ids.insert(ids.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(n));
    if (cursors[i].next()) {
      heap.push(i);
      return true;
    }
    return !cursors[i].failed();
  };
  while (!heap.empty()) {
    std::size_t i = heap.top();
    heap.pop();
    key = cursors[i].key;
    ids.clear();
    if (!take(i)) return -1;
    while (!heap.empty() && cursors[heap.top()].key == key) {
      std::size_t j = heap.top();
      heap.pop();
      if (!take(j)) return -1;
    }
    if (!emit(key, ids)) return 0;
  }
  return 1;
}

// The file's unlogged transactions, each of at most kPutsPerTxn records.
class TxnBatch {
 public:
  explicit TxnBatch(Backend* be) : be_(be) {}
  ~TxnBatch() { ldbm_txn_abort(&txn_); }
  TxnBatch(const TxnBatch&) = delete;
  TxnBatch& operator=(const TxnBatch&) = delete;

  bool begin() {
    puts_ = 0;
    return ldbm_txn_begin(be_, &txn_) == 0;
  }
  // Counts n records written; commits and begins the next transaction when full.
  bool step(std::size_t n = 1) {
    puts_ += n;
    if (puts_ < kPutsPerTxn) return true;
    return commit() && begin();
  }
  bool commit() { return ldbm_txn_commit(&txn_) == 0; }
  // What the writes of the batch pass to the file calls.
  LdbmTxn* get() { return &txn_; }
  // The library's text of the batch's last failed call.
  std::string error() const {
    return txn_.last_error != 0 ? dbfile_error_text(txn_.last_error) : "see the log";
  }

 private:
  Backend* be_;
  LdbmTxn txn_;
  std::size_t puts_ = 0;
};

// True when the file holds no record (a file this load is the first to write).
bool file_is_empty(DbCacheSlot* slot) {
  bool empty = true;
  dbfile_walk(slot->db, true, [&](std::string_view, std::string_view) {
    empty = false;
    return false;
  });
  return empty;
}

}  // namespace

// ---- Batches ----

namespace {

struct KeyRef {
  std::uint32_t offset;
  std::uint32_t size;
  EntryId id;
};

// The keys one batch gives one file, and (once sealed) their run.
struct BatchFile {
  std::string name;
  FileKind kind = FileKind::kIdList;
  std::string arena;
  std::vector<KeyRef> keys;
  std::string run;

  void add(std::string_view key, EntryId id) {
    keys.push_back(
        {static_cast<std::uint32_t>(arena.size()), static_cast<std::uint32_t>(key.size()), id});
    arena.append(key);
  }

  void seal() {
    const char* base = arena.data();
    auto view = [base](const KeyRef& k) { return std::string_view(base + k.offset, k.size); };
    std::sort(keys.begin(), keys.end(), [&](const KeyRef& a, const KeyRef& b) {
      int c = view(a).compare(view(b));
      return c != 0 ? c < 0 : a.id < b.id;
    });
    std::vector<EntryId> ids;
    for (std::size_t i = 0; i < keys.size();) {
      std::string_view key = view(keys[i]);
      ids.clear();
      std::size_t j = i;
      for (; j < keys.size() && view(keys[j]) == key; j++) {
        // A key two values of one entry give is listed once.
        if (ids.empty() || ids.back() != keys[j].id) ids.push_back(keys[j].id);
      }
      append_record(&run, key, ids.data(), ids.size());
      i = j;
    }
    std::string().swap(arena);
    std::vector<KeyRef>().swap(keys);
  }
};

}  // namespace

struct LdbmBulkBatch::Parts {
  EntryId first = 0;
  std::size_t count = 0;
  std::string texts;  // the entry texts, each with its NUL
  std::vector<std::uint32_t> sizes;
  std::vector<BatchFile> files;
  std::size_t last_file = 0;

  BatchFile& file(std::string_view name, FileKind kind) {
    if (last_file < files.size() && files[last_file].name == name) return files[last_file];
    for (std::size_t i = 0; i < files.size(); i++) {
      if (files[i].name == name) {
        last_file = i;
        return files[i];
      }
    }
    files.emplace_back();
    files.back().name = std::string(name);
    files.back().kind = kind;
    last_file = files.size() - 1;
    return files.back();
  }
};

LdbmBulkBatch::LdbmBulkBatch() : parts_(std::make_unique<Parts>()) {}
LdbmBulkBatch::~LdbmBulkBatch() = default;
LdbmBulkBatch::LdbmBulkBatch(LdbmBulkBatch&&) noexcept = default;
LdbmBulkBatch& LdbmBulkBatch::operator=(LdbmBulkBatch&&) noexcept = default;

std::size_t LdbmBulkBatch::entries() const { return parts_->count; }

int LdbmBulkBatch::add(Backend* be, const Entry& e, EntryId parent) {
  Parts& p = *parts_;
  LdbmPrivate* li = ldbm_private(be);
  std::string text = entry_to_text(e, true);
  if (text.empty()) return -1;
  if (p.count == 0) p.first = e.id;
  p.count++;
  p.texts.append(text.c_str(), text.size() + 1);
  p.sizes.push_back(static_cast<std::uint32_t>(text.size() + 1));

  // The keys store_new_entry writes: dn2id, the parent's children list, the indexes.
  std::string ndn = e.dn;
  dn_normalize(ndn);
  dn_normalize_upper(ndn);
  ndn.push_back('\0');
  p.file(DN2ID_FILE, FileKind::kEntryId).add(ndn, e.id);
  std::string children = children_key(parent);
  children.push_back('\0');
  p.file(ID2CHILDREN_FILE, FileKind::kIdList).add(children, e.id);
  index_entry_keys(li, &e, [&](std::string_view file, std::string_view key) {
    p.file(file, FileKind::kIdList).add(key, e.id);
  });
  return 0;
}

void LdbmBulkBatch::seal() {
  for (BatchFile& f : parts_->files) f.seal();
}

// ---- The load ----

namespace {

struct LoadFile {
  std::string name;
  FileKind kind = FileKind::kIdList;
  std::vector<Run> runs;  // oldest first: those on disk, then those in memory
  std::size_t memory = 0;
  std::uint64_t total = 0;  // bytes of every run (for the order of writing)
  TempFile disk;
};

}  // namespace

struct LdbmBulkLoad::State {
  Backend* be = nullptr;
  std::string folder;
  std::size_t budget = 0;
  std::size_t memory = 0;
  std::size_t spills = 0;
  EntryId first = 0;
  std::size_t entries = 0;
  std::vector<std::unique_ptr<LoadFile>> files;
  TempFile texts;
  std::vector<std::uint64_t> text_offsets{0};
  std::atomic<std::size_t> stored{0};

  LoadFile& file(const std::string& name, FileKind kind) {
    for (auto& f : files) {
      if (f->name == name) return *f;
    }
    files.push_back(std::make_unique<LoadFile>());
    files.back()->name = name;
    files.back()->kind = kind;
    return *files.back();
  }

  // Merges the runs the file holds in memory into one run in its temporary file.
  int spill(LoadFile& f, std::string* error) {
    std::vector<Run> in_memory;
    while (!f.runs.empty() && !f.runs.back().on_disk) {
      in_memory.insert(in_memory.begin(), std::move(f.runs.back()));
      f.runs.pop_back();
    }
    Run out;
    out.on_disk = true;
    out.offset = f.disk.size();
    std::string buffer;
    bool written = true;
    int rc = merge_runs(in_memory, nullptr, ids_kept(),
                        [&](const std::string& key, const std::vector<EntryId>& ids) {
                          append_record(&buffer, key, ids.data(), ids.size());
                          if (buffer.size() < kWriteBytes) return true;
                          written = f.disk.append(folder, buffer.data(), buffer.size(), error) == 0;
                          buffer.clear();
                          return written;
                        });
    if (rc < 0) *error = "a run of " + f.name + " cannot be read back";
    if (rc <= 0 || !written) return -1;
    if (f.disk.append(folder, buffer.data(), buffer.size(), error) != 0) return -1;
    out.size = f.disk.size() - out.offset;
    f.runs.push_back(std::move(out));
    memory -= f.memory;
    f.memory = 0;
    spills++;
    return 0;
  }

  int write_entries(const std::function<void(std::size_t)>& progress, std::string* error);
  int write_keys(LoadFile& f, std::string* error);
};

LdbmBulkLoad::LdbmBulkLoad(Backend* be, std::size_t memory_bytes)
    : state_(std::make_unique<State>()) {
  state_->be = be;
  state_->folder = ldbm_private(be)->directory;
  state_->budget = memory_bytes;
}

LdbmBulkLoad::~LdbmBulkLoad() = default;

std::size_t LdbmBulkLoad::entries() const { return state_->entries; }
std::size_t LdbmBulkLoad::spills() const { return state_->spills; }
std::size_t LdbmBulkLoad::stored() const { return state_->stored.load(); }

int LdbmBulkLoad::add(LdbmBulkBatch batch, std::string* error) {
  State& s = *state_;
  LdbmBulkBatch::Parts& p = *batch.parts_;
  if (p.count == 0) return 0;
  if (s.entries == 0) s.first = p.first;
  if (s.texts.append(s.folder, p.texts.data(), p.texts.size(), error) != 0) return -1;
  for (std::uint32_t size : p.sizes) s.text_offsets.push_back(s.text_offsets.back() + size);
  s.entries += p.count;
  for (BatchFile& bf : p.files) {
    LoadFile& f = s.file(bf.name, bf.kind);
    const std::size_t size = bf.run.size();
    Run run;
    run.bytes = std::move(bf.run);
    f.runs.push_back(std::move(run));
    f.memory += size;
    f.total += size;
    s.memory += size;
  }
  while (s.memory > s.budget) {
    LoadFile* largest = nullptr;
    for (auto& f : s.files) {
      if (largest == nullptr || f->memory > largest->memory) largest = f.get();
    }
    if (largest == nullptr || largest->memory == 0) break;
    if (s.spill(*largest, error) != 0) return -1;
  }
  return 0;
}

int LdbmBulkLoad::State::write_entries(const std::function<void(std::size_t)>& progress,
                                       std::string* error) {
  const std::string file_name = std::string(ID2ENTRY_FILE) + DB_FILE_SUFFIX;
  auto failed = [&](const std::string& why) {
    *error = "writing " + file_name + " failed: " + why;
    return -1;
  };
  if (ldbm_bulk_fault_hook != nullptr && ldbm_bulk_fault_hook(ID2ENTRY_FILE)) {
    return failed("the write was refused");
  }
  DbSlotRef slot = dbcache_hold(be, ID2ENTRY_FILE, DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  if (!slot) return failed("the file cannot be opened (see the log)");
  const bool fresh = file_is_empty(slot.get());
  // Key order: the ids ordered by their key bytes (native order), not by number.
  std::vector<std::uint32_t> order(entries);
  for (std::uint32_t i = 0; i < order.size(); i++) order[i] = i;
  auto key_of = [&](std::uint32_t i) {
    EntryId id = first + i;
    std::string_view bytes(reinterpret_cast<const char*>(&id), sizeof id);
    return std::string(bytes);
  };
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    EntryId x = first + a;
    EntryId y = first + b;
    return std::memcmp(&x, &y, sizeof x) < 0;
  });
  TxnBatch txn(be);
  if (!txn.begin()) return failed("no transaction could be begun");
  std::string text;
  for (std::uint32_t i : order) {
    const std::uint64_t offset = text_offsets[i];
    text.resize(static_cast<std::size_t>(text_offsets[i + 1] - offset));
    if (!texts.read_at(offset, text.data(), text.size())) {
      return failed("the entry texts cannot be read back: " + system_text(errno));
    }
    const std::string key = key_of(i);
    int rc = dbcache_store(
        slot.get(), txn.get(), key.data(), static_cast<std::uint32_t>(key.size()), text.data(),
        static_cast<std::uint32_t>(text.size()), fresh ? 0 : DB_STORE_NO_OVERWRITE);
    if (rc == 1) return failed("the id " + std::to_string(first + i) + " is already there");
    if (rc != 0 || !txn.step()) return failed(txn.error());
    progress(stored.fetch_add(1) + 1);
  }
  if (!txn.commit()) return failed(txn.error());
  return 0;
}

int LdbmBulkLoad::State::write_keys(LoadFile& f, std::string* error) {
  const std::string file_name = f.name + DB_FILE_SUFFIX;
  auto failed = [&](const std::string& why) {
    *error = "writing " + file_name + " failed: " + why;
    return -1;
  };
  if (ldbm_bulk_fault_hook != nullptr && ldbm_bulk_fault_hook(f.name)) {
    return failed("the write was refused");
  }
  DbSlotRef slot_ref = dbcache_hold(be, f.name, DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  if (!slot_ref) return failed("the file cannot be opened (see the log)");
  DbCacheSlot* slot = slot_ref.get();
  const bool fresh = file_is_empty(slot);
  const auto max_ids = static_cast<std::uint32_t>(slot->max_ids);
  const auto max_blocks = static_cast<std::uint32_t>(slot->max_blocks);
  // The count an all-IDs marker stores: the next id, as when an add made it.
  const std::uint32_t all_ids_count = nextid_peek(be);
  // Continuation blocks sort apart from their keys ('\\' first); they are written
  // after the keys, in their own order.
  std::vector<IdListRecord> blocks;
  std::string why;
  TxnBatch txn(be);
  if (!txn.begin()) return failed("no transaction could be begun");
  auto store = [&](std::string_view key, std::string_view value, std::uint32_t flags) {
    int rc = dbcache_store(slot, txn.get(), key.data(), static_cast<std::uint32_t>(key.size()),
                           value.data(), static_cast<std::uint32_t>(value.size()), flags);
    if (rc == 1) {
      why = "the key \"" + std::string(key.substr(0, key.size() - 1)) + "\" is already there";
      return false;
    }
    if (rc != 0 || !txn.step()) {
      why = txn.error();
      return false;
    }
    return true;
  };
  std::string value;
  int rc = merge_runs(
      f.runs, &f.disk, ids_kept(), [&](const std::string& key, const std::vector<EntryId>& ids) {
        if (f.kind == FileKind::kEntryId) {
          return store(key,
                       std::string_view(reinterpret_cast<const char*>(&ids[0]), sizeof(EntryId)),
                       fresh ? 0 : DB_STORE_NO_OVERWRITE);
        }
        const auto key_len = static_cast<std::uint32_t>(key.size());
        if (!fresh && !dbcache_fetch(slot, key.data(), key_len, txn.get()).empty()) {
          // A key the file has: its stored blocks take the ids as an
          // add would give them.
          for (EntryId id : ids) {
            if (idlist_add_to_key(be, slot, txn.get(), key.data(), key_len, id) != 0 ||
                !txn.step()) {
              why = txn.error();
              return false;
            }
          }
          return true;
        }
        value.clear();
        idlist_layout_of_added(key.data(), key_len, ids.data(), ids.size(), max_ids, max_blocks,
                               all_ids_count, &value, &blocks);
        return store(key, value, 0);
      });
  if (rc < 0) return failed("a run cannot be read back");
  if (rc == 0) return failed(why);
  std::sort(blocks.begin(), blocks.end(),
            [](const IdListRecord& a, const IdListRecord& b) { return a.key < b.key; });
  for (const IdListRecord& block : blocks) {
    if (!store(block.key, block.value, 0)) return failed(why);
  }
  if (!txn.commit()) return failed(txn.error());
  return 0;
}

int LdbmBulkLoad::write(int threads, const std::function<void(std::size_t)>& progress,
                        std::string* error) {
  State& s = *state_;
  // The entry file first, then the others from the largest: the longest jobs start
  // first.
  std::vector<LoadFile*> order;
  for (auto& f : s.files) order.push_back(f.get());
  std::sort(order.begin(), order.end(),
            [](const LoadFile* a, const LoadFile* b) { return a->total > b->total; });
  const std::size_t jobs = order.size() + (s.entries > 0 ? 1 : 0);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  Mutex lock;
  std::string first_error;
  auto work = [&] {
    for (;;) {
      if (stop.load()) return;
      std::size_t job = next.fetch_add(1);
      if (job >= jobs) return;
      std::string why;
      int rc = 0;
      if (s.entries > 0 && job == 0) {
        rc = s.write_entries(progress, &why);
      } else {
        rc = s.write_keys(*order[job - (s.entries > 0 ? 1 : 0)], &why);
      }
      if (rc != 0) {
        MutexGuard guard(lock);
        if (first_error.empty()) first_error = why;
        stop.store(true);
        return;
      }
    }
  };
  const std::size_t count =
      std::max<std::size_t>(1, std::min<std::size_t>(jobs, static_cast<std::size_t>(threads)));
  std::vector<std::thread> writers;
  for (std::size_t i = 1; i < count; i++) writers.emplace_back(work);
  work();
  for (std::thread& t : writers) t.join();
  MutexGuard guard(lock);
  if (first_error.empty()) return 0;
  *error = first_error;
  return -1;
}

}  // namespace quarvel
