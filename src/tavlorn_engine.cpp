#include "exact_fp.h"

#include "tavlorn_engine.h"

#include "tavlorn_core.h"
#include "thread_team.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// On x86-64 with gcc or clang, the hot kernels have a second form on
// 256-bit registers (AVX2, never fused multiply-add), compiled for that
// instruction set alone and chosen at run time where the processor has it.
// Not on Windows, where gcc does not align the stack for 256-bit values it
// spills.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#include <immintrin.h>
#define TAVLORN_WIDE 1
#define TAVLORN_WIDE_TARGET __attribute__((target("avx2")))
#endif

// Unrolls the short fixed-length loops of the kernels below, so that their
// sums stay in registers; a compiler that knows no such pragma just runs the
// loops (the arithmetic is the same either way).
#if defined(__clang__)
#define TAVLORN_UNROLL _Pragma("unroll")
#elif defined(__GNUC__) && __GNUC__ >= 8
#define TAVLORN_UNROLL _Pragma("GCC unroll 16")
#else
#define TAVLORN_UNROLL
#endif

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tavlorn {

static bool wide_kernels();

namespace {

void row_sums(const double* M, int m, int r, const double* x, double* v);

#if defined(TAVLORN_WIDE)
// acc plus the products p0 .. p3 of four rows with four columns (lane i of
// p_k: row k, column i), transposed so that lane k of acc (row k) receives
// its four columns' products one after another, in column order.
TAVLORN_WIDE_TARGET inline __m256d add_four_columns(__m256d acc, __m256d p0, __m256d p1,
                                                    __m256d p2, __m256d p3) {
  const __m256d e01 = _mm256_unpacklo_pd(p0, p1), o01 = _mm256_unpackhi_pd(p0, p1);
  const __m256d e23 = _mm256_unpacklo_pd(p2, p3), o23 = _mm256_unpackhi_pd(p2, p3);
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(e01, e23, 0x20));
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(o01, o23, 0x20));
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(e01, e23, 0x31));
  return _mm256_add_pd(acc, _mm256_permute2f128_pd(o01, o23, 0x31));
}
#endif

#if defined(TAVLORN_WIDE)
// Entries i0 .. i0 + 4 NB - 1 of combine_columns() (and, with `tail`, the
// next rest = 1 to 3, read and written under a mask), their sums held in
// registers while the columns go by, so that a short column (a unit's rows)
// is read once and no sum passes through memory: each entry receives the
// same products in the same order.
template <int NB, bool tail>
TAVLORN_WIDE_TARGET void combine_block_wide(const double* A, int len, const int* idx,
                                            const double* val, int n, int i0,
                                            int rest, double* out) {
  const __m256i mask = _mm256_set_epi64x(0, rest > 2 ? -1 : 0, rest > 1 ? -1 : 0,
                                         rest > 0 ? -1 : 0);
  __m256d acc[NB + 1];
  TAVLORN_UNROLL
  for (int b = 0; b <= NB; ++b) acc[b] = _mm256_setzero_pd();
  for (int t = 0; t < n; ++t) {
    const double* col = A + static_cast<std::size_t>(idx ? idx[t] : t) * len + i0;
    const __m256d v4 = _mm256_set1_pd(val[t]);
    TAVLORN_UNROLL
    for (int b = 0; b < NB; ++b)
      acc[b] = _mm256_add_pd(acc[b], _mm256_mul_pd(_mm256_loadu_pd(col + 4 * b), v4));
    if (tail)
      acc[NB] = _mm256_add_pd(acc[NB], _mm256_mul_pd(_mm256_maskload_pd(col + 4 * NB, mask), v4));
  }
  TAVLORN_UNROLL
  for (int b = 0; b < NB; ++b) _mm256_storeu_pd(out + i0 + 4 * b, acc[b]);
  if (tail) _mm256_maskstore_pd(out + i0 + 4 * NB, mask, acc[NB]);
}

typedef void (*combine_block_kernel)(const double*, int, const int*, const double*, int,
                                     int, int, double*);

template <int NB>
combine_block_kernel combine_block_for(bool tail) {
  return tail ? &combine_block_wide<NB, true> : &combine_block_wide<NB, false>;
}

// The most sums combine_block_wide() holds in registers: twelve of sixteen.
const int combine_block_quads = 12;

// combine_columns() four entries to an instruction, up to 48 entries a pass
// over the columns.
TAVLORN_WIDE_TARGET void combine_columns_wide(const double* A, int len, const int* idx,
                                              const double* val, int n, double* out) {
  static const combine_block_kernel plain[combine_block_quads + 1] = {
      nullptr,
      combine_block_for<1>(false), combine_block_for<2>(false), combine_block_for<3>(false),
      combine_block_for<4>(false), combine_block_for<5>(false), combine_block_for<6>(false),
      combine_block_for<7>(false), combine_block_for<8>(false), combine_block_for<9>(false),
      combine_block_for<10>(false), combine_block_for<11>(false), combine_block_for<12>(false)};
  static const combine_block_kernel tailed[combine_block_quads] = {
      combine_block_for<0>(true), combine_block_for<1>(true), combine_block_for<2>(true),
      combine_block_for<3>(true), combine_block_for<4>(true), combine_block_for<5>(true),
      combine_block_for<6>(true), combine_block_for<7>(true), combine_block_for<8>(true),
      combine_block_for<9>(true), combine_block_for<10>(true), combine_block_for<11>(true)};
  if (len <= 0) return;
  const int rest = len % 4;
  int quads = len / 4, i0 = 0;
  // full blocks of twelve while more is left after them
  while (quads > combine_block_quads || (quads == combine_block_quads && rest > 0)) {
    plain[combine_block_quads](A, len, idx, val, n, i0, rest, out);
    i0 += 4 * combine_block_quads;
    quads -= combine_block_quads;
  }
  if (rest > 0)
    tailed[quads](A, len, idx, val, n, i0, rest, out);
  else
    plain[quads](A, len, idx, val, n, i0, rest, out);
}
#endif

#if defined(TAVLORN_WIDE)
// face_columns_times() four entries to an instruction, each entry summed in
// its order.
TAVLORN_WIDE_TARGET void face_columns_times_wide(const double* A, int len, const int* idx,
                                                 const double* x, const double* y, int n,
                                                 double* ax, double* ay, double* ones) {
  for (int i = 0; i < len; ++i) ax[i] = ay[i] = ones[i] = 0.0;
  const int len4 = len - len % 4;
  for (int t = 0; t < n; ++t) {
    const double* col = A + static_cast<std::size_t>(idx[t]) * len;
    const __m256d x4 = _mm256_set1_pd(x[t]), y4 = _mm256_set1_pd(y[t]);
    for (int i = 0; i < len4; i += 4) {
      const __m256d c = _mm256_loadu_pd(col + i);
      _mm256_storeu_pd(ax + i, _mm256_add_pd(_mm256_loadu_pd(ax + i), _mm256_mul_pd(c, x4)));
      _mm256_storeu_pd(ay + i, _mm256_add_pd(_mm256_loadu_pd(ay + i), _mm256_mul_pd(c, y4)));
      _mm256_storeu_pd(ones + i, _mm256_add_pd(_mm256_loadu_pd(ones + i), c));
    }
    for (int i = len4; i < len; ++i) {
      ax[i] += col[i] * x[t];
      ay[i] += col[i] * y[t];
      ones[i] += col[i];
    }
  }
}
#endif

// The columns idx[0..n) of A (len rows, column-major) times x, times y and
// times ones, in one pass over them: each entry summed over t in order.
void face_columns_times(const double* A, int len, const int* idx, const double* x,
                        const double* y, int n, double* ax, double* ay, double* ones) {
#if defined(TAVLORN_WIDE)
  if (wide_kernels()) {
    face_columns_times_wide(A, len, idx, x, y, n, ax, ay, ones);
    return;
  }
#endif
  for (int i = 0; i < len; ++i) ax[i] = ay[i] = ones[i] = 0.0;
  for (int t = 0; t < n; ++t) {
    const double* col = A + static_cast<std::size_t>(idx[t]) * len;
    for (int i = 0; i < len; ++i) {
      ax[i] += col[i] * x[t];
      ay[i] += col[i] * y[t];
      ones[i] += col[i];
    }
  }
}

#if defined(TAVLORN_WIDE)
// less_columns() four entries to an instruction, sixteen of them held in
// registers while the columns go by: each entry receives the same
// subtractions in the same order.
TAVLORN_WIDE_TARGET void less_columns_wide(const double* const* cols, const double* xs,
                                           int m, int len, double* v) {
  int i0 = 0;
  for (; i0 + 16 <= len; i0 += 16) {
    __m256d a0 = _mm256_loadu_pd(v + i0), a1 = _mm256_loadu_pd(v + i0 + 4),
            a2 = _mm256_loadu_pd(v + i0 + 8), a3 = _mm256_loadu_pd(v + i0 + 12);
    for (int c = 0; c < m; ++c) {
      const double* col = cols[c] + i0;
      const __m256d x = _mm256_set1_pd(xs[c]);
      a0 = _mm256_sub_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(col), x));
      a1 = _mm256_sub_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(col + 4), x));
      a2 = _mm256_sub_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(col + 8), x));
      a3 = _mm256_sub_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(col + 12), x));
    }
    _mm256_storeu_pd(v + i0, a0);
    _mm256_storeu_pd(v + i0 + 4, a1);
    _mm256_storeu_pd(v + i0 + 8, a2);
    _mm256_storeu_pd(v + i0 + 12, a3);
  }
  for (; i0 + 4 <= len; i0 += 4) {
    __m256d a = _mm256_loadu_pd(v + i0);
    for (int c = 0; c < m; ++c)
      a = _mm256_sub_pd(a, _mm256_mul_pd(_mm256_loadu_pd(cols[c] + i0), _mm256_set1_pd(xs[c])));
    _mm256_storeu_pd(v + i0, a);
  }
  for (; i0 < len; ++i0)
    for (int c = 0; c < m; ++c) v[i0] -= cols[c][i0] * xs[c];
}
#endif

// v (len values) -= cols[c] times xs[c] for c = 0, ..., m - 1, in order.
void less_columns(const double* const* cols, const double* xs, int m, int len, double* v) {
#if defined(TAVLORN_WIDE)
  if (wide_kernels()) {
    less_columns_wide(cols, xs, m, len, v);
    return;
  }
#endif
  for (int c = 0; c < m; ++c) {
    const double* col = cols[c];
    const double x = xs[c];
    for (int i = 0; i < len; ++i) v[i] -= col[i] * x;
  }
}

// out (len values) = sum over t, in order, of column idx[t] (column t where
// idx is null) of the column-major matrix A (len rows) times val[t].
void combine_columns(const double* A, int len, const int* idx,
                     const double* val, int n, double* out) {
#if defined(TAVLORN_WIDE)
  if (wide_kernels()) {
    combine_columns_wide(A, len, idx, val, n, out);
    return;
  }
#endif
  for (int i = 0; i < len; ++i) out[i] = 0.0;
  for (int t = 0; t < n; ++t) {
    const double* col = A + static_cast<std::size_t>(idx ? idx[t] : t) * len;
    const double v = val[t];
    for (int i = 0; i < len; ++i) out[i] += col[i] * v;
  }
}

}  // namespace

void dense_operator::times_sparse(const int* idx, const double* val, int n,
                                  double* out) const {
  combine_columns(Q_, J_, idx, val, n, out);
}

void dense_operator::submatrix(const int* idx, int n, double* out) const {
  for (int b = 0; b < n; ++b) {
    const double* col = Q_ + static_cast<std::size_t>(idx[b]) * J_;
    for (int a = 0; a < n; ++a)
      out[a + static_cast<std::size_t>(b) * n] = col[idx[a]];
  }
}

double dense_operator::quad_form(const int* idx, const double* val,
                                 int n) const {
  double q = 0.0;
  for (int b = 0; b < n; ++b) {
    const double* col = Q_ + static_cast<std::size_t>(idx[b]) * J_;
    double r = 0.0;
    for (int a = 0; a < n; ++a) r += col[idx[a]] * val[a];
    q += val[b] * r;
  }
  return q;
}

data_operator::data_operator(const double* X, int T, int J)
    : X_(X), T_(T), J_(J), diag_(J) {
  for (int j = 0; j < J; ++j) {
    const double* x = X + static_cast<std::size_t>(j) * T;
    double s = 0.0;
    for (int t = 0; t < T; ++t) s += x[t] * x[t];
    diag_[j] = s / static_cast<double>(T);
  }
}

void data_operator::apply(const int* idx, const double* val, int n,
                          double* u) const {
  combine_columns(X_, T_, idx, val, n, u);
}

namespace {
// Room for X v: on the stack for the few rows units usually have, so that
// the products made for every unit in every pass allocate nothing.
class row_values {
 public:
  explicit row_values(int T)
      : at_(T <= kOnStack ? on_stack_ : (heap_.resize(T), heap_.data())) {}
  // a copy would point into the original's stack room
  row_values(const row_values&) = delete;
  row_values& operator=(const row_values&) = delete;
  double* data() { return at_; }

 private:
  static const int kOnStack = 64;
  double on_stack_[kOnStack];
  std::vector<double> heap_;
  double* at_;
};
}  // namespace

void data_operator::times_sparse(const int* idx, const double* val, int n,
                                 double* out) const {
  row_values u(T_);
  apply(idx, val, n, u.data());
  const double T = static_cast<double>(T_);
  // X'u, each entry summed over the rows in order
  row_sums(X_, T_, J_, u.data(), out);
  for (int j = 0; j < J_; ++j) out[j] /= T;
}

void data_operator::submatrix(const int* idx, int n, double* out) const {
  const double T = static_cast<double>(T_);
  // lower triangle, mirrored: the result is exactly symmetric
  for (int b = 0; b < n; ++b) {
    const double* xb = X_ + static_cast<std::size_t>(idx[b]) * T_;
    for (int a = b; a < n; ++a) {
      const double* xa = X_ + static_cast<std::size_t>(idx[a]) * T_;
      double s = 0.0;
      for (int t = 0; t < T_; ++t) s += xa[t] * xb[t];
      out[a + static_cast<std::size_t>(b) * n] = s / T;
      out[b + static_cast<std::size_t>(a) * n] = s / T;
    }
  }
}

double data_operator::quad_form(const int* idx, const double* val,
                                int n) const {
  row_values held(T_);
  double* u = held.data();
  apply(idx, val, n, u);
  double s = 0.0;
  for (int t = 0; t < T_; ++t) s += u[t] * u[t];
  return s / static_cast<double>(T_);
}

namespace {

#ifdef _OPENMP
// The processors this process may use, asked once: the query is a system
// call, and the loops on threads are many and short.
int processors() {
  static const int count = omp_get_num_procs();
  return count;
}
#endif

#ifdef _OPENMP
// Items 0, ..., n - 1 in one contiguous block per thread, the positions
// [front, back) of a block's items still to run packed in one word. A
// thread runs its own block from the front; once it is empty, it takes
// items from the back of the others'. Over the many passes of a fit each
// thread thus works on the same units, whose data stay in its cache (on a
// virtual machine, moving them between cores costs more than the work of
// some passes), and no thread waits long for another's last items, even
// where the host runs one thread slower than the other. Items are taken
// `chunk` at a time, so that cheap ones cost one exchange per chunk.
class affine_items {
 public:
  affine_items(int n, int threads, int chunk = 1)
      : threads_(threads), chunk_(static_cast<std::uint64_t>(std::max(chunk, 1))),
        slots_(new std::atomic<std::uint64_t>[kStride * threads]) {
    for (int t = 0; t < threads; ++t) {
      const std::uint64_t front = static_cast<std::uint64_t>(n) * t / threads;
      const std::uint64_t back = static_cast<std::uint64_t>(n) * (t + 1) / threads;
      slots_[kStride * t].store((front << 32) | back, std::memory_order_relaxed);
    }
  }
  // The next items [from, to) for thread t; false when none is left.
  bool next(int t, int& from, int& to) {
    if (take(t, true, from, to)) return true;
    for (int i = 1; i < threads_; ++i)
      if (take((t + i) % threads_, false, from, to)) return true;
    return false;
  }

 private:
  // one word per block, each on a cache line of its own
  static const int kStride = 8;
  bool take(int block, bool from_front, int& from, int& to) {
    std::atomic<std::uint64_t>& slot = slots_[kStride * block];
    std::uint64_t v = slot.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t front = v >> 32, back = v & 0xffffffffu;
      if (front >= back) return false;
      const std::uint64_t m = std::min(chunk_, back - front);
      const std::uint64_t rest = from_front ? (((front + m) << 32) | back)
                                            : ((front << 32) | (back - m));
      if (slot.compare_exchange_weak(v, rest, std::memory_order_relaxed)) {
        from = static_cast<int>(from_front ? front : back - m);
        to = static_cast<int>(from_front ? front + m : back);
        return true;
      }
    }
  }
  int threads_;
  std::uint64_t chunk_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> slots_;
};
#endif

// Runs range over the items 0, ..., n - 1, each thread its own block first
// and then what is left of the others' (see affine_items): one item at a
// time (per_item, for units of uneven cost) or in chunks of about an
// eighth of a thread's share (for many cheap items of similar cost). Every
// item's work is the same whichever thread runs it.
void run_parallel(int n, int threads, bool per_item,
                  const std::function<void(int, int)>& range) {
#ifdef _OPENMP
  // more threads than processors or items never help, and the results do
  // not depend on the count
  if (threads > 1) threads = std::min(std::min(threads, n), processors());
  if (threads > 1 && team_available()) {
    std::exception_ptr error = nullptr;
    std::mutex error_lock;
    const int chunk = per_item ? 1 : std::max(1, n / (8 * threads));
    affine_items items(n, threads, chunk);
    team_run(threads, [&](int t) {
      // an exception may not leave a thread: the first one is kept
      try {
        for (int from, to; items.next(t, from, to);) range(from, to);
      } catch (...) {
        std::lock_guard<std::mutex> hold(error_lock);
        if (!error) error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    return;
  }
#else
  (void)threads;
  (void)per_item;
#endif
  range(0, n);
}

}  // namespace

// None below 2e4 weights in all, else at most one per 25000 weights but two
// at least: every pass over the units starts and joins the threads, and a
// team larger than the work keeps them waiting on each other (a path of 50
// units of 1000 weights took 1.3 s on 2 threads and 2.5 to 4.8 s on 4).
int threads_for_size(double weights, int threads) {
  if (threads <= 1 || !(weights >= 2e4)) return 1;
  const double cap = std::max(2.0, std::floor(weights / 25000.0));
  return cap < threads ? static_cast<int>(cap) : threads;
}

void for_each_unit(int n, int threads, const std::function<void(int)>& body) {
  run_parallel(n, threads, true, [&](int from, int to) {
    for (int k = from; k < to; ++k) body(k);
  });
}

// As for_each_unit, for many cheap items of similar cost.
template <class F>
void for_each_row(int n, int threads, F body) {
  run_parallel(n, threads, false, [&](int from, int to) {
    for (int i = from; i < to; ++i) body(i);
  });
}

// Whether the kernels on 256-bit registers are to be used: where the build
// has them, the processor runs them (asked once) and they are not switched
// off by allow_wide_kernels().
static bool wide_allowed = true;

void allow_wide_kernels(bool allow) { wide_allowed = allow; }

static bool wide_kernels() {
#if defined(TAVLORN_WIDE)
  static const bool available = __builtin_cpu_supports("avx2") != 0;
  return available && wide_allowed;
#else
  return false;
#endif
}

mean_operator::mean_operator(const std::vector<const unit_operator*>& units,
                             int threads)
    : units_(units), J_(units.empty() ? 0 : units[0]->size()), threads_(1) {
  // as in the engine: only as many threads as K J pays for
  bool safe = true;
  for (std::size_t k = 0; k < units_.size(); ++k) safe = safe && units_[k]->thread_safe();
  if (safe) threads_ = threads_for_size(static_cast<double>(units_.size()) * J_, threads);
}

// out (each values) = the sum of the units' products, added in unit order.
// On threads, the products are made as many units at a time as keep the
// scratch to about 4 MB (all of them in most panels) and then added on
// spans of values, each value still over the units in order: one pass for
// the products and one for the sums, not one per few units with the sums
// left to the calling thread.
template <class Product>
void mean_operator::sum_of_units(std::size_t each, Product product, double* out) const {
  const int K = static_cast<int>(units_.size());
  int batch = 1;
  if (threads_ > 1) {
    const std::size_t cap = std::max<std::size_t>(1, (std::size_t(1) << 19) / std::max<std::size_t>(each, 1));
    batch = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(K), cap));
  }
  for (std::size_t i = 0; i < each; ++i) out[i] = 0.0;
  const std::size_t span = 512;
  for (int first = 0; first < K; first += batch) {
    const int count = std::min(batch, K - first);
    scratch_.resize(static_cast<std::size_t>(count) * each);
    for_each_unit(count, count > 1 ? threads_ : 1, [&](int b) {
      product(*units_[first + b], scratch_.data() + static_cast<std::size_t>(b) * each);
    });
    const bool on_threads = count > 1 && static_cast<double>(count) * each >= 32768.0;
    for_each_row(static_cast<int>((each + span - 1) / span), on_threads ? threads_ : 1, [&](int blk) {
      const std::size_t i0 = blk * span, i1 = std::min(each, i0 + span);
      for (int b = 0; b < count; ++b) {
        const double* part = scratch_.data() + static_cast<std::size_t>(b) * each;
        for (std::size_t i = i0; i < i1; ++i) out[i] += part[i];
      }
    });
  }
}

void mean_operator::times_sparse(const int* idx, const double* val, int n,
                                 double* out) const {
  sum_of_units(static_cast<std::size_t>(J_), [&](const unit_operator& u, double* o) {
    u.times_sparse(idx, val, n, o);
  }, out);
  const double K = static_cast<double>(units_.size());
  for (int i = 0; i < J_; ++i) out[i] /= K;
}

void mean_operator::submatrix(const int* idx, int n, double* out) const {
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  sum_of_units(nn, [&](const unit_operator& u, double* o) { u.submatrix(idx, n, o); }, out);
  const double K = static_cast<double>(units_.size());
  for (std::size_t i = 0; i < nn; ++i) out[i] /= K;
}

double mean_operator::diagonal(int j) const {
  double s = 0.0;
  for (std::size_t k = 0; k < units_.size(); ++k) s += units_[k]->diagonal(j);
  return s / static_cast<double>(units_.size());
}

double mean_operator::quad_form(const int* idx, const double* val,
                                int n) const {
  double s;
  sum_of_units(1, [&](const unit_operator& u, double* o) { *o = u.quad_form(idx, val, n); }, &s);
  return s / static_cast<double>(units_.size());
}

int best_vertex(const unit_operator& Q, const double* c) {
  int best = 0;
  double best_value = std::numeric_limits<double>::infinity();
  for (int j = 0; j < Q.size(); ++j) {
    const double v = Q.diagonal(j) - 2.0 * c[j];
    if (v < best_value) {
      best_value = v;
      best = j;
    }
  }
  return best;
}

