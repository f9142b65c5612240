// Test helper: runs code with the diagnostic log on standard error and returns what
// it logged, each line without its time stamp.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/debug_log.h"
#include "platform/program_folders.h"

namespace quarvel {

template <typename F>
std::string capture_log(int mask, F&& run) {
  const int32_t saved = log_mask;
  console_mode = true;
  log_mask = mask;
  debug_log_reset();
  ::testing::internal::CaptureStderr();
  std::forward<F>(run)();
  std::string out = ::testing::internal::GetCapturedStderr();
  log_mask = saved;
  std::string text;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t tab = out.find('\t', pos);
    size_t end = out.find('\n', pos);
    if (tab == std::string::npos || end == std::string::npos || tab > end) break;
    text += out.substr(tab + 1, end - tab);
    pos = end + 1;
  }
  return text;
}

}  // namespace quarvel
