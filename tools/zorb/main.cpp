// Placeholder entry point; the command line proper comes with its own files.
#include <cstdio>

int main() {
  std::puts("zorb");
  return 0;
}
