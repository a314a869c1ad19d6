/* A shared library that is not a desktop shell module: no entry symbol. */
__attribute__((visibility("default"))) int quorril_something_else(void) { return 1; }
