// Test support for the ldbm updates: a database made by ldbm_init in a fresh
// temporary folder (suffix o=org, root DN cn=root,o=org), the results the updates
// send recorded by a TestResponder, and looks at the entries and files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/acl.h"
#include "backend/backend.h"
#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/dbenv.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/idlist.h"
#include "backend/ldbm/ldbm.h"
#include "backend/ldbm/ldbm_config.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_update.h"
#include "backend/request.h"
#include "backend/update_context.h"
#include "model/attr.h"
#include "model/entry_text.h"
#include "model/schema.h"
#include "model/settings.h"
#include "model/syntax.h"
#include "platform/debug_log.h"
#include "platform/program_folders.h"
#include "platform/test_text.h"
#include "platform/thread.h"

namespace quarvel {

// One result an update sent.
// One item of a modify request.
inline Modification mod(int op, const std::string& type,
                        std::optional<ValueArray> values = std::nullopt) {
  Modification m;
  m.op = op;
  m.type = type;
  m.values = std::move(values);
  return m;
}

struct SentResult {
  const Responder* from = nullptr;
  int code = 0;
  std::optional<std::string> matched;
  std::optional<std::string> text;
};

// Keeps every result sent through it in one process-wide list (see LdbmUpdateTest).
void record_sent(SentResult r);

// A requester with a DN the test sets, whose results are recorded. Searches are not
// run through it.
class TestResponder : public Responder {
 public:
  const Requester& requester() const override {
    requester_ = Requester{dn, "127.0.0.1", "", 1};
    return requester_;
  }
  int ldap_version() const override { return 2; }
  time_t request_time() const override { return 0; }
  UpdateContext* update_context() override { return &context; }
  bool abandoned() const override { return abandoned_; }
  void send_result(int err, const char* matched, const char* text) override {
    if (on_result) on_result(err);
    SentResult r{this, err, std::nullopt, std::nullopt};
    if (matched != nullptr) r.matched = matched;
    if (text != nullptr) r.text = text;
    record_sent(std::move(r));
  }
  void send_search_result(int err, const char* matched, const char* text, int) override {
    send_result(err, matched, text);
  }
  int send_entry(Backend*, Entry*, const std::vector<std::string>*, int) override { return 1; }
  int send_reference(const ValueArray&) override { return 1; }

  // Marks the request abandoned: the database stops without an answer.
  void abandon() { abandoned_ = true; }

  std::string dn;                      // the requester's bound DN
  std::function<void(int)> on_result;  // called with each code before it is recorded
  UpdateContext context;               // the update's replication record

 private:
  mutable Requester requester_;
  bool abandoned_ = false;
};

class LdbmUpdateTest : public ::testing::Test {
 protected:
  static constexpr const char* kRoot = "cn=root,o=org";
  static constexpr int kNothingSent = -99;

  void SetUp() override {
    char pattern[] = "/tmp/quarvel-update-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    console_mode = true;  // messages to standard error, never into a log file
    debug_log_reset();
    attr_syntax_table_clear();
    objectclass_list_clear();
    schema_check = 0;
    global_default_access = ACL_READ;
    ldbm_init(&be_);
    li_ = ldbm_private(&be_);
    li_->directory = folder_;
    be_.suffixes = {"o=org"};
    be_.root_dn = kRoot;
    op_.dn = kRoot;
    {
      MutexGuard guard(sent_mutex());
      sent().clear();
    }
  }

  void TearDown() override {
    ldbm_private_free(li_);  // closes the files and empties the entry cache
    std::filesystem::remove_all(folder_);
    schema_check = 0;
    global_default_access = ACL_READ;
    objectclass_list_clear();
    attr_syntax_table_clear();
  }

  static Mutex& sent_mutex() {
    static Mutex m;
    return m;
  }
  static std::vector<SentResult>& sent() {
    static std::vector<SentResult> results;
    return results;
  }
  friend void record_sent(SentResult r);

  // Forgets the results recorded so far.
  void clear_sent() {
    MutexGuard guard(sent_mutex());
    sent().clear();
  }
  // The results recorded since the last clear_sent.
  std::vector<SentResult> results() {
    MutexGuard guard(sent_mutex());
    return sent();
  }
  // The code of the one result sent since the last clear (which this does), or
  // kNothingSent; fails the test when more than one was sent.
  int take_code() {
    std::vector<SentResult> r = results();
    clear_sent();
    EXPECT_LE(r.size(), 1u) << "more than one result sent";
    return r.empty() ? kNothingSent : r.back().code;
  }

  using Attrs = std::vector<std::pair<std::string, ValueArray>>;

