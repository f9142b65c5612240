// Test support for the configuration code: a fresh set of settings and an empty
// backend table per test, configuration files in a temporary folder, and helpers for
// checking messages.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "config/config.h"
#include "model/settings.h"
#include "model/acl.h"
#include "model/schema.h"
#include "model/syntax.h"
#include "platform/debug_log.h"
#include "platform/startup_state.h"

namespace quarvel {

// The literal text as an extended regular expression (for death-test messages).
inline std::string regex_literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// Splits text at spaces into a word list that can be handed out as argv.
class Words {
 public:
  explicit Words(const std::string& text) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find(' ', pos);
      if (end == std::string::npos) end = text.size();
      if (end > pos) store_.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    for (std::string& w : store_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(store_.size()); }
  char** argv() { return argv_.data(); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> argv_;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarvel-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    console_mode = true;
    log_mask = 256;
    reset_settings();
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

  // Writes the text as a file and reads it as the configuration; returns the
  // database definition current at the end.
  Backend* read(const std::string& text, const std::string& name = "test.conf") {
    Backend* current = nullptr;
    config_read_file(write(name, text), &current, nullptr);
    return current;
  }

  std::string folder_;
};

}  // namespace quarvel
