// Update bodies that run at the same time: updates of different entries do their writes
// side by side in transactions of their own, a body chosen to break a deadlock runs
// again and succeeds, and nothing concurrent updates write is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/ldbm/entry_add.h"
#include "backend/ldbm/index.h"
#include "backend/ldbm/index_spec.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_txn.h"
#include "backend/ldbm/ldbm_update_test_support.h"
#include "platform/test_wait.h"

namespace quarvel {
namespace {

class LdbmConcurrentUpdates : public LdbmUpdateTest {
 protected:
  void SetUp() override {
    LdbmUpdateTest::SetUp();
    index_line("cn,sn eq");
    seed();
    ASSERT_EQ(add("ou=people,o=org", {{"objectclass", {"organizationalunit"}}, {"ou", {"people"}}}),
              0);
  }
  void TearDown() override {
    new_entry_fault_hook = nullptr;
    LdbmUpdateTest::TearDown();
  }

  static Attrs person(const std::string& cn) {
    return {{"objectclass", {"person"}}, {"cn", {cn}}, {"sn", {"s" + cn}}};
  }

  // The ids under the equality key of the (case-ignoring) value in the type's index.
  std::vector<EntryId> indexed(const std::string& type, std::string value) {
    for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ids(index_read_key(&be_, type, INDEX_EQUALITY, value));
  }

