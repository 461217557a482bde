// plov-veldrosin: the sidecar that makes this machine one node of a veldnet.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::puts("plov-veldrosin v2.3.7");
      return 0;
    }
  }
  std::fputs("plov-veldrosin v2.3.7\n", stdout);
  return 0;
}
