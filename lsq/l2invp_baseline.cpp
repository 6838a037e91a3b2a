// Baseline kernels of the blocked inversion: SSE2 where the target has it
// (every x86-64, and i686 as this library builds it), plain doubles elsewhere.
#include "l2invp_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace relgrav {
namespace inversion {

#if defined(__SSE2__)
namespace {
struct Sse2Lanes {
    typedef __m128d T;
    enum { n = 2 };
    static T load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, T v) { _mm_storeu_pd(p, v); }
    static T splat(double x) { return _mm_set1_pd(x); }
    static T mul(T a, T b) { return _mm_mul_pd(a, b); }
    static T add(T a, T b) { return _mm_add_pd(a, b); }
    static T withLane(T v, int lane, double x) {
        if (lane == 0) return _mm_move_sd(v, _mm_set_sd(x));
        if (lane == 1) return _mm_shuffle_pd(v, _mm_set1_pd(x), 0);
        return v;
    }
};
}  // namespace
const Kernels baselineKernels = kernelsFor<Sse2Lanes, 1>();
#else
const Kernels baselineKernels = kernelsFor<ScalarLanes, 1>();
#endif

}  // namespace inversion
}  // namespace relgrav