  // The first add that reaches its first write waits there until released.
  static inline std::promise<void>* inside_ = nullptr;
  static inline std::shared_future<void> release_;
  static inline LdbmConcurrentUpdates* self_ = nullptr;
  static bool parent_modified() {
    return self_->cached_text("ou=people,o=org").find("description: changed") != std::string::npos;
  }
  static inline bool later_saw_modify_ = false;
};

// While one add is stopped inside its body (its names locked, its transaction open, its
// entry cached but not visible), an add of another entry below the same parent and a
// modify of a third run to their end. (Writes to the same pages of a file wait for the
// library's page locks; a database this small has one page per file, so the add is
// stopped before its first write.)
TEST_F(LdbmConcurrentUpdates, UpdatesOfOtherEntriesFinishWhileOneIsInsideItsBody) {
  std::promise<void> inside;
  std::promise<void> release;
  inside_ = &inside;
  release_ = release.get_future().share();
  new_entry_fault_hook = [](NewEntryStep step) {
    if (step == NewEntryStep::kIndex && inside_ != nullptr) {
      std::exchange(inside_, nullptr)->set_value();
      release_.wait();
    }
    return false;
  };
  std::thread slow([this] {
    TestResponder op;
    op.dn = kRoot;
    ldbm_add(&be_, op, make_entry("cn=slow,ou=people,o=org", person("slow")));
  });
  inside.get_future().wait();

  auto others = std::async(std::launch::async, [this] {
    TestResponder op;
    op.dn = kRoot;
    ldbm_add(&be_, op, make_entry("cn=quick,ou=people,o=org", person("quick")));
    std::vector<Modification> mods{mod(MOD_REPLACE, "sn", ValueArray{"jones"})};
    ldbm_modify(&be_, op, "cn=a,o=org", mods);
  });
  // With one update at a time these would wait for the stopped add for ever.
  const bool finished = others.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  slow.join();
  ASSERT_TRUE(finished) << "the other updates waited for the stopped one";
  others.get();

  for (const SentResult& r : results()) EXPECT_EQ(r.code, LDAP_SUCCESS);
  EXPECT_EQ(results().size(), 3u);
  EXPECT_NE(cached_text("cn=slow,ou=people,o=org"), "");
  EXPECT_NE(cached_text("cn=quick,ou=people,o=org"), "");
  EXPECT_EQ(indexed("sn", "jones"), std::vector<EntryId>{id_of("cn=a,o=org")});
  EXPECT_EQ(children_of(id_of("ou=people,o=org")).size(), 2u);
}

// Two bodies write two keys in opposite orders: the library refuses one of them to
// break the deadlock, its body is undone and runs again, and both answer success.
TEST_F(LdbmConcurrentUpdates, ABodyRefusedForADeadlockRunsAgainAndSucceeds) {
  std::promise<void> first_wrote;
  std::promise<void> second_wrote;
  std::shared_future<void> first_done = first_wrote.get_future().share();
  std::shared_future<void> second_done = second_wrote.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<int> refused{0};

  auto write = [this](LdbmTxn* txn, const char* file, const std::string& value) {
    DbSlotRef slot = dbcache_hold(&be_, file, DB_FILE_SUFFIX, DB_OPEN_FLAGS, txn);
    if (!slot) return -1;
    return dbcache_store(slot.get(), txn, "k", 2, value.data(),
                         static_cast<std::uint32_t>(value.size()), 0);
  };
  // Each body's first run waits for the other's first write before its second one.
  auto body = [&](const char* first, const char* second, std::promise<void>* wrote,
                  const std::shared_future<void>* other, const std::string& value) {
    return [&, first, second, wrote, other, value](LdbmTxn* txn) {
      const bool first_run = runs.fetch_add(1) < 2;
      if (write(txn, first, value) != 0) {
        refused++;
        return ldbm_result(LDAP_OPERATIONS_ERROR, std::nullopt, nullptr);
      }
      if (first_run) {
        wrote->set_value();
        other->wait();
      }
      if (write(txn, second, value) != 0) {
        refused++;
        return ldbm_result(LDAP_OPERATIONS_ERROR, std::nullopt, nullptr);
      }
      return ldbm_result(LDAP_SUCCESS, std::nullopt, nullptr);
    };
  };
  TestResponder op_one;
  TestResponder op_two;
  std::thread one([&] {
    ldbm_run_update(&be_, op_one, UpdateNames{},
                    body("filea", "fileb", &first_wrote, &second_done, "one"));
  });
  std::thread two([&] {
    ldbm_run_update(&be_, op_two, UpdateNames{},
                    body("fileb", "filea", &second_wrote, &first_done, "two"));
  });
  one.join();
  two.join();

  std::vector<SentResult> sent = results();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].code, LDAP_SUCCESS);
  EXPECT_EQ(sent[1].code, LDAP_SUCCESS);
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(runs.load(), 3);
  // The run that went last wrote both files: they agree.
  DbSlotRef a = dbcache_hold(&be_, "filea", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  DbSlotRef b = dbcache_hold(&be_, "fileb", DB_FILE_SUFFIX, DB_OPEN_FLAGS);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(dbcache_fetch(a.get(), "k", 2).bytes, dbcache_fetch(b.get(), "k", 2).bytes);
  EXPECT_TRUE(all_synced());
}

// Two bodies keep half of the file slots each pinned and both need one file more: no
// release can come while either waits. The one that asks second is refused as in a
// deadlock at once (the first waits for it, a short while at most), its body is undone,
// its files released, and both answer success.
TEST_F(LdbmConcurrentUpdates, BodiesThatPinEverySlotAndNeedOneMoreBothFinish) {
  LdbmPrivate* li = ldbm_private(&be_);
  constexpr int kHalf = DB_CACHE_SLOTS / 2;
  struct Side {
    const char* prefix;
    std::promise<void> pinned;
    std::promise<void> go;
    std::shared_future<void> go_future = go.get_future().share();
    std::atomic<int> runs{0};
    std::atomic<int> refused{0};
    TestResponder op;
  };
  Side sides[2];
  sides[0].prefix = "one";
  sides[1].prefix = "two";
  auto write = [this](LdbmTxn* txn, const std::string& file, const char* value) {
    DbSlotRef slot = dbcache_hold(&be_, file, DB_FILE_SUFFIX, DB_OPEN_FLAGS, txn);
    if (!slot) return -1;
    return dbcache_store(slot.get(), txn, "k", 2, value, 4, 0);
  };
  auto run = [&](Side* side) {
    ldbm_run_update(&be_, side->op, UpdateNames{}, [&, side](LdbmTxn* txn) {
      const bool first_run = side->runs.fetch_add(1) == 0;
      for (int i = 0; i <= kHalf; i++) {
        if (first_run && i == kHalf) {
          // Half of the slots pinned: wait until the other body has as many.
          side->pinned.set_value();
          side->go_future.wait();
        }
        if (write(txn, side->prefix + std::to_string(i), side->prefix) != 0) {
          side->refused++;
          return ldbm_result(LDAP_OPERATIONS_ERROR, std::nullopt, nullptr);
        }
      }
      return ldbm_result(LDAP_SUCCESS, std::nullopt, nullptr);
    });
  };
  auto both = std::async(std::launch::async, [&] {
    std::thread a(run, &sides[0]);
    std::thread b(run, &sides[1]);
    a.join();
    b.join();
  });
  sides[0].pinned.get_future().wait();
  sides[1].pinned.get_future().wait();
  // The first asks for its next file and waits: every slot is pinned.
  sides[0].go.set_value();
  EXPECT_TRUE(test_support::eventually([&] {
    MutexGuard guard(li->db_slots_lock);
    return li->db_slot_pinned_waiters == 1;
  }));
  sides[1].go.set_value();
  if (both.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // The bodies wait for each other's slots for ever: nothing can end them.
    ADD_FAILURE() << "two bodies that pin every slot waited for each other";
    std::abort();
  }
  both.get();

  std::vector<SentResult> sent = results();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].code, LDAP_SUCCESS);
  EXPECT_EQ(sent[1].code, LDAP_SUCCESS);
  // The second was refused at once; the first too only when the undoing outlasted its
  // short wait (a loaded machine).
  EXPECT_GE(sides[1].refused.load(), 1);
  for (Side& side : sides) EXPECT_EQ(side.runs.load(), side.refused.load() + 1);
  for (Side& side : sides) {
    for (int i = 0; i <= kHalf; i++) {
      DbSlotRef slot =
          dbcache_hold(&be_, side.prefix + std::to_string(i), DB_FILE_SUFFIX, DB_OPEN_FLAGS);
      ASSERT_TRUE(slot);
      EXPECT_EQ(dbcache_fetch(slot.get(), "k", 2).bytes, std::string(side.prefix, 4));
    }
  }
}

