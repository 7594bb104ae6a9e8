// Keep every product rounded before it is added: the code gives the same
// bits on every platform and compiler, and a fused multiply-add would change
// them. gcc contracts across statements whenever FMA instructions are
// available (-march flags), clang contracts within expressions by default on
// arm64. This header must be included first in every source file so that all
// code in the translation unit, inlined library code included, is compiled
// under the same setting.
#ifndef TAVLORN_EXACT_FP_H
#define TAVLORN_EXACT_FP_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