namespace {

// Indices and values of the positive entries of w (J values), increasing.
void positive_entries(const double* w, int J, std::vector<int>& idx,
                      std::vector<double>& val) {
  // counted first, so that fresh vectors are allocated once, not grown
  int n = 0;
  for (int j = 0; j < J; ++j) n += w[j] > 0.0;
  idx.resize(n);
  val.resize(n);
  for (int j = 0, i = 0; j < J; ++j)
    if (w[j] > 0.0) {
      idx[i] = j;
      val[i++] = w[j];
    }
}

// w_bar = (sum_k w_k) / K, summed over the units in order.
void mean_weights(const double* W, int K, int J, double* wbar, int threads) {
  // each mean summed over the units in order; spans of positions on threads
  const int span = 256;
  for_each_row((J + span - 1) / span, threads, [&](int blk) {
    const int j0 = blk * span, j1 = std::min(J, j0 + span);
    for (int j = j0; j < j1; ++j) wbar[j] = 0.0;
    for (int k = 0; k < K; ++k) {
      const double* w = W + static_cast<std::size_t>(k) * J;
      for (int j = j0; j < j1; ++j) wbar[j] += w[j];
    }
    for (int j = j0; j < j1; ++j) wbar[j] /= static_cast<double>(K);
  });
}

double gradient_from_product(const double* c, const double* w, const double* wbar,
                             double lam, int J, const double* Qw, double* G);

// Gradient of F for unit k: G = 2 (Qw - c) + 2 lam (w - w_bar). Also
// returns the unit's objective w'Qw - 2 c'w, from the same product.
double unit_gradient(const unit_operator& Q, const double* c, const double* w,
                     const double* wbar, double lam, int J,
                     std::vector<int>& idx, std::vector<double>& val,
                     double* Qw, double* G) {
  positive_entries(w, J, idx, val);
  Q.times_sparse(idx.data(), val.data(), static_cast<int>(idx.size()), Qw);
  return gradient_from_product(c, w, wbar, lam, J, Qw, G);
}

// unit_gradient() from the product Qw, made by the caller.
double gradient_from_product(const double* c, const double* w, const double* wbar,
                             double lam, int J, const double* Qw, double* G) {
  double quad = 0.0, lin = 0.0;
  for (int j = 0; j < J; ++j) {
    quad += w[j] * Qw[j];
    lin += c[j] * w[j];
  }
  // 2 (lam (w - w_bar)) rather than (2 lam)(w - w_bar): the product is
  // exactly 0 where w equals w_bar, even for a lam near the largest double.
  for (int j = 0; j < J; ++j) {
    double g = 2.0 * (Qw[j] - c[j]);
    if (lam > 0.0) g += 2.0 * (lam * (w[j] - wbar[j]));
    G[j] = g;
  }
  return quad - 2.0 * lin;
}

// w_bar (mean_weights()) and the spread sum_k ||w_k - w_bar||^2: each unit's
// sum over its weights in order (the units on threads), then the units'
// sums in unit order. done(k), where given, runs once unit k's sum is
// made (in the same pass), as when its weights are to be cleared.
double mean_and_spread(const double* W, int K, int J, double* wbar, int threads,
                       const std::function<void(int)>& done = nullptr) {
  mean_weights(W, K, J, wbar, threads);
  std::vector<double> unit(K);
  for_each_unit(K, threads, [&](int k) {
    const double* w = W + static_cast<std::size_t>(k) * J;
    double s = 0.0;
    for (int j = 0; j < J; ++j) {
      const double d = w[j] - wbar[j];
      s += d * d;
    }
    unit[k] = s;
    if (done) done(k);
  });
  double s = 0.0;
  for (int k = 0; k < K; ++k) s += unit[k];
  return s;
}


// Columns of the Cholesky factor computed together by cholesky(), and rows
// of a register tile there.
const int chol_cols = 4;
const int chol_rows = 4;

// Rows i0 .. i0 + chol_rows - 1 of columns t0 .. t0 + chol_cols - 1 of A
// minus the products of columns 0 .. t0 - 1 of the factor, subtracted in
// column order as in a column-by-column factorisation; the tile stays in
// registers across the columns instead of going through memory once each.
void subtract_earlier_tile(double* A, int n, int t0, int i0) {
  double v[chol_cols][chol_rows];
  for (int c = 0; c < chol_cols; ++c)
    for (int q = 0; q < chol_rows; ++q)
      v[c][q] = A[i0 + q + static_cast<std::size_t>(t0 + c) * n];
  for (int s = 0; s < t0; ++s) {
    const double* Ls = A + static_cast<std::size_t>(s) * n;
    TAVLORN_UNROLL
    for (int c = 0; c < chol_cols; ++c) {
      const double l = Ls[t0 + c];
      TAVLORN_UNROLL
      for (int q = 0; q < chol_rows; ++q) v[c][q] -= Ls[i0 + q] * l;
    }
  }
  for (int c = 0; c < chol_cols; ++c)
    for (int q = 0; q < chol_rows; ++q)
      A[i0 + q + static_cast<std::size_t>(t0 + c) * n] = v[c][q];
}

// Entries from row `from` on of column t minus the products of factor
// columns s0 .. t - 1, in column order.
void subtract_columns(double* A, int n, int t, int s0, int from) {
  double* col = A + static_cast<std::size_t>(t) * n;
  for (int s = s0; s < t; ++s) {
    const double* Ls = A + static_cast<std::size_t>(s) * n;
    const double l = Ls[t];
    for (int i = from; i < n; ++i) col[i] -= Ls[i] * l;
  }
}

// Column t of the factor from its entries once every earlier column has
// been subtracted; false when the pivot is not positive.
bool finish_column(double* A, int n, int t) {
  double* col = A + static_cast<std::size_t>(t) * n;
  if (!(col[t] > 0.0)) return false;
  const double root = std::sqrt(col[t]);
  col[t] = root;
  for (int i = t + 1; i < n; ++i) col[i] /= root;
  return true;
}

// In-place Cholesky factor (lower triangle, column-major) of the n x n A;
// false when a pivot is not positive. Each entry (i, t), i >= t, is A's
// entry minus the products of factor columns 0 .. t - 1 in that order,
// then divided by the pivot, as column by column. The columns are taken
// chol_cols at a time: the earlier columns are subtracted from the block
// in register tiles (rows below the block), the block's own triangle and
// the rows left over one column at a time, then the block's columns are
// finished in order. Entries above the diagonal are not touched. The
// tiles of a block read only finished columns and each writes rows of its
// own, so that they are split across threads (where a block's tiles are
// worth a pass) with every entry's arithmetic as on one thread.
bool cholesky(double* A, int n, int threads = 1) {
  int t0 = 0;
  for (; t0 + chol_cols <= n; t0 += chol_cols) {
    const int below = t0 + chol_cols;
    const int tiles = (n - below) / chol_rows;
    const int i0 = below + tiles * chol_rows;
    const double work = static_cast<double>(tiles) * t0 * (chol_cols * chol_rows);
    for_each_row(tiles, work >= 2e5 ? threads : 1, [&](int g) {
      subtract_earlier_tile(A, n, t0, below + g * chol_rows);
    });
    for (int c = 0; c < chol_cols; ++c) {
      const int t = t0 + c;
      // rows t .. below - 1 and i0 .. n - 1 still need columns 0 .. t0 - 1
      double* col = A + static_cast<std::size_t>(t) * n;
      for (int s = 0; s < t0; ++s) {
        const double* Ls = A + static_cast<std::size_t>(s) * n;
        const double l = Ls[t];
        for (int i = t; i < below; ++i) col[i] -= Ls[i] * l;
        for (int i = i0; i < n; ++i) col[i] -= Ls[i] * l;
      }
    }
    for (int c = 0; c < chol_cols; ++c) {
      const int t = t0 + c;
      subtract_columns(A, n, t, t0, t);
      if (!finish_column(A, n, t)) return false;
    }
  }
  for (int t = t0; t < n; ++t) {
    subtract_columns(A, n, t, 0, t);
    if (!finish_column(A, n, t)) return false;
  }
  return true;
}

// Solves L L' x = b in place (b becomes x), L from cholesky().
void cholesky_solve(const double* L, int n, double* b) {
  for (int t = 0; t < n; ++t) {
    const double* Lt = L + static_cast<std::size_t>(t) * n;
    b[t] /= Lt[t];
    const double bt = b[t];
    for (int i = t + 1; i < n; ++i) b[i] -= Lt[i] * bt;
  }
  for (int t = n - 1; t >= 0; --t) {
    const double* Lt = L + static_cast<std::size_t>(t) * n;
    double v = b[t];
    for (int i = t + 1; i < n; ++i) v -= Lt[i] * b[i];
    b[t] = v / Lt[t];
  }
}

// The columns from..to-1 of L, for the rows rest[0..m), laid out by column
// (P[(s - from) * m + r] = L[rest[r]][s]) so that neighbouring rows sit side
// by side.
void block_panel(const std::vector<std::vector<double> >& L,
                 const std::vector<int>& rest, int from, int to,
                 std::vector<double>& P) {
  const int m = static_cast<int>(rest.size());
  P.resize(static_cast<std::size_t>(to - from) * m);
  for (int r = 0; r < m; ++r) {
    const double* Li = L[rest[r]].data();
    for (int s = from; s < to; ++s) P[static_cast<std::size_t>(s - from) * m + r] = Li[s];
  }
}

// Entry (rest[r], rest[c]) of A less the products of the panel's columns:
// A[i, j] - L[i, from] L[j, from] - ... in that order.
double less_panel(const double* A, int n, const std::vector<int>& rest,
                  const double* P, int width, int r, int c) {
  const int m = static_cast<int>(rest.size());
  double v = A[rest[r] + static_cast<std::size_t>(rest[c]) * n];
  for (int s = 0; s < width; ++s) {
    const double* col = P + static_cast<std::size_t>(s) * m;
    v -= col[r] * col[c];
  }
  return v;
}

// The 4 x 4 tile of running values v[4 * j + i] (row r0 + i, column c[j])
// of a matrix stored by `len` vectors of `stride` values (vector s at
// base + s * stride): for s = 0, 1, ..., len - 1 in order, v[4 * j + i] gets
// vec_s[r0 + i] * vec_s[c[j]] added (Subtract false) or subtracted. The
// sixteen values run side by side, two to an instruction with SSE2 (which
// never fuses), each with the operations of its own scalar loop in the
// same order.
template <bool Subtract>
void tile_products(const double* base, int stride, int len, int r0,
                   const int* c, double* v) {
#if defined(__SSE2__)
  __m128d a[8];
  for (int l = 0; l < 8; ++l) a[l] = _mm_loadu_pd(v + 2 * l);
  __m128d a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  __m128d a4 = a[4], a5 = a[5], a6 = a[6], a7 = a[7];
  auto step = [](__m128d acc, __m128d prod) {
    return Subtract ? _mm_sub_pd(acc, prod) : _mm_add_pd(acc, prod);
  };
  for (int s = 0; s < len; ++s) {
    const double* col = base + static_cast<std::size_t>(s) * stride;
    const __m128d p = _mm_loadu_pd(col + r0), q = _mm_loadu_pd(col + r0 + 2);
    const __m128d b0 = _mm_set1_pd(col[c[0]]), b1 = _mm_set1_pd(col[c[1]]);
    const __m128d b2 = _mm_set1_pd(col[c[2]]), b3 = _mm_set1_pd(col[c[3]]);
    a0 = step(a0, _mm_mul_pd(p, b0));
    a1 = step(a1, _mm_mul_pd(q, b0));
    a2 = step(a2, _mm_mul_pd(p, b1));
    a3 = step(a3, _mm_mul_pd(q, b1));
    a4 = step(a4, _mm_mul_pd(p, b2));
    a5 = step(a5, _mm_mul_pd(q, b2));
    a6 = step(a6, _mm_mul_pd(p, b3));
    a7 = step(a7, _mm_mul_pd(q, b3));
  }
  _mm_storeu_pd(v, a0);
  _mm_storeu_pd(v + 2, a1);
  _mm_storeu_pd(v + 4, a2);
  _mm_storeu_pd(v + 6, a3);
  _mm_storeu_pd(v + 8, a4);
  _mm_storeu_pd(v + 10, a5);
  _mm_storeu_pd(v + 12, a6);
  _mm_storeu_pd(v + 14, a7);
#else
  for (int s = 0; s < len; ++s) {
    const double* col = base + static_cast<std::size_t>(s) * stride;
    for (int j = 0; j < 4; ++j) {
      const double bt = col[c[j]];
      for (int i = 0; i < 4; ++i) {
        if (Subtract) v[4 * j + i] -= col[r0 + i] * bt;
        else v[4 * j + i] += col[r0 + i] * bt;
      }
    }
  }
#endif
}

#if defined(TAVLORN_WIDE)
// One step of a wide tile: acc plus or minus prod, four values side by side.
template <bool Subtract>
TAVLORN_WIDE_TARGET inline __m256d wide_step(__m256d acc, __m256d prod) {
  return Subtract ? _mm256_sub_pd(acc, prod) : _mm256_add_pd(acc, prod);
}

// tile_products() on 8 rows: v[8 * j + i] (row r0 + i, column c[j]) for
// i < 8, j < 4, held in eight 256-bit registers (starting from zero if
// from_zero, else from v). With four values to an instruction, a 4 x 4
// tile would have only four chains of dependent adds, too few to keep the
// adder busy; eight rows give eight. Each value gets the same products,
// added or subtracted in the same order.
template <bool Subtract>
TAVLORN_WIDE_TARGET void tile_products_wide(const double* base, int stride,
                                            int len, int r0, const int* c,
                                            bool from_zero, double* v) {
  __m256d a0, a1, a2, a3, a4, a5, a6, a7;
  if (from_zero) {
    a0 = a1 = a2 = a3 = a4 = a5 = a6 = a7 = _mm256_setzero_pd();
  } else {
    a0 = _mm256_loadu_pd(v), a1 = _mm256_loadu_pd(v + 4);
    a2 = _mm256_loadu_pd(v + 8), a3 = _mm256_loadu_pd(v + 12);
    a4 = _mm256_loadu_pd(v + 16), a5 = _mm256_loadu_pd(v + 20);
    a6 = _mm256_loadu_pd(v + 24), a7 = _mm256_loadu_pd(v + 28);
  }
  const int c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
  for (int s = 0; s < len; ++s) {
    const double* col = base + static_cast<std::size_t>(s) * stride;
    // the rows two tiles further down, which the callers take next
    _mm_prefetch(reinterpret_cast<const char*>(col + r0 + 16), _MM_HINT_T0);
    const __m256d p = _mm256_loadu_pd(col + r0), q = _mm256_loadu_pd(col + r0 + 4);
    const __m256d b0 = _mm256_broadcast_sd(col + c0);
    const __m256d b1 = _mm256_broadcast_sd(col + c1);
    const __m256d b2 = _mm256_broadcast_sd(col + c2);
    const __m256d b3 = _mm256_broadcast_sd(col + c3);
    a0 = wide_step<Subtract>(a0, _mm256_mul_pd(p, b0));
    a1 = wide_step<Subtract>(a1, _mm256_mul_pd(q, b0));
    a2 = wide_step<Subtract>(a2, _mm256_mul_pd(p, b1));
    a3 = wide_step<Subtract>(a3, _mm256_mul_pd(q, b1));
    a4 = wide_step<Subtract>(a4, _mm256_mul_pd(p, b2));
    a5 = wide_step<Subtract>(a5, _mm256_mul_pd(q, b2));
    a6 = wide_step<Subtract>(a6, _mm256_mul_pd(p, b3));
    a7 = wide_step<Subtract>(a7, _mm256_mul_pd(q, b3));
  }
  _mm256_storeu_pd(v, a0);
  _mm256_storeu_pd(v + 4, a1);
  _mm256_storeu_pd(v + 8, a2);
  _mm256_storeu_pd(v + 12, a3);
  _mm256_storeu_pd(v + 16, a4);
  _mm256_storeu_pd(v + 20, a5);
  _mm256_storeu_pd(v + 24, a6);
  _mm256_storeu_pd(v + 28, a7);
}
#endif

// A's entries at rows r0 .. r0 + rows - 1 and columns c[0..3] (of rest),
// into v[rows * j + i]: the start of less_panel() for a tile of them.
void gather_panel_tile(const double* A, int n, const std::vector<int>& rest,
                       int r0, const int* c, int rows, double* v) {
  for (int j = 0; j < 4; ++j) {
    const double* Aj = A + static_cast<std::size_t>(rest[c[j]]) * n;
    for (int i = 0; i < rows; ++i) v[rows * j + i] = Aj[rest[r0 + i]];
  }
}

// Subtracts the panel from the lower triangle of A in the columns
// rest[c0..c0+4) (rest is increasing, so row r is at or below column c
// when r >= c). The rows below all four columns go in tiles of eight
// (wide kernels) or four.
void subtract_panel(double* A, int n, const std::vector<int>& rest,
                    const double* P, int width, int c0, bool wide) {
  const int m = static_cast<int>(rest.size());
  const int count = std::min(4, m - c0);
  auto put = [&](int r, int c, double v) {
    A[rest[r] + static_cast<std::size_t>(rest[c]) * n] = v;
  };
  if (count < 4) {
    for (int c = c0; c < c0 + count; ++c)
      for (int r = c; r < m; ++r) put(r, c, less_panel(A, n, rest, P, width, r, c));
    return;
  }
  const int c[4] = {c0, c0 + 1, c0 + 2, c0 + 3};
  for (int r = c0; r < c0 + 3; ++r)
    for (int j = 0; j <= r - c0; ++j) put(r, c[j], less_panel(A, n, rest, P, width, r, c[j]));
  // less_panel() for a tile of rows r0 .. r0 + rows - 1
  double v[32];
  const int len = static_cast<int>(rest.size());
  auto put_tile = [&](int r0, int rows) {
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < rows; ++i) put(r0 + i, c[j], v[rows * j + i]);
  };
  int r0 = c0 + 3;
#if defined(TAVLORN_WIDE)
  if (wide) {
    for (; r0 + 8 <= m; r0 += 8) {
      gather_panel_tile(A, n, rest, r0, c, 8, v);
      tile_products_wide<true>(P, len, width, r0, c, false, v);
      put_tile(r0, 8);
    }
  }
#else
  (void)wide;
#endif
  for (; r0 + 4 <= m; r0 += 4) {
    gather_panel_tile(A, n, rest, r0, c, 4, v);
    tile_products<true>(P, len, width, r0, c, v);
    put_tile(r0, 4);
  }
  for (int r = r0; r < m; ++r)
    for (int j = 0; j < 4; ++j) put(r, c[j], less_panel(A, n, rest, P, width, r, c[j]));
}

// Right-hand sides solved together by solve_unit_columns().
const int rhs_block = 8;

// Row r of X (rhs_block interleaved right-hand sides, row k at
// X + k * rhs_block) becomes (X[r] - l[k] X[k] for k = from .. to - 1, in
// order) / d: one entry of a substitution for every right-hand side, each
// in its own register.
void substitute_row(const double* l, double d, int from, int to, double* X,
                    int r) {
  double* xr = X + static_cast<std::size_t>(r) * rhs_block;
  double v[rhs_block];
  TAVLORN_UNROLL
  for (int j = 0; j < rhs_block; ++j) v[j] = xr[j];
  for (int k = from; k < to; ++k) {
    const double* xk = X + static_cast<std::size_t>(k) * rhs_block;
    const double lk = l[k];
    TAVLORN_UNROLL
    for (int j = 0; j < rhs_block; ++j) v[j] -= lk * xk[j];
  }
  TAVLORN_UNROLL
  for (int j = 0; j < rhs_block; ++j) xr[j] = v[j] / d;
}

// cholesky_solve() on rhs_block right-hand sides stored interleaved, each
// going through exactly the operations of cholesky_solve(): entry i of the
// forward pass is b[i] minus L[i, t] b[t] for t = 0 .. i - 1 in order, then
// divided by L[i, i], which cholesky_solve() gets column by column and this
// gets as a dot product along row i of L (column i of the mirrored upper
// triangle). With the right-hand sides interleaved, each dot product, one
// chain of dependent subtractions for a single right-hand side, becomes
// rhs_block independent chains held in registers, and each row or column
// of L is read once per block.
void cholesky_solve_block(const double* L, int n, double* X) {
  for (int i = 0; i < n; ++i) {
    const double* row = L + static_cast<std::size_t>(i) * n;
    substitute_row(row, row[i], 0, i, X, i);
  }
  for (int t = n - 1; t >= 0; --t) {
    const double* Lt = L + static_cast<std::size_t>(t) * n;
    substitute_row(Lt, Lt[t], t + 1, n, X, t);
  }
}

// Copies the strict lower triangle of the n x n A (column-major) into the
// upper one: row i of a factor from cholesky() becomes contiguous, as
// column i above the diagonal.
void mirror_lower(double* A, int n) {
  for (int t = 0; t < n; ++t)
    for (int i = t + 1; i < n; ++i)
      A[t + static_cast<std::size_t>(i) * n] = A[i + static_cast<std::size_t>(t) * n];
}

// The columns of (L L')^-1 at the positions at[] (M, n x at.size(),
// column-major), each with the bits of cholesky_solve() on a unit vector;
// L from cholesky() then mirror_lower(). The columns go through
// cholesky_solve_block() rhs_block at a time, the last block padded with
// zero columns.
void solve_unit_columns(const double* L, int n, const std::vector<int>& at,
                        double* M) {
  const int m = static_cast<int>(at.size());
  std::vector<double> X(static_cast<std::size_t>(n) * rhs_block);
  for (int c0 = 0; c0 < m; c0 += rhs_block) {
    const int w = std::min(rhs_block, m - c0);
    std::fill(X.begin(), X.end(), 0.0);
    for (int j = 0; j < w; ++j) X[static_cast<std::size_t>(at[c0 + j]) * rhs_block + j] = 1.0;
    cholesky_solve_block(L, n, X.data());
    for (int j = 0; j < w; ++j) {
      double* col = M + static_cast<std::size_t>(c0 + j) * n;
      for (int i = 0; i < n; ++i) col[i] = X[static_cast<std::size_t>(i) * rhs_block + j];
    }
  }
}

// A Cholesky factor with diagonal pivoting, stopped early: A[P, P] = L L'
// on the pivots P, taken in the order perm, L held by columns (rank x rank,
// lower triangle).
struct pivoted_factor {
  int n = 0;
  std::vector<int> perm;
  // the lower triangle packed column after column: column s (rows s ..
  // rank - 1) starts at column_start(s)
  std::vector<double> by_column;
  std::size_t column_start(int s) const {
    const std::size_t rank = perm.size(), t = static_cast<std::size_t>(s);
    return t * (2 * rank - t + 1) / 2;
  }
};

// The last coupling system factorised from scratch: whether there is one,
// its eps, the index of each of its rows, its factor, and the iterations of
// the last solve with it (0 before any).
// The distinct rows of the units' data, where every unit's factor is its
// data read in place: pool row i is row row[i] of unit unit[i], and
// id[k][t] the pool row of unit k's row t. Where the units read their rows
// from the pool (pool_units_rows()), copy holds them row-major (N x J).
struct row_pool {
  bool found = false;   // looked for (once per solve, or per path where handed on)
  bool usable = false;
  int N = 0;
  std::vector<int> unit, row;
  std::vector<std::vector<int> > id;
  std::vector<double> copy;
};

struct kept_system {
  bool valid = false;
  double eps = 0.0;
  std::vector<int> global;
  pivoted_factor factor;
  int iterations = 0;
};

// Column s of F's factor shifted back by s, so that entry (k, s) is at k.
inline const double* pivoted_column(const pivoted_factor& F, int s) {
  return F.by_column.data() + F.column_start(s) - s;
}

// Factorises the symmetric positive semidefinite n x n A (column-
// major; its lower triangle is read and overwritten) by Cholesky with
// diagonal pivoting, stopped once the largest remaining pivot is below
// rel_tol times the first: the directions left over carry no curvature that
// rounding can resolve, and their components of x are set to zero instead
// of to rounding noise divided by a vanishing pivot (pivoted_apply()).
// Returns false when no pivot is positive.
//
// Each entry of the factor is A's entry minus the products of the earlier
// columns, subtracted one column at a time in pivot order. The columns are
// taken in blocks: within a block each new column subtracts the block's
// earlier columns; after a block, the rest of A has the block's columns
// subtracted (in the same order), split across threads by column. The
// arithmetic is the same whatever the block size and the threads.
bool pivoted_factorise(double* A, int n, double rel_tol, int threads,
                       pivoted_factor& F) {
  const int block = 32;
  // d[r]: the remaining diagonal entry of row rest[r]
  std::vector<double> d(n);
  std::vector<int> perm, rest(n);
  for (int i = 0; i < n; ++i) {
    d[i] = A[i + static_cast<std::size_t>(i) * n];
    rest[i] = i;
  }
  // entry (i, j) of the lower triangle
  auto at = [&](int i, int j) -> double& {
    return i >= j ? A[i + static_cast<std::size_t>(j) * n]
                  : A[j + static_cast<std::size_t>(i) * n];
  };
  // L by rows: row i holds L[i, 0..t), contiguous
  std::vector<std::vector<double> > L(n);
  std::vector<double> panel;
  double first = 0.0;
  int t = 0, block_start = 0;
  bool stopped = false;
  while (!stopped && t < n) {
    // room for the block's entries in each row still to be pivoted, so that
    // the rows grow a block at a time (geometrically), not entry by entry
    for (std::size_t r = 0; r < rest.size(); ++r) {
      std::vector<double>& Li = L[rest[r]];
      const std::size_t want = static_cast<std::size_t>(std::min(n, t + block));
      if (Li.capacity() < want) Li.reserve(std::max(want, 2 * Li.capacity()));
    }
    for (; t < n && t < block_start + block; ++t) {
      // the largest remaining pivot, first index on ties (the running
      // maximum kept at hand, not read back through pos at each row)
      std::size_t pos = 0;
      double top = d[0];
      for (std::size_t r = 1; r < rest.size(); ++r)
        if (d[r] > top) {
          top = d[r];
          pos = r;
        }
      const int p = rest[pos];
      if (t == 0) first = d[pos];
      if (!(d[pos] > 0.0) || !(d[pos] > rel_tol * first)) {
        stopped = true;
        break;
      }
      const double* Lp = L[p].data();
      double pivot = at(p, p);
      for (int s = block_start; s < t; ++s) pivot -= Lp[s] * Lp[s];
      if (!(pivot > 0.0)) {
        stopped = true;
        break;
      }
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(pos));
      d.erase(d.begin() + static_cast<std::ptrdiff_t>(pos));
      const double root = std::sqrt(pivot);
      L[p].push_back(root);
      Lp = L[p].data();
      // the pivot's column, four rows at a time so that their chains of
      // subtractions (each in its own order) overlap
      const std::size_t m = rest.size();
      std::size_t r = 0;
      for (; r + 4 <= m; r += 4) {
        const int i0 = rest[r], i1 = rest[r + 1], i2 = rest[r + 2], i3 = rest[r + 3];
        const double *L0 = L[i0].data(), *L1 = L[i1].data();
        const double *L2 = L[i2].data(), *L3 = L[i3].data();
        double v0 = at(i0, p), v1 = at(i1, p), v2 = at(i2, p), v3 = at(i3, p);
        for (int s = block_start; s < t; ++s) {
          const double ps = Lp[s];
          v0 -= L0[s] * ps;
          v1 -= L1[s] * ps;
          v2 -= L2[s] * ps;
          v3 -= L3[s] * ps;
        }
        v0 /= root;
        v1 /= root;
        v2 /= root;
        v3 /= root;
        L[i0].push_back(v0);
        L[i1].push_back(v1);
        L[i2].push_back(v2);
        L[i3].push_back(v3);
        d[r] -= v0 * v0;
        d[r + 1] -= v1 * v1;
        d[r + 2] -= v2 * v2;
        d[r + 3] -= v3 * v3;
      }
      for (; r < m; ++r) {
        const int i = rest[r];
        const double* Li = L[i].data();
        double v = at(i, p);
        for (int s = block_start; s < t; ++s) v -= Li[s] * Lp[s];
        v /= root;
        L[i].push_back(v);
        d[r] -= v * v;
      }
      perm.push_back(p);
    }
    if (stopped || t >= n || rest.empty()) break;
    // the rest of A, less the block's columns
    const int m = static_cast<int>(rest.size());
    const int from = block_start, to = t;
    const bool wide = static_cast<double>(m) * m * (to - from) > 1e6;
    block_panel(L, rest, from, to, panel);
    const bool wide_tiles = wide_kernels();
    for_each_row((m + 3) / 4, wide ? threads : 1, [&](int g) {
      subtract_panel(A, n, rest, panel.data(), to - from, 4 * g, wide_tiles);
    });
    block_start = t;
  }
  if (perm.empty()) return false;
  F.n = n;
  F.perm.swap(perm);
  const int rank = static_cast<int>(F.perm.size());
  F.by_column.assign(static_cast<std::size_t>(rank) * (rank + 1) / 2, 0.0);
  for (int k = 0; k < rank; ++k) {
    std::vector<double>& Lk = L[F.perm[k]];
    for (int s = 0; s <= k; ++s) F.by_column[F.column_start(s) + (k - s)] = Lk[s];
    // each row is released once copied, so that the two forms of the
    // factor are never held in full together
    std::vector<double>().swap(Lk);
  }
  return true;
}

