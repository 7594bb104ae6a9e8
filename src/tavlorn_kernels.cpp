/*
 * Compiles one shared kernel body up to four times, once per instruction set, and picks a copy at
 * run time. Each namespace defines KV, KW and the K_ macros, includes the body, whose last lines
 * fill that namespace's kernel_set with function pointers, then undefines the macros so that the
 * next set can define its own. best_path probes the CPU from the widest set down, and ops_for
 * turns a path number into its table. ops_for does not look at the CPU, so a path not taken from
 * best_path has to pass path_available first.
 */
#include "exact_fp.h"

#include "tavlorn_kernels.h"

#include <cmath>
#include <cstddef>

// The wider sets are compiled for their instruction sets function by
// function (a pragma around the included body), never for the whole file, so
// the package builds with the compiler's default flags and picks a set at run
// time. None of the target lists names FMA; and the file, like every source
// of the core, switches contraction off first (exact_fp.h), so a target that
// did allow FMA would still not fuse a product with an addition.
#if (defined(__x86_64__) || defined(_M_X64)) && \
    (defined(__GNUC__) || defined(__clang__))
#define TAVLORN_X86_KERNELS 1
#include <immintrin.h>
#else
// On such builds path_plain is the one available path, and ops_for answers every number with the
// plain set.
#define TAVLORN_X86_KERNELS 0
#endif

namespace tavlorn {
namespace kernels {

// Number of bits set in a lane mask of at most eight bits (no popcnt
// instruction is assumed).
static inline unsigned popcount_small(unsigned bits) {
  // Counts are built side by side: first per pair of bits, then per half byte, then in total. For
  // 0xb5 the steps give 0x65 (pairs 1, 2, 1, 1), 0x32 (halves 3 and 2) and 5; the last mask drops
  // the upper half's count, which is still in place after the addition.
  bits = bits - ((bits >> 1) & 0x55u);
  bits = (bits & 0x33u) + ((bits >> 2) & 0x33u);
  return (bits + (bits >> 4)) & 0x0fu;
}

// Portable scalar set: one lane.
namespace plain {
typedef double KV;
// With one lane the body's remainder loops find nothing left to do, and matvec changes from
// whole-row accumulators to column blocks at n = 8.
const int KW = 1;
#define K_LOAD(p) (*(p))
#define K_STORE(p, v) (*(p) = (v))
#define K_SET1(x) (x)
#define K_ZERO() 0.0
#define K_ADD(a, b) ((a) + (b))
#define K_SUB(a, b) ((a) - (b))
#define K_MUL(a, b) ((a) * (b))
#define K_DIV(a, b) ((a) / (b))
#define K_ABS(v) std::fabs(v)
#define K_MAX_KEEP(a, acc) (((a) > (acc)) ? (a) : (acc))
// Testing 0 < v, not v >= 0, turns both -0 and NaN into +0, as the vector sets do.
#define K_POS_OR_ZERO(v) ((0.0 < (v)) ? (v) : 0.0)
#define K_GT_BITS(a, b) (((a) > (b)) ? 1u : 0u)
#define K_NAN_BITS(v) (((v) != (v)) ? 1u : 0u)
#define K_EQ_BITS(a, b) (((a) == (b)) ? 1u : 0u)
// With a single lane the mask is 0 or 1, which is already its own count.
#define K_POPCOUNT(bits) (bits)
#define K_HAS_MASK 0
#include "tavlorn_kernels_body.h"
#undef K_LOAD
#undef K_STORE
#undef K_SET1
#undef K_ZERO
#undef K_ADD
#undef K_SUB
#undef K_MUL
#undef K_DIV
#undef K_ABS
#undef K_MAX_KEEP
#undef K_POS_OR_ZERO
#undef K_GT_BITS
#undef K_NAN_BITS
#undef K_EQ_BITS
#undef K_POPCOUNT
#undef K_HAS_MASK
}  // namespace plain

#if TAVLORN_X86_KERNELS

// SSE2: part of every x86-64 CPU, so this set needs no target attribute.
namespace sse2 {
typedef __m128d KV;
const int KW = 2;
#define K_LOAD(p) _mm_loadu_pd(p)
#define K_STORE(p, v) _mm_storeu_pd((p), (v))
#define K_SET1(x) _mm_set1_pd(x)
#define K_ZERO() _mm_setzero_pd()
#define K_ADD(a, b) _mm_add_pd((a), (b))
#define K_SUB(a, b) _mm_sub_pd((a), (b))
#define K_MUL(a, b) _mm_mul_pd((a), (b))
#define K_DIV(a, b) _mm_div_pd((a), (b))
// -0.0 has the sign bit alone set, so and-not clears the sign and leaves the other bits as they
// were.
#define K_ABS(v) _mm_andnot_pd(_mm_set1_pd(-0.0), (v))
// The operand order matters: this instruction returns its second operand when either one is NaN,
// so a NaN in a leaves acc standing. Swapped, a NaN would enter the running maximum.
#define K_MAX_KEEP(a, acc) _mm_max_pd((a), (acc))
// The comparison yields all ones or all zeros per lane, so the and keeps the exact bits of v or
// leaves +0.
#define K_POS_OR_ZERO(v) _mm_and_pd(_mm_cmplt_pd(_mm_setzero_pd(), (v)), (v))
#define K_GT_BITS(a, b) static_cast<unsigned>(_mm_movemask_pd(_mm_cmpgt_pd((a), (b))))
#define K_NAN_BITS(v) static_cast<unsigned>(_mm_movemask_pd(_mm_cmpunord_pd((v), (v))))
#define K_EQ_BITS(a, b) static_cast<unsigned>(_mm_movemask_pd(_mm_cmpeq_pd((a), (b))))
#define K_POPCOUNT(bits) popcount_small(bits)
#define K_HAS_MASK 0
#include "tavlorn_kernels_body.h"
#undef K_LOAD
#undef K_STORE
#undef K_SET1
#undef K_ZERO
#undef K_ADD
#undef K_SUB
#undef K_MUL
#undef K_DIV
#undef K_ABS
#undef K_MAX_KEEP
#undef K_POS_OR_ZERO
#undef K_GT_BITS
#undef K_NAN_BITS
#undef K_EQ_BITS
#undef K_POPCOUNT
#undef K_HAS_MASK
}  // namespace sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
typedef __m256d KV;
const int KW = 4;
#define K_LOAD(p) _mm256_loadu_pd(p)
#define K_STORE(p, v) _mm256_storeu_pd((p), (v))
#define K_SET1(x) _mm256_set1_pd(x)
#define K_ZERO() _mm256_setzero_pd()
#define K_ADD(a, b) _mm256_add_pd((a), (b))
#define K_SUB(a, b) _mm256_sub_pd((a), (b))
#define K_MUL(a, b) _mm256_mul_pd((a), (b))
#define K_DIV(a, b) _mm256_div_pd((a), (b))
#define K_ABS(v) _mm256_andnot_pd(_mm256_set1_pd(-0.0), (v))
#define K_MAX_KEEP(a, acc) _mm256_max_pd((a), (acc))
// The ordered comparison is false for NaN, so such a lane becomes +0.
#define K_POS_OR_ZERO(v) \
  _mm256_and_pd(_mm256_cmp_pd(_mm256_setzero_pd(), (v), _CMP_LT_OQ), (v))
#define K_GT_BITS(a, b) \
  static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd((a), (b), _CMP_GT_OQ)))
