// Defaults of the AddressSanitizer runtime for the sanitizer build of the
// program (the environment's ASAN_OPTIONS still override them).
//
// intercept_tls_get_addr=0: the runtime of GCC 12 watches __tls_get_addr to
// learn where each thread's dynamic TLS blocks lie, for the leak check to scan.
// It takes a block that starts 16 bytes past a page boundary for one of glibc
// 2.19's and reads that version's header in the 16 bytes before it; with its
// own allocator those bytes belong to a neighbouring chunk, so it records a
// range of garbage. The toolkit libraries of the desktop shell module, opened
// with dlopen, get such blocks in dozens of threads, and LeakSanitizer's
// tracer then crashed at every exit reading one of those ranges. Without the
// interception nothing goes unscanned: each block is an allocation that the
// thread's DTV points to, and the DTV is reached from the thread's static TLS,
// which the leak check scans, so what a block holds is still found.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
