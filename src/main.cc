// The program entry: command keywords, then console or service mode.
#include <cstdio>

int main() {
  std::puts("quarvel");
  return 0;
}