#define K_NAN_BITS(v) \
  static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd((v), (v), _CMP_UNORD_Q)))
#define K_EQ_BITS(a, b) \
  static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd((a), (b), _CMP_EQ_OQ)))
#define K_POPCOUNT(bits) popcount_small(bits)
#define K_HAS_MASK 0
#include "tavlorn_kernels_body.h"
#undef K_LOAD
#undef K_STORE
#undef K_SET1
#undef K_ZERO
#undef K_ADD
#undef K_SUB
#undef K_MUL
#undef K_DIV
#undef K_ABS
#undef K_MAX_KEEP
#undef K_POS_OR_ZERO
#undef K_GT_BITS
#undef K_NAN_BITS
#undef K_EQ_BITS
#undef K_POPCOUNT
#undef K_HAS_MASK
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace avx512 {
typedef __m512d KV;
const int KW = 8;
#define K_LOAD(p) _mm512_loadu_pd(p)
#define K_STORE(p, v) _mm512_storeu_pd((p), (v))
#define K_SET1(x) _mm512_set1_pd(x)
#define K_ZERO() _mm512_setzero_pd()
#define K_ADD(a, b) _mm512_add_pd((a), (b))
#define K_SUB(a, b) _mm512_sub_pd((a), (b))
#define K_MUL(a, b) _mm512_mul_pd((a), (b))
#define K_DIV(a, b) _mm512_div_pd((a), (b))
// Goes through integer operations because the floating-point bitwise ones on 512-bit registers
// need AVX512DQ, while this region enables avx512f only.
#define K_ABS(v) _mm512_castsi512_pd(_mm512_and_epi64( \
    _mm512_castpd_si512(v), _mm512_set1_epi64(0x7fffffffffffffffLL)))