// The sum of col[s] x[s] for s = from .. to - 1 in four running sums
// (s - from mod 4), joined in a fixed order: four independent chains
// instead of one, and the same bits everywhere.
double dot_in_four(const double* col, const double* x, int from, int to) {
  double v0 = 0.0, v1 = 0.0, v2 = 0.0, v3 = 0.0;
  int s = from;
  for (; s + 4 <= to; s += 4) {
    v0 += col[s] * x[s];
    v1 += col[s + 1] * x[s + 1];
    v2 += col[s + 2] * x[s + 2];
    v3 += col[s + 3] * x[s + 3];
  }
  for (; s < to; ++s) v0 += col[s] * x[s];
  return (v0 + v1) + (v2 + v3);
}

// Rows of the triangular solves taken together.
const int apply_block = 64;

// The forward substitution's block of rows b0 .. b1 - 1 on its own columns.
void forward_block(const pivoted_factor& F, double* y, int b0, int b1) {
  for (int s = b0; s < b1; ++s) {
    const double* c = pivoted_column(F, s);
    y[s] /= c[s];
    const double ys = y[s];
    for (int k = s + 1; k < b1; ++k) y[k] -= c[k] * ys;
  }
}

// The rows below the block (b1 .. rank - 1) less its columns b0 .. b1 - 1,
// one column after the other, each streamed down the rows.
void forward_below(const pivoted_factor& F, double* y, int b0, int b1, int rank) {
  for (int s = b0; s < b1; ++s) {
    const double* c = pivoted_column(F, s);
    const double ys = y[s];
    for (int k = b1; k < rank; ++k) y[k] -= c[k] * ys;
  }
}

#if defined(TAVLORN_WIDE)
// forward_below() four columns at a time and four rows to an instruction:
// each y[k] is loaded once per four columns and has their products
// subtracted in column order, as forward_below() subtracts them. Returns
// the first column not taken (fewer than four are left). The wide kernels
// call no code of the narrow build: that code would run with the upper
// halves of the registers in use, which slows it down on some processors.
TAVLORN_WIDE_TARGET int forward_below_wide(const pivoted_factor& F, double* y,
                                           int b0, int b1, int rank) {
  int s = b0;
  for (; s + 4 <= b1; s += 4) {
    const double *c0 = pivoted_column(F, s), *c1 = pivoted_column(F, s + 1);
    const double *c2 = pivoted_column(F, s + 2), *c3 = pivoted_column(F, s + 3);
    const double y0 = y[s], y1 = y[s + 1], y2 = y[s + 2], y3 = y[s + 3];
    const __m256d q0 = _mm256_set1_pd(y0), q1 = _mm256_set1_pd(y1);
    const __m256d q2 = _mm256_set1_pd(y2), q3 = _mm256_set1_pd(y3);
    int k = b1;
    for (; k + 4 <= rank; k += 4) {
      __m256d v = _mm256_loadu_pd(y + k);
      v = _mm256_sub_pd(v, _mm256_mul_pd(_mm256_loadu_pd(c0 + k), q0));
      v = _mm256_sub_pd(v, _mm256_mul_pd(_mm256_loadu_pd(c1 + k), q1));
      v = _mm256_sub_pd(v, _mm256_mul_pd(_mm256_loadu_pd(c2 + k), q2));
      v = _mm256_sub_pd(v, _mm256_mul_pd(_mm256_loadu_pd(c3 + k), q3));
      _mm256_storeu_pd(y + k, v);
    }
    for (; k < rank; ++k) {
      double v = y[k];
      v -= c0[k] * y0;
      v -= c1[k] * y1;
      v -= c2[k] * y2;
      v -= c3[k] * y3;
      y[k] = v;
    }
  }
  return s;
}

// outer[i] = dot_in_four(column b0 + i, x, b1, rank) for the block's
// columns b0 .. b1 - 1, four at a time: lane l of a column's register is
// dot_in_four()'s running sum l, and the rows left over go to sum 0, as
// there. Returns the number of columns done (fewer than four are left).
TAVLORN_WIDE_TARGET int outer_sums_wide(const pivoted_factor& F, const double* x,
                                        int b0, int b1, int rank, double* outer) {
  const int count = b1 - b0;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const double* c[4];
    for (int j = 0; j < 4; ++j) c[j] = pivoted_column(F, b0 + i + j);
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
    __m256d a2 = _mm256_setzero_pd(), a3 = _mm256_setzero_pd();
    int s = b1;
    for (; s + 4 <= rank; s += 4) {
      const __m256d xv = _mm256_loadu_pd(x + s);
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(c[0] + s), xv));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(c[1] + s), xv));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(c[2] + s), xv));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(c[3] + s), xv));
    }
    double v[16];
    _mm256_storeu_pd(v, a0);
    _mm256_storeu_pd(v + 4, a1);
    _mm256_storeu_pd(v + 8, a2);
    _mm256_storeu_pd(v + 12, a3);
    for (int j = 0; j < 4; ++j) {
      double* vj = v + 4 * j;
      for (int t = s; t < rank; ++t) vj[0] += c[j][t] * x[t];
      outer[i + j] = (vj[0] + vj[1]) + (vj[2] + vj[3]);
    }
  }
  return i;
}
#endif

// The backward substitution's block of rows b0 .. b1 - 1, given the sums
// `outer` over the rows below it.
void backward_block(const pivoted_factor& F, const double* y, double* x,
                    const double* outer, int b0, int b1) {
  for (int k = b1 - 1; k >= b0; --k) {
    const double* c = pivoted_column(F, k);
    x[k] = (y[k] - (dot_in_four(c, x, k + 1, b1) + outer[k - b0])) / c[k];
  }
}

// b becomes x with A[P, P] x_P = b_P on the pivots P of F, zero elsewhere;
// only b's entries at the pivots are read. The rows go in blocks of
// apply_block. Forward: each y[k] is b[perm[k]] less L[k, s] y[s] for
// s = 0, 1, ... in that order; once a block's y are known, the rows below
// subtract its columns. Backward, from the last block up: each x[k] is y[k]
// less L[s, k] x[s] summed over the rows s below k's block plus those
// within it, each read down column k. With the wide kernels, the forward
// pass takes four columns per pass over the rows below a block, and the
// backward sums go four columns at a time, each value with the same
// operations in the same order. One thread: the solves are bound by
// reading the factor, and on two threads sharing the memory the barriers
// between the blocks cost more than the second thread saves.
void pivoted_apply(const pivoted_factor& F, double* b) {
  const std::vector<int>& perm = F.perm;
  const int rank = static_cast<int>(perm.size());
  std::vector<double> y(rank), x(rank), outer(apply_block);
  const bool wide = wide_kernels();
#if !defined(TAVLORN_WIDE)
  (void)wide;
#endif
  for (int k = 0; k < rank; ++k) y[k] = b[perm[k]];
  for (int b0 = 0; b0 < rank; b0 += apply_block) {
    const int b1 = std::min(rank, b0 + apply_block);
    forward_block(F, y.data(), b0, b1);
    int s = b0;
#if defined(TAVLORN_WIDE)
    if (wide) s = forward_below_wide(F, y.data(), b0, b1, rank);
#endif
    forward_below(F, y.data(), s, b1, rank);
  }
  const int n_blocks = (rank + apply_block - 1) / apply_block;
  for (int blk = n_blocks - 1; blk >= 0; --blk) {
    const int b0 = blk * apply_block, b1 = std::min(rank, b0 + apply_block);
    int i = 0;
#if defined(TAVLORN_WIDE)
    if (wide) i = outer_sums_wide(F, x.data(), b0, b1, rank, outer.data());
#endif
    for (; i < b1 - b0; ++i)
      outer[i] = dot_in_four(pivoted_column(F, b0 + i), x.data(), b1, rank);
    backward_block(F, y.data(), x.data(), outer.data(), b0, b1);
  }
  for (int i = 0; i < F.n; ++i) b[i] = 0.0;
  for (int k = 0; k < rank; ++k) b[perm[k]] = x[k];
}

double sum_of(const double* x, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i];
  return s;
}

}  // namespace

bool dense_cholesky(double* A, int n, int threads) { return cholesky(A, n, threads); }

struct path_memory::held {
  int K = 0, J = 0;
  kept_system system;
  // each unit's whole gram (low_rank_factor::whole_gram) where made from
  // its data read in place, with the data's address: the same at every
  // penalty value
  std::vector<const double*> gram_of;
  std::vector<std::vector<double> > grams;
  // the pool of the units' distinct rows, where looked for, with the data's
  // addresses and row counts it was made from
  row_pool pool;
  std::vector<const double*> pool_of;
  std::vector<int> pool_rows_of;
};

path_memory::path_memory() {}
path_memory::~path_memory() {}
void path_memory::clear() { kept.reset(); }

namespace {

// A unit's factorised face system, kept while its face, its shared indices
// and eps stay the same.
struct unit_factor {
  bool valid = false;
  double eps = 0.0;
  std::vector<int> free;
  std::vector<char> shared;
  std::vector<double> gram;  // Q[sh, F], rows padded (shared_rows_times())
  std::vector<double> B;     // Cholesky factor of the face system, mirrored
  std::vector<double> a;     // B^-1 1
  double alpha = 0.0;        // 1'B^-1 1
  std::vector<int> at;       // positions of the shared indices in F
  std::vector<double> M;     // M_k E_k, n x m (dense factor only)
  std::vector<double> term;  // the unit's m x m term of K * S (dense only)
  // With a low-rank factor Q = R'R (r rows), B = R_F'R_F + D is solved by
  // the Woodbury identity instead of a dense factorisation.
  bool low_rank = false;
  int r = 0;
  std::vector<double> RF;    // R[, F], r x n
  // Or, where the face spans at least half the columns and the unit's rows
  // are in the pool, R[, F] read from there: its r rows (J columns each),
  // each entry times rho (RF is then left empty).
  const double* const* pool_rows = nullptr;
  double rho = 1.0;
  int J = 0;
  std::vector<double> dinv;  // 1 / D
  std::vector<double> Wr;    // Cholesky factor of I + R_F D^-1 R_F'
  // Its inverse (r x r), made by the preconditioner from the rows the units
  // share when it first needs it, and kept while the factor stands.
  mutable std::vector<double> Wr_inverse;
  // The unit's term of K * S is diag(eps / (lam + eps)) + lam Y'Y +
  // lam a_sh a_sh' / alpha on the shared positions, with
  // Y = Wr^-1 R_F D^-1 E (r x m), kept transposed (Yt, m x r) so that the
  // entries of neighbouring positions lie side by side: storage follows
  // n r, not n^2.
  std::vector<double> Yt;
  // Whether Yt is made: only the plain product with S and the fresh
  // factorisation read it, and where the rows the units share carry the
  // solve it is not made at all (make_unit_rows()).
  bool rows_made = false;
  // Adds columns cols[0..count) (increasing shared positions) of the unit's
  // term of K * S, each from its own position on, to the columns out[]:
  // out[j][rows[c]] += entry (c, cols[j]) for c = cols[j], ..., m - 1.
  void add_term_columns(const int* cols, int count, double lam, double eps,
                        const int* rows, double* const* out) const;
  void add_term_columns_wide(const int* cols, int count, double lam,
                             double eps, const int* rows,
                             double* const* out) const;
  double term_entry(int c, int b, double lam, double eps, double v) const {
    double entry = lam * v + lam * (a[at[c]] * (a[at[b]] / alpha));
    if (c == b) entry += eps * dinv[at[c]];
    return entry;
  }
  // The same entry below the diagonal, with a_c and a_b / alpha at hand.
  static double term_below(double lam, double v, double ac, double ab) {
    return lam * v + lam * (ac * ab);
  }
  double y_dot(int c, int b) const;
};

// Y_c'Y_b summed over the rows in order.
double unit_factor::y_dot(int c, int b) const {
  const int m = static_cast<int>(at.size());
  double v = 0.0;
  for (int t = 0; t < r; ++t) {
    const double* row = Yt.data() + static_cast<std::size_t>(t) * m;
    v += row[c] * row[b];
  }
  return v;
}

// Y_c'Y_b for four positions c0..c0+3 and four columns b[0..3], into
// v[4 * j + i] (c = c0 + i, b = b[j]), each summed over the rows in order
// as y_dot() does.
void y_tile(const double* Yt, int m, int r, int c0, const int* b, double* v) {
  for (int l = 0; l < 16; ++l) v[l] = 0.0;
  tile_products<false>(Yt, m, r, c0, b, v);
}

#if defined(TAVLORN_WIDE)
// y_tile() for eight positions c0..c0+7, into v[8 * j + i], and the
// entries below the diagonal they make, unit_factor::term_below() four at a
// time, into t[8 * j + i]: ac[i] is a at position c0 + i, ab[j] a at
// position b[j] over alpha.
TAVLORN_WIDE_TARGET void y_terms_wide(const double* Yt, int m, int r, int c0,
                                      const int* b, const double* ac,
                                      const double* ab, double lam, double* v,
                                      double* t) {
  tile_products_wide<false>(Yt, m, r, c0, b, true, v);
  const __m256d l4 = _mm256_set1_pd(lam);
  const __m256d p = _mm256_loadu_pd(ac), q = _mm256_loadu_pd(ac + 4);
  for (int j = 0; j < 4; ++j) {
    const __m256d abj = _mm256_set1_pd(ab[j]);
    const __m256d v0 = _mm256_loadu_pd(v + 8 * j), v1 = _mm256_loadu_pd(v + 8 * j + 4);
    _mm256_storeu_pd(t + 8 * j, _mm256_add_pd(_mm256_mul_pd(l4, v0),
                                              _mm256_mul_pd(l4, _mm256_mul_pd(p, abj))));
    _mm256_storeu_pd(t + 8 * j + 4, _mm256_add_pd(_mm256_mul_pd(l4, v1),
                                                  _mm256_mul_pd(l4, _mm256_mul_pd(q, abj))));
  }
}

// divide_all() four at a time.
TAVLORN_WIDE_TARGET void divide_all_wide(double* x, int n, double d) {
  const __m256d d4 = _mm256_set1_pd(d);
  int i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(x + i, _mm256_div_pd(_mm256_loadu_pd(x + i), d4));
  for (; i < n; ++i) x[i] /= d;
}
#endif

// x[i] /= d for i < n: four quotients to an instruction with the wide
// kernels, each rounded as on its own.
void divide_all(double* x, int n, double d, bool wide) {
#if defined(TAVLORN_WIDE)
  if (wide) {
    divide_all_wide(x, n, d);
    return;
  }
#else
  (void)wide;
#endif
  for (int i = 0; i < n; ++i) x[i] /= d;
}

// Each entry (c, b) of a low-rank term is lam Y_c'Y_b + lam a_c a_b / alpha
// (+ eps / D on the diagonal). The columns are taken four at a time and
// the positions below all four of them in tiles of four, so that each load
// of Y serves four products; every entry still sees the same operations in
// the same order as one computed alone.
void unit_factor::add_term_columns(const int* cols, int count, double lam,
                                   double eps, const int* rows,
                                   double* const* out) const {
  const int m = static_cast<int>(at.size());
  if (!low_rank) {
    for (int j = 0; j < count; ++j) {
      const double* col = term.data() + static_cast<std::size_t>(cols[j]) * m;
      for (int c = cols[j]; c < m; ++c) out[j][rows[c]] += col[c];
    }
    return;
  }
#if defined(TAVLORN_WIDE)
  if (wide_kernels()) {
    add_term_columns_wide(cols, count, lam, eps, rows, out);
    return;
  }
#endif
  double v[16];
  int j0 = 0;
  for (; j0 + 4 <= count; j0 += 4) {
    const int* b = cols + j0;
    double* const* o = out + j0;
    // the corner above the tiles: positions below some of the four columns
    for (int c = b[0]; c < b[3]; ++c)
      for (int j = 0; j < 4 && b[j] <= c; ++j)
        o[j][rows[c]] += term_entry(c, b[j], lam, eps, y_dot(c, b[j]));
    int c0 = b[3];
    double ab[4];
    for (int j = 0; j < 4; ++j) ab[j] = a[at[b[j]]] / alpha;
    // the first tile may hold the last column's diagonal entry
    for (; c0 + 4 <= m; c0 += 4) {
      y_tile(Yt.data(), m, r, c0, b, v);
      for (int i = 0; i < 4; ++i) {
        const int c = c0 + i, row = rows[c];
        const double ac = a[at[c]];
        for (int j = 0; j < 4; ++j)
          o[j][row] += c == b[j] ? term_entry(c, b[j], lam, eps, v[4 * j + i])
                                 : term_below(lam, v[4 * j + i], ac, ab[j]);
      }
    }
    for (int c = c0; c < m; ++c)
      for (int j = 0; j < 4; ++j)
        o[j][rows[c]] += term_entry(c, b[j], lam, eps, y_dot(c, b[j]));
  }
  for (int j = j0; j < count; ++j)
    for (int c = cols[j]; c < m; ++c)
      out[j][rows[c]] += term_entry(c, cols[j], lam, eps, y_dot(c, cols[j]));
}

#if defined(TAVLORN_WIDE)
// add_term_columns() for a low-rank term, in tiles of eight positions by
// four columns on the wide kernels. The tiles start at the first column's
// position, so that the corner above the last column's diagonal goes
// through them too (entries above a column's diagonal are computed and
// dropped); the last tile is moved up to end at the last position, its
// entries already added dropped; the last one to three columns go in a
// tile with the last of them repeated.
void unit_factor::add_term_columns_wide(const int* cols, int count,
                                        double lam, double eps,
                                        const int* rows,
                                        double* const* out) const {
  const int m = static_cast<int>(at.size());
  double w[32], below[32], ac[8], ab[4];
  int b[4];
  for (int j0 = 0; j0 < count; j0 += 4) {
    const int nb = std::min(4, count - j0);
    for (int j = 0; j < 4; ++j) b[j] = cols[j0 + std::min(j, nb - 1)];
    double* const* o = out + j0;
    if (m < 8) {
      for (int c = b[0]; c < m; ++c)
        for (int j = 0; j < nb && b[j] <= c; ++j)
          o[j][rows[c]] += term_entry(c, b[j], lam, eps, y_dot(c, b[j]));
      continue;
    }
    for (int j = 0; j < 4; ++j) ab[j] = a[at[b[j]]] / alpha;
    // positions from `from` on are still to be added
    for (int from = b[0]; from < m;) {
      const int c0 = std::min(from, m - 8);
      for (int i = 0; i < 8; ++i) ac[i] = a[at[c0 + i]];
      y_terms_wide(Yt.data(), m, r, c0, b, ac, ab, lam, w, below);
      for (int j = 0; j < nb; ++j) {
        double* oj = o[j];
        for (int i = std::max(from, b[j]) - c0; i < 8; ++i) {
          const int c = c0 + i;
          oj[rows[c]] += c == b[j] ? term_entry(c, b[j], lam, eps, w[8 * j + i])
                                   : below[8 * j + i];
        }
      }
      from = c0 + 8;
    }
  }
}
#endif

// A low-rank factor of a unit's matrix: R (r x J, column-major) with
// Q = R'R up to what the pivoted Cholesky leaves below rel_tol times the
// largest diagonal entry. Empty (r = 0) when the rank exceeds max_rank.
struct low_rank_factor {
  int r = 0;
  std::vector<double> R;
  // Or rows read in place from the operator, Q = scale * R'R.
  const double* view = nullptr;
  double root_scale = 1.0;
  // sum over all columns x_j x_j' of R as stored (face_gram_from_whole())
  std::vector<double> whole_gram;
  // Where the rows are read in place and the units' distinct rows are
  // pooled: the r rows in the pool (J values each, as stored in view).
  std::vector<const double*> pooled;
  // Column j of R times root_scale.
  void column(int j, double* out) const {
    if (view) {
      const double* src = view + static_cast<std::size_t>(j) * r;
      for (int a = 0; a < r; ++a) out[a] = src[a] * root_scale;
    } else {
      const double* src = R.data() + static_cast<std::size_t>(j) * r;
      for (int a = 0; a < r; ++a) out[a] = src[a];
    }
  }
};

void factor_low_rank(const unit_operator& Q, double rel_tol, int max_rank,
                     low_rank_factor& out) {
  const int J = Q.size();
  std::vector<double> d(J), col(J);
  std::vector<std::vector<double> > rows;
  double top = 0.0;
  for (int j = 0; j < J; ++j) {
    d[j] = Q.diagonal(j);
    if (d[j] > top) top = d[j];
  }
  out.r = 0;
  out.R.clear();
  if (!(top > 0.0)) return;
  const double one = 1.0;
  for (;;) {
    int piv = -1;
    double best = 0.0;
    for (int j = 0; j < J; ++j)
      if (d[j] > best) {
        best = d[j];
        piv = j;
      }
    if (piv < 0 || !(best > rel_tol * top)) break;
    if (static_cast<int>(rows.size()) >= max_rank) return;
    Q.times_sparse(&piv, &one, 1, col.data());
    std::vector<double> row(col);
    for (std::size_t a = 0; a < rows.size(); ++a) {
      const double ra = rows[a][piv];
      for (int j = 0; j < J; ++j) row[j] -= rows[a][j] * ra;
    }
    const double root = std::sqrt(best);
    for (int j = 0; j < J; ++j) row[j] /= root;
    for (int j = 0; j < J; ++j) d[j] -= row[j] * row[j];
    d[piv] = 0.0;
    rows.push_back(row);
  }
  out.r = static_cast<int>(rows.size());
  out.R.assign(static_cast<std::size_t>(out.r) * J, 0.0);
  for (int a = 0; a < out.r; ++a)
    for (int j = 0; j < J; ++j) out.R[a + static_cast<std::size_t>(j) * out.r] = rows[a][j];
}

// v[t] = row t of Yt (m positions) times xs, for t = from .. r - 1, each
// summed over the positions in order.
void row_sums_from(const double* Yt, int m, int from, int r, const double* xs,
                   double* v) {
  for (int t = from; t < r; ++t) {
    const double* row = Yt + static_cast<std::size_t>(t) * m;
    double acc = 0.0;
    for (int c = 0; c < m; ++c) acc += row[c] * xs[c];
    v[t] = acc;
  }
}

#if defined(TAVLORN_WIDE)
void row_sums_on_wide(const double* M, int m, int r, const double* x, double* v);
#endif

// v[i] = rows[i] (m values) times x for i < 4, each summed in order, the
// four chains side by side.
void four_row_sums(const double* const* rows, int m, const double* x, double* v) {
  double v0 = 0.0, v1 = 0.0, v2 = 0.0, v3 = 0.0;
  for (int c = 0; c < m; ++c) {
    const double xc = x[c];
    v0 += rows[0][c] * xc;
    v1 += rows[1][c] * xc;
    v2 += rows[2][c] * xc;
    v3 += rows[3][c] * xc;
  }
  v[0] = v0, v[1] = v1, v[2] = v2, v[3] = v3;
}

// v[t] = row t of M (r rows of m values, M[t * m + c]) times x, for every
// t, each summed over the positions in order: four rows at a time, their
// four chains side by side, then the rest one by one (on the wide kernels
// sixteen rows at a time, the same sums).
void row_sums(const double* M, int m, int r, const double* x, double* v) {
#if defined(TAVLORN_WIDE)
  if (wide_kernels()) {
    row_sums_on_wide(M, m, r, x, v);
    return;
  }
#endif
  int t0 = 0;
  for (; t0 + 4 <= r; t0 += 4) {
    const double* r0 = M + static_cast<std::size_t>(t0) * m;
    const double* rows[4] = {r0, r0 + m, r0 + 2 * m, r0 + 3 * m};
    four_row_sums(rows, m, x, v + t0);
  }
  row_sums_from(M, m, t0, r, x, v);
}

// ---- Rows of the units' data read from the pool of distinct rows -------
//
// In panels the units' data rows are periods of the same candidate series:
// the rows of all units are a few distinct ones, which fit in cache where
// the units' own copies (sum T_k rows) stream from memory at every pass.
// Passes over a unit's rows then read its rows in the pool instead, in
// row-major order, over all J columns (zero weights elsewhere, which add
// nothing to a sum): each entry receives the same products in the same order
// as from the unit's own columns, so the bits do not change. With `scaled`
// each row entry is first multiplied by rho, as the face's scaled copy of
// the columns holds it.

#if defined(TAVLORN_WIDE)
template <int G, bool scaled>
TAVLORN_WIDE_TARGET void pool_row_dots_wide(const double* const* rows, int J, double rho,
                                            const double* x, double* y) {
  __m256d acc[G];
  const double* row[G][4];
  const __m256d rho4 = _mm256_set1_pd(rho);
  for (int g = 0; g < G; ++g) {
    acc[g] = _mm256_setzero_pd();
    for (int k = 0; k < 4; ++k) row[g][k] = rows[4 * g + k];
  }
  int c = 0;
  for (; c + 4 <= J; c += 4) {
    const __m256d xc = _mm256_loadu_pd(x + c);
    TAVLORN_UNROLL
    for (int g = 0; g < G; ++g) {
      __m256d q0 = _mm256_loadu_pd(row[g][0] + c), q1 = _mm256_loadu_pd(row[g][1] + c),
              q2 = _mm256_loadu_pd(row[g][2] + c), q3 = _mm256_loadu_pd(row[g][3] + c);
      if (scaled) {
        q0 = _mm256_mul_pd(q0, rho4);
        q1 = _mm256_mul_pd(q1, rho4);
        q2 = _mm256_mul_pd(q2, rho4);
        q3 = _mm256_mul_pd(q3, rho4);
      }
      const __m256d p0 = _mm256_mul_pd(q0, xc), p1 = _mm256_mul_pd(q1, xc),
                    p2 = _mm256_mul_pd(q2, xc), p3 = _mm256_mul_pd(q3, xc);
      acc[g] = add_four_columns(acc[g], p0, p1, p2, p3);
    }
  }
  for (; c < J; ++c) {
    const __m256d xc = _mm256_broadcast_sd(x + c);
    for (int g = 0; g < G; ++g) {
      __m256d q = _mm256_set_pd(row[g][3][c], row[g][2][c], row[g][1][c], row[g][0][c]);
      if (scaled) q = _mm256_mul_pd(q, rho4);
      acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(q, xc));
    }
  }
  for (int g = 0; g < G; ++g) _mm256_storeu_pd(y + 4 * g, acc[g]);
}

