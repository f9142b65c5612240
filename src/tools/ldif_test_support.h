// Test support for the quarvel-ldif tests: a configuration of one ldbm database o=t in
// a temporary folder, import and export through the tool's functions, and what reached
// the files, read through the database's tool interface.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/ldbm/ldbm_tool.h"
#include "config/config_test_support.h"
#include "model/attr.h"
#include "tools/ldif.h"

namespace quarvel {

// Everything written to a temporary stream so far.
inline std::string stream_text(FILE* f) {
  std::fflush(f);
  long size = std::ftell(f);
  std::string text(static_cast<size_t>(size), '\0');
  std::rewind(f);
  size_t got = std::fread(text.data(), 1, text.size(), f);
  text.resize(got);
  return text;
}

class LdifTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    diag_ = std::tmpfile();
    ASSERT_NE(diag_, nullptr);
  }

  void TearDown() override {
    close();
    std::fclose(diag_);
    ConfigTest::TearDown();
  }

  // Reads a configuration of one database o=t in the test folder (global lines
  // first, the database's own lines after the default indexes), creating its database
  // folder.
  void open(const std::string& global = "", const std::string& database = "") {
    global_ = global;
    database_ = database;
    mkdir((folder_ + "/db").c_str(), 0700);
    read(global_ + "database ldbm\nsuffix \"o=t\"\ndirectory " + folder_ +
         "/db\nindex cn,uid eq,sub\n" + database_);
    ASSERT_EQ(errors_, 0) << global_;
    ASSERT_FALSE(backend_table.empty());
    be_ = &backend_table.front();
  }

  void close() {
    if (be_ != nullptr) {
      EXPECT_TRUE(ldbm_tool_close(be_));
    }
    be_ = nullptr;
    reset_settings();
  }

  // Closes the database and reads the configuration again: what follows sees only what
  // reached the files.
  void reopen() {
    close();
    open(global_, database_);
  }

  // Closes the database, removes its files and opens it again, empty.
  void wipe() {
    close();
    std::filesystem::remove_all(folder_ + "/db");
    open(global_, database_);
  }

  int import(const std::string& text, std::string* error) {
    LdifImportResult result;
    return ldif_import(be_, text, diag_, &result, error);
  }

  std::string export_text() {
    FILE* out = std::tmpfile();
    size_t count = 0;
    std::string error;
    EXPECT_EQ(ldif_export(be_, out, diag_, &count, &error), 0) << error;
    std::string text = stream_text(out);
    std::fclose(out);
    return text;
  }

  // The stored values of one attribute of an entry, read back from the files.
  std::vector<std::string> stored_values(const std::string& dn, const std::string& type) {
    std::vector<std::string> values;
    ldbm_read_entry(be_, ldbm_entry_id(be_, dn), [&](const Entry& e) {
      if (std::optional<AttrRef> a = entry_find_attr(e, type)) {
        for (std::string_view v : a->values) values.emplace_back(v);
      }
    });
    return values;
  }

  std::string global_;
  std::string database_;
  Backend* be_ = nullptr;
  FILE* diag_ = nullptr;
};

}  // namespace quarvel
