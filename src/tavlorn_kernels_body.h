// Body of one kernel set, included once per instruction set by
// tavlorn_kernels.cpp inside that set's namespace, after the macros below are
// defined for it:
//   KV            vector type, KW lanes
//   K_LOAD(p)     unaligned load, K_STORE(p, v) unaligned store
//   K_SET1(x)     broadcast, K_ZERO() all +0
//   K_ADD K_SUB K_MUL K_DIV   lane-wise arithmetic, each rounded once
//   K_ABS(v)      |v|
//   K_MAX_KEEP(a, acc)   a where a > acc, else acc (so a NaN a keeps acc)
//   K_POS_OR_ZERO(v)     v where 0 < v, else +0
//   K_GT_BITS(a, b)      bit i set when lane i of a > lane i of b
//   K_NAN_BITS(v)        bit i set when lane i is NaN
//   K_EQ_BITS(a, b)      bit i set when lane i of a == lane i of b
//   K_POPCOUNT(bits)     number of bits set
//   K_HAS_MASK    1 when the set has masked loads and stores: K_MASK_T,
//                 K_MASK(r) (the first r lanes), K_MLOAD(mask, p) (masked-off
//                 lanes read as +0 and touch no memory), K_MSTORE(p, mask, v)
// Remainders narrower than a vector run the same operations in scalar code,
// so every element gets the same bits whichever part of the loop serves it.
// No include guard: this text is meant to be included several times.

// One pass over s for B columns: every s_j takes the B products in column
// order. FIRST starts the sums from +0 instead of reading s.
template <int B, bool FIRST>
static inline void matvec_block(const double* const* col, const double* v,
                                std::size_t n, double* s) {
  // B is a compile-time constant: the loops over b unroll, keeping the
  // column pointers and the broadcast values in registers.
  const double* cp[B];
  KV vb[B];
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) {
    cp[b] = col[b];
    vb[b] = K_SET1(v[b]);
  }
  std::size_t j = 0;
  for (; j + KW <= n; j += KW) {
    KV a = FIRST ? K_ZERO() : K_LOAD(s + j);
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) a = K_ADD(a, K_MUL(K_LOAD(cp[b] + j), vb[b]));
    K_STORE(s + j, a);
  }
#if K_HAS_MASK
  if (j < n) {
    const K_MASK_T mask = K_MASK(n - j);
    KV a = FIRST ? K_ZERO() : K_MLOAD(mask, s + j);
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b)
      a = K_ADD(a, K_MUL(K_MLOAD(mask, cp[b] + j), vb[b]));
    K_MSTORE(s + j, mask, a);
    return;
  }
#endif
  for (; j < n; ++j) {
    double a = FIRST ? 0.0 : s[j];
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) {
      const double p = cp[b][j] * v[b];
      a = a + p;
    }
    s[j] = a;
  }
}

template <bool FIRST>
static inline void matvec_rest(const double* const* col, const double* v,
                               std::size_t B, std::size_t n, double* s) {
  switch (B) {
    case 1: matvec_block<1, FIRST>(col, v, n, s); break;
    case 2: matvec_block<2, FIRST>(col, v, n, s); break;
    case 3: matvec_block<3, FIRST>(col, v, n, s); break;
    case 4: matvec_block<4, FIRST>(col, v, n, s); break;
    case 5: matvec_block<5, FIRST>(col, v, n, s); break;
    case 6: matvec_block<6, FIRST>(col, v, n, s); break;
    case 7: matvec_block<7, FIRST>(col, v, n, s); break;
    default: matvec_block<8, FIRST>(col, v, n, s); break;
  }
}

