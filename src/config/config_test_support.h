// Test support for the configuration code: a fresh set of settings and an empty
// backend table per test, and configuration files in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "access/acl.h"
#include "backend/backend.h"
#include "backend/ldbm/ldbm.h"
#include "config/config.h"
#include "model/schema.h"
#include "model/settings.h"
#include "model/syntax.h"
#include "platform/debug_log.h"
#include "platform/program_folders.h"
#include "platform/test_text.h"

namespace quarvel {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarvel-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    console_mode = true;
    log_mask = 256;
    reset_settings();
    ldbm_register_type();
  }

  void TearDown() override {
    reset_settings();
    std::filesystem::remove_all(folder_);
  }

  static void reset_settings() { config_reset_defaults(); }

  // Writes a file into the test folder and returns its path.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Writes the text as a file and reads it as a piece of configuration (errors_ counts
  // its errors); returns the last database definition, or null when there is none.
  Backend* read(const std::string& text, const std::string& name = "test.conf") {
    errors_ = config_read(write(name, text), false);
    return backend_table.empty() ? nullptr : &backend_table.back();
  }

  std::string folder_;
  int errors_ = 0;
};

}  // namespace quarvel