// A comparison with NaN is false, so the masked move then leaves acc in that lane.
#define K_MAX_KEEP(a, acc) \
  _mm512_mask_mov_pd((acc), _mm512_cmp_pd_mask((a), (acc), _CMP_GT_OQ), (a))
#define K_POS_OR_ZERO(v) _mm512_maskz_mov_pd( \
    _mm512_cmp_pd_mask(_mm512_setzero_pd(), (v), _CMP_LT_OQ), (v))
#define K_GT_BITS(a, b) \
  static_cast<unsigned>(_mm512_cmp_pd_mask((a), (b), _CMP_GT_OQ))
#define K_NAN_BITS(v) \
  static_cast<unsigned>(_mm512_cmp_pd_mask((v), (v), _CMP_UNORD_Q))
#define K_EQ_BITS(a, b) \
  static_cast<unsigned>(_mm512_cmp_pd_mask((a), (b), _CMP_EQ_OQ))
#define K_POPCOUNT(bits) popcount_small(bits)
// Only matvec uses the masks, to finish its remainder in one step; up to n = 127 (15 full vectors
// and 7 lanes) it keeps all rows in registers. The other kernels still end in scalar loops.
#define K_HAS_MASK 1
#define K_MASK_T __mmask8
// For r = 3 this is 8 - 1 = 7, lanes 0 to 2; r = 0 gives an empty mask.
#define K_MASK(r) static_cast<__mmask8>((1u << (r)) - 1u)
#define K_MLOAD(mask, p) _mm512_maskz_loadu_pd((mask), (p))
#define K_MSTORE(p, mask, v) _mm512_mask_storeu_pd((p), (mask), (v))
#include "tavlorn_kernels_body.h"
#undef K_LOAD
#undef K_STORE
#undef K_SET1
#undef K_ZERO
#undef K_ADD
#undef K_SUB
#undef K_MUL
#undef K_DIV
#undef K_ABS
#undef K_MAX_KEEP
#undef K_POS_OR_ZERO
#undef K_GT_BITS
#undef K_NAN_BITS
#undef K_EQ_BITS
#undef K_POPCOUNT
#undef K_HAS_MASK
#undef K_MASK_T
#undef K_MASK
#undef K_MLOAD
#undef K_MSTORE
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // TAVLORN_X86_KERNELS

namespace {

bool cpu_has(int path) {
#if TAVLORN_X86_KERNELS
  // The checks include the operating system's support for the wider
  // registers (the runtime library reads XCR0 for them).
  __builtin_cpu_init();
  switch (path) {
    case path_plain:
    case path_sse2:
      return true;
    case path_avx2:
      return __builtin_cpu_supports("avx2");
    case path_avx512:
      return __builtin_cpu_supports("avx512f");
    default:
      return false;
  }
#else
  return path == path_plain;
#endif
}

int choose_path() {
  // Relies on the path numbers being contiguous and rising with width. The loop stops above
  // path_plain, which needs no test.
  for (int p = n_paths - 1; p > path_plain; --p)
    if (cpu_has(p)) return p;
  return path_plain;
}

}  // namespace

// Any int may be asked about: numbers outside 0 to 3 give false.
bool path_available(int path) {
  if (path < 0 || path >= n_paths) return false;
  return cpu_has(path);
}

// The table has static storage, so the reference stays valid for the whole run. Unknown numbers,
// and the x86 paths on builds without them, fall back to the plain set.
const ops& ops_for(int path) {
  switch (path) {
#if TAVLORN_X86_KERNELS
    case path_sse2:
      return sse2::kernel_set;
    case path_avx2:
      return avx2::kernel_set;
    case path_avx512:
      return avx512::kernel_set;
#endif
    default:
      return plain::kernel_set;
  }
}

int best_path() {
  // The first call probes the CPU and later ones reuse the answer; the language makes this
  // initialisation safe when several threads arrive at once.
  static const int chosen = choose_path();
  return chosen;
}

// Gives a name even for paths the build or CPU lacks. The strings are literals, so the caller must
// not free them.
const char* path_name(int path) {
  switch (path) {
    case path_plain:
      return "plain";
    case path_sse2:
      return "sse2";
    case path_avx2:
      return "avx2";
    case path_avx512:
      return "avx512";
    default:
      return "unknown";
  }
}

}  // namespace kernels
}  // namespace tavlorn