// pool_row_dots() of four rows with three vectors at once (unscaled), so
// that the rows are read once.
TAVLORN_WIDE_TARGET void pool_row_dots3_wide(const double* const* rows, int J,
                                             const double* const* x, double* const* y) {
  __m256d acc[3] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  const double* row[4] = {rows[0], rows[1], rows[2], rows[3]};
  int c = 0;
  for (; c + 4 <= J; c += 4) {
    const __m256d q0 = _mm256_loadu_pd(row[0] + c), q1 = _mm256_loadu_pd(row[1] + c),
                  q2 = _mm256_loadu_pd(row[2] + c), q3 = _mm256_loadu_pd(row[3] + c);
    TAVLORN_UNROLL
    for (int v = 0; v < 3; ++v) {
      const __m256d xc = _mm256_loadu_pd(x[v] + c);
      const __m256d p0 = _mm256_mul_pd(q0, xc), p1 = _mm256_mul_pd(q1, xc),
                    p2 = _mm256_mul_pd(q2, xc), p3 = _mm256_mul_pd(q3, xc);
      acc[v] = add_four_columns(acc[v], p0, p1, p2, p3);
    }
  }
  for (; c < J; ++c) {
    const __m256d q = _mm256_set_pd(row[3][c], row[2][c], row[1][c], row[0][c]);
    for (int v = 0; v < 3; ++v)
      acc[v] = _mm256_add_pd(acc[v], _mm256_mul_pd(q, _mm256_broadcast_sd(x[v] + c)));
  }
  for (int v = 0; v < 3; ++v) _mm256_storeu_pd(y[v], acc[v]);
}

template <bool scaled>
TAVLORN_WIDE_TARGET void pool_row_combination_wide(const double* const* rows, int r, int J,
                                                   double rho, const double* y, double* t) {
  const __m256d rho4 = _mm256_set1_pd(rho);
  int j = 0;
  for (; j + 16 <= J; j += 16) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (int a = 0; a < r; ++a) {
      const double* row = rows[a] + j;
      const __m256d ya = _mm256_set1_pd(y[a]);
      __m256d q0 = _mm256_loadu_pd(row), q1 = _mm256_loadu_pd(row + 4),
              q2 = _mm256_loadu_pd(row + 8), q3 = _mm256_loadu_pd(row + 12);
      if (scaled) {
        q0 = _mm256_mul_pd(q0, rho4);
        q1 = _mm256_mul_pd(q1, rho4);
        q2 = _mm256_mul_pd(q2, rho4);
        q3 = _mm256_mul_pd(q3, rho4);
      }
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(q0, ya));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(q1, ya));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(q2, ya));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(q3, ya));
    }
    _mm256_storeu_pd(t + j, a0);
    _mm256_storeu_pd(t + j + 4, a1);
    _mm256_storeu_pd(t + j + 8, a2);
    _mm256_storeu_pd(t + j + 12, a3);
  }
  for (; j + 4 <= J; j += 4) {
    __m256d acc = _mm256_setzero_pd();
    for (int a = 0; a < r; ++a) {
      __m256d q = _mm256_loadu_pd(rows[a] + j);
      if (scaled) q = _mm256_mul_pd(q, rho4);
      acc = _mm256_add_pd(acc, _mm256_mul_pd(q, _mm256_set1_pd(y[a])));
    }
    _mm256_storeu_pd(t + j, acc);
  }
  for (; j < J; ++j) {
    double acc = 0.0;
    for (int a = 0; a < r; ++a) acc += (scaled ? rows[a][j] * rho : rows[a][j]) * y[a];
    t[j] = acc;
  }
}
#endif

// y[a] = sum over j, in order, of rows[a][j] (times rho where scaled) times
// x[j], for a < r.
template <bool scaled>
void pool_row_dots(const double* const* rows, int r, int J, double rho, const double* x,
                   double* y) {
  int a = 0;
#if defined(TAVLORN_WIDE)
  if (wide_kernels()) {
    for (; a + 16 <= r; a += 16) pool_row_dots_wide<4, scaled>(rows + a, J, rho, x, y + a);
    for (; a + 8 <= r; a += 8) pool_row_dots_wide<2, scaled>(rows + a, J, rho, x, y + a);
    for (; a + 4 <= r; a += 4) pool_row_dots_wide<1, scaled>(rows + a, J, rho, x, y + a);
  }
#endif
  for (; a < r; ++a) {
    const double* row = rows[a];
    double acc = 0.0;
    for (int j = 0; j < J; ++j) acc += (scaled ? row[j] * rho : row[j]) * x[j];
    y[a] = acc;
  }
}

// pool_row_dots<false>() with three vectors x[0..2] into y[0..2], each
// row read once for the three.
void pool_row_dots3(const double* const* rows, int r, int J, const double* const* x,
                    double* const* y) {
  int a = 0;
#if defined(TAVLORN_WIDE)
  if (wide_kernels()) {
    for (; a + 4 <= r; a += 4) {
      double* out[3] = {y[0] + a, y[1] + a, y[2] + a};
      pool_row_dots3_wide(rows + a, J, x, out);
    }
  }
#endif
  for (; a < r; ++a) {
    const double* row = rows[a];
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    for (int j = 0; j < J; ++j) {
      s0 += row[j] * x[0][j];
      s1 += row[j] * x[1][j];
      s2 += row[j] * x[2][j];
    }
    y[0][a] = s0;
    y[1][a] = s1;
    y[2][a] = s2;
  }
}

// t[j] = sum over a < r, in order, of rows[a][j] (times rho where scaled)
// times y[a], for j < J.
template <bool scaled>
void pool_row_combination(const double* const* rows, int r, int J, double rho,
                          const double* y, double* t) {
#if defined(TAVLORN_WIDE)
  if (wide_kernels()) {
    pool_row_combination_wide<scaled>(rows, r, J, rho, y, t);
    return;
  }
#endif
  for (int j = 0; j < J; ++j) {
    double acc = 0.0;
    for (int a = 0; a < r; ++a) acc += (scaled ? rows[a][j] * rho : rows[a][j]) * y[a];
    t[j] = acc;
  }
}

// Solves B x = b in place with a unit's factorised face system.
void face_solve(const unit_factor& u, int n, double* b) {
  if (!u.low_rank) {
    cholesky_solve(u.B.data(), n, b);
    return;
  }
  const int r = u.r;
  std::vector<double> y(r, 0.0);
  for (int i = 0; i < n; ++i) b[i] *= u.dinv[i];
  if (u.pool_rows) {
    // the same sums from the pool, over all columns
    const int J = u.J;
    const int* f = u.free.data();
    std::vector<double> full(J, 0.0);
    for (int i = 0; i < n; ++i) full[f[i]] = b[i];
    pool_row_dots<true>(u.pool_rows, r, J, u.rho, full.data(), y.data());
    cholesky_solve(u.Wr.data(), r, y.data());
    pool_row_combination<true>(u.pool_rows, r, J, u.rho, y.data(), full.data());
    for (int i = 0; i < n; ++i) b[i] -= u.dinv[i] * full[f[i]];
    return;
  }
  // y = R_F b, each entry summed over the face in order
  combine_columns(u.RF.data(), r, nullptr, b, n, y.data());
  cholesky_solve(u.Wr.data(), r, y.data());
  std::vector<double> t(n);
  row_sums(u.RF.data(), r, n, y.data(), t.data());
  for (int i = 0; i < n; ++i) b[i] -= u.dinv[i] * t[i];
}

// Q_k w = X_k'(X_k w) / T_k for a unit whose data rows are pooled, as the
// data operator makes it (X_k w over the positive weights, each sum in
// order), from the pool.
void pooled_times(const low_rank_factor& lr, int J, const double* w, double* Qw) {
  const int r = lr.r;
  std::vector<double> positive(J), u(r);
  for (int j = 0; j < J; ++j) positive[j] = w[j] > 0.0 ? w[j] : 0.0;
  pool_row_dots<false>(lr.pooled.data(), r, J, 1.0, positive.data(), u.data());
  pool_row_combination<false>(lr.pooled.data(), r, J, 1.0, u.data(), Qw);
  const double T = static_cast<double>(r);
  for (int j = 0; j < J; ++j) Qw[j] /= T;
}

// z'Q_k z over the face f for a unit whose data rows are pooled, as the data
// operator makes it: ||X_k,f z||^2 / T_k.
double pooled_quad_form(const low_rank_factor& lr, int J, const std::vector<int>& f,
                        const double* z) {
  const int r = lr.r;
  std::vector<double> full(J, 0.0), u(r);
  for (std::size_t i = 0; i < f.size(); ++i) full[f[i]] = z[i];
  pool_row_dots<false>(lr.pooled.data(), r, J, 1.0, full.data(), u.data());
  double q = 0.0;
  for (int t = 0; t < r; ++t) q += u[t] * u[t];
  return q / static_cast<double>(r);
}

// A preconditioner for the coupling system from the rows the units share.
// Unit k's term of K * S is, on its shared positions,
//   eps / (lam + eps) I + lam Y_k'Y_k + lam a a' / alpha,
// with lam Y_k'Y_k = c_k X_k,sh' W_k^-1 X_k,sh, c_k = lam / (lam + eps)^2 / T_k
// and W_k = I + X_k,F D^-1 X_k,F' / T_k. Extending each middle term from
// the unit's shared positions to all of them makes their sum Z'GZ, Z the N
// distinct rows and G (N x N) the units' c_k W_k^-1 added at their rows'
// places, so that
//   K * P = D + V V',  V = [Z' L_G, the units' (lam / alpha)^1/2 a],
// D = diag(K - count + count eps / (lam + eps)). P differs from S only
// where a unit lacks a shared index, each such place by a small term, and
// the conjugate gradients on it converge in ten to twenty products. It is solved
// by the Woodbury identity in O(n2 (N + K)): with R the positions that
// some unit lacks (D >= 1) and T those every unit holds (D tiny),
// C = I + V_R' D_R^-1 V_R is factorised, and the positions T through
// E = D_T + V_T C^-1 V_T', pivoted and stopped early as the fresh
// factorisation would be (its dropped positions are left out of the solve).
struct row_preconditioner {
  int n2 = 0, nv = 0, K = 0;
  std::vector<double> V;      // n2 x nv, column-major
  std::vector<double> dinv;   // 1 / D at R, 0 at T
  std::vector<double> C;      // Cholesky factor of C
  std::vector<int> T;         // the positions every unit holds
  pivoted_factor E;           // of E, on T's places
  std::vector<int> rows;      // the positions solved for, increasing
  // What the product with S takes from the rows (shared_rows_product):
  // the units holding shared positions, their W_k's factors and c_k, the
  // shared positions each lacks, and Z.
  int N = 0;
  std::vector<int> holders;
  std::vector<std::vector<double> > L;
  std::vector<double> ck;
  std::vector<std::vector<int> > missing;
  // each holder's a at its shared positions, in their order
  std::vector<std::vector<double> > a_shared;
  std::vector<double> Z;      // N x n2
  std::vector<double> Zt;     // Z by rows: row i at Zt + i * n2
  int threads = 1;            // for apply()
  // z = P^-1 z at rows, zero elsewhere
  void apply(double* z) const;
};

// A unit's scratch for the tries of bent steps (face-sized).
struct bent_unit_scratch {
  std::vector<double> v, projected;
  std::vector<int> keep, kept, dropped;
};

// What a solve keeps between iterations.
struct active_set {
  int K, J;
  int threads;
  double lam;
  bool coupled;                        // lam > 0 and more than one unit
  std::vector<std::vector<int> > free;  // per unit, increasing
  std::vector<char> is_free;           // K x J
  std::vector<char> rejected;          // K x J, cleared after each move
  std::vector<double> G, Qw, wbar;
  // per unit, the smallest gradient entry on the face: constant shifts of a
  // unit's gradient do not change its step (the step sums to zero), and
  // taking it out keeps the large common level of G out of the solves
  std::vector<double> level;
  // the step, aligned with free; the units' factorised face systems
  std::vector<std::vector<double> > step;
  std::vector<unit_factor> factor;
  std::vector<low_rank_factor> low_rank;  // per unit when coupled, else empty
  kept_system kept;
  row_pool pool;
  // the preconditioner's storage, kept from step to step so that its
  // large arrays are not allocated (and their pages faulted in) anew
  row_preconditioner rows_pre;
  // storage of the steps' models and the bent steps, kept likewise
  std::vector<double> step_dense, bent, best_bent;
  std::vector<bent_unit_scratch> bent_scratch;  // per unit
  // per unit, its shared positions in the coupling system, kept likewise:
  // made on threads, they would otherwise be freed by another thread than
  // the one that made them at every step
  std::vector<std::vector<int> > row_of;
  int factorisations = 0;  // of the coupling system, from scratch
  // The conjugate gradients' relative residual for the coupling system, and
  // whether the last step was solved to it (above 1e-13: not exactly).
  double cg_tol = 1e-13;
  bool inexact = false;
};

// Unit k's factor where its rows are read from the pool, else null.
const low_rank_factor* pooled_rows_of(const active_set& s, int k) {
  if (s.low_rank.empty() || s.low_rank[k].pooled.empty()) return nullptr;
  return &s.low_rank[k];
}

struct evaluation {
  double gap, objective;
  double face_part, price_part;
  // per unit, the indices outside the face whose gradient is below the
  // face's smallest, best first (as many as the face holds, at least 8)
  std::vector<std::vector<int> > entering;
};

// Several indices may enter a unit's face at once: a support grows by tens
// of indices between grid values, and by hundreds where a small penalty
// spreads the weights of a unit with few rows, and one at a time would cost
// a solve each. Up to the face's own size enter (at least 8), so that a
// face can double in one step.
const int max_entering = 8;

// Gradient, certificate and the split of the gap into the part that a step
// on the current faces can remove (face) and the part that needs new indices
// (price: a weight outside the face whose gradient is below the face's).
void evaluate(const joint_problem& p, const std::vector<double>& W,
              active_set& s, double price_tol, evaluation& e) {
  const int K = s.K, J = s.J;
  const double spread =
      s.lam > 0.0 ? mean_and_spread(W.data(), K, J, s.wbar.data(), s.threads) : 0.0;
  e.entering.assign(K, std::vector<int>());
  std::vector<double> obj(K), gap(K), face(K), price(K, 0.0);
  for_each_unit(K, s.threads, [&](int k) {
    const std::size_t off = static_cast<std::size_t>(k) * J;
    const double* w = W.data() + off;
    double* G = s.G.data() + off;
    std::vector<int> idx;
    std::vector<double> val;
    if (const low_rank_factor* pooled = pooled_rows_of(s, k)) {
      pooled_times(*pooled, J, w, s.Qw.data() + off);
      obj[k] = gradient_from_product(p.c[k], w, s.wbar.data(), s.lam, J,
                                     s.Qw.data() + off, G);
    } else {
      obj[k] = unit_gradient(*p.Q[k], p.c[k], w, s.wbar.data(), s.lam, J, idx,
                             val, s.Qw.data() + off, G);
    }
    double gw = 0.0, gmin = std::numeric_limits<double>::infinity();
    double face_min = std::numeric_limits<double>::infinity();
    for (int j = 0; j < J; ++j) {
      gw += G[j] * w[j];
      if (G[j] < gmin) gmin = G[j];
      if (s.is_free[off + j] && G[j] < face_min) face_min = G[j];
    }
    gap[k] = gw - gmin;
    face[k] = gw - face_min;
    std::vector<std::pair<double, int> > below;
    for (int j = 0; j < J; ++j)
      if (!s.is_free[off + j] && !s.rejected[off + j] && G[j] < face_min - price_tol)
        below.push_back(std::make_pair(G[j], j));
    if (below.empty()) return;
    const std::size_t take = std::min<std::size_t>(
        below.size(), std::max<std::size_t>(max_entering, s.free[k].size()));
    std::partial_sort(below.begin(), below.begin() + take, below.end());
    for (std::size_t i = 0; i < take; ++i) e.entering[k].push_back(below[i].second);
    price[k] = face_min - below[0].first;
  });
  // summed over the units in order, whatever the threads
  double objective = 0.0;
  e.gap = e.face_part = e.price_part = 0.0;
  for (int k = 0; k < K; ++k) {
    objective += obj[k];
    e.gap += gap[k];
    e.face_part += face[k];
    e.price_part += price[k];
  }
  if (s.lam > 0.0) objective += s.lam * spread;
  e.objective = objective;
}

void add_free(active_set& s, int k, int j) {
  std::vector<int>& f = s.free[k];
  // most additions come in increasing order
  if (f.empty() || f.back() < j)
    f.push_back(j);
  else
    f.insert(std::lower_bound(f.begin(), f.end(), j), j);
  s.is_free[static_cast<std::size_t>(k) * s.J + j] = 1;
}

// Keeps in unit k's face the indices j with keep(j), in their order; the
// others leave it.
template <class Keep>
void keep_in_face(active_set& s, int k, Keep keep) {
  std::vector<int>& f = s.free[k];
  char* is_free = s.is_free.data() + static_cast<std::size_t>(k) * s.J;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (keep(f[i]))
      f[kept++] = f[i];
    else
      is_free[f[i]] = 0;
  }
  f.resize(kept);
}

// Takes every index of unit k whose weight is not positive out of its
// face, its weight set to +0.
void leave_unit_face_at_zero(active_set& s, std::vector<double>& W, int k) {
  double* w = W.data() + static_cast<std::size_t>(k) * s.J;
  for (std::size_t i = 0; i < s.free[k].size(); ++i)
    if (!(w[s.free[k][i]] > 0.0)) w[s.free[k][i]] = 0.0;
  keep_in_face(s, k, [&](int j) { return w[j] > 0.0; });
}

void leave_faces_at_zero(active_set& s, std::vector<double>& W) {
  for_each_unit(s.K, s.threads, [&](int k) { leave_unit_face_at_zero(s, W, k); });
}

// Adds the indices idx (none of them free) to unit k's face, which stays
// increasing.
void add_to_face(active_set& s, int k, std::vector<int> idx) {
  std::sort(idx.begin(), idx.end());
  std::vector<int>& f = s.free[k];
  std::vector<int> merged(f.size() + idx.size());
  std::merge(f.begin(), f.end(), idx.begin(), idx.end(), merged.begin());
  f.swap(merged);
  for (std::size_t i = 0; i < idx.size(); ++i)
    s.is_free[static_cast<std::size_t>(k) * s.J + idx[i]] = 1;
}

// Rows of a tile of shared_rows_times(), and its columns.
const int tile_rows = 4;
const int tile_cols = 4;

// Rows r0 .. r0 + tile_rows - 1 (those below m) of the columns cols[] of
// shared_rows_times(), each sum in its own register.
void shared_rows_tile(const double* G, int mp, int n, int r0, const double* C,
                      const int* cols, double* out, int m) {
  double v[tile_cols][tile_rows];
  const double* x[tile_cols];
  for (int c = 0; c < tile_cols; ++c) {
    x[c] = C + static_cast<std::size_t>(cols[c]) * n;
    for (int q = 0; q < tile_rows; ++q) v[c][q] = 0.0;
  }
  for (int i = 0; i < n; ++i) {
    const double* g = G + r0 + static_cast<std::size_t>(i) * mp;
    TAVLORN_UNROLL
    for (int c = 0; c < tile_cols; ++c) {
      const double xc = x[c][i];
      TAVLORN_UNROLL
      for (int q = 0; q < tile_rows; ++q) v[c][q] += g[q] * xc;
    }
  }
  for (int c = 0; c < tile_cols; ++c)
    for (int q = 0; q < tile_rows && r0 + q < m; ++q)
      out[r0 + q + static_cast<std::size_t>(cols[c]) * m] = v[c][q];
}

// Rows at[] of the n x n A (column-major) into G, row r of G at G[r + i mp]
// with mp = at.size() rounded up to a multiple of tile_rows, padded with
// zero rows: the layout shared_rows_times() reads.
void gather_shared_rows(const double* A, int n, const std::vector<int>& at,
                        std::vector<double>& G) {
  const int m = static_cast<int>(at.size());
  const int mp = (m + tile_rows - 1) / tile_rows * tile_rows;
  G.resize(static_cast<std::size_t>(mp) * n);
  for (int i = 0; i < n; ++i) {
    double* g = G.data() + static_cast<std::size_t>(i) * mp;
    const double* a = A + static_cast<std::size_t>(i) * n;
    for (int r = 0; r < m; ++r) g[r] = a[at[r]];
    for (int r = m; r < mp; ++r) g[r] = 0.0;
  }
}

// out (m x m) = G C, G the m gathered rows (gather_shared_rows(), n
// columns) and C n x m, column-major: each entry a sum from 0.0 over i in
// increasing order, as a dot product of a row and a column would take it.
// The sums of a tile_rows x tile_cols tile run side by side in registers
// over contiguous rows of G, instead of one latency-bound chain at a time
// along a strided row.
void shared_rows_times(const double* G, int n, int m, const double* C,
                       double* out) {
  const int mp = (m + tile_rows - 1) / tile_rows * tile_rows;
  for (int c0 = 0; c0 < m; c0 += tile_cols) {
    // the last columns repeat column m - 1, their copies written to one place
    int cols[tile_cols];
    for (int c = 0; c < tile_cols; ++c) cols[c] = std::min(c0 + c, m - 1);
    for (int r0 = 0; r0 < mp; r0 += tile_rows)
      shared_rows_tile(G, mp, n, r0, C, cols, out, m);
  }
}

#if defined(TAVLORN_WIDE)
// The lower triangle of diag I + R diag(dinv) R' as woodbury_gram() makes
// it (R, r x n, by columns), into W (r x r, by columns): each entry (a, b)
// is the sum over i, in order, of R[a, i] (dinv[i] R[b, i]), then added to
// diag or 0. The sums run four rows a to a register: those of column b from row b
// rounded down to a multiple of four (the entries above the diagonal are
// dropped), the rows of the last four beyond r read as zeros. The partial
// sums go through memory, as there are too many for registers.
TAVLORN_WIDE_TARGET void woodbury_gram_wide(const double* R, const double* dinv,
                                            int n, int r, double diag, double* W) {
  const int r4 = (r + 3) / 4 * 4, tail = r - (r4 - 4);
  std::vector<double> acc(static_cast<std::size_t>(r4) * r, 0.0);
  const __m256i mask = _mm256_set_epi64x(tail > 3 ? -1 : 0, tail > 2 ? -1 : 0,
                                         tail > 1 ? -1 : 0, -1);
  for (int i = 0; i < n; ++i) {
    const double* Ri = R + static_cast<std::size_t>(i) * r;
    for (int b = 0; b < r; ++b) {
      const __m256d tb = _mm256_set1_pd(dinv[i] * Ri[b]);
      double* col = acc.data() + static_cast<std::size_t>(b) * r4;
      int a0 = b / 4 * 4;
      for (; a0 + 4 <= r; a0 += 4)
        _mm256_storeu_pd(col + a0, _mm256_add_pd(_mm256_loadu_pd(col + a0),
                                                 _mm256_mul_pd(_mm256_loadu_pd(Ri + a0), tb)));
      if (a0 < r)
        _mm256_storeu_pd(col + a0, _mm256_add_pd(_mm256_loadu_pd(col + a0),
                                                 _mm256_mul_pd(_mm256_maskload_pd(Ri + a0, mask), tb)));
    }
  }
  for (int b = 0; b < r; ++b)
    for (int a = b; a < r; ++a)
      W[a + static_cast<std::size_t>(b) * r] =
          (a == b ? diag : 0.0) + acc[a + static_cast<std::size_t>(b) * r4];
}

// The forward substitutions L y = y0 of factor_unit() (L lower triangular,
// r x r, by columns) for eight right-hand sides at once, held interleaved
// (y[8 * t + l], l < 8), one to a lane of two 256-bit registers: each goes
// through the operations of its own substitution. Y[t * m + l] receives
// y[8 * t + l].
TAVLORN_WIDE_TARGET void substitute_eight_wide(const double* L, int r,
                                               double* y, double* Y, int m) {
  for (int t = 0; t < r; ++t) {
    const double* Lt = L + static_cast<std::size_t>(t) * r;
    const __m256d d = _mm256_broadcast_sd(Lt + t);
    const __m256d y0 = _mm256_div_pd(_mm256_loadu_pd(y + 8 * t), d);
    const __m256d y1 = _mm256_div_pd(_mm256_loadu_pd(y + 8 * t + 4), d);
    for (int q = t + 1; q < r; ++q) {
      const __m256d l = _mm256_broadcast_sd(Lt + q);
      double* yq = y + 8 * q;
      _mm256_storeu_pd(yq, _mm256_sub_pd(_mm256_loadu_pd(yq), _mm256_mul_pd(l, y0)));
      _mm256_storeu_pd(yq + 4, _mm256_sub_pd(_mm256_loadu_pd(yq + 4), _mm256_mul_pd(l, y1)));
    }
    double* Yt = Y + static_cast<std::size_t>(t) * m;
    _mm256_storeu_pd(Yt, y0);
    _mm256_storeu_pd(Yt + 4, y1);
  }
}
#endif

// The lower triangle of W = diag I + R diag(dinv) R' (R, r x n, by
// columns), into W (r x r, by columns): each entry (a, b) the sum over i,
// in order, of R[a, i] (dinv[i] R[b, i]), added to diag or 0 (the same bits
// on the wide kernels).
void woodbury_gram(const double* R, const double* dinv, int n, int r,
                   std::vector<double>& W, double diag = 1.0) {
  W.assign(static_cast<std::size_t>(r) * r, 0.0);
#if defined(TAVLORN_WIDE)
  if (wide_kernels()) {
    woodbury_gram_wide(R, dinv, n, r, diag, W.data());
    return;
  }
#endif
  for (int b = 0; b < r; ++b)
    for (int a = b; a < r; ++a) {
      double v = 0.0;
      for (int i = 0; i < n; ++i) {
        const double* Ri = R + static_cast<std::size_t>(i) * r;
        v += Ri[a] * (dinv[i] * Ri[b]);
      }
      W[a + static_cast<std::size_t>(b) * r] = (a == b ? diag : 0.0) + v;
    }
}

