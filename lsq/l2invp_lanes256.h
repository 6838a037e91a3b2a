// Four doubles a vector: the lanes of the AVX2 kernels and the half-width
// lanes of the AVX-512 ones.  Included only by the files built for those
// instruction sets.  Separate multiplies and adds, never fused.  Internal
// linkage: each including file is compiled for its own instruction set, so
// the linker must not merge their copies of these functions.
#ifndef RELGRAV_LSQ_L2INVP_LANES256_H
#define RELGRAV_LSQ_L2INVP_LANES256_H

#include <immintrin.h>

namespace relgrav {
namespace inversion {
namespace {

struct Lanes256 {
    typedef __m256d T;
    enum { n = 4 };
    static T load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, T v) { _mm256_storeu_pd(p, v); }
    static T splat(double x) { return _mm256_set1_pd(x); }
    static T mul(T a, T b) { return _mm256_mul_pd(a, b); }
    static T add(T a, T b) { return _mm256_add_pd(a, b); }
    static T withLane(T v, int lane, double x) {
        const __m256i only = _mm256_cmpeq_epi64(_mm256_set1_epi64x(lane), _mm256_setr_epi64x(0, 1, 2, 3));
        return _mm256_blendv_pd(v, _mm256_set1_pd(x), _mm256_castsi256_pd(only));
    }
};

}  // namespace
}  // namespace inversion
}  // namespace relgrav

#endif
