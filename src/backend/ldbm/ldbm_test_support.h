// Test support for the ldbm storage code: a database whose files live in a fresh
// temporary folder, removed afterwards, and control of the cached clock.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "backend/backend.h"
#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/ldbm_private.h"
#include "platform/clock.h"

namespace quarvel {

class LdbmFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarvel-ldbm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    li_ = new LdbmPrivate;
    li_->directory = folder_;
    be_.type = "ldbm";
    be_.private_data = li_;
  }

  void TearDown() override {
    for (DbCacheSlot& s : li_->db_slots) dbfile_close(s.db);
    delete li_;
    std::filesystem::remove_all(folder_);
  }

  // Sets the cached clock that the open-file cache reads.
  static void set_clock(time_t t) { current_time = t; }

  int slot_index(const DbCacheSlot* slot) const {
    return static_cast<int>(slot - &li_->db_slots[0]);
  }

  std::string path_of(const std::string& name) const {
    return folder_ + "/" + name + DB_FILE_SUFFIX;
  }

  std::string folder_;
  LdbmPrivate* li_ = nullptr;
  Backend be_;
};

}  // namespace quarvel