// W = I + R_F D^-1 R_F' (lower triangle) for a face that holds nearly all
// of the unit's J weights, from the gram of all of them, kept in lr (made
// on first use in a solve), less the few columns off the face and with the
// difference of weight of the face's own (unshared) columns:
//   W = (I + c_sh A) + sum_j w_j x_j x_j',  A = sum over all j of x_j x_j',
// x_j column j of R as stored (root_scale apart), c = root_scale^2 / D.
// Each entry costs the columns left out instead of the face's n, where a
// small penalty spreads the weights over the whole face. False (W
// untouched) where the face leaves out too many for it to pay or to keep
// its digits (the subtraction cancels what the face does not hold).
bool face_gram_from_whole(low_rank_factor& lr, int J, const std::vector<int>& f,
                          const std::vector<char>& shared, double add_shared,
                          double add_own, std::vector<double>& W) {
  const int n = static_cast<int>(f.size()), r = lr.r;
  std::size_t own = 0;
  for (int i = 0; i < n; ++i) own += shared[i] ? 0 : 1;
  const std::size_t left = static_cast<std::size_t>(J - n) + own;
  if (!(4 * left < static_cast<std::size_t>(n))) return false;
  const double* base = lr.view ? lr.view : lr.R.data();
  const double sq = lr.view ? lr.root_scale * lr.root_scale : 1.0;
  const double c_sh = sq / add_shared, c_own = sq / add_own;
  if (lr.whole_gram.empty()) {
    const std::vector<double> ones(J, 1.0);
    woodbury_gram(base, ones.data(), J, r, lr.whole_gram, 0.0);
  }
  // the columns left out and the own ones, in index order, with their weights
  std::vector<double> cols(left * static_cast<std::size_t>(r)), weight(left);
  std::size_t c = 0;
  int i = 0;
  for (int j = 0; j < J; ++j) {
    double w;
    if (i < n && f[i] == j) {
      if (shared[i++]) continue;
      w = c_own - c_sh;
    } else {
      w = -c_sh;
    }
    const double* src = base + static_cast<std::size_t>(j) * r;
    std::copy(src, src + r, cols.begin() + c * r);
    weight[c++] = w;
  }
  woodbury_gram(cols.data(), weight.data(), static_cast<int>(left), r, W, 0.0);
  for (int b = 0; b < r; ++b)
    for (int a = b; a < r; ++a) {
      const std::size_t e = a + static_cast<std::size_t>(b) * r;
      W[e] = ((a == b ? 1.0 : 0.0) + c_sh * lr.whole_gram[e]) + W[e];
    }
  return true;
}

// Factorises unit k's face system (see face_step()): B = Q[F, F] +
// diag(lam + eps on shared indices, lam - lam/K + eps on the others),
// a = B^-1 1, and for the shared positions M_k E_k and the unit's term of
// K * S,
//   E'(I - lam M_k)E = (Q[sh, F] + eps E') C + lam a_sh a_sh' / alpha,
// C = B^-1 E. Written this way every piece is positive semidefinite and
// nothing cancels, where I - lam M_k would lose the digits that carry the
// pooled directions' small curvature at large lam.
bool factor_unit(const unit_operator& Q, low_rank_factor* lr,
                 const std::vector<int>& f, const std::vector<char>& shared,
                 double lam, double coef, double eps, unit_factor& u) {
  const int n = static_cast<int>(f.size());
  u.free = f;
  u.shared = shared;
  u.eps = eps;
  u.valid = false;
  std::vector<double>().swap(u.Wr_inverse);
  const double add_shared = lam + eps;
  const double add_own = (lam - coef) + eps;
  // Worth it, and accurate, only for faces well beyond the rank and a
  // penalty that keeps D away from zero.
  u.low_rank = lr && lr->r > 0 && n > lr->r + 16;
  u.at.clear();
  for (int i = 0; i < n; ++i)
    if (shared[i]) u.at.push_back(i);
  const int m = static_cast<int>(u.at.size());
  if (u.low_rank) {
    const int r = lr->r;
    u.r = r;
    std::vector<double>().swap(u.gram);
    std::vector<double>().swap(u.B);
    std::vector<double>().swap(u.M);
    std::vector<double>().swap(u.term);
    const int J = Q.size();
    u.dinv.resize(n);
    for (int i = 0; i < n; ++i) u.dinv[i] = 1.0 / (shared[i] ? add_shared : add_own);
    const bool from_whole =
        face_gram_from_whole(*lr, J, f, shared, add_shared, add_own, u.Wr);
    u.pool_rows = nullptr;
    if (from_whole && static_cast<int>(lr->pooled.size()) == r && 2 * n >= J) {
      std::vector<double>().swap(u.RF);
      u.pool_rows = lr->pooled.data();
      u.rho = lr->root_scale;
      u.J = J;
    } else {
      u.RF.resize(static_cast<std::size_t>(r) * n);
      for (int i = 0; i < n; ++i)
        lr->column(f[i], u.RF.data() + static_cast<std::size_t>(i) * r);
      if (!from_whole) woodbury_gram(u.RF.data(), u.dinv.data(), n, r, u.Wr);
    }
    if (!cholesky(u.Wr.data(), r)) return false;
  } else {
    u.B.resize(static_cast<std::size_t>(n) * n);
    Q.submatrix(f.data(), n, u.B.data());
    gather_shared_rows(u.B.data(), n, u.at, u.gram);
    for (int i = 0; i < n; ++i)
      u.B[i + static_cast<std::size_t>(i) * n] += shared[i] ? add_shared : add_own;
    if (!cholesky(u.B.data(), n)) return false;
    mirror_lower(u.B.data(), n);
  }
  u.a.assign(n, 1.0);
  face_solve(u, n, u.a.data());
  u.alpha = sum_of(u.a.data(), n);
  if (u.low_rank) {
    u.rows_made = false;
    u.valid = true;
    return true;
  }
  u.M.resize(static_cast<std::size_t>(n) * m);
  solve_unit_columns(u.B.data(), n, u.at, u.M.data());
  u.term.resize(static_cast<std::size_t>(m) * m);
  shared_rows_times(u.gram.data(), n, m, u.M.data(), u.term.data());
  for (int c = 0; c < m; ++c) {
    const double* col = u.M.data() + static_cast<std::size_t>(c) * n;
    const double ac = u.a[u.at[c]] / u.alpha;
    for (int r = 0; r < m; ++r) {
      const int tr = u.at[r];
      double& t = u.term[r + static_cast<std::size_t>(c) * m];
      t = (t + eps * col[tr]) + lam * (u.a[tr] * ac);
    }
  }
  for (int c = 0; c < m; ++c) {
    double* col = u.M.data() + static_cast<std::size_t>(c) * n;
    const double ac = u.a[u.at[c]] / u.alpha;
    for (int i = 0; i < n; ++i) col[i] -= u.a[i] * ac;
  }
  u.valid = true;
  return true;
}

// Column i of a low-rank unit's R_F: in RF, or made in `out` (r values)
// from the pool, the same bits.
const double* face_column(const unit_factor& u, int i, double* out) {
  if (!u.pool_rows) return u.RF.data() + static_cast<std::size_t>(i) * u.r;
  const int j = u.free[i];
  for (int t = 0; t < u.r; ++t) out[t] = u.pool_rows[t][j] * u.rho;
  return out;
}

// Y = Wr^-1 R_F D^-1 E for a unit on the low-rank path (transposed, Yt),
// one forward substitution per shared position.
void make_unit_rows(unit_factor& u) {
  if (!u.low_rank || u.rows_made) return;
  const int r = u.r;
  const int m = static_cast<int>(u.at.size());
  u.Yt.resize(static_cast<std::size_t>(r) * m);
  std::vector<double> y(r), column(r);
  int c = 0;
#if defined(TAVLORN_WIDE)
  if (wide_kernels()) {
    y.resize(static_cast<std::size_t>(r) * 8);
    for (; c + 8 <= m; c += 8) {
      for (int l = 0; l < 8; ++l) {
        const int i = u.at[c + l];
        const double* Ri = face_column(u, i, column.data());
        for (int t = 0; t < r; ++t) y[8 * t + l] = Ri[t] * u.dinv[i];
      }
      substitute_eight_wide(u.Wr.data(), r, y.data(), u.Yt.data() + c, m);
    }
  }
#endif
  for (; c < m; ++c) {
    const int i = u.at[c];
    const double* Ri = face_column(u, i, column.data());
    for (int t = 0; t < r; ++t) y[t] = Ri[t] * u.dinv[i];
    for (int t = 0; t < r; ++t) {
      const double* Lt = u.Wr.data() + static_cast<std::size_t>(t) * r;
      y[t] /= Lt[t];
      const double yt = y[t];
      for (int q = t + 1; q < r; ++q) y[q] -= Lt[q] * yt;
    }
    for (int t = 0; t < r; ++t) u.Yt[c + static_cast<std::size_t>(t) * m] = y[t];
  }
  u.rows_made = true;
}

// Makes Yt for every unit that lacks it.
void make_unit_rows(active_set& s) {
  for_each_unit(s.K, s.threads, [&](int k) { make_unit_rows(s.factor[k]); });
}

bool spread_coupling(active_set& s, double coef, const std::vector<int>& shared_pos,
                     const std::vector<double>& h);

// A low-rank unit's term from out = Y'(Y xs): lam times it, plus lam times
// its part along a, plus eps times the diagonal's.
void finish_unit_term(const unit_factor& u, const double* xs, double lam,
                      double eps, double* out) {
  const int m = static_cast<int>(u.at.size());
  double ax = 0.0;
  for (int c = 0; c < m; ++c) ax += u.a[u.at[c]] * xs[c];
  const double along = ax / u.alpha;
  for (int c = 0; c < m; ++c)
    out[c] = lam * out[c] + lam * (u.a[u.at[c]] * along) + eps * (u.dinv[u.at[c]] * xs[c]);
}

#if defined(TAVLORN_WIDE)
// out[c] (c < m) = the sum over t = 0 .. n - 1, in order, of
// M[t * m + c] v[t], from zero (M: n rows of m values): thirty-two positions at a time in eight
// 256-bit registers (independent chains of adds), then four, then one.
TAVLORN_WIDE_TARGET void rows_times_wide(const double* M, int m, int n,
                                         const double* v, double* out) {
  int c = 0;
  for (; c + 32 <= m; c += 32) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    __m256d a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (int t = 0; t < n; ++t) {
      const double* row = M + static_cast<std::size_t>(t) * m + c;
      const __m256d vt = _mm256_broadcast_sd(v + t);
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(row), vt));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(row + 4), vt));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(row + 8), vt));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(row + 12), vt));
      a4 = _mm256_add_pd(a4, _mm256_mul_pd(_mm256_loadu_pd(row + 16), vt));
      a5 = _mm256_add_pd(a5, _mm256_mul_pd(_mm256_loadu_pd(row + 20), vt));
      a6 = _mm256_add_pd(a6, _mm256_mul_pd(_mm256_loadu_pd(row + 24), vt));
      a7 = _mm256_add_pd(a7, _mm256_mul_pd(_mm256_loadu_pd(row + 28), vt));
    }
    _mm256_storeu_pd(out + c, a0);
    _mm256_storeu_pd(out + c + 4, a1);
    _mm256_storeu_pd(out + c + 8, a2);
    _mm256_storeu_pd(out + c + 12, a3);
    _mm256_storeu_pd(out + c + 16, a4);
    _mm256_storeu_pd(out + c + 20, a5);
    _mm256_storeu_pd(out + c + 24, a6);
    _mm256_storeu_pd(out + c + 28, a7);
  }
  for (; c + 4 <= m; c += 4) {
    __m256d a0 = _mm256_setzero_pd();
    for (int t = 0; t < n; ++t)
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(M + static_cast<std::size_t>(t) * m + c),
                                           _mm256_broadcast_sd(v + t)));
    _mm256_storeu_pd(out + c, a0);
  }
  for (; c < m; ++c) {
    double acc = 0.0;
    for (int t = 0; t < n; ++t) acc += M[static_cast<std::size_t>(t) * m + c] * v[t];
    out[c] = acc;
  }
}

// Rows t0 .. t0 + 4 G - 1 of M (rows of m values, M[t * m + c]) times x:
// v[t] = the sum over c = 0 .. m - 1, in order, of M[t * m + c] x[c], from
// zero. Four rows share a register, one lane each: the products of four
// positions are taken row by row and turned by a 4 x 4 transpose, so that
// each lane adds its row's products in order. G groups of four rows run
// side by side, G chains of adds.
template <int G>
TAVLORN_WIDE_TARGET void row_sums_wide(const double* M, int m, int t0,
                                       const double* x, double* v) {
  __m256d acc[G];
  const double* row[G][4];
  for (int g = 0; g < G; ++g) {
    acc[g] = _mm256_setzero_pd();
    for (int k = 0; k < 4; ++k)
      row[g][k] = M + static_cast<std::size_t>(t0 + 4 * g + k) * m;
  }
  int c = 0;
  for (; c + 4 <= m; c += 4) {
    const __m256d xc = _mm256_loadu_pd(x + c);
    TAVLORN_UNROLL
    for (int g = 0; g < G; ++g) {
      const __m256d p0 = _mm256_mul_pd(_mm256_loadu_pd(row[g][0] + c), xc);
      const __m256d p1 = _mm256_mul_pd(_mm256_loadu_pd(row[g][1] + c), xc);
      const __m256d p2 = _mm256_mul_pd(_mm256_loadu_pd(row[g][2] + c), xc);
      const __m256d p3 = _mm256_mul_pd(_mm256_loadu_pd(row[g][3] + c), xc);
      acc[g] = add_four_columns(acc[g], p0, p1, p2, p3);
    }
  }
  for (; c < m; ++c) {
    const __m256d xc = _mm256_broadcast_sd(x + c);
    for (int g = 0; g < G; ++g) {
      const __m256d y = _mm256_set_pd(row[g][3][c], row[g][2][c], row[g][1][c], row[g][0][c]);
      acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(y, xc));
    }
  }
  for (int g = 0; g < G; ++g) _mm256_storeu_pd(v + t0 + 4 * g, acc[g]);
}

void row_sums_on_wide(const double* M, int m, int r, const double* x, double* v) {
  int t0 = 0;
  for (; t0 + 16 <= r; t0 += 16) row_sums_wide<4>(M, m, t0, x, v);
  for (; t0 + 8 <= r; t0 += 8) row_sums_wide<2>(M, m, t0, x, v);
  for (; t0 + 4 <= r; t0 += 4) row_sums_wide<1>(M, m, t0, x, v);
  row_sums_from(M, m, t0, r, x, v);
}

// unit_term_times() for a low-rank term on the wide kernels: the same
// sums, each in its own order.
void unit_term_times_wide(const unit_factor& u, const double* xs, double lam,
                          double eps, std::vector<double>& out) {
  const int m = static_cast<int>(u.at.size());
  out.resize(m);
  const int r = u.r;
  const double* Yt = u.Yt.data();
  std::vector<double> v(r, 0.0);
  row_sums_on_wide(Yt, m, r, xs, v.data());
  rows_times_wide(Yt, m, r, v.data(), out.data());
  finish_unit_term(u, xs, lam, eps, out.data());
}
#endif

// out = the unit's term of K * S times x, read at the unit's shared
// positions (rows: their rows of S).
void unit_term_times(const unit_factor& u, const int* rows, const double* x,
                     double lam, double eps, std::vector<double>& out) {
  const int m = static_cast<int>(u.at.size());
  std::vector<double> xs(m);
  for (int c = 0; c < m; ++c) xs[c] = x[rows[c]];
#if defined(TAVLORN_WIDE)
  if (u.low_rank && wide_kernels()) {
    unit_term_times_wide(u, xs.data(), lam, eps, out);
    return;
  }
#endif
  out.assign(m, 0.0);
  if (!u.low_rank) {
    for (int b = 0; b < m; ++b) {
      const double* col = u.term.data() + static_cast<std::size_t>(b) * m;
      const double xb = xs[b];
      for (int c = 0; c < m; ++c) out[c] += col[c] * xb;
    }
    return;
  }
  const int r = u.r;
  std::vector<double> v(r, 0.0);
  row_sums(u.Yt.data(), m, r, xs.data(), v.data());
  for (int t = 0; t < r; ++t) {
    const double* row = u.Yt.data() + static_cast<std::size_t>(t) * m;
    const double vt = v[t];
    for (int c = 0; c < m; ++c) out[c] += row[c] * vt;
  }
  finish_unit_term(u, xs.data(), lam, eps, out.data());
}

double dot_on(const std::vector<int>& idx, const double* x, const double* y) {
  double v = 0.0;
  for (std::size_t i = 0; i < idx.size(); ++i) v += x[idx[i]] * y[idx[i]];
  return v;
}

// The units holding each shared position g, in unit order, each with g's
// place among that unit's shared positions: (unit, place) pairs at[start[g]]
// to at[start[g + 1] - 1]. One block for all positions, so that making the
// lists on threads allocates nothing per position.
struct owner_lists {
  std::vector<std::size_t> start;
  std::vector<std::pair<int, int> > at;
  std::size_t size(int g) const { return start[g + 1] - start[g]; }
  const std::pair<int, int>* of(int g) const { return at.data() + start[g]; }
};

// S times x: each unit's term of K * S at its shared positions, each entry
// summed over the units in order (whatever the threads), plus K - count on
// the diagonal, divided by K.
struct coupling_product {
  const active_set& s;
  const std::vector<std::vector<int> >& row_of;
  const owner_lists& owners;
  const std::vector<int>& count;
  const std::vector<int>& global_of;
  double eps;
  int sum_threads;
  mutable std::vector<std::vector<double> > part;
  coupling_product(const active_set& s_, const std::vector<std::vector<int> >& row_of_,
                   const owner_lists& owners_, const std::vector<int>& count_,
                   const std::vector<int>& global_of_, double eps_)
      : s(s_), row_of(row_of_), owners(owners_), count(count_), global_of(global_of_),
        eps(eps_), sum_threads(1), part(s_.K) {
    // the sums are worth the threads' start-up only when there are many
    const std::size_t held = owners.at.size();
    sum_threads = held >= (1u << 15) ? s.threads : 1;
  }
  // the cost of one product, in multiplications
  double cost() const {
    double product = static_cast<double>(global_of.size());
    for (int k = 0; k < s.K; ++k) {
      const unit_factor& u = s.factor[k];
      const double m = static_cast<double>(u.at.size());
      product += u.low_rank ? 2.0 * u.r * m + 2.0 * m : m * m;
    }
    return product;
  }
  // A lower bound on the norm of S: its diagonal entry at a position that
  // `count` units hold is at least (K - count) / K. (Each unit's term lies
  // between 0 and I, so that the norm is at most 1.)
  double norm_below() const {
    int fewest = s.K;
    for (std::size_t g = 0; g < global_of.size(); ++g)
      fewest = std::min(fewest, count[global_of[g]]);
    return static_cast<double>(s.K - fewest) / static_cast<double>(s.K);
  }
  // y = S x
  void operator()(const double* x, double* y) const {
    const int K = s.K, n2 = static_cast<int>(global_of.size());
    for_each_unit(K, s.threads, [&](int k) {
      unit_term_times(s.factor[k], row_of[k].data(), x, s.lam, eps, part[k]);
    });
    for_each_row(n2, sum_threads, [&](int g) {
      double v = 0.0;
      const std::pair<int, int>* held = owners.of(g);
      for (std::size_t o = 0, n = owners.size(g); o < n; ++o)
        v += part[held[o].first][held[o].second];
      y[g] = (v + static_cast<double>(K - count[global_of[g]]) * x[g]) /
             static_cast<double>(K);
    });
  }
};

// The cost of assembling and factorising the coupling system afresh, in
// multiplications.
double fresh_cost(const active_set& s, int n2) {
  double fresh = static_cast<double>(n2) * n2 * n2 / 6.0;
  for (int k = 0; k < s.K; ++k) {
    const unit_factor& u = s.factor[k];
    const double m = static_cast<double>(u.at.size());
    fresh += u.low_rank ? u.r * m * m / 2.0 : m * m / 2.0;
  }
  return fresh;
}

// Conjugate gradients on S x = h restricted to the rows P of S (x zero
// elsewhere), from x = 0, with z = precondition(r) (which reads r and
// writes z at the rows P, zero elsewhere); times(x, y) gives y = S x and
// times.norm_below() a lower bound on the norm of S. Succeeds (h becomes x,
// returns the iterations) once the residual is down to rel_tol of h's and
// the recomputed residual agrees; returns 0 (h untouched) when it is not
// within max_iter iterations, or, from the 16th iteration on at every 8th,
// when the mean rate so far (from the smallest residual yet, the residuals
// do not fall monotonically) cannot reach it within max_iter.
template <class Times, class Precondition>
int conjugate_gradients(const std::vector<int>& P, int n2, const Times& times,
                        const Precondition& precondition, int max_iter,
                        std::vector<double>& h, double rel_tol) {
  std::vector<double> x(n2, 0.0), r(n2, 0.0), z(n2), d(n2, 0.0), q(n2);
  for (std::size_t i = 0; i < P.size(); ++i) r[P[i]] = h[P[i]];
  const double b_norm = std::sqrt(dot_on(P, r.data(), r.data()));
  if (!(b_norm > 0.0)) return 0;
  const double tol = rel_tol * b_norm;
  double lowest = b_norm;
  // a lower bound on the norm of S: the largest curvature seen along a
  // search direction, or times' own
  double curvature = times.norm_below();
  z = r;
  precondition(z.data());
  double rz = dot_on(P, r.data(), z.data());
  d = z;
  for (int it = 0; it < max_iter; ++it) {
    times(d.data(), q.data());
    const double dq = dot_on(P, d.data(), q.data());
    if (!(dq > 0.0) || !(rz > 0.0)) return 0;
    curvature = std::max(curvature, dq / dot_on(P, d.data(), d.data()));
    const double alpha = rz / dq;
    for (std::size_t i = 0; i < P.size(); ++i) {
      x[P[i]] += alpha * d[P[i]];
      r[P[i]] -= alpha * q[P[i]];
    }
    const double res_norm = std::sqrt(dot_on(P, r.data(), r.data()));
    if (res_norm <= tol) {
      // the residual recomputed, not only the recurrence's
      times(x.data(), q.data());
      double res = 0.0;
      for (std::size_t i = 0; i < P.size(); ++i) {
        const double e = h[P[i]] - q[P[i]];
        res += e * e;
      }
      // Where S is ill-conditioned, rounding in the product alone leaves a
      // residual of about 1e-16 |S| |x|, above 1e-13 of a small h: the
      // solve is as good as a factorisation's once its residual is below
      // 1e-13 |S| |x| (backward error), |S| bounded from below.
      const double backward = 1e-13 * curvature * std::sqrt(dot_on(P, x.data(), x.data()));
      if (!(std::sqrt(res) <= std::max(10.0 * tol, backward))) return 0;
      h.swap(x);
      return it + 1;
    }
    lowest = std::min(lowest, res_norm);
    if ((it + 1) >= 16 && (it + 1) % 8 == 0) {
      const double rate = std::log(lowest / b_norm) / (it + 1);
      if (!(rate < 0.0) || std::log(tol / b_norm) / rate > max_iter) return 0;
    }
    z = r;
    precondition(z.data());
    const double rz_next = dot_on(P, r.data(), z.data());
    const double beta = rz_next / rz;
    rz = rz_next;
    for (std::size_t i = 0; i < P.size(); ++i) d[P[i]] = z[P[i]] + beta * d[P[i]];
  }
  return 0;
}

// While the faces have drifted little since the coupling system was last
// factorised, conjugate gradients preconditioned with the kept factor solve
// the new system in far fewer products than assembling and factorising it
// again would cost. How few is not told by counts of changed units (a new
// grid value changes every unit's term slightly, growing faces change a few
// units' terms a lot), so a solve is tried with a budget of products worth
// about half a fresh factorisation (a product, bound by memory, takes about
// twice as long per multiplication as the factorisation: 0.3 of the
// counted cost), and is not tried when the last solve on the
// same factor already needed most of it (the counts only grow as the faces
// drift further). A solve whose residual falls at a steady rate may run to
// half as far again; one that falls too slowly to get there gives up early,
// before it has cost much of the factorisation it cannot spare. It solves
// on the kept factor's pivots, as the factorisation would (the rest of h
// set to zero). The choice depends on counts only, never on timing or
// threads.
bool solve_with_kept_factor(active_set& s, const coupling_product& times,
                            double eps, const std::vector<int>& global_of,
                            std::vector<double>& h) {
  if (!s.kept.valid || s.kept.eps != eps || s.kept.global != global_of) return false;
  const int n2 = static_cast<int>(global_of.size());
  const double rank = static_cast<double>(s.kept.factor.perm.size());
  const double per_iteration = times.cost() + rank * rank;
  const double budget = std::floor(0.3 * fresh_cost(s, n2) / per_iteration);
  if (!(budget >= 4.0) || s.kept.iterations > 0.75 * budget) return false;
  const int max_iter = static_cast<int>(std::min(1.5 * budget, 1e6));
  const pivoted_factor& F = s.kept.factor;
  const int done = conjugate_gradients(
      F.perm, n2, times, [&](double* z) { pivoted_apply(F, z); }, max_iter, h, s.cg_tol);
  if (done == 0) return false;
  s.kept.iterations = done;
  return true;
}

// ---- Rows the units share -------------------------------------------------