  static std::unique_ptr<Entry> make_entry(const std::string& dn, const Attrs& attrs) {
    auto e = std::make_unique<Entry>();
    e->dn = dn;
    for (const auto& [type, values] : attrs) attr_merge(e.get(), type, values);
    return e;
  }

  // Adds the entry; returns the code it sent.
  int add(const std::string& dn, const Attrs& attrs) {
    ldbm_add(&be_, op_, make_entry(dn, attrs));
    return take_code();
  }
  int del(const std::string& dn) {
    ldbm_delete(&be_, op_, dn);
    return take_code();
  }
  int modify(const std::string& dn, std::vector<Modification> mods) {
    ldbm_modify(&be_, op_, dn, mods);
    return take_code();
  }
  int modrdn(const std::string& dn, const std::string& new_rdn, int delete_old) {
    ldbm_modrdn(&be_, op_, dn, new_rdn, delete_old);
    return take_code();
  }
  int compare(const std::string& dn, const std::string& type, const std::string& value) {
    AttributeAssertion ava{type, value};
    ldbm_compare(&be_, op_, dn, &ava);
    return take_code();
  }

  // The base entries o=org and cn=a,o=org (cn a, sn smith), added by the root DN.
  void seed() {
    ASSERT_EQ(add("o=org", {{"objectclass", {"organization"}}, {"o", {"org"}}}), 0);
    ASSERT_EQ(add("cn=a,o=org", {{"objectclass", {"person"}}, {"cn", {"a"}}, {"sn", {"smith"}}}),
              0);
  }

  // Reads a configuration line into this database (an "index" line) or the schema.
  void index_line(const std::string& words) {
    Words w(words);
    index_config_line(li_, "t.conf", 1, w.argc(), w.argv(), 0);
  }
  static void objectclass_line(const std::string& words) {
    Words w(words);
    parse_objectclass_line("t.conf", 1, w.argc(), w.argv());
  }

  void access_line(const std::string& words) {
    Words w(words);
    parse_access_line(&be_, "t.conf", 1, w.argc(), w.argv());
  }

  // The ids of a list, in order; empty for a null list.
  static std::vector<EntryId> ids(const IdListPtr& list) {
    std::vector<EntryId> out;
    if (list == nullptr) return out;
    for (EntryId id = idlist_first(list.get()); id != NO_ENTRY_ID;
         id = idlist_next(list.get(), id)) {
      out.push_back(id);
    }
    return out;
  }
  // The ids in the id2children list of the parent (0 for the top entries).
  std::vector<EntryId> children_of(EntryId parent) {
    DbCacheSlot* slot = dbcache_open(&be_, ID2CHILDREN_FILE, DB_FILE_SUFFIX, DB_OPEN_FLAGS);
    EXPECT_NE(slot, nullptr);
    if (slot == nullptr) return {};
    const std::string key = children_key(parent);
    IdListPtr list =
        idlist_read_key(&be_, slot, key.c_str(), static_cast<std::uint32_t>(key.size() + 1));
    dbcache_release(&be_, slot);
    return ids(list);
  }

  // The cached text of the entry of dn (no id line), or "" when there is none.
  std::string cached_text(const std::string& dn) {
    Entry* e = dn_lookup_entry(&be_, dn, nullptr);
    if (e == nullptr) return "";
    std::string text = entry_to_text(*e, false);
    entry_cache_release(&li_->entry_cache, e);
    return text;
  }
  EntryId id_of(const std::string& dn) { return dn2id_lookup(&be_, dn); }

  // The id2entry record of the id as stored (with its id line), or "" without one.
  std::string stored_text(EntryId id) {
    DbCacheSlot* slot = dbcache_open(&be_, ID2ENTRY_FILE, DB_FILE_SUFFIX, DB_OPEN_FLAGS);
    EXPECT_NE(slot, nullptr);
    if (slot == nullptr) return "";
    DbDatum value = dbcache_fetch(slot, &id, sizeof id);
    dbcache_release(&be_, slot);
    std::string text = std::move(value.bytes);
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  // The stored text of the entry of id, read the way a restarted server reads it.
  std::string reloaded_text(EntryId id) {
    std::unique_ptr<Entry> e = str2entry(stored_text(id));
    return e == nullptr ? "" : entry_to_text(*e, false);
  }

  // True when every committed write of the database is on disk (in its log).
  bool all_synced() { return ldbm_log_on_disk(li_); }

  std::string folder_;
  Backend be_;
  LdbmPrivate* li_ = nullptr;
  TestResponder op_;
};

inline void record_sent(SentResult r) {
  MutexGuard guard(LdbmUpdateTest::sent_mutex());
  LdbmUpdateTest::sent().push_back(std::move(r));
}

}  // namespace quarvel
