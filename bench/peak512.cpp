// The peak loops with AVX-512: 32 vector registers, so 12 multiply and 12
// add chains, or 24 fused ones, beside the two constants.  Built for
// AVX-512F; called only when the processor has it.
#include <immintrin.h>

#include "peak_chains.h"

namespace {
struct L {
    typedef __m512d T;
    static T splat(double v) { return _mm512_set1_pd(v); }
    static T mul(T a, T b) { return _mm512_mul_pd(a, b); }
    static T add(T a, T b) { return _mm512_add_pd(a, b); }
    static T fma(T a, T b, T d) { return _mm512_fmadd_pd(a, b, d); }
    static double low(T v) { return _mm512_cvtsd_f64(v); }
};
}  // namespace

RELGRAV_PEAK_LOOPS(relgrav_bench_separate512, RELGRAV_CHAINS_12, RELGRAV_CHAINS_12, relgrav_bench_fused512,
                   RELGRAV_CHAINS_24)
