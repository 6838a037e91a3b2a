// AVX-512 kernels of the blocked inversion.  This file alone is built for
// AVX-512F; the inversion calls it only when the processor reports it and the
// operating system saves the 512-bit registers.  Separate multiplies and adds
// (no FMA), so the bits are those of the baseline.  A vector of eight is one
// step of one panel chunk, a single aligned load with no shuffle; single
// units of four columns take 256-bit vectors.  Tiles of eight rows by 24
// columns keep 24 sums in registers, and every factor loaded serves eight
// rows.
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

const Kernels avx512Kernels = kernelsFor<Avx512Lanes, 6, 2>();

}  // namespace inversion
}  // namespace relgrav
