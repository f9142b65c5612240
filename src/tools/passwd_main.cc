// quarvel-passwd: prints the {SSHA512} form of a password read from standard input,
// for "rootpw" lines and userpassword values. A final line break is not part of it.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "model/password.h"

int main() {
  std::string clear((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  while (!clear.empty() && (clear.back() == '\n' || clear.back() == '\r')) clear.pop_back();
  if (clear.empty()) {
    std::fprintf(stderr, "quarvel-passwd: no password on standard input\n");
    return 1;
  }
  std::string hash = quarvel::password_hash(clear);
  if (hash.empty()) {
    std::fprintf(stderr, "quarvel-passwd: the random source failed\n");
    return 1;
  }
  std::printf("%s\n", hash.c_str());
  return 0;
}