// Hashes each row of the units' data (read in place) and numbers the rows
// that are the same to the bit once, in unit and row order: in panels the
// units' rows are periods of the same candidate series, so that sum T_k
// rows are a few distinct ones. Usable only where every unit's factor is
// its data.
void find_row_pool(const active_set& s, row_pool& pool) {
  pool.found = true;
  const int K = s.K, J = s.J;
  for (int k = 0; k < K; ++k)
    if (!s.low_rank[k].view || s.low_rank[k].r <= 0) return;
  auto mix = [](std::uint64_t h) {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
  };
  std::vector<std::vector<std::uint64_t> > hash(K);
  for_each_unit(K, s.threads, [&](int k) {
    const low_rank_factor& lr = s.low_rank[k];
    std::vector<std::uint64_t>& h = hash[k];
    h.assign(lr.r, 0x9e3779b97f4a7c15ULL);
    for (int j = 0; j < J; ++j) {
      const double* col = lr.view + static_cast<std::size_t>(j) * lr.r;
      for (int t = 0; t < lr.r; ++t) {
        std::uint64_t b;
        std::memcpy(&b, col + t, sizeof b);
        h[t] = mix(h[t] ^ b);
      }
    }
  });
  // candidates by hash, in unit and row order
  std::unordered_map<std::uint64_t, int> first;
  std::vector<int> unit, row;
  pool.id.assign(K, std::vector<int>());
  for (int k = 0; k < K; ++k) {
    pool.id[k].resize(s.low_rank[k].r);
    for (int t = 0; t < s.low_rank[k].r; ++t) {
      auto found = first.emplace(hash[k][t], static_cast<int>(unit.size()));
      if (found.second) {
        unit.push_back(k);
        row.push_back(t);
      }
      pool.id[k][t] = found.first->second;
    }
  }
  // each row checked against its candidate, bit for bit
  std::vector<char> same(K, 1);
  for_each_unit(K, s.threads, [&](int k) {
    const low_rank_factor& a = s.low_rank[k];
    for (int t = 0; t < a.r && same[k]; ++t) {
      const int i = pool.id[k][t];
      const low_rank_factor& b = s.low_rank[unit[i]];
      for (int j = 0; j < J; ++j)
        if (std::memcmp(a.view + static_cast<std::size_t>(j) * a.r + t,
                        b.view + static_cast<std::size_t>(j) * b.r + row[i],
                        sizeof(double)) != 0) {
          same[k] = 0;
          break;
        }
    }
  });
  // rows that only share a hash (practically never) make no pool
  for (int k = 0; k < K; ++k)
    if (!same[k]) return;
  pool.unit.swap(unit);
  pool.row.swap(row);
  pool.N = static_cast<int>(pool.unit.size());
  pool.usable = true;
}


// Where the units' distinct rows are few (at most a quarter of their rows,
// and at most 2^22 values in all), makes a row-major copy of them and points
// each unit's rows there: passes over the units' rows then read a copy that
// stays in cache, where the units' own copies stream from memory.
void pool_units_rows(active_set& s) {
  if (s.low_rank.empty()) return;
  if (!s.pool.found) find_row_pool(s, s.pool);
  if (!s.pool.usable) return;
  const row_pool& pool = s.pool;
  const int N = pool.N, J = s.J;
  double rows = 0.0;
  for (int k = 0; k < s.K; ++k) rows += s.low_rank[k].r;
  if (!(4.0 * N <= rows) || !(static_cast<double>(N) * J <= static_cast<double>(1 << 22))) {
    std::vector<double>().swap(s.pool.copy);
    return;
  }
  // (made once per path: the last value's copy, from the same data, is
  // taken over)
  if (s.pool.copy.size() != static_cast<std::size_t>(N) * J) {
    s.pool.copy.assign(static_cast<std::size_t>(N) * J, 0.0);
    for_each_row(N, s.threads, [&](int i) {
      const low_rank_factor& lr = s.low_rank[pool.unit[i]];
      double* out = s.pool.copy.data() + static_cast<std::size_t>(i) * J;
      for (int j = 0; j < J; ++j)
        out[j] = lr.view[static_cast<std::size_t>(j) * lr.r + pool.row[i]];
    });
  }
  for (int k = 0; k < s.K; ++k) {
    low_rank_factor& lr = s.low_rank[k];
    lr.pooled.resize(lr.r);
    for (int t = 0; t < lr.r; ++t)
      lr.pooled[t] = s.pool.copy.data() + static_cast<std::size_t>(pool.id[k][t]) * J;
  }
}

// out[i - i0] = the sum over c, in order, of a[c] x[rows[c]] for holders
// i0 .. i1 - 1 (at most four): a their a at the shared positions, rows those
// positions; the four sums run side by side over their common length.
void gathered_dots(const row_preconditioner& P,
                   const std::vector<std::vector<int> >& row_of, int i0, int i1,
                   const double* x, double* out) {
  const double* a[4];
  const int* rows[4];
  std::size_t len[4], common = static_cast<std::size_t>(-1);
  const int n = i1 - i0;
  for (int i = 0; i < n; ++i) {
    a[i] = P.a_shared[i0 + i].data();
    rows[i] = row_of[P.holders[i0 + i]].data();
    len[i] = row_of[P.holders[i0 + i]].size();
    common = std::min(common, len[i]);
    out[i] = 0.0;
  }
  std::size_t c = 0;
  if (n == 4) {
    double v0 = 0.0, v1 = 0.0, v2 = 0.0, v3 = 0.0;
    for (; c < common; ++c) {
      v0 += a[0][c] * x[rows[0][c]];
      v1 += a[1][c] * x[rows[1][c]];
      v2 += a[2][c] * x[rows[2][c]];
      v3 += a[3][c] * x[rows[3][c]];
    }
    out[0] = v0, out[1] = v1, out[2] = v2, out[3] = v3;
  }
  for (int i = 0; i < n; ++i) {
    double v = out[i];
    for (std::size_t d = c; d < len[i]; ++d) v += a[i][d] * x[rows[i][d]];
    out[i] = v;
  }
}

// out[c] = column global_of[missing[c]] of R (r x J, column-major) times v,
// each summed over its r entries in order, four columns side by side.
void missing_terms(const double* R, int r, const std::vector<int>& missing,
                   const std::vector<int>& global_of, const double* v,
                   std::vector<double>& out) {
  const std::size_t n = missing.size();
  out.resize(n);
  std::size_t c = 0;
  for (; c + 4 <= n; c += 4) {
    const double* cols[4];
    for (int i = 0; i < 4; ++i)
      cols[i] = R + static_cast<std::size_t>(global_of[missing[c + i]]) * r;
    four_row_sums(cols, r, v, out.data() + c);
  }
  for (; c < n; ++c) {
    const double* col = R + static_cast<std::size_t>(global_of[missing[c]]) * r;
    double w = 0.0;
    for (int t = 0; t < r; ++t) w += col[t] * v[t];
    out[c] = w;
  }
}

// S x through the rows the units share, the same operator as
// coupling_product's in far fewer operations where the units' faces are
// nearly the same: each unit's middle term c_k X_k,sh' W_k^-1 X_k,sh x is
// taken as X_k x less the columns of the positions it lacks, so that X_k x
// comes from Z x (N values for all units) and its transpose from Z' times
// the units' results added at their rows' places. Each sum has a fixed
// order, whatever the threads.
struct shared_rows_product {
  const active_set& s;
  const row_preconditioner& P;
  // the same system's plain product: its positions, owners and counts
  const coupling_product& plain;
  mutable std::vector<std::vector<double> > v, lacking;
  mutable std::vector<double> along;
  // threads only where a product's work outweighs starting them
  int threads;
  // the rows' pass takes kRows positions to an item; where each unit's
  // shared positions and the positions it lacks (both increasing) enter
  // item b: entry b * holders + i, for b up to the items' count
  static const int kRows = 64;
  std::vector<int> rows_from, missing_from;
  shared_rows_product(const active_set& s_, const row_preconditioner& P_,
                      const coupling_product& plain_)
      : s(s_), P(P_), plain(plain_), v(P_.holders.size()), lacking(P_.holders.size()),
        along(P_.holders.size(), 0.0),
        threads(cost() >= static_cast<double>(1 << 15) ? s_.threads : 1) {
    const int nh = static_cast<int>(P.holders.size());
    const int items = (P.n2 + kRows - 1) / kRows;
    rows_from.resize(static_cast<std::size_t>(items + 1) * nh);
    missing_from.resize(rows_from.size());
    for (int i = 0; i < nh; ++i) {
      item_starts(plain.row_of[P.holders[i]], items, nh, i, rows_from);
      item_starts(P.missing[i], items, nh, i, missing_from);
    }
  }
  static void item_starts(const std::vector<int>& positions, int items, int nh, int i,
                          std::vector<int>& from) {
    std::size_t c = 0;
    for (int b = 0; b <= items; ++b) {
      while (c < positions.size() && positions[c] < b * kRows) ++c;
      from[static_cast<std::size_t>(b) * nh + i] = static_cast<int>(c);
    }
  }
  double norm_below() const { return plain.norm_below(); }
  double cost() const {
    double c = 2.0 * P.N * P.n2;
    for (std::size_t i = 0; i < P.holders.size(); ++i) {
      const double r = s.low_rank[P.holders[i]].r;
      c += 2.0 * r * r + 2.0 * r * P.missing[i].size() +
           2.0 * plain.row_of[P.holders[i]].size();
    }
    return c;
  }
  void operator()(const double* x, double* y) const {
    const int K = s.K, n2 = P.n2, N = P.N;
    const int nh = static_cast<int>(P.holders.size());
    // Z x, each entry summed over the positions in order, four to an item
    std::vector<double> zx(N, 0.0);
    for_each_row((N + 3) / 4, threads, [&](int blk) {
      const int i0 = 4 * blk;
      row_sums(P.Zt.data() + static_cast<std::size_t>(i0) * n2, n2, std::min(4, N - i0), x,
               zx.data() + i0);
    });
    for_each_unit((nh + 3) / 4, threads, [&](int blk) {
      const int i0 = 4 * blk, i1 = std::min(nh, i0 + 4);
      std::vector<const double*> cols;
      std::vector<double> xs;
      for (int i = i0; i < i1; ++i) {
        const int k = P.holders[i];
        const low_rank_factor& lr = s.low_rank[k];
        const int r = lr.r;
        const std::vector<int>& id = s.pool.id[k];
        std::vector<double>& vk = v[i];
        vk.resize(r);
        for (int t = 0; t < r; ++t) vk[t] = zx[id[t]];
        // less the unit's columns at the positions it lacks
        const std::vector<int>& missing = P.missing[i];
        cols.resize(missing.size());
        xs.resize(missing.size());
        for (std::size_t c = 0; c < missing.size(); ++c) {
          cols[c] = lr.view + static_cast<std::size_t>(plain.global_of[missing[c]]) * r;
          xs[c] = x[missing[c]];
        }
        less_columns(cols.data(), xs.data(), static_cast<int>(missing.size()), r, vk.data());
        cholesky_solve(P.L[i].data(), r, vk.data());
        for (int t = 0; t < r; ++t) vk[t] *= P.ck[i];
        // the middle terms at the positions the unit lacks, each summed
        // over the unit's rows in order (subtracted below in unit order)
        missing_terms(lr.view, r, missing, plain.global_of, vk.data(), lacking[i]);
      }
      // the terms along a: lam (a_sh' x_sh) / alpha
      double ax[4];
      gathered_dots(P, plain.row_of, i0, i1, x, ax);
      for (int i = i0; i < i1; ++i)
        along[i] = s.lam * (ax[i - i0] / s.factor[P.holders[i]].alpha);
    });
    // the units' results at their rows' places, in unit order
    std::vector<double> pv(N, 0.0);
    for (int i = 0; i < nh; ++i) {
      const std::vector<int>& id = s.pool.id[P.holders[i]];
      for (std::size_t t = 0; t < id.size(); ++t) pv[id[t]] += v[i][t];
    }
    // Z' pv and the units' terms along a at their shared positions, each
    // summed in order (over the pool's rows, over the units)
    const double share = plain.eps / (s.lam + plain.eps);
    for_each_row((n2 + kRows - 1) / kRows, threads, [&](int blk) {
      const int g0 = blk * kRows, g1 = std::min(n2, g0 + kRows);
      const int* from = rows_from.data() + static_cast<std::size_t>(blk) * nh;
      double a_terms[kRows] = {0.0};
      for (int i = 0; i < nh; ++i) {
        const int* rows = plain.row_of[P.holders[i]].data();
        const double* a = P.a_shared[i].data();
        const double along_i = along[i];
        for (int c = from[i]; c < from[nh + i]; ++c) a_terms[rows[c] - g0] += a[c] * along_i;
      }
      row_sums(P.Z.data() + static_cast<std::size_t>(g0) * N, N, g1 - g0, pv.data(), y + g0);
      for (int g = g0; g < g1; ++g) {
        const int held = plain.count[plain.global_of[g]];
        y[g] = y[g] + a_terms[g - g0] +
               (static_cast<double>(K - held) + static_cast<double>(held) * share) * x[g];
      }
      // less the middle terms at the positions each unit lacks, in unit order
      const int* lacks_from = missing_from.data() + static_cast<std::size_t>(blk) * nh;
      for (int i = 0; i < nh; ++i) {
        const int* missing = P.missing[i].data();
        const double* lack = lacking[i].data();
        for (int c = lacks_from[i]; c < lacks_from[nh + i]; ++c) y[missing[c]] -= lack[c];
      }
      for (int g = g0; g < g1; ++g) y[g] /= static_cast<double>(K);
    });
  }
};

// v[4 * j + i] = the sum over g < n, in order from 0.0, of
// A[g, a0 + i] (B[g, b0 + j] d[g]) (A and B n x cols, column-major; columns
// past cols read as zeros): sixteen independent sums side by side instead
// of one latency-bound chain at a time.
void column_products(const double* A, const double* B, const double* d, int n, int cols,
                     int a0, int b0, double* v) {
  const double* a[4];
  const double* b[4];
  std::vector<double> zeros;
  for (int i = 0; i < 4; ++i) {
    if (a0 + i >= cols || b0 + i >= cols) {
      if (zeros.empty()) zeros.assign(n, 0.0);
    }
  }
  for (int i = 0; i < 4; ++i) {
    a[i] = a0 + i < cols ? A + static_cast<std::size_t>(a0 + i) * n : zeros.data();
    b[i] = b0 + i < cols ? B + static_cast<std::size_t>(b0 + i) * n : zeros.data();
  }
  double s[16] = {0.0};
  for (int g = 0; g < n; ++g) {
    const double x0 = a[0][g], x1 = a[1][g], x2 = a[2][g], x3 = a[3][g];
    TAVLORN_UNROLL
    for (int j = 0; j < 4; ++j) {
      const double y = b[j][g] * d[g];
      s[4 * j] += x0 * y;
      s[4 * j + 1] += x1 * y;
      s[4 * j + 2] += x2 * y;
      s[4 * j + 3] += x3 * y;
    }
  }
  for (int t = 0; t < 16; ++t) v[t] = s[t];
}

#if defined(TAVLORN_WIDE)
// The columns b0 .. b0 + 7 of the lower triangle of I + V' diag(d) V (V n x
// cols, column-major; C cols x cols), each entry as column_products() sums
// it: V[g, a] (V[g, b] d[g]) over g in order from 0.0. The block's eight
// columns times d are laid out position by position, so that each entry is
// a lane of its own, and two columns a run side by side: four chains.
TAVLORN_WIDE_TARGET void lower_gram_block_wide(const double* V, const double* d, int n,
                                               int cols, int b0, double* C) {
  const int nb = std::min(8, cols - b0);
  std::vector<double> Y(static_cast<std::size_t>(n) * 8, 0.0);
  for (int j = 0; j < nb; ++j) {
    const double* col = V + static_cast<std::size_t>(b0 + j) * n;
    for (int g = 0; g < n; ++g) Y[static_cast<std::size_t>(g) * 8 + j] = col[g] * d[g];
  }
  const double* y = Y.data();
  // (no vector types here: a lambda does not take its function's target)
  auto store = [&](int a, const double* v) {
    for (int j = 0; j < nb && b0 + j <= a; ++j)
      C[a + static_cast<std::size_t>(b0 + j) * cols] = (a == b0 + j ? 1.0 : 0.0) + v[j];
  };
  double v[8];
  int a = b0;
  for (; a + 2 <= cols; a += 2) {
    const double* x0 = V + static_cast<std::size_t>(a) * n;
    const double* x1 = x0 + n;
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    __m256d s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
    for (int g = 0; g < n; ++g) {
      const __m256d lo = _mm256_loadu_pd(y + static_cast<std::size_t>(g) * 8);
      const __m256d hi = _mm256_loadu_pd(y + static_cast<std::size_t>(g) * 8 + 4);
      const __m256d v0 = _mm256_broadcast_sd(x0 + g), v1 = _mm256_broadcast_sd(x1 + g);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(v0, lo));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(v0, hi));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(v1, lo));
      s3 = _mm256_add_pd(s3, _mm256_mul_pd(v1, hi));
    }
    _mm256_storeu_pd(v, s0);
    _mm256_storeu_pd(v + 4, s1);
    store(a, v);
    _mm256_storeu_pd(v, s2);
    _mm256_storeu_pd(v + 4, s3);
    store(a + 1, v);
  }
  for (; a < cols; ++a) {
    const double* x0 = V + static_cast<std::size_t>(a) * n;
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    for (int g = 0; g < n; ++g) {
      const __m256d v0 = _mm256_broadcast_sd(x0 + g);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(v0, _mm256_loadu_pd(y + static_cast<std::size_t>(g) * 8)));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(v0, _mm256_loadu_pd(y + static_cast<std::size_t>(g) * 8 + 4)));
    }
    _mm256_storeu_pd(v, s0);
    _mm256_storeu_pd(v + 4, s1);
    store(a, v);
  }
}
#endif

void row_preconditioner::apply(double* b) const {
  std::vector<double> w(nv, 0.0), y(n2, 0.0), u(n2);
  for (int g = 0; g < n2; ++g) u[g] = b[g] * dinv[g];
  // w = V' D^-1 b, each entry summed over the positions in order, four
  // entries to an item
  for_each_row((nv + 3) / 4, threads, [&](int blk) {
    const int c0 = 4 * blk;
    row_sums(V.data() + static_cast<std::size_t>(c0) * n2, n2, std::min(4, nv - c0),
             u.data(), w.data() + c0);
  });
  cholesky_solve(C.data(), nv, w.data());
  const int nT = static_cast<int>(T.size());
  std::vector<double> e(nT);
  if (nT > 0 && !E.perm.empty()) {
    for (int t = 0; t < nT; ++t) {
      double v = b[T[t]];
      for (int c = 0; c < nv; ++c) v -= V[T[t] + static_cast<std::size_t>(c) * n2] * w[c];
      e[t] = v;
    }
    pivoted_apply(E, e.data());
    std::vector<double> w2(nv, 0.0);
    for (int c = 0; c < nv; ++c) {
      double v = 0.0;
      for (int t = 0; t < nT; ++t) v += V[T[t] + static_cast<std::size_t>(c) * n2] * e[t];
      w2[c] = v;
    }
    cholesky_solve(C.data(), nv, w2.data());
    for (int c = 0; c < nv; ++c) w[c] += w2[c];
  } else {
    for (int t = 0; t < nT; ++t) e[t] = 0.0;
  }
  // y = V w, each entry summed over the columns in order, 256 entries to
  // an item, and b = K D^-1 (b - y) on its span
  const int span = 256;
  const double Kd = static_cast<double>(K);
  for_each_row((n2 + span - 1) / span, threads, [&](int blk) {
    const int g0 = blk * span, g1 = std::min(n2, g0 + span);
    for (int c = 0; c < nv; ++c) {
      const double* col = V.data() + static_cast<std::size_t>(c) * n2;
      const double wc = w[c];
      for (int g = g0; g < g1; ++g) y[g] += col[g] * wc;
    }
    for (int g = g0; g < g1; ++g) b[g] = Kd * ((b[g] - y[g]) * dinv[g]);
  });
  for (int t = 0; t < nT; ++t) b[T[t]] = Kd * e[t];
}

// The Cholesky factor of W_k = I + R_F D^-1 R_F' (r x r) for unit k's face
// system: its Woodbury factor, or, for a unit solved densely, made from its
// data. False where it cannot be made.
bool unit_row_factor(const unit_factor& u, const low_rank_factor& lr, double lam,
                     double coef, double eps, std::vector<double>& L) {
  const int r = lr.r;
  if (u.low_rank) {
    L = u.Wr;
    return true;
  }
  // as factor_unit() makes it for a unit on the low-rank path
  const int n = static_cast<int>(u.free.size());
  std::vector<double> RF(static_cast<std::size_t>(r) * n), dinv(n);
  for (int i = 0; i < n; ++i) {
    lr.column(u.free[i], RF.data() + static_cast<std::size_t>(i) * r);
    dinv[i] = 1.0 / (u.shared[i] ? lam + eps : (lam - coef) + eps);
  }
  woodbury_gram(RF.data(), dinv.data(), n, r, L);
  return cholesky(L.data(), r);
}

// Builds the preconditioner; false where it cannot be made.
bool build_row_preconditioner(const active_set& s, double coef, double eps,
                              const std::vector<std::vector<int> >& row_of,
                              const std::vector<int>& count,
                              const std::vector<int>& global_of,
                              row_preconditioner& P) {
  const int K = s.K, n2 = static_cast<int>(global_of.size());
  const row_pool& pool = s.pool;
  const int N = pool.N;
  std::vector<int> holders;
  for (int k = 0; k < K; ++k)
    if (!row_of[k].empty()) holders.push_back(k);
  const double lam = s.lam;
  // threads only where the preconditioner's work outweighs starting them
  const double work = static_cast<double>(n2) * (N + holders.size()) * (N + holders.size());
  const int threads = work >= static_cast<double>(1 << 22) ? s.threads : 1;
  // G: the units' c_k W_k^-1 at their rows' places, in unit order
  const int nh = static_cast<int>(holders.size());
  // each holder's W_k^-1 (kept with its factor, or made here)
  std::vector<const std::vector<double>*> Winv(nh, nullptr);
  std::vector<std::vector<double> > made_here(nh);
  P.holders = holders;
  P.L.assign(nh, std::vector<double>());
  P.ck.assign(nh, 0.0);
  P.missing.assign(nh, std::vector<int>());
  std::vector<char> made(nh, 0);
  for_each_unit(nh, threads, [&](int i) {
    const int k = holders[i];
    const low_rank_factor& lr = s.low_rank[k];
    const unit_factor& u = s.factor[k];
    if (!unit_row_factor(u, lr, lam, coef, eps, P.L[i])) return;
    const int r = lr.r;
    // a low-rank unit's inverse stays with its factor from step to step
    std::vector<double>& inverse = u.low_rank ? u.Wr_inverse : made_here[i];
    if (inverse.empty()) {
      inverse.assign(static_cast<std::size_t>(r) * r, 0.0);
      for (int a = 0; a < r; ++a) {
        double* col = inverse.data() + static_cast<std::size_t>(a) * r;
        col[a] = 1.0;
        cholesky_solve(P.L[i].data(), r, col);
      }
    }
    Winv[i] = &inverse;
    P.ck[i] = (lam / ((lam + eps) * (lam + eps))) * (lr.root_scale * lr.root_scale);
    // the shared positions the unit lacks
    const std::vector<int>& own = row_of[k];
    std::size_t c = 0;
    for (int g = 0; g < n2; ++g) {
      if (c < own.size() && own[c] == g) {
        ++c;
        continue;
      }
      P.missing[i].push_back(g);
    }
    made[i] = 1;
  });
  for (int i = 0; i < nh; ++i)
    if (!made[i]) return false;
  // G's columns in blocks on threads; each entry still takes the units'
  // terms in unit order
  std::vector<double> G(static_cast<std::size_t>(N) * N, 0.0);
  const int g_span = 16;
  for_each_unit((N + g_span - 1) / g_span, threads, [&](int blk) {
    const int c0 = blk * g_span, c1 = std::min(N, c0 + g_span);
    for (int i = 0; i < nh; ++i) {
      const std::vector<int>& id = pool.id[holders[i]];
      const int r = static_cast<int>(id.size());
      for (int b = 0; b < r; ++b) {
        if (id[b] < c0 || id[b] >= c1) continue;
        double* Gb = G.data() + static_cast<std::size_t>(id[b]) * N;
        const double* Wb = Winv[i]->data() + static_cast<std::size_t>(b) * r;
        for (int a = 0; a < r; ++a) Gb[id[a]] += P.ck[i] * Wb[a];
      }
    }
  });
  // the pool's rows at the shared positions, Z (N x n2)
  P.N = N;
  P.Z.resize(static_cast<std::size_t>(N) * n2);
  for_each_row(n2, threads, [&](int g) {
    const std::size_t j = static_cast<std::size_t>(global_of[g]);
    for (int i = 0; i < N; ++i) {
      const low_rank_factor& lr = s.low_rank[pool.unit[i]];
      P.Z[i + static_cast<std::size_t>(g) * N] = lr.view[j * lr.r + pool.row[i]];
    }
  });
  P.Zt.resize(static_cast<std::size_t>(N) * n2);
  for_each_row(N, threads, [&](int i) {
    double* row = P.Zt.data() + static_cast<std::size_t>(i) * n2;
    for (int g = 0; g < n2; ++g) row[g] = P.Z[i + static_cast<std::size_t>(g) * N];
  });
  pivoted_factor FG;
  const bool any = pivoted_factorise(G.data(), N, 1e-14, 1, FG);
  std::vector<double>().swap(G);
  const int q = any ? static_cast<int>(FG.perm.size()) : 0;
  const int nv = q + static_cast<int>(holders.size());
  P.n2 = n2;
  P.nv = nv;
  P.K = K;
  // every entry is written below (the holders' columns are zeroed first)
  P.V.resize(static_cast<std::size_t>(n2) * nv);
  // V's first q columns: Z' L_G, each entry summed over the pivots in
  // order, four positions' sums side by side
  for_each_row((n2 + 3) / 4, threads, [&](int blk) {
    const int g0 = 4 * blk, ng = std::min(4, n2 - g0);
    std::vector<double> z(4 * static_cast<std::size_t>(q), 0.0);
    for (int b = 0; b < ng; ++b)
      for (int i = 0; i < q; ++i)
        z[4 * i + b] = P.Z[FG.perm[i] + static_cast<std::size_t>(g0 + b) * N];
    for (int c = 0; c < q; ++c) {
      const double* Lc = pivoted_column(FG, c);
      double v0 = 0.0, v1 = 0.0, v2 = 0.0, v3 = 0.0;
      for (int i = c; i < q; ++i) {
        const double l = Lc[i];
        v0 += l * z[4 * i];
        v1 += l * z[4 * i + 1];
        v2 += l * z[4 * i + 2];
        v3 += l * z[4 * i + 3];
      }
      const double v[4] = {v0, v1, v2, v3};
      for (int b = 0; b < ng; ++b) P.V[g0 + b + static_cast<std::size_t>(c) * n2] = v[b];
    }
  });
  P.a_shared.resize(nh);
  for_each_unit(nh, threads, [&](int i) {
    const unit_factor& u = s.factor[holders[i]];
    const double root = std::sqrt(lam / u.alpha);
    double* col = P.V.data() + static_cast<std::size_t>(q + i) * n2;
    std::fill(col, col + n2, 0.0);
    const std::vector<int>& rows = row_of[holders[i]];
    std::vector<double>& a = P.a_shared[i];
    a.resize(rows.size());
    for (std::size_t c = 0; c < rows.size(); ++c) {
      a[c] = u.a[u.at[c]];
      col[rows[c]] = root * a[c];
    }
  });
  P.threads = static_cast<double>(n2) * nv >= static_cast<double>(1 << 15) ? s.threads : 1;
  const double share = eps / (lam + eps);
  P.dinv.assign(n2, 0.0);
  P.T.clear();
  for (int g = 0; g < n2; ++g) {
    const int held = count[global_of[g]];
    if (held == K) {
      P.T.push_back(g);
    } else {
      P.dinv[g] = 1.0 / (static_cast<double>(K - held) + static_cast<double>(held) * share);
    }
  }
  // C = I + V_R' D_R^-1 V_R, lower triangle, each entry summed over the
  // positions in order
  P.C.assign(static_cast<std::size_t>(nv) * nv, 0.0);
#if defined(TAVLORN_WIDE)
  if (wide_kernels()) {
    for_each_unit((nv + 7) / 8, threads, [&](int blk) {
      lower_gram_block_wide(P.V.data(), P.dinv.data(), n2, nv, 8 * blk, P.C.data());
    });
  } else
#endif
  for_each_unit((nv + 3) / 4, threads, [&](int blk) {
    const int b0 = 4 * blk;
    for (int a0 = b0; a0 < nv; a0 += 4) {
      double v[16];
      column_products(P.V.data(), P.V.data(), P.dinv.data(), n2, nv, a0, b0, v);
      for (int j = 0; j < 4 && b0 + j < nv; ++j)
        for (int i = 0; i < 4 && a0 + i < nv; ++i) {
          const int a = a0 + i, b = b0 + j;
          if (a >= b) P.C[a + static_cast<std::size_t>(b) * nv] = (a == b ? 1.0 : 0.0) + v[4 * j + i];
        }
    }
  });
  if (!cholesky(P.C.data(), nv, threads)) return false;
  // E = D_T + V_T C^-1 V_T' = D_T + U'U, U = L_C^-1 V_T'
  const int nT = static_cast<int>(P.T.size());
  P.E = pivoted_factor();
  if (nT > 0) {
    std::vector<double> U(static_cast<std::size_t>(nT) * nv);
    for_each_row(nT, threads, [&](int t) {
      double* u = U.data() + static_cast<std::size_t>(t) * nv;
      for (int c = 0; c < nv; ++c) u[c] = P.V[P.T[t] + static_cast<std::size_t>(c) * n2];
      for (int c = 0; c < nv; ++c) {
        const double* Lc = P.C.data() + static_cast<std::size_t>(c) * nv;
        u[c] /= Lc[c];
        const double uc = u[c];
        for (int i = c + 1; i < nv; ++i) u[i] -= Lc[i] * uc;
      }
    });
    std::vector<double> E(static_cast<std::size_t>(nT) * nT, 0.0);
    for_each_row(nT, threads, [&](int b) {
      const double* ub = U.data() + static_cast<std::size_t>(b) * nv;
      for (int a = b; a < nT; ++a) {
        const double* ua = U.data() + static_cast<std::size_t>(a) * nv;
        double v = 0.0;
        for (int c = 0; c < nv; ++c) v += ua[c] * ub[c];
        E[a + static_cast<std::size_t>(b) * nT] =
            (a == b ? static_cast<double>(K) * share : 0.0) + v;
      }
    });
    if (!pivoted_factorise(E.data(), nT, 1e-13, threads, P.E)) P.E = pivoted_factor();
  }
  std::vector<char> solved(n2, 1);
  for (int t = 0; t < nT; ++t) solved[P.T[t]] = 0;
  for (std::size_t i = 0; i < P.E.perm.size(); ++i) solved[P.T[P.E.perm[i]]] = 1;
  P.rows.clear();
  for (int g = 0; g < n2; ++g)
    if (solved[g]) P.rows.push_back(g);
  return true;
}

