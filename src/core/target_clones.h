// Functions compiled twice, for AVX2-class processors (x86-64-v3) and for the
// baseline, the loader picking one at start through an ifunc resolver. Only
// ELF targets have resolvers; elsewhere (Windows) the baseline code alone is
// built. Both versions compute the same results.
#pragma once

#if defined(__ELF__)
#define QUORRIL_AVX2_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define QUORRIL_AVX2_CLONES
#endif
