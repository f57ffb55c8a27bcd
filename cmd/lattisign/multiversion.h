// TL_MULTIVERSION marks a hot function that is compiled twice on x86-64:
// once for the baseline instruction set and once for x86-64-v3 (AVX2, BMI),
// picked at load time from what the processor offers. Elsewhere it is empty.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__)
#define TL_MULTIVERSION __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TL_MULTIVERSION
#endif
