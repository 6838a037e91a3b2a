// AVX-512 kernels of the blocked inversion.  This file alone is built for
// AVX-512F; the inversion calls it only when the processor reports it and the
// operating system saves the 512-bit registers.  Separate multiplies and adds
// (no FMA), so the bits are those of the baseline.  A vector of eight spans
// two chunks of the panels, joined from two 256-bit loads; single chunks take
// 256-bit vectors.  Tiles of eight rows by 24 columns keep 24 sums in
// registers, and every factor loaded serves eight rows.
#include "l2invp_kernels.h"
#include "l2invp_lanes256.h"

#include <immintrin.h>

namespace relgrav {
namespace inversion {

namespace {
struct Avx512Lanes {
    typedef __m512d T;
    typedef Lanes256 Half;
    enum { n = 8 };
    static T load(const double* p) { return _mm512_loadu_pd(p); }
    static T loadPair(const double* low, const double* high) {
        const __m512d l = _mm512_castpd256_pd512(_mm256_loadu_pd(low));
        return _mm512_mask_insertf64x4(l, 0xFF, l, _mm256_loadu_pd(high), 1);
    }
    static void store(double* p, T v) { _mm512_storeu_pd(p, v); }
    static T splat(double x) { return _mm512_set1_pd(x); }
    static T mul(T a, T b) { return _mm512_mul_pd(a, b); }
    static T add(T a, T b) { return _mm512_add_pd(a, b); }
};
}  // namespace

const Kernels avx512Kernels = kernelsFor<Avx512Lanes, 6, 2>();

}  // namespace inversion
}  // namespace relgrav