// Solves the coupling system by conjugate gradients preconditioned with
// the rows the units share, where the units' data share them and this costs
// less than a fresh factorisation: the budget of products is that of the
// kept factor's solves, less the preconditioner's own cost.
bool solve_with_shared_rows(active_set& s, const coupling_product& times, double coef,
                            double eps, const std::vector<std::vector<int> >& row_of,
                            const std::vector<int>& count,
                            const std::vector<int>& global_of, std::vector<double>& h) {
  const int n2 = static_cast<int>(global_of.size());
  if (n2 < 32 || s.low_rank.empty()) return false;
  if (!s.pool.found) find_row_pool(s, s.pool);
  if (!s.pool.usable) return false;
  // Worth it only with few distinct rows against the shared positions; and
  // as its own cost grows with the cube of the positions every unit holds
  // (few in panels of many units, most where there are few), not built
  // where even its least cost exceeds the budget.
  int holders = 0, every = 0;
  for (int k = 0; k < s.K; ++k) holders += row_of[k].empty() ? 0 : 1;
  if (2 * (s.pool.N + holders) > n2) return false;
  for (int g = 0; g < n2; ++g) every += count[global_of[g]] == s.K ? 1 : 0;
  const double fresh = fresh_cost(s, n2);
  const double nh = holders, ne = every;
  const double least = n2 * nh * nh / 2.0 + nh * nh * nh / 6.0 + ne * ne * (nh + ne) / 2.0;
  if (!(0.3 * fresh - least > 0.0)) return false;
  row_preconditioner& P = s.rows_pre;
  if (!build_row_preconditioner(s, coef, eps, row_of, count, global_of, P)) return false;
  const double nv = P.nv, nT = static_cast<double>(P.T.size());
  const double built = n2 * nv * nv / 2.0 + nv * nv * nv / 6.0 + nT * nT * (nv + nT) / 2.0;
  const shared_rows_product product(s, P, times);
  const double plain_cost = times.cost(), rows_cost = product.cost();
  const double per_iteration = std::min(plain_cost, rows_cost) + 4.0 * n2 * nv + nT * nT;
  const double budget = std::floor((0.3 * fresh - built) / per_iteration);
  if (!(budget >= 4.0)) return false;
  const int max_iter = static_cast<int>(std::min(1.5 * budget, 1e6));
  auto precondition = [&](double* z) { P.apply(z); };
  if (rows_cost < plain_cost)
    return conjugate_gradients(P.rows, n2, product, precondition, max_iter, h, s.cg_tol) > 0;
  make_unit_rows(s);
  return conjugate_gradients(P.rows, n2, times, precondition, max_iter, h, s.cg_tol) > 0;
}

// The step p that minimises the second-order model of F plus eps/2 ||p||^2
// over the current faces (weights outside them fixed at zero, each unit's
// step summing to zero). The units couple only through indices free in two
// or more units; an index free in one unit only adds -lam/K to its own
// diagonal. The coupled part is solved through the Schur complement
// S = I - (lam/K) sum_k E_k' M_k E_k on the shared indices (E_k picks them
// out of unit k's face), M_k the inverse of the unit's matrix B_k restricted
// to steps that sum to zero. A unit whose face and shared indices are as in
// the last step keeps its factorisation.
bool face_step(const joint_problem& p, active_set& s, double eps,
               bool truncate) {
  const int K = s.K, J = s.J;
  s.inexact = false;
  const double coef = s.coupled ? s.lam / static_cast<double>(K) : 0.0;
  std::vector<int> shared_pos(J, -1), count(J, 0);
  int n2 = 0;
  if (s.coupled) {
    // how many units hold each index, spans of indices on threads
    const int span = 256;
    for_each_row((J + span - 1) / span, s.threads, [&](int blk) {
      const int j0 = blk * span, j1 = std::min(J, j0 + span);
      for (int k = 0; k < K; ++k) {
        const char* held = s.is_free.data() + static_cast<std::size_t>(k) * J;
        for (int j = j0; j < j1; ++j) count[j] += held[j];
      }
    });
    for (int j = 0; j < J; ++j)
      if (count[j] >= 2) shared_pos[j] = n2++;
  }
  // Each unit's factorisation and its step on its own face, unit by unit.
  std::vector<char> ok(K, 1);
  for_each_unit(K, s.threads, [&](int k) {
    const std::vector<int>& f = s.free[k];
    const int n = static_cast<int>(f.size());
    std::vector<char> shared(n);
    for (int i = 0; i < n; ++i) shared[i] = shared_pos[f[i]] >= 0;
    unit_factor& u = s.factor[k];
    low_rank_factor* lr = s.low_rank.empty() ? nullptr : &s.low_rank[k];
    if (!(u.valid && u.eps == eps && u.free == f && u.shared == shared)) {
      if (!factor_unit(*p.Q[k], lr, f, shared, s.lam, coef, eps, u)) {
        ok[k] = 0;
        return;
      }
    }
    std::vector<double>& z = s.step[k];
    z.resize(n);
    const double* G = s.G.data() + static_cast<std::size_t>(k) * J;
    double level = std::numeric_limits<double>::infinity();
    for (int i = 0; i < n; ++i)
      if (G[f[i]] < level) level = G[f[i]];
    s.level[k] = level;
    for (int i = 0; i < n; ++i) z[i] = -0.5 * (G[f[i]] - level);
    face_solve(u, n, z.data());
    const double zs = sum_of(z.data(), n) / u.alpha;
    for (int i = 0; i < n; ++i) z[i] -= u.a[i] * zs;
  });
  for (int k = 0; k < K; ++k)
    if (!ok[k]) return false;
  if (n2 == 0) return true;

  // The units holding each shared index, in unit order, with its position
  // among the unit's shared indices.
  owner_lists owners;
  // each unit's shared positions as indices of S, increasing (the faces
  // and the shared indices are in increasing order)
  std::vector<std::vector<int> >& row_of = s.row_of;
  row_of.resize(K);
  std::vector<double> h(n2, 0.0);
  std::vector<int> global_of(n2);
  for (int j = 0; j < J; ++j)
    if (shared_pos[j] >= 0) global_of[shared_pos[j]] = j;
  for_each_unit(K, s.threads, [&](int k) {
    const unit_factor& u = s.factor[k];
    row_of[k].resize(u.at.size());
    for (std::size_t c = 0; c < u.at.size(); ++c)
      row_of[k][c] = shared_pos[s.free[k][u.at[c]]];
  });
  // owners and h by spans of positions, each position's units in unit
  // order (each unit's positions start at a binary search); a position
  // has as many owners as units holding it free
  owners.start.resize(n2 + 1);
  owners.start[0] = 0;
  for (int g = 0; g < n2; ++g) owners.start[g + 1] = owners.start[g] + count[global_of[g]];
  owners.at.resize(owners.start[n2]);
  std::vector<std::size_t> filled(owners.start.begin(), owners.start.end() - 1);
  const int owner_span = 256;
  for_each_row((n2 + owner_span - 1) / owner_span, s.threads, [&](int blk) {
    const int g0 = blk * owner_span, g1 = std::min(n2, g0 + owner_span);
    for (int k = 0; k < K; ++k) {
      const std::vector<int>& rows = row_of[k];
      const unit_factor& u = s.factor[k];
      std::size_t c = std::lower_bound(rows.begin(), rows.end(), g0) - rows.begin();
      for (; c < rows.size() && rows[c] < g1; ++c) {
        const int g = rows[c];
        // never past the position's block, whatever the faces say
        if (filled[g] == owners.start[g + 1])
          throw std::logic_error("a shared weight has more holders than counted");
        owners.at[filled[g]++] = std::make_pair(k, static_cast<int>(c));
        h[g] += s.step[k][u.at[c]];
      }
    }
  });
  for (int g = 0; g < n2; ++g)
    if (filled[g] != owners.start[g + 1])
      throw std::logic_error("a shared weight has fewer holders than counted");
  // the rows' own solve does without Y; the kept factor's and a fresh
  // factorisation read it
  if (truncate) {
    const coupling_product times(s, row_of, owners, count, global_of, eps);
    bool by_gradients = solve_with_shared_rows(s, times, coef, eps, row_of, count, global_of, h);
    if (!by_gradients) {
      make_unit_rows(s);
      by_gradients = solve_with_kept_factor(s, times, eps, global_of, h);
    }
    if (by_gradients) {
      // solved to cg_tol, exactly only at 1e-13
      s.inexact = s.cg_tol > 1e-13;
      return spread_coupling(s, coef, shared_pos, h);
    }
  } else {
    make_unit_rows(s);
  }
  // the kept factor is replaced below: released before S is made
  if (truncate) s.kept = kept_system();
  ++s.factorisations;
  // S = (diag(K - count) + sum_k E_k'(I - lam M_k)E_k) / K, its lower
  // triangle column by column; each entry sums the units in order.
  std::vector<double> S(static_cast<std::size_t>(n2) * n2, 0.0);
  // Columns are taken in blocks, and within a block unit by unit, so that a
  // unit's factor is read once per block while it is in cache, not once per
  // column; each entry still receives the units in order.
  const int block = 32;
  const bool wide = wide_kernels();
  const int n_blocks = (n2 + block - 1) / block;
  for_each_unit(n_blocks, s.threads, [&](int blk) {
    const int first = blk * block, last = std::min(n2, first + block);
    std::vector<std::size_t> next(last - first, 0);
    std::vector<int> cols;
    std::vector<double*> out;
    for (int k = 0; k < K; ++k) {
      // the block's columns that unit k holds, and their positions in it
      cols.clear();
      out.clear();
      for (int gb = first; gb < last; ++gb) {
        std::size_t& o = next[gb - first];
        if (o == owners.size(gb) || owners.of(gb)[o].first != k) continue;
        cols.push_back(owners.of(gb)[o].second);
        out.push_back(S.data() + static_cast<std::size_t>(gb) * n2);
        ++o;
      }
      // rows at or below each column: the unit's shared positions from its own on
      if (!cols.empty())
        s.factor[k].add_term_columns(cols.data(), static_cast<int>(cols.size()),
                                     s.lam, eps, row_of[k].data(), out.data());
    }
    for (int gb = first; gb < last; ++gb) {
      double* col = S.data() + static_cast<std::size_t>(gb) * n2;
      col[gb] += static_cast<double>(K - count[global_of[gb]]);
      divide_all(col + gb, n2 - gb, static_cast<double>(K), wide);
    }
  });
  if (truncate) {
    if (!pivoted_factorise(S.data(), n2, 1e-13, s.threads, s.kept.factor)) return false;
    std::vector<double>().swap(S);
    pivoted_apply(s.kept.factor, h.data());
    s.kept.valid = true;
    s.kept.eps = eps;
    s.kept.global = global_of;
    s.kept.iterations = 0;
  } else {
    if (!cholesky(S.data(), n2, s.threads)) return false;
    cholesky_solve(S.data(), n2, h.data());
  }
  return spread_coupling(s, coef, shared_pos, h);
}

// Each unit's step takes up the coupling: z += coef M_k E_k h.
bool spread_coupling(active_set& s, double coef, const std::vector<int>& shared_pos,
                     const std::vector<double>& h) {
  for_each_unit(s.K, s.threads, [&](int k) {
    const unit_factor& u = s.factor[k];
    const std::vector<int>& f = s.free[k];
    const int n = static_cast<int>(f.size());
    const int m = static_cast<int>(u.at.size());
    std::vector<double>& z = s.step[k];
    if (!u.low_rank) {
      for (int c = 0; c < m; ++c) {
        const double sc = coef * h[shared_pos[f[u.at[c]]]];
        const double* col = u.M.data() + static_cast<std::size_t>(c) * n;
        for (int i = 0; i < n; ++i) z[i] += col[i] * sc;
      }
      return;
    }
    std::vector<double> x(n, 0.0);
    double along = 0.0;
    for (int c = 0; c < m; ++c) {
      const int i = u.at[c];
      x[i] = coef * h[shared_pos[f[i]]];
      along += (u.a[i] / u.alpha) * x[i];
    }
    face_solve(u, n, x.data());
    for (int i = 0; i < n; ++i) z[i] += x[i] - u.a[i] * along;
  });
  return true;
}

// Slope dF and half curvature h2 of F along the step: F(W + t p) =
// F(W) + t dF + t^2 h2; pp = ||p||^2.
void step_model(const joint_problem& p, active_set& s, double& dF,
                double& h2, double& pp, double& dF_abs) {
  const int K = s.K, J = s.J;
  std::vector<double> slope(K), slope_abs(K), length(K), quad(K);
  for_each_unit(K, s.threads, [&](int k) {
    const std::vector<int>& f = s.free[k];
    const std::vector<double>& z = s.step[k];
    const int n = static_cast<int>(f.size());
    const double* G = s.G.data() + static_cast<std::size_t>(k) * J;
    double d = 0.0, d_abs = 0.0, zz = 0.0;
    for (int i = 0; i < n; ++i) {
      const double g = G[f[i]] - s.level[k];
      d += g * z[i];
      d_abs += std::fabs(g * z[i]);
      zz += z[i] * z[i];
    }
    slope[k] = d;
    slope_abs[k] = d_abs;
    length[k] = zz;
    const low_rank_factor* pooled = pooled_rows_of(s, k);
    quad[k] = pooled ? pooled_quad_form(*pooled, J, f, z.data())
                     : p.Q[k]->quad_form(f.data(), z.data(), n);
  });
  dF = pp = dF_abs = h2 = 0.0;
  for (int k = 0; k < K; ++k) {
    dF += slope[k];
    dF_abs += slope_abs[k];
    pp += length[k];
    h2 += quad[k];
  }
  if (s.lam > 0.0 && K > 1) {
    // the steps laid out as K x J weights (zero outside the faces), in
    // storage that is left all zero after each use
    std::vector<double> pbar(J, 0.0);
    std::vector<double>& dense = s.step_dense;
    dense.resize(static_cast<std::size_t>(K) * J, 0.0);
    for_each_unit(K, s.threads, [&](int k) {
      for (std::size_t i = 0; i < s.free[k].size(); ++i)
        dense[static_cast<std::size_t>(k) * J + s.free[k][i]] = s.step[k][i];
    });
    h2 += s.lam * mean_and_spread(dense.data(), K, J, pbar.data(), s.threads, [&](int k) {
      for (std::size_t i = 0; i < s.free[k].size(); ++i)
        dense[static_cast<std::size_t>(k) * J + s.free[k][i]] = 0.0;
    });
  }
}

// How many bent steps a blocked step tries.
const int max_halvings = 12;

// A unit's data rows (read in place, Q = scale R'R) times its weights, its
// step and ones on its face, made once for the tries of a bent step: a
// try's weights on the face are v - theta, v = w + t z, less v - theta at the
// indices it sets to zero, so that its product with the rows costs only
// those columns (or the ones it keeps, where fewer).
struct face_products {
  const double* R = nullptr;  // null: the unit's F is taken from its operator
  int r = 0;
  double scale = 1.0;
  std::vector<double> w, z, one;
};

void make_face_products(const joint_problem& p, const active_set& s,
                        const std::vector<double>& W, std::vector<face_products>& fp) {
  fp.assign(s.K, face_products());
  if (s.low_rank.empty()) return;
  for_each_unit(s.K, s.threads, [&](int k) {
    const low_rank_factor& lr = s.low_rank[k];
    if (!lr.view) return;  // set only to the operator's own rows
    int rows = 0;
    double scale = 1.0;
    const double* R = p.Q[k]->factor_rows(&rows, &scale);
    const std::vector<int>& f = s.free[k];
    const int n = static_cast<int>(f.size());
    face_products& u = fp[k];
    std::vector<double> wf(n);
    const double* w = W.data() + static_cast<std::size_t>(k) * s.J;
    for (int i = 0; i < n; ++i) wf[i] = w[f[i]];
    u.w.resize(rows);
    u.z.resize(rows);
    u.one.resize(rows);
    if (pooled_rows_of(s, k)) {
      // the same three sums from the pool, over all columns
      std::vector<double> full(3 * static_cast<std::size_t>(s.J), 0.0);
      const double* x[3] = {full.data(), full.data() + s.J, full.data() + 2 * s.J};
      for (int i = 0; i < n; ++i) {
        full[f[i]] = wf[i];
        full[s.J + f[i]] = s.step[k][i];
        full[2 * s.J + f[i]] = 1.0;
      }
      double* y[3] = {u.w.data(), u.z.data(), u.one.data()};
      pool_row_dots3(lr.pooled.data(), rows, s.J, x, y);
    } else {
      face_columns_times(R, rows, f.data(), wf.data(), s.step[k].data(), n, u.w.data(),
                         u.z.data(), u.one.data());
    }
    u.R = R;
    u.r = rows;
    u.scale = scale;
  });
}

// The threshold theta of the Euclidean projection of v (n values) onto the
// simplex, max(v - theta, 0) with theta = (sum of the values above theta -
// 1) / their count; `sum` is the sum of all n values in index order. theta
// is found by passes over the values still above it: each pass sums them in
// index order and drops those at or below the new theta, which only grows,
// until none drops (a few passes where most values stay, as on the faces of
// a bent step, where sorting them all would cost more). keep is scratch of
// n values.
double simplex_threshold(const double* v, int n, double sum, std::vector<int>& keep) {
  if (n <= 0) return 0.0;
  keep.resize(n);
  double theta = (sum - 1.0) / static_cast<double>(n);
  // (the kept indices are compacted without branches: which stay is data,
  // not a pattern a branch predictor could learn)
  int m = 0;
  for (int i = 0; i < n; ++i) {
    keep[m] = i;
    m += 0.0 < v[i] - theta ? 1 : 0;
  }
  int before = n;
  while (m > 0 && m < before) {
    double part = 0.0;
    for (int c = 0; c < m; ++c) part += v[keep[c]];
    theta = (part - 1.0) / static_cast<double>(m);
    before = m;
    int kept = 0;
    for (int c = 0; c < m; ++c) {
      const int i = keep[c];
      keep[kept] = i;
      kept += 0.0 < v[i] - theta ? 1 : 0;
    }
    m = kept;
  }
  return theta;
}

// F at the step bent onto the simplex at t, written to `out` (which holds W
// outside the faces): W + t p with each unit's free weights projected, its
// units' terms through their face products where made.
double bent_objective(const joint_problem& p, active_set& s, const std::vector<double>& W,
                      double t, const std::vector<face_products>& fp,
                      std::vector<double>& out) {
  const int K = s.K, J = s.J;
  std::vector<double> obj(K);
  if (static_cast<int>(s.bent_scratch.size()) != K) s.bent_scratch.resize(K);
  for_each_unit(K, s.threads, [&](int k) {
    const std::vector<int>& f = s.free[k];
    const std::vector<double>& z = s.step[k];
    const int n = static_cast<int>(f.size());
    bent_unit_scratch& b = s.bent_scratch[k];
    b.v.resize(n);
    b.projected.resize(n);
    b.kept.resize(n);
    b.dropped.resize(n);
    double* v = b.v.data();
    double* projected = b.projected.data();
    const double* w0 = W.data() + static_cast<std::size_t>(k) * J;
    double* w = out.data() + static_cast<std::size_t>(k) * J;
    double v_sum = 0.0;
    for (int i = 0; i < n; ++i) {
      v[i] = w0[f[i]] + t * z[i];
      v_sum += v[i];
    }
    const double theta = simplex_threshold(v, n, v_sum, b.keep);
    const face_products& u = fp[k];
    // The projected weights (a zero, negative or NaN difference gives +0,
    // never -0), their sum and, for the face products, which indices keep a
    // weight, the sum of their v and c_k' w, in one pass without branches:
    // an index at zero adds +0 to each sum, which leaves it as it is, so
    // that each is the sum over the kept indices in order.
    int n_kept = 0, n_dropped = 0;
    double projected_sum = 0.0, kept_sum = 0.0, lin = 0.0;
    const double* ck = p.c[k];
    int* kept = b.kept.data();
    int* dropped = b.dropped.data();
    for (int i = 0; i < n; ++i) {
      const double d = v[i] - theta;
      const bool stays = 0.0 < d;
      const double x = stays ? d : 0.0;
      projected[i] = x;
      projected_sum += x;
      kept_sum += stays ? v[i] : 0.0;
      lin += ck[f[i]] * x;
      kept[n_kept] = i;
      dropped[n_dropped] = i;
      n_kept += stays ? 1 : 0;
      n_dropped += stays ? 0 : 1;
    }
    // Where t z dwarfs the weights (a long step along a direction without
    // curvature), the projection's threshold swallows the 1 it subtracts
    // and may leave every weight at zero, off the simplex: such a try is
    // not a candidate (its F is taken as +Inf).
    if (!(std::fabs(projected_sum - 1.0) <= 1e-9)) {
      obj[k] = std::numeric_limits<double>::infinity();
      return;
    }
    for (int i = 0; i < n; ++i) w[f[i]] = projected[i];
    if (!u.R) {
      std::vector<double> val;
      std::vector<int> idx;
      positive_entries(w, J, idx, val);
      double lin_all = 0.0;
      for (std::size_t i = 0; i < idx.size(); ++i) lin_all += ck[idx[i]] * val[i];
      obj[k] = p.Q[k]->quad_form(idx.data(), val.data(), static_cast<int>(idx.size())) -
               2.0 * lin_all;
      return;
    }
    const int r = u.r;
    std::vector<double> x(r);
    if (n_dropped < n_kept) {
      // theta again, from the kept values: the last pass's sum, the same bits
      const double kept_theta = (kept_sum - 1.0) / static_cast<double>(n_kept);
      for (int a = 0; a < r; ++a) x[a] = (u.w[a] + t * u.z[a]) - kept_theta * u.one[a];
      // plus each dropped column times theta - v_i: less it times
      // v_i - theta, the same bits
      std::vector<const double*> cols(n_dropped);
      std::vector<double> ahead(n_dropped);
      for (int d = 0; d < n_dropped; ++d) {
        const int i = dropped[d];
        cols[d] = u.R + static_cast<std::size_t>(f[i]) * r;
        ahead[d] = v[i] - kept_theta;
      }
      less_columns(cols.data(), ahead.data(), n_dropped, r, x.data());
    } else {
      std::vector<int> idx(n_kept);
      std::vector<double> val(n_kept);
      for (int c = 0; c < n_kept; ++c) {
        idx[c] = f[kept[c]];
        val[c] = projected[kept[c]];
      }
      combine_columns(u.R, r, idx.data(), val.data(), n_kept, x.data());
    }
    double q = 0.0;
    for (int a = 0; a < r; ++a) q += x[a] * x[a];
    obj[k] = q * u.scale - 2.0 * lin;
  });
  double f = 0.0;
  for (int k = 0; k < K; ++k) f += obj[k];
  if (s.lam > 0.0) {
    f += s.lam * mean_and_spread(out.data(), K, J, s.wbar.data(), s.threads);
  }
  return f;
}