// Many threads add entries below one parent and below their own, modify them and
// delete some, all at once: every update answers success, and the entries, their
// index keys, the children lists and the ids come out as a serial run would leave them.
TEST_F(LdbmConcurrentUpdates, ConcurrentAddsModifiesAndDeletesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 24;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(add("ou=t" + std::to_string(t) + ",o=org",
                  {{"objectclass", {"organizationalunit"}}, {"ou", {"t" + std::to_string(t)}}}),
              0);
  }
  clear_sent();
  auto worker = [this](int t) {
    TestResponder op;
    op.dn = kRoot;
    for (int i = 0; i < kPerThread; ++i) {
      const std::string cn = "p" + std::to_string(t) + "x" + std::to_string(i);
      // Alternately below the shared parent and below the thread's own.
      const std::string parent =
          i % 2 == 0 ? "ou=people,o=org" : "ou=t" + std::to_string(t) + ",o=org";
      const std::string dn = "cn=" + cn + "," + parent;
      ldbm_add(&be_, op, make_entry(dn, person(cn)));
      std::vector<Modification> mods{mod(MOD_ADD, "sn", ValueArray{"m" + cn})};
      ldbm_modify(&be_, op, dn, mods);
      if (i % 4 == 3) ldbm_delete(&be_, op, dn);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread& th : threads) th.join();

  std::vector<SentResult> sent = results();
  EXPECT_EQ(sent.size(),
            static_cast<size_t>(kThreads * kPerThread * 2 + kThreads * kPerThread / 4));
  for (const SentResult& r : sent) EXPECT_EQ(r.code, LDAP_SUCCESS);

  std::set<EntryId> seen;
  size_t below_people = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string cn = "p" + std::to_string(t) + "x" + std::to_string(i);
      const std::string parent =
          i % 2 == 0 ? "ou=people,o=org" : "ou=t" + std::to_string(t) + ",o=org";
      const std::string dn = "cn=" + cn + "," + parent;
      const std::vector<EntryId> by_cn = indexed("cn", cn);
      ASSERT_EQ(by_cn.size(), 1u) << dn;  // keys stay after a delete
      EXPECT_TRUE(seen.insert(by_cn[0]).second) << "id given twice: " << by_cn[0];
      EXPECT_EQ(indexed("sn", "m" + cn), by_cn) << dn;
      if (i % 4 == 3) {
        EXPECT_EQ(id_of(dn), NO_ENTRY_ID) << dn;
        EXPECT_EQ(stored_text(by_cn[0]), "") << dn;
        continue;
      }
      EXPECT_EQ(id_of(dn), by_cn[0]) << dn;
      EXPECT_NE(reloaded_text(by_cn[0]).find("sn: m" + cn + "\n"), std::string::npos) << dn;
      if (i % 2 == 0) below_people++;
    }
  }
  // Deleted children stay listed (ids are never removed from a list).
  EXPECT_EQ(children_of(id_of("ou=people,o=org")).size(),
            static_cast<size_t>(kThreads * kPerThread / 2));
  EXPECT_EQ(below_people, static_cast<size_t>(kThreads * kPerThread / 2));
  EXPECT_TRUE(all_synced());
}

