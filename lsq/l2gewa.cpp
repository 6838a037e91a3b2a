// L2GEWA: bilinear form of a sparse row with the cofactor matrix, the left
// factor cut to the row's first leadingCount entries.
#include <cstdint>

#include "lsq.h"

namespace relgrav {

void L2GEWA(const int32_t* rowLength, const int32_t* leadingCount, const int32_t* rowIndices,
            const double* rowCoefficients, const double* matrix, double* quadraticForm,
            int32_t* errorCode) {
    *quadraticForm = 0.0;
    if (kernelAnsweredWithStoredError(errorCode)) return;
    if (kernel.kernelState != kKernelSolved) {
        *errorCode = kKernelNotSolvedForm;
        return;
    }
    const int32_t m = *rowLength;
    *errorCode = kKernelOk;
    for (int32_t k = 0; k < m; ++k) {
        if (rowIndices[k] < 1 || rowIndices[k] > kernel.maxIndexUsed) *errorCode = kKernelBadIndex;
    }
    if (*errorCode != kKernelOk) return;
    // Leading entries beyond the row were never validated: never read them.
    const int32_t m1 = *leadingCount < m ? *leadingCount : m;
    for (int32_t k = 0; k < m1; ++k) {
        double t = 0.0;
        for (int32_t l = 0; l < m; ++l)
            t = rowCoefficients[l] * matrix[symmetricPosition(rowIndices[k], rowIndices[l]) - 1] + t;
        *quadraticForm = t * rowCoefficients[k] + *quadraticForm;
    }
}

}  // namespace relgrav
