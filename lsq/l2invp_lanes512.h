// Eight doubles a vector: the lanes of the AVX-512 kernels.  Included only by
// files built for AVX-512F.  Separate multiplies and adds, never fused.
// Internal linkage, for the same reason as the four-lane type.
#ifndef RELGRAV_LSQ_L2INVP_LANES512_H
#define RELGRAV_LSQ_L2INVP_LANES512_H

#include <immintrin.h>

#include "l2invp_lanes256.h"

namespace relgrav {
namespace inversion {
namespace {

struct Avx512Lanes {
    typedef __m512d T;
    typedef Lanes256 Half;
    enum { n = 8 };
    static T load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, T v) { _mm512_storeu_pd(p, v); }
    static T splat(double x) { return _mm512_set1_pd(x); }
    static T mul(T a, T b) { return _mm512_mul_pd(a, b); }
    static T add(T a, T b) { return _mm512_add_pd(a, b); }
    static T withLane(T v, int lane, double x) {
        const __mmask8 only = static_cast<__mmask8>(lane >= 0 && lane < 8 ? 1u << lane : 0u);
        return _mm512_mask_mov_pd(v, only, _mm512_set1_pd(x));
    }
};

}  // namespace
}  // namespace inversion
}  // namespace relgrav

#endif
