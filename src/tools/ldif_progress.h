// What the import and the export of quarvel-ldif share: the tool's name at the start
// of its messages, and the progress lines of a pass over the entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>

#include "tools/ldif.h"

namespace quarvel {

inline constexpr const char* LDIF_TOOL = "quarvel-ldif";

inline double ldif_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Progress lines of one pass over the entries: the count and the rate, once
// LDIF_PROGRESS_SECONDS have passed since the start or the last line.
class LdifProgress {
 public:
  LdifProgress(FILE* diag, const char* what)
      : diag_(diag), what_(what), start_(std::chrono::steady_clock::now()), last_(start_) {}

  // Called after the n-th entry.
  void step(size_t n) {
    if (diag_ == nullptr) return;
    if (n % 256 != 0) return;  // the clock is read only now and then
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::duration<double>(LDIF_PROGRESS_SECONDS)) return;
    last_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    std::fprintf(diag_, "%s: %zu entries %s (%.0f entries/s)\n", LDIF_TOOL, n, what_,
                 seconds > 0 ? static_cast<double>(n) / seconds : 0.0);
  }

 private:
  FILE* diag_;
  const char* what_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace quarvel