// All rows in registers at once, for n up to 8 vectors, or 16 on the set
// with masks (plus a remainder):
// every column adds its product to T accumulators, so s is written once and
// the column loop carries no loads or stores of s.
template <int T>
static inline void matvec_rows(const double* Q, std::size_t n, std::size_t ld,
                               const int* cols, const double* v, std::size_t m,
                               double* s) {
  KV acc[T];
#pragma GCC unroll 16
  for (int t = 0; t < T; ++t) acc[t] = K_ZERO();
  const std::size_t full = static_cast<std::size_t>(T) * KW;
#if K_HAS_MASK
  const std::size_t rest = n - full;
  const K_MASK_T mask = K_MASK(rest);
  KV acc_rest = K_ZERO();
  for (std::size_t i = 0; i < m; ++i) {
    const double* col = Q + static_cast<std::size_t>(cols[i]) * ld;
    const KV vb = K_SET1(v[i]);
#pragma GCC unroll 16
    for (int t = 0; t < T; ++t)
      acc[t] = K_ADD(acc[t], K_MUL(K_LOAD(col + t * KW), vb));
    if (rest != 0)
      acc_rest = K_ADD(acc_rest, K_MUL(K_MLOAD(mask, col + full), vb));
  }
  if (rest != 0) K_MSTORE(s + full, mask, acc_rest);
#else
  for (std::size_t i = 0; i < m; ++i) {
    const double* col = Q + static_cast<std::size_t>(cols[i]) * ld;
    const KV vb = K_SET1(v[i]);
#pragma GCC unroll 16
    for (int t = 0; t < T; ++t)
      acc[t] = K_ADD(acc[t], K_MUL(K_LOAD(col + t * KW), vb));
  }
  for (std::size_t j = full; j < n; ++j) {
    double a = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      const double p = Q[j + static_cast<std::size_t>(cols[i]) * ld] * v[i];
      a = a + p;
    }
    s[j] = a;
  }
#endif
#pragma GCC unroll 16
  for (int t = 0; t < T; ++t) K_STORE(s + t * KW, acc[t]);
}

static void matvec(const double* Q, std::size_t n, std::size_t ld,
                   const int* cols, const double* v, std::size_t m, double* s) {
  if (m == 0) {
    for (std::size_t j = 0; j < n; ++j) s[j] = 0.0;
    return;
  }
  switch (n / KW) {
    case 0: matvec_rows<0>(Q, n, ld, cols, v, m, s); return;
    case 1: matvec_rows<1>(Q, n, ld, cols, v, m, s); return;
    case 2: matvec_rows<2>(Q, n, ld, cols, v, m, s); return;
    case 3: matvec_rows<3>(Q, n, ld, cols, v, m, s); return;
    case 4: matvec_rows<4>(Q, n, ld, cols, v, m, s); return;
    case 5: matvec_rows<5>(Q, n, ld, cols, v, m, s); return;
    case 6: matvec_rows<6>(Q, n, ld, cols, v, m, s); return;
    case 7: matvec_rows<7>(Q, n, ld, cols, v, m, s); return;
#if K_HAS_MASK
    // The set with masks has 32 vector registers: up to 15 accumulators
    // (plus the masked remainder) stay in registers.
    case 8: matvec_rows<8>(Q, n, ld, cols, v, m, s); return;
    case 9: matvec_rows<9>(Q, n, ld, cols, v, m, s); return;
    case 10: matvec_rows<10>(Q, n, ld, cols, v, m, s); return;
    case 11: matvec_rows<11>(Q, n, ld, cols, v, m, s); return;
    case 12: matvec_rows<12>(Q, n, ld, cols, v, m, s); return;
    case 13: matvec_rows<13>(Q, n, ld, cols, v, m, s); return;
    case 14: matvec_rows<14>(Q, n, ld, cols, v, m, s); return;
    case 15: matvec_rows<15>(Q, n, ld, cols, v, m, s); return;
#endif
    default: break;
  }
  // Larger n: eight columns per pass over s, which stays in the first-level
  // cache while eight column streams are read once each.
  const double* col[8];
  std::size_t i = 0;
  bool first = true;
  while (i < m) {
    const std::size_t B = (m - i < 8) ? (m - i) : 8;
    for (std::size_t b = 0; b < B; ++b)
      col[b] = Q + static_cast<std::size_t>(cols[i + b]) * ld;
    if (first)
      matvec_rest<true>(col, v + i, B, n, s);
    else
      matvec_rest<false>(col, v + i, B, n, s);
    first = false;
    i += B;
  }
}

