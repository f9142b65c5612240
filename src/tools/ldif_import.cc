// The import of quarvel-ldif: every record of an LDIF text checked against the database
// and the records before it, encoded by several threads into sorted runs, and the
// database's files then written from the runs in key order (see ldif.h, ldbm_bulk.h).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/backend.h"
#include "backend/ldbm/ldbm_bulk.h"
#include "backend/ldbm/ldbm_tool.h"
#include "model/dn.h"
#include "model/schema.h"
#include "model/settings.h"
#include "model/text_case.h"
#include "platform/thread.h"
#include "tools/ldif.h"
#include "tools/ldif_progress.h"

namespace quarvel {

std::size_t ldif_import_run_memory = LDIF_IMPORT_RUN_MEMORY;

namespace {

// Records encoded by one thread at a time.
constexpr std::size_t kBatchRecords = 4096;
// Threads that encode batches, and files written at once: at most this many.
constexpr unsigned kMaxThreads = 8;

// An input DN seen earlier: the line of its record and the id it gets.
struct SeenDn {
  int line = 0;
  EntryId id = NO_ENTRY_ID;
};

// Checks one record of an import against the database and the records before it
// (seen: upper-case normal DN -> its record). Returns 0, records the DN in seen under
// the id and sets *parent to the id of its parent (0 when it has none in the
// database), or -1 with *error set.
int check_record(Backend* be, const LdifRecord& rec, EntryId id,
                 std::unordered_map<std::string, SeenDn>* seen, FILE* diag, EntryId* parent,
                 std::string* error) {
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
    *error = at + "duplicate DN \"" + rec.dn + "\" (also at line " +
             std::to_string(it->second.line) + ")";
    return -1;
  }
  if (ldbm_entry_id(be, norm) != NO_ENTRY_ID) {
    *error = at + "the DN \"" + rec.dn + "\" is already in the database";
    return -1;
  }
  *parent = 0;
  if (std::optional<std::string> up = dn_parent_of(be->suffixes, norm)) {
    std::string parent_key = *up;
    dn_normalize_upper(parent_key);
    if (auto it = seen->find(parent_key); it != seen->end()) {
      *parent = it->second.id;
    } else {
      if (!ldbm_entry_exists(be, *up)) {
        *error = at + "the parent \"" + *up + "\" of \"" + rec.dn +
                 "\" is neither in the database nor earlier in the input";
        return -1;
      }
      *parent = ldbm_entry_id(be, *up);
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
  seen->emplace(std::move(key), SeenDn{rec.line, id});
  return 0;
}

// A checked record waiting to be encoded.
struct PendingRecord {
  LdifRecord rec;
  EntryId parent = 0;
};

// Records with consecutive ids, from first on.
struct Work {
  std::size_t seq = 0;
  EntryId first = 0;
  std::vector<PendingRecord> records;
};

// The encoded batch of a Work, or why it could not be encoded.
struct Encoded {
  LdbmBulkBatch batch;
  std::string error;
};

Encoded encode(Backend* be, Work& work) {
  Encoded out;
  EntryId id = work.first;
  for (PendingRecord& p : work.records) {
    std::unique_ptr<Entry> e = ldif_record_to_entry(p.rec, &out.error);
    if (e == nullptr) return out;
    e->id = id++;
    if (out.batch.add(be, *e, p.parent) != 0) {
      out.error = ldif_line_prefix(p.rec.line) + "the entry \"" + p.rec.dn +
                  "\" cannot be stored: its text would not read back as the same entry";
      return out;
    }
  }
  out.batch.seal();
  return out;
}

// The first pass: the main thread reads and checks the records and hands them out in
// batches; encoders turn each batch into sorted runs; one collector gives the runs to
// the load in id order. At most a few batches per encoder are under way at once.
class EncodePipeline {
 public:
  EncodePipeline(Backend* be, LdbmBulkLoad* load, unsigned encoders)
      : be_(be), load_(load), limit_(2 * encoders + 2) {
    for (unsigned i = 0; i < encoders; i++) encoders_.emplace_back([this] { encode_loop(); });
    collector_ = std::thread([this] { collect_loop(); });
  }

  ~EncodePipeline() { finish(); }

  // Hands out a batch; waits while too many are under way. False once the pipeline
  // has failed (nothing more is taken).
  bool submit(Work work) {
    UniqueLock guard(lock_);
    while (under_way_ >= limit_ && error_.empty()) space_.wait(guard);
    if (!error_.empty()) return false;
    work.seq = submitted_++;
    under_way_++;
    work_.push_back(std::move(work));
    work_ready_.notify_one();
    return true;
  }

  // Waits until every batch handed out is with the load. Returns the first failure
  // (in input order), or the empty text.
  std::string finish() {
    {
      MutexGuard guard(lock_);
      closed_ = true;
      work_ready_.notify_all();
      done_ready_.notify_all();
    }
    for (std::thread& t : encoders_) t.join();
    encoders_.clear();
    if (collector_.joinable()) collector_.join();
    MutexGuard guard(lock_);
    return error_;
  }

 private:
  void encode_loop() {
    for (;;) {
      Work work;
      {
        UniqueLock guard(lock_);
        while (work_.empty() && !closed_) work_ready_.wait(guard);
        if (work_.empty()) return;
        work = std::move(work_.front());
        work_.pop_front();
      }
      bool skip;
      {
        MutexGuard guard(lock_);
        skip = !error_.empty();
      }
      Encoded encoded;
      if (!skip) encoded = encode(be_, work);
      MutexGuard guard(lock_);
      done_.emplace(work.seq, std::move(encoded));
      done_ready_.notify_all();
    }
  }

  void collect_loop() {
    for (std::size_t seq = 0;; seq++) {
      Encoded encoded;
      {
        UniqueLock guard(lock_);
        while (done_.find(seq) == done_.end() && !(closed_ && seq == submitted_)) {
          done_ready_.wait(guard);
        }
        auto it = done_.find(seq);
        if (it == done_.end()) return;  // closed, and every batch collected
        encoded = std::move(it->second);
        done_.erase(it);
      }
      std::string why = std::move(encoded.error);
      if (why.empty() && !failed()) {
        if (load_->add(std::move(encoded.batch), &why) != 0 && why.empty()) {
          why = "the runs cannot be kept";
        }
      }
      MutexGuard guard(lock_);
      if (!why.empty() && error_.empty()) error_ = why;
      under_way_--;
      space_.notify_all();
    }
  }

  bool failed() {
    MutexGuard guard(lock_);
    return !error_.empty();
  }

  Backend* be_;
  LdbmBulkLoad* load_;
  const std::size_t limit_;
  Mutex lock_;
  CondVar work_ready_;
  CondVar done_ready_;
  CondVar space_;
  std::deque<Work> work_ GUARDED_BY(lock_);
  std::map<std::size_t, Encoded> done_ GUARDED_BY(lock_);
  std::size_t submitted_ GUARDED_BY(lock_) = 0;
  std::size_t under_way_ GUARDED_BY(lock_) = 0;
  bool closed_ GUARDED_BY(lock_) = false;
  std::string error_ GUARDED_BY(lock_);
  std::vector<std::thread> encoders_;
  std::thread collector_;
};

// Reads the records of the input on a thread of its own, some chunks ahead of the
// caller, so that reading the text and checking the records overlap. next() gives the
// records, the end and a malformed input (after every record before it) exactly as
// LdifReader::next does.
class AheadReader {
 public:
  explicit AheadReader(std::string_view input) : reader_(input) {
    thread_ = std::thread([this] { run(); });
  }

  ~AheadReader() {
    {
      MutexGuard guard(lock_);
      stop_ = true;
      space_.notify_all();
    }
    thread_.join();
  }

  AheadReader(const AheadReader&) = delete;
  AheadReader& operator=(const AheadReader&) = delete;

  int next(LdifRecord* rec, std::string* error) {
    while (at_ == current_.records.size()) {
      if (current_.last) {
        if (current_.rc < 0) *error = current_.error;
        return current_.rc;
      }
      UniqueLock guard(lock_);
      while (chunks_.empty()) ready_.wait(guard);
      current_ = std::move(chunks_.front());
      chunks_.pop_front();
      at_ = 0;
      space_.notify_all();
    }
    *rec = std::move(current_.records[at_++]);
    return 1;
  }

 private:
  static constexpr std::size_t kChunkRecords = 512;
  static constexpr std::size_t kChunksAhead = 8;

  struct Chunk {
    std::vector<LdifRecord> records;
    bool last = false;  // the end of the input or a malformed record follows the records
    int rc = 0;
    std::string error;
  };

  void run() {
    for (;;) {
      Chunk chunk;
      LdifRecord rec;
      int rc = 1;
      while (chunk.records.size() < kChunkRecords && (rc = reader_.next(&rec, &chunk.error)) == 1) {
        chunk.records.push_back(std::move(rec));
        rec = LdifRecord();
      }
      chunk.last = rc != 1;
      chunk.rc = rc;
      const bool last = chunk.last;
      UniqueLock guard(lock_);
      while (chunks_.size() >= kChunksAhead && !stop_) space_.wait(guard);
      if (stop_) return;
      chunks_.push_back(std::move(chunk));
      ready_.notify_all();
      if (last) return;
    }
  }

  LdifReader reader_;  // used by the reading thread only
  Chunk current_;      // the caller's
  std::size_t at_ = 0;
  Mutex lock_;
  CondVar ready_;
  CondVar space_;
  std::deque<Chunk> chunks_ GUARDED_BY(lock_);
  bool stop_ GUARDED_BY(lock_) = false;
  std::thread thread_;
};

unsigned thread_count() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores == 0 ? 1u : cores, 1u, kMaxThreads);
}

}  // namespace

