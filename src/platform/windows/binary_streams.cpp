// Built into every Windows executable: standard output and error in binary
// mode from before main() on, so a program prints "\n" where the Linux build
// prints it, never "\r\n" (the C runtime opens them in text mode).
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

const bool kBinaryStreams = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

}  // namespace
