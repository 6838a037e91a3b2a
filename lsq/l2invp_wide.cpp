// AVX2 kernels of the blocked inversion.  This file alone is built for AVX2;
// the inversion calls it only when the processor reports AVX2.  Separate
// multiplies and adds (no FMA), so the bits are those of the baseline.
#include "l2invp_kernels.h"

#include <immintrin.h>

namespace relgrav {
namespace inversion {

namespace {
struct Avx2Lanes {
    typedef __m256d T;
    enum { n = 4 };
    static T load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, T v) { _mm256_storeu_pd(p, v); }
    static T splat(double x) { return _mm256_set1_pd(x); }
    static T mul(T a, T b) { return _mm256_mul_pd(a, b); }
    static T add(T a, T b) { return _mm256_add_pd(a, b); }
};
}  // namespace

const Kernels wideKernels = kernelsFor<Avx2Lanes, 2>();

}  // namespace inversion
}  // namespace relgrav
