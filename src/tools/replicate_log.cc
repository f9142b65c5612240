// The feeder's reader of a replication log (see tools/replicate_log.h).
#include "tools/replicate_log.h"

#include <cstdio>

namespace quarvel {

bool feed_log_read(const std::string& path, uint64_t from, std::string* text) {
  FILE* lock_file = nullptr;
  FILE* fp = open_locked(path, "r", &lock_file);
  if (fp == nullptr) return false;
  text->clear();
  const size_t want = 4u << 20;
  if (fseeko(fp, static_cast<off_t>(from), SEEK_SET) == 0) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) {
      text->append(buf, n);
      // A record longer than the window makes it grow until the record is whole.
      if (text->size() >= want && text->find("\n\n") != std::string::npos) break;
    }
  }
  close_locked(fp, lock_file);
  return !text->empty();
}

std::vector<FeedRecord> feed_log_records(std::string_view text, uint64_t base) {
  std::vector<FeedRecord> records;
  size_t start = 0;
  for (size_t end : replog_record_ends(text)) {
    FeedRecord& r = records.emplace_back();
    r.start = base + start;
    r.end = base + end;
    r.text = std::string(text.substr(start, end - start - 1));  // without the empty line
    r.parsed = replog_parse_record(r.text, &r.rec, &r.why) == 0;
    if (r.parsed) r.scope = change_scope(r.rec);
    start = end;
  }
  return records;
}

uint64_t feed_log_records_after(const std::string& path, uint64_t from) {
  uint64_t records = 0;
  if (FILE* fp = fopen(path.c_str(), "r")) {
    if (fseeko(fp, static_cast<off_t>(from), SEEK_SET) == 0) {
      char buf[65536];
      size_t n;
      char last = '\0';
      while ((n = fread(buf, 1, sizeof buf, fp)) > 0) {
        for (size_t i = 0; i < n; ++i) {
          if (buf[i] == '\n' && last == '\n') ++records;
          last = buf[i];
        }
      }
    }
    fclose(fp);
  }
  return records;
}

}  // namespace quarvel