static bool gradient_step(const double* s, const double* c, const double* y,
                          const double* w_ref, double two_lam, bool penalised,
                          double step, std::size_t n, double* z) {
  const KV st = K_SET1(step);
  unsigned nan_bits = 0;
  std::size_t j = 0;
  if (penalised) {
    const KV tl = K_SET1(two_lam);
    for (; j + KW <= n; j += KW) {
      const KV r = K_SUB(K_LOAD(s + j), K_LOAD(c + j));
      KV g = K_ADD(r, r);
      const KV yj = K_LOAD(y + j);
      g = K_ADD(K_MUL(K_SUB(yj, K_LOAD(w_ref + j)), tl), g);
      const KV zj = K_SUB(yj, K_MUL(g, st));
      K_STORE(z + j, zj);
      nan_bits |= K_NAN_BITS(zj);
    }
  } else {
    for (; j + KW <= n; j += KW) {
      const KV r = K_SUB(K_LOAD(s + j), K_LOAD(c + j));
      const KV g = K_ADD(r, r);
      const KV zj = K_SUB(K_LOAD(y + j), K_MUL(g, st));
      K_STORE(z + j, zj);
      nan_bits |= K_NAN_BITS(zj);
    }
  }
  bool any_nan = nan_bits != 0;
  for (; j < n; ++j) {
    const double r = s[j] - c[j];
    double g = r + r;
    if (penalised) {
      const double pen = (y[j] - w_ref[j]) * two_lam;
      g = pen + g;
    }
    const double gs = g * step;
    const double zj = y[j] - gs;
    z[j] = zj;
    if (zj != zj) any_nan = true;
  }
  return any_nan;
}

static double theta(const double* u, const double* p, const double* ks,
                    std::size_t n) {
  // The largest passing k is wanted, so the scan runs from the top and stops
  // at the first pass; each tested theta_k is the same quotient either way.
  const std::size_t vec_end = n - n % KW;
  for (std::size_t k = n; k > vec_end; --k) {
    const std::size_t i = k - 1;
    const double t = (p[i] - 1.0) / ks[i];
    if (0.0 < u[i] - t) return t;
  }
  const KV one = K_SET1(1.0);
  const KV zero = K_ZERO();
  for (std::size_t k = vec_end; k >= KW; k -= KW) {
    const std::size_t i0 = k - KW;
    const KV t = K_DIV(K_SUB(K_LOAD(p + i0), one), K_LOAD(ks + i0));
    const unsigned bits = K_GT_BITS(K_SUB(K_LOAD(u + i0), t), zero);
    if (bits != 0) {
      int hi = KW - 1;
      while (!((bits >> hi) & 1u)) --hi;
      const std::size_t i = i0 + static_cast<std::size_t>(hi);
      return (p[i] - 1.0) / ks[i];
    }
  }
  return 0.0;
}

static double update(const double* z, double theta_value, double beta,
                     const double* x_old, std::size_t n, double* x,
                     double* y, std::size_t* zeros) {
  const KV th = K_SET1(theta_value);
  const KV be = K_SET1(beta);
  const KV zero = K_ZERO();
  KV acc = K_ZERO();
  std::size_t n_zero = 0;
  std::size_t j = 0;
  for (; j + KW <= n; j += KW) {
    const KV xj = K_POS_OR_ZERO(K_SUB(K_LOAD(z + j), th));
    K_STORE(x + j, xj);
    const KV d = K_SUB(xj, K_LOAD(x_old + j));
    const KV yj = K_ADD(K_MUL(d, be), xj);
    K_STORE(y + j, yj);
    acc = K_MAX_KEEP(K_ABS(d), acc);
    n_zero += static_cast<std::size_t>(K_POPCOUNT(K_EQ_BITS(yj, zero)));
  }
  double lanes[KW];
  K_STORE(lanes, acc);
  double diff = 0.0;
  for (int l = 0; l < KW; ++l)
    if (lanes[l] > diff) diff = lanes[l];
  for (; j < n; ++j) {
    const double dz = z[j] - theta_value;
    const double xj = (0.0 < dz) ? dz : 0.0;
    x[j] = xj;
    const double d = xj - x_old[j];
    const double db = d * beta;
    const double yj = db + xj;
    y[j] = yj;
    const double ad = std::fabs(d);
    if (ad > diff) diff = ad;
    n_zero += (yj == 0.0) ? 1 : 0;
  }
  *zeros = n_zero;
  return diff;
}

static bool all_finite(const double* x, std::size_t n) {
  // x - x is +0 for finite x and NaN for infinite or NaN x.
  unsigned nan_bits = 0;
  std::size_t j = 0;
  for (; j + KW <= n; j += KW) {
    const KV v = K_LOAD(x + j);
    nan_bits |= K_NAN_BITS(K_SUB(v, v));
  }
  for (; j < n; ++j) {
    const double d = x[j] - x[j];
    if (d != d) return false;
  }
  return nan_bits == 0;
}

static const tavlorn::kernels::ops kernel_set = {matvec, gradient_step, theta,
                                                 update, all_finite};
