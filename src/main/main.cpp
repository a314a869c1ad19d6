// Process entry. The application shell replaces this with the full start-up;
// until then the program prints its name and version.
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("quorril %s\n", QUORRIL_VERSION);
  return 0;
}