int ldif_import(Backend* be, std::string_view input, FILE* diag, LdifImportResult* result,
                std::string* error) {
  auto start = std::chrono::steady_clock::now();
  *result = LdifImportResult{};
  const unsigned threads = thread_count();
  const EntryId first = ldbm_next_id(be);
  LdbmBulkLoad load(be, ldif_import_run_memory);

  // Everything is checked and encoded before the first write, so that refused input
  // changes nothing.
  size_t records = 0;
  {
    std::unordered_map<std::string, SeenDn> seen;
    AheadReader reader(input);
    LdifProgress checked(diag, "checked");
    EncodePipeline pipeline(be, &load, threads);
    Work work;
    LdifRecord rec;
    int rc;
    std::string check_error;
    bool stopped = false;
    while ((rc = reader.next(&rec, &check_error)) == 1) {
      if (records >= static_cast<size_t>(INT32_MAX) - first) {
        check_error = "too many entries for the entry ids left";
        rc = -1;
        break;
      }
      const EntryId id = first + static_cast<EntryId>(records);
      EntryId parent = 0;
      if (check_record(be, rec, id, &seen, diag, &parent, &check_error) != 0) {
        rc = -1;
        break;
      }
      if (work.records.empty()) work.first = id;
      work.records.push_back(PendingRecord{std::move(rec), parent});
      rec = LdifRecord();
      checked.step(++records);
      if (work.records.size() == kBatchRecords) {
        if (!pipeline.submit(std::move(work))) {
          stopped = true;
          break;
        }
        work = Work();
      }
    }
    if (rc == 0 && !stopped && !work.records.empty()) pipeline.submit(std::move(work));
    std::string encode_error = pipeline.finish();
    if (rc < 0) {
      *error = check_error;
      return 1;
    }
    if (!encode_error.empty()) {
      *error = encode_error;
      return 1;
    }
  }

  // From the first write until the final checkpoint the folder is marked unfinished:
  // neither the server nor this tool opens it again until it is started over.
  if (ldbm_mark_unfinished(be, true, error) != 0) return -1;
  EntryId next = ldbm_reserve_ids(be, records);
  if (next == NO_ENTRY_ID) {
    *error = "NEXTID cannot be written (see the log)";
    return -1;
  }
  if (next != first) {
    *error = "the next entry id changed during the import";
    return -1;
  }
  {
    LdifProgress imported(diag, "imported");
    int rc = load.write(
        static_cast<int>(threads), [&](std::size_t n) { imported.step(n); }, error);
    result->entries = load.stored();
    if (rc != 0) {
      result->seconds = ldif_seconds_since(start);
      return -1;
    }
  }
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
