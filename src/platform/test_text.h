// Test helpers for configuration-style text: a line split into an argv word list, and
// a literal text as a regular expression for death-test messages.
#pragma once

#include <string>
#include <vector>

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

}  // namespace quarvel