// A modify of the parent waits for the adds below it that hold the parent's name, and
// an add that comes after the modify waits for it instead of passing it: a stream of
// adds cannot keep the modify waiting.
TEST_F(LdbmConcurrentUpdates, AnUpdateOfTheParentIsNotPassedByAddsThatComeAfterIt) {
  std::promise<void> inside;
  std::promise<void> release;
  inside_ = &inside;
  release_ = release.get_future().share();
  self_ = this;
  new_entry_fault_hook = [](NewEntryStep step) {
    if (step != NewEntryStep::kIndex) return false;
    if (inside_ != nullptr) {
      std::exchange(inside_, nullptr)->set_value();
      release_.wait();
    } else {
      // The later add's body: the modify ran before it.
      later_saw_modify_ = parent_modified();
    }
    return false;
  };
  auto waiting = [this] {
    MutexGuard guard(li_->update_names.lock);
    return li_->update_names.waiting;
  };
  TestResponder ops[3];
  for (TestResponder& op : ops) op.dn = kRoot;
  std::thread first(
      [&] { ldbm_add(&be_, ops[0], make_entry("cn=first,ou=people,o=org", person("first"))); });
  inside.get_future().wait();
  std::thread modify([&] {
    std::vector<Modification> mods{mod(MOD_REPLACE, "description", ValueArray{"changed"})};
    ldbm_modify(&be_, ops[1], "ou=people,o=org", mods);
  });
  ASSERT_TRUE(test_support::eventually([&] { return waiting() == 1; }));
  std::thread later(
      [&] { ldbm_add(&be_, ops[2], make_entry("cn=later,ou=people,o=org", person("later"))); });
  ASSERT_TRUE(test_support::eventually([&] { return waiting() == 2; }));
  release.set_value();
  first.join();
  modify.join();
  later.join();

  for (const SentResult& r : results()) EXPECT_EQ(r.code, LDAP_SUCCESS);
  EXPECT_EQ(results().size(), 3u);
  EXPECT_TRUE(later_saw_modify_);
  MutexGuard guard(li_->update_names.lock);
  EXPECT_TRUE(li_->update_names.names.empty()) << "names nobody holds are not kept";
}

// Only updates that wait for their commit to reach the disk number it for the log
// flush: a commit of the import's kind (nobody waits) leaves nothing behind for it.
TEST_F(LdbmConcurrentUpdates, OnlyCommitsThatWaitForTheDiskAreNumberedForTheFlush) {
  const std::uint64_t before = li_->commit_flush.changes();
  LdbmTxn txn;
  ASSERT_EQ(ldbm_txn_begin(&be_, &txn), 0);
  auto e = make_entry("cn=quiet,ou=people,o=org", person("quiet"));
  e->id = nextid_allocate(&be_);
  auto find_parent = [this](Entry** parent) {
    *parent = dn_lookup_entry(&be_, "ou=people,o=org", nullptr);
    return *parent != nullptr;
  };
  ASSERT_EQ(store_new_entry(&be_, &txn, std::move(e), "cn=quiet,ou=people,o=org", find_parent),
            NewEntryStep::kStored);
  EXPECT_TRUE(txn.committed);
  EXPECT_EQ(li_->commit_flush.changes(), before);
  // An update through the update path is numbered, and its answer waited for the flush.
  ASSERT_EQ(add("cn=loud,ou=people,o=org", person("loud")), LDAP_SUCCESS);
  EXPECT_EQ(li_->commit_flush.changes(), before + 1);
  EXPECT_TRUE(all_synced());
}

}  // namespace
}  // namespace quarvel
