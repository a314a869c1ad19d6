/* A desktop shell module from another build: its entry is there, with an
   interface revision this program was not built with. Its create function
   must never be called. */
#include <stdlib.h>

struct entry {
  const char* revision;
  void (*create)(void);
};

static void create(void) { abort(); }

__attribute__((visibility("default"))) const struct entry quorril_desktop_shell_entry = {
    "0123456789abcdef01234567", create};
