#pragma once
// Builds a hot loop for wider vector units too; the loader picks the best the CPU runs.
// Sanitizer builds get the baseline only: their runtimes are not ready when the loader
// resolves the clones.

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(__x86_64__)
#define BM_SIMD_CLONES(...)
#else
#define BM_SIMD_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif
