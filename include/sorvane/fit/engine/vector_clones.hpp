#pragma once
// Marks a function to be compiled for AVX2 beside the baseline, the version chosen when the
// library loads. Only for passes whose results do not depend on the version (elementwise work,
// or sums with fixed partial sums and contraction off), so the choice changes speed, never
// results.

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define SORVANE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define SORVANE_VECTOR_CLONES
#endif