// Tries the steps bent onto the simplex at t_line, t_line / 2, ... (while
// above t_min) and moves W to the best of them when its F is below
// `beat`; the indices left at zero leave their faces.
bool take_bent_step(const joint_problem& p, active_set& s,
                    std::vector<double>& W, double t_line, double t_min,
                    double beat) {
  std::vector<double>& bent = s.bent;
  std::vector<double>& best_bent = s.best_bent;
  bool found = false;
  double best_fb = beat;
  double tb = t_line;
  std::vector<face_products> fp;
  make_face_products(p, s, W, fp);
  bent = W;
  best_bent = W;
  for (int halving = 0; halving < max_halvings && tb > t_min; ++halving, tb *= 0.5) {
    const double fb = bent_objective(p, s, W, tb, fp, bent);
    if (fb < best_fb) {
      best_fb = fb;
      best_bent.swap(bent);
      found = true;
    } else if (found) {
      break;
    }
  }
  if (!found) return false;
  W.swap(best_bent);
  leave_faces_at_zero(s, W);
  std::fill(s.rejected.begin(), s.rejected.end(), 0);
  return true;
}

// The largest |Q_k[j, j]|, each unit's on threads (a maximum does not
// depend on the order it is taken in).
double scale_of(const joint_problem& p, int threads) {
  const int K = static_cast<int>(p.Q.size());
  std::vector<double> unit_scale(K, 0.0);
  for_each_unit(K, threads, [&](int k) {
    double scale = 0.0;
    for (int j = 0; j < p.J; ++j) {
      const double d = std::fabs(p.Q[k]->diagonal(j));
      if (d > scale) scale = d;
    }
    unit_scale[k] = scale;
  });
  double scale = 0.0;
  for (int k = 0; k < K; ++k)
    if (unit_scale[k] > scale) scale = unit_scale[k];
  return scale > 0.0 ? scale : 1.0;
}

}  // namespace

// Threads only where every unit's operator allows it, and where the work
// per pass over the units outweighs starting the threads.
static int usable_threads(const joint_problem& p, int threads) {
  for (std::size_t k = 0; k < p.Q.size(); ++k)
    if (!p.Q[k]->thread_safe()) return 1;
  return threads_for_size(static_cast<double>(p.Q.size()) * p.J, threads);
}

void certify(const joint_problem& p, const double* W, double* gap,
             double* objective, double* unit_gap, double* unit_objective,
             int threads) {
  const int K = static_cast<int>(p.Q.size()), J = p.J;
  const int used = usable_threads(p, threads);
  std::vector<double> wbar(J, 0.0), gaps(K), objs(K);
  const double spread = p.lam > 0.0 ? mean_and_spread(W, K, J, wbar.data(), used) : 0.0;
  for_each_unit(K, used, [&](int k) {
    std::vector<double> Qw(J), G(J), val;
    std::vector<int> idx;
    const double* w = W + static_cast<std::size_t>(k) * J;
    objs[k] = unit_gradient(*p.Q[k], p.c[k], w, wbar.data(), p.lam, J, idx,
                            val, Qw.data(), G.data());
    double gw = 0.0, gmin = std::numeric_limits<double>::infinity();
    for (int j = 0; j < J; ++j) {
      gw += G[j] * w[j];
      if (G[j] < gmin) gmin = G[j];
    }
    gaps[k] = gw - gmin;
  });
  double total_gap = 0.0, total_obj = 0.0;
  for (int k = 0; k < K; ++k) {
    if (unit_gap) unit_gap[k] = gaps[k];
    if (unit_objective) unit_objective[k] = objs[k];
    total_gap += gaps[k];
    total_obj += objs[k];
  }
  if (p.lam > 0.0) total_obj += p.lam * spread;
  *gap = total_gap;
  *objective = total_obj;
}

// The factor a previous solve of the path left, taken over as the kept
// factor: it is checked against the shared weights, eps and the budget of
// every solve, like a factor of this solve's own.
static void take_memory(path_memory* memory, active_set& s) {
  if (!memory || !memory->kept) return;
  path_memory::held& h = *memory->kept;
  if (h.K == s.K && h.J == s.J) {
    std::swap(s.kept, h.system);
    s.kept.iterations = 0;
    // each unit's whole gram, where the last penalty value made it from
    // the same data
    // (the low-rank factors are set up by now; the grams, where held, are
    // one per unit, as are the factors)
    for (std::size_t k = 0; k < h.grams.size(); ++k) {
      low_rank_factor& lr = s.low_rank[k];
      if (lr.view && h.gram_of[k] == lr.view &&
          h.grams[k].size() == static_cast<std::size_t>(lr.r) * lr.r)
        lr.whole_gram.swap(h.grams[k]);
    }
    // the pool, where made from the same data
    bool same = h.pool.found && static_cast<int>(h.pool_of.size()) == s.K &&
                static_cast<int>(s.low_rank.size()) == s.K;
    for (int k = 0; same && k < s.K; ++k)
      same = s.low_rank[k].view && h.pool_of[k] == s.low_rank[k].view &&
             h.pool_rows_of[k] == s.low_rank[k].r;
    if (same) std::swap(s.pool, h.pool);
  }
  memory->clear();
}

// This solve's kept factor, left for the next value of the path.
static void leave_memory(path_memory* memory, active_set& s) {
  if (!memory) return;
  memory->clear();
  std::vector<const double*> gram_of(s.K, nullptr);
  std::vector<std::vector<double> > grams(s.K);
  bool any_gram = false;
  for (int k = 0; k < static_cast<int>(s.low_rank.size()); ++k) {
    low_rank_factor& lr = s.low_rank[k];
    if (!lr.view || lr.whole_gram.empty()) continue;
    gram_of[k] = lr.view;
    grams[k].swap(lr.whole_gram);
    any_gram = true;
  }
  const bool pool = s.pool.found && static_cast<int>(s.low_rank.size()) == s.K;
  if (!s.kept.valid && !any_gram && !pool) return;
  memory->kept.reset(new path_memory::held());
  path_memory::held& h = *memory->kept;
  h.K = s.K;
  h.J = s.J;
  if (s.kept.valid) std::swap(h.system, s.kept);
  h.gram_of.swap(gram_of);
  h.grams.swap(grams);
  if (pool) {
    std::swap(h.pool, s.pool);
    h.pool_of.resize(s.K);
    h.pool_rows_of.resize(s.K);
    for (int k = 0; k < s.K; ++k) {
      h.pool_of[k] = s.low_rank[k].view;
      h.pool_rows_of[k] = s.low_rank[k].r;
    }
  }
}

// Whether unit k's face starts with every weight free: asked for, and Q_k
// of rank at most J / 8 (its face systems go through the low-rank factor).
// Along the directions that Q_k leaves flat only the penalty curves the
// objective, and it pulls the unit toward the mean weights there: where
// these are most directions, the solution spreads over most weights, and
// from the sparse separate fits the face would grow over many solves, where
// dropping what the penalty does not want takes few (the bent steps drop
// many at once). Where the unit's own data fix a larger share, the solution
// stays sparser and growing the face is the cheaper way.
static bool opens_face(const active_set& s, const engine_options& opt, int k) {
  if (!opt.open_faces || s.low_rank.empty()) return false;
  const int r = s.low_rank[k].r;
  return r > 0 && r + 16 < s.J && 8 * r <= s.J;
}

// The relative residual to which the conjugate gradients solve the coupling
// system, given the relative gap. Far from the optimum (gap above 1e-7) an
// approximate step serves as well as the exact one: it still lowers the
// quadratic model, and it is taken with the exact line search of F along it.
// There the residual is 0.1 of the gap (at most 1e-2), which takes a few
// products where 1e-13 takes ten to twenty; closer in, the solves are exact
// (1e-13), as the certificate and the checks of the step need.
static double coupling_tolerance(double rel_gap) {
  if (!(rel_gap >= 1e-7)) return 1e-13;
  return std::min(1e-2, 0.1 * rel_gap);
}

// Calls opt.interrupt (Ctrl-C) on the first poll and then at most every
// 200 ms. The first poll counts too: a path is many calls, most of them
// shorter than the interval, and Ctrl-C must not wait for one that is longer.
class interrupt_poll {
 public:
  explicit interrupt_poll(const engine_options& opt) : opt_(opt) {}
  void operator()() {
    if (!opt_.interrupt) return;
    const clock::time_point now = clock::now();
    if (polled_ && now - last_ < std::chrono::milliseconds(200)) return;
    opt_.interrupt();
    polled_ = true;
    last_ = clock::now();
  }

 private:
  typedef std::chrono::steady_clock clock;
  const engine_options& opt_;
  bool polled_ = false;
  clock::time_point last_;
};

// The active-set method on all units at once.
static engine_result solve_faces(const joint_problem& p, std::vector<double>& W,
                                 const engine_options& opt) {
  const int K = static_cast<int>(p.Q.size()), J = p.J;
  active_set s;
  s.K = K;
  s.J = J;
  s.threads = usable_threads(p, opt.threads);
  s.lam = p.lam;
  s.coupled = p.lam > 0.0 && K > 1;
  s.free.assign(K, std::vector<int>());
  s.is_free.assign(static_cast<std::size_t>(K) * J, 0);
  s.rejected.assign(static_cast<std::size_t>(K) * J, 0);
  s.G.assign(static_cast<std::size_t>(K) * J, 0.0);
  s.Qw.assign(static_cast<std::size_t>(K) * J, 0.0);
  s.wbar.assign(J, 0.0);
  s.level.assign(K, 0.0);
  s.step.assign(K, std::vector<double>());
  s.factor.assign(K, unit_factor());
  const double scale = scale_of(p, s.threads);
  if (s.coupled) {
    // Low-rank factors pay off where a unit has few rows and many weights
    // free; the penalty must keep the diagonal of the face systems well
    // away from zero for the Woodbury solves to be accurate.
    s.low_rank.resize(K);
    if (p.lam >= 1e-8 * scale)
      for_each_unit(K, s.threads, [&](int k) {
        low_rank_factor& lr = s.low_rank[k];
        int rows = 0;
        double rows_scale = 1.0;
        const double* R = p.Q[k]->factor_rows(&rows, &rows_scale);
        if (R && rows < J) {
          // the operator's own factor, read in place
          lr.r = rows;
          lr.view = R;
          lr.root_scale = std::sqrt(rows_scale);
        } else {
          factor_low_rank(*p.Q[k], 1e-14, J / 4, lr);
        }
      });
    take_memory(opt.memory, s);
    if (p.lam >= 1e-8 * scale) pool_units_rows(s);
  }
  for_each_unit(K, s.threads, [&](int k) {
    const bool open = opens_face(s, opt, k);
    for (int j = 0; j < J; ++j)
      if (open || W[static_cast<std::size_t>(k) * J + j] > 0.0) add_free(s, k, j);
  });

  // The regularisation eps keeps each face's system positive definite where
  // Q is singular on the face; along a direction of zero curvature and
  // negative slope the regularised step is long and the ratio test stops it
  // at the face's boundary, which is where the minimum lies. eps is lowered
  // when the faces stop giving descent before the certificate is met.
  // eps never goes back below a value whose steps proved inaccurate.
  double eps_floor = 1e-16 * scale;
  double eps = 1e-10 * scale;
  const double price_tol = 1e-15 * scale;

  engine_result res;
  res.status = iteration_cap;
  res.iterations = 0;
  res.eps_changes = 0;
  evaluation ev;
  double best_gap = std::numeric_limits<double>::infinity();
  double best_F = std::numeric_limits<double>::infinity();
  std::vector<double> best_W;
  int since_best = 0;
  const int max_futile = 50;
  // Once the best gap seen is good enough, fewer futile iterations end the
  // solve: at large lam rounding, magnified by the penalty, keeps the gap
  // the steps can reach at about that size, and the iterations only trade
  // one such rounding for another.
  const int enough_futile = 8;
  bool face_done = false;
  bool truncate = true;
  interrupt_poll poll_interrupt(opt);
  for (int it = 0; it < opt.max_iter; ++it) {
    poll_interrupt();
    res.iterations = it + 1;
    evaluate(p, W, s, price_tol, ev);
    const double target = opt.gap_target * std::max(1.0, std::fabs(ev.objective));
    if (ev.gap <= target) {
      res.status = certified;
      break;
    }
    // Near the optimum, steps along directions that rounding cannot tell
    // from flat may raise the gap while F stays put: the best weights seen
    // are kept, and a solve that has lowered neither the gap nor F for a
    // while ends.
    const bool lower_F =
        ev.objective < best_F - 1e-14 * std::max(1.0, std::fabs(ev.objective));
    if (lower_F) best_F = ev.objective;
    const double enough = opt.gap_enough * std::max(1.0, std::fabs(best_F));
    // Once the best gap is good enough, only halving it counts as progress:
    // at the rounding floor the gap wanders by some per cent, and every new
    // low by a hair would start the count of futile iterations again.
    bool progress = lower_F || ev.gap == best_gap;
    if (ev.gap < best_gap) {
      if (!(best_gap <= enough) || ev.gap <= 0.5 * best_gap) progress = true;
      best_gap = ev.gap;
      best_W = W;
    }
    if (progress) {
      since_best = 0;
    } else if (++since_best > max_futile || (since_best > enough_futile && best_gap <= enough)) {
      res.status = stalled;
      break;
    }
    bool added = false;
    if (ev.price_part > 0.0 && (face_done || ev.price_part >= ev.face_part)) {
      for_each_unit(K, s.threads, [&](int k) {
        if (!ev.entering[k].empty()) add_to_face(s, k, ev.entering[k]);
      });
      added = true;
      face_done = false;
    } else if (face_done && ev.gap <= opt.gap_enough * std::max(1.0, std::fabs(ev.objective))) {
      // Good enough, and what is left is mostly rounding.
      res.status = stalled;
      break;
    } else if (face_done && truncate) {
      // The faces give no descent and no index can enter: the directions
      // the truncated solve leaves out may hold descent.
      truncate = false;
      face_done = false;
    } else if (face_done) {
      // Nor do they: only a smaller regularisation can help.
      if (eps <= eps_floor) {
        res.status = stalled;
        break;
      }
      eps = std::max(eps * 1e-2, eps_floor);
      face_done = false;
      ++res.eps_changes;
    }
    s.cg_tol = coupling_tolerance(ev.gap / std::max(1.0, std::fabs(ev.objective)));
    bool solved = false;
    while (!solved && eps <= scale) {
      solved = face_step(p, s, eps, truncate);
      if (!solved) eps *= 100.0;
    }
    if (!solved) {
      // Without the penalty a face system fails even with eps at the scale
      // of Q only when Q has a negative eigenvalue. With it, a failure
      // means that rounding swamps the systems (lam many orders above Q):
      // the solve ends there, with the best weights seen and their
      // certificate.
      if (!(p.lam > 0.0))
        throw std::runtime_error(
            "a unit's matrix is not positive semidefinite: the problem is not convex");
      res.status = stalled;
      break;
    }
    double dF, h2, pp, dF_abs;
    step_model(p, s, dF, h2, pp, dF_abs);
    // An exact step satisfies G'p = -2 (p'(H/2)p + eps ||p||^2), up to the
    // rounding of G'p itself. Where the face system is too ill-conditioned
    // for that to hold, the step is not to be trusted: a larger eps makes
    // the system better conditioned. A step solved approximately on
    // purpose (s.inexact) is not held to it.
    const double exact_slope = -2.0 * (h2 + eps * pp);
    const double negligible = 1e-15 * std::max(1.0, std::fabs(ev.objective));
    if (!s.inexact && !(std::fabs(dF - exact_slope) <=
          1e-6 * std::fabs(exact_slope) + 1e-12 * dF_abs)) {
      // A slope lost in rounding means the faces are done, not that the
      // system is ill-conditioned: unless the faces' part of the gap is
      // still above the target. Then the step is too small for its slope
      // to show in rounding only because the system solved is too stiff
      // for the face's flat directions (a lone unit of low rank), and a
      // larger eps lets the steps take up the gap.
      if ((!(std::fabs(exact_slope) > negligible) || !(std::fabs(dF) > negligible)) &&
          !(ev.face_part > target)) {
        face_done = true;
        continue;
      }
      if (eps < 1e-4 * scale) {
        eps *= 100.0;
        eps_floor = std::max(eps_floor, eps);
        ++res.eps_changes;
        continue;
      }
    }
    if (!(dF < 0.0)) {
      face_done = true;
      continue;
    }
    // Ratio test; an index that has just entered and would leave at once is
    // turned away for now instead of taking a null step.
    // Each unit's first smallest ratio, then the units' in unit order: the
    // first smallest of all, as one pass over the units would find it.
    std::vector<double> unit_bound(K, std::numeric_limits<double>::infinity());
    std::vector<int> unit_block(K, -1);
    std::vector<char> unit_turned(K, 0);
    for_each_unit(K, s.threads, [&](int k) {
      const std::vector<int>& f = s.free[k];
      const std::vector<double>& z = s.step[k];
      const double* w = W.data() + static_cast<std::size_t>(k) * J;
      for (std::size_t i = 0; i < f.size(); ++i) {
        if (!(z[i] < 0.0)) continue;
        if (!(w[f[i]] > 0.0)) {
          s.rejected[static_cast<std::size_t>(k) * J + f[i]] = 1;
          unit_turned[k] = 1;
          continue;
        }
        const double t = w[f[i]] / -z[i];
        if (t < unit_bound[k]) {
          unit_bound[k] = t;
          unit_block[k] = f[i];
        }
      }
    });
    double t_bound = std::numeric_limits<double>::infinity();
    int block_k = -1, block_j = -1;
    bool turned_away = false;
    for (int k = 0; k < K; ++k) {
      if (unit_turned[k]) turned_away = true;
      if (unit_bound[k] < t_bound) {
        t_bound = unit_bound[k];
        block_k = k;
        block_j = unit_block[k];
      }
    }
    const double t_line = h2 > 0.0 ? -dF / (2.0 * h2)
                                   : std::numeric_limits<double>::infinity();
    // An index that has just entered with a step below zero would leave at
    // once. The step bent onto the simplex keeps it at zero and moves the
    // rest: taken when it lowers F, it saves the solve that turning the
    // index away would cost.
    if (turned_away && std::isfinite(t_line) &&
        take_bent_step(p, s, W, t_line, 0.0, ev.objective)) {
      face_done = false;
      continue;
    }
    if (turned_away) {
      for_each_unit(K, s.threads, [&](int k) {
        const std::size_t off = static_cast<std::size_t>(k) * J;
        keep_in_face(s, k, [&](int j) { return !s.rejected[off + j] || W[off + j] > 0.0; });
      });
      face_done = false;
      continue;
    }
    const bool blocked = t_bound <= t_line;
    const double t = blocked ? t_bound : t_line;
    if (!(t > 0.0) || !std::isfinite(t)) {
      face_done = true;
      continue;
    }
    // Where the ratio test stops the step early, steps bent onto the
    // simplex (each unit's weights after the step t_line, t_line / 2, ...,
    // projected) may drop many indices at once, where the stopped step
    // drops one: the best of them is taken when it lowers F further than
    // the stopped step does. On wide faces far from their optimum this
    // saves most of the one-index steps.
    if (blocked && std::isfinite(t_line) &&
        take_bent_step(p, s, W, t_line, t, ev.objective + t * dF + t * t * h2)) {
      face_done = false;
      continue;
    }
    // Keep each unit on the simplex as exactly as rounding allows: the
    // steps sum to zero only up to rounding, and at large lam the gradient
    // magnifies any drift.
    for_each_unit(K, s.threads, [&](int k) {
      const std::vector<int>& f = s.free[k];
      const std::vector<double>& z = s.step[k];
      double* w = W.data() + static_cast<std::size_t>(k) * J;
      for (std::size_t i = 0; i < f.size(); ++i) w[f[i]] += t * z[i];
      if (blocked && k == block_k) w[block_j] = 0.0;
      leave_unit_face_at_zero(s, W, k);
      const double total = sum_of(w, J);
      if (total > 0.0 && total != 1.0)
        for (int j = 0; j < J; ++j) w[j] /= total;
    });
    std::fill(s.rejected.begin(), s.rejected.end(), 0);
    // A full step whose gain is lost in rounding leaves the faces as they
    // are: the next iteration prices instead.
    const double gain = -(t * dF + t * t * h2);
    face_done = !blocked && !added &&
                !(gain > 1e-16 * std::max(1.0, std::fabs(ev.objective)));
  }
  // Each unit's weights are put back on the simplex exactly as far as
  // rounding allows, then certified as returned. At large lam that
  // rescaling alone can move the certificate by a few per cent (the
  // penalty's gradient magnifies it): where every unit's weights already
  // summed to one up to rounding and the rescaling makes the certificate
  // worse, they are returned as they were. (A unit whose weights have all
  // but vanished is only put back on the simplex by the rescaling.)
  if (res.status != certified && !best_W.empty()) {
    evaluate(p, W, s, price_tol, ev);
    if (best_gap < ev.gap) W.swap(best_W);
  }
  std::vector<double> as_found;
  bool near_one = true;
  for (int k = 0; k < K; ++k) {
    double* w = W.data() + static_cast<std::size_t>(k) * J;
    const double total = sum_of(w, J);
    if (total > 0.0 && total != 1.0) {
      if (as_found.empty()) as_found = W;
      if (!(std::fabs(total - 1.0) <= 1e-12)) near_one = false;
      for (int j = 0; j < J; ++j) w[j] /= total;
    }
  }
  if (!near_one) std::vector<double>().swap(as_found);
  if (s.coupled) leave_memory(opt.memory, s);
  res.factorisations = s.factorisations;
  certify(p, W.data(), &res.gap, &res.objective, nullptr, nullptr, s.threads);
  if (!as_found.empty()) {
    double gap, objective;
    certify(p, as_found.data(), &gap, &objective, nullptr, nullptr, s.threads);
    if (gap < res.gap) {
      W.swap(as_found);
      res.gap = gap;
      res.objective = objective;
    }
  }
  return res;
}

// Without the penalty the units do not interact, and solving them together
// makes every unit pay for each step of the slowest. Each is solved on its
// own instead, on threads where there are several, to the joint target
// relative to its own objective. The units' gaps then add up to the target
// relative to the sum of their objectives' sizes; the joint certificate is
// checked, and where it is not met (objectives that differ in sign or are
// small) the joint solve goes on from those weights. Units are taken in batches of a few per
// thread, so that Ctrl-C is checked between batches on the calling thread.
static engine_result solve_separately(const joint_problem& p, std::vector<double>& W,
                                      const engine_options& opt) {
  const int K = static_cast<int>(p.Q.size()), J = p.J;
  const int threads = usable_threads(p, opt.threads);
  engine_options unit_opt;
  unit_opt.gap_target = opt.gap_target;
  unit_opt.max_iter = opt.max_iter;
  unit_opt.threads = 1;
  std::vector<engine_result> res(K);
  const int batch = 4 * threads;
  interrupt_poll poll_interrupt(opt);
  for (int from = 0; from < K; from += batch) {
    poll_interrupt();
    const int n = std::min(batch, K - from);
    for_each_unit(n, threads, [&](int i) {
      const int k = from + i;
      joint_problem unit;
      unit.Q.assign(1, p.Q[k]);
      unit.c.assign(1, p.c[k]);
      unit.J = J;
      unit.lam = 0.0;
      std::vector<double> w(W.begin() + static_cast<std::ptrdiff_t>(k) * J,
                            W.begin() + static_cast<std::ptrdiff_t>(k + 1) * J);
      res[k] = solve_faces(unit, w, unit_opt);
      std::copy(w.begin(), w.end(), W.begin() + static_cast<std::ptrdiff_t>(k) * J);
    });
  }
  engine_result out;
  out.status = certified;
  out.iterations = 0;
  out.eps_changes = 0;
  for (int k = 0; k < K; ++k) {
    out.iterations += res[k].iterations;
    out.eps_changes += res[k].eps_changes;
    if (res[k].status > out.status) out.status = res[k].status;
  }
  certify(p, W.data(), &out.gap, &out.objective, nullptr, nullptr, threads);
  if (out.gap <= opt.gap_target * std::max(1.0, std::fabs(out.objective))) {
    out.status = certified;
    return out;
  }
  engine_result rest = solve_faces(p, W, opt);
  rest.iterations += out.iterations;
  rest.eps_changes += out.eps_changes;
  return rest;
}

engine_result solve_joint(const joint_problem& p, std::vector<double>& W,
                          const engine_options& opt) {
  if (!(p.lam > 0.0) && p.Q.size() > 1) return solve_separately(p, W, opt);
  return solve_faces(p, W, opt);
}

}  // namespace tavlorn
