// L2MIFE: standard deviations (unit variance factor) and correlations of a
// block of consecutive unknowns, read from the cofactor matrix.
#include <cmath>
#include <cstdint>

#include "lsq.h"

namespace relgrav {

// Takes the sigma of row k first, then its correlations with the earlier rows of the block, whose
// sigmas are ready by then.
void L2MIFE(const int32_t* firstIndex, const int32_t* blockSize, const double* matrix,
            double* sigmas, double* correlations, int32_t* errorCode) {
    const int64_t i0 = *firstIndex;
    const int64_t m = *blockSize;
    for (int64_t k = 0; k < m; ++k) sigmas[k] = 0.0;
    if (m > 1) {
        const int64_t pairs = m * (m - 1) / 2;
        for (int64_t c = 0; c < pairs; ++c) correlations[c] = 1e60;
    }
    if (kernelAnsweredWithStoredError(errorCode)) return;
    if (kernel.kernelState != kKernelSolved) {
        *errorCode = kKernelNotSolvedSigmas;
        return;
    }
    // The 64-bit copies keep i0 + m - 1 from overflowing.
    if (m < 1 || i0 < 1 || i0 + m - 1 > kernel.maxIndexUsed) {
        *errorCode = kKernelBadIndex;
        return;
    }
    int64_t c = 0;
    for (int64_t k = 1; k <= m; ++k) {
        const int64_t row = i0 + k - 1;
        const double d = matrix[diagonalPosition(row) - 1];
        // A negative or NaN cofactor leaves sigma at 0.0, which fails the test on both and so
        // leaves 1e60 in its correlations.
        if (d >= 0.0) sigmas[k - 1] = std::sqrt(d);
        // c runs on across rows: with i0 = 4, k = 3 and l = 1, element (6, 4) at position 19 goes
        // to correlations[1].
        for (int64_t l = 1; l < k; ++l, ++c) {
            const double both = sigmas[k - 1] * sigmas[l - 1];
            if (both > 1e-60) correlations[c] = matrix[packedPosition(row, i0 + l - 1) - 1] / both;
        }
    }
    *errorCode = kKernelOk;
}

}  // namespace relgrav
