// The peak loops with AVX2: 16 vector registers, so 6 multiply and 8 add
// chains (a run of 7 and 7 kept the adders less busy), or 12 fused ones,
// beside the two constants.  Built for AVX2 and FMA; called only when the
// processor has them.
#include <immintrin.h>

#include "peak_chains.h"

namespace {
struct L {
    typedef __m256d T;
    static T splat(double v) { return _mm256_set1_pd(v); }
    static T mul(T a, T b) { return _mm256_mul_pd(a, b); }
    static T add(T a, T b) { return _mm256_add_pd(a, b); }
    static T fma(T a, T b, T d) { return _mm256_fmadd_pd(a, b, d); }
    static double low(T v) { return _mm256_cvtsd_f64(v); }
};
}  // namespace

RELGRAV_PEAK_LOOPS(relgrav_bench_separate256, RELGRAV_CHAINS_6, RELGRAV_CHAINS_8, relgrav_bench_fused256,
                   RELGRAV_CHAINS_12)
