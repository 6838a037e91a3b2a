// L2REST: border the normal matrix with one homogeneous constraint row.
#include <cmath>
#include <cstdint>

#include "lsq.h"

namespace relgrav {

void L2REST(const int32_t* rowLength, const int32_t* rowIndices, const double* rowCoefficients,
            double* matrix, int32_t* errorCode) {
    if (kernelAnsweredWithStoredError(errorCode)) return;
    if (kernel.kernelState != kKernelRowsAdded && kernel.kernelState != kKernelConstraintsAdded)
        return stopKernel(kKernelNotReadyForConstraints, errorCode);
    const int32_t m = *rowLength;
    if (m <= 0) {
        *errorCode = kKernelBadIndex;  // not sticky: the caller may go on
        return;
    }
    const int64_t row = static_cast<int64_t>(kernel.maxIndexUsed) + kernel.nConstraints + 1;
    if (row > kernel.nMax) return stopKernel(kKernelNoRoom, errorCode);
    for (int32_t k = 0; k < m; ++k) {
        if (rowIndices[k] < 1 || rowIndices[k] > kernel.maxIndexUsed)
            return stopKernel(kKernelBadIndex, errorCode);
    }
    *errorCode = kKernelOk;
    // Balance the row against the normal matrix: scale it by the largest
    // diagonal element it touches, so that after elimination its pivot stands
    // well above the rounding left in the singular block of a free network,
    // whatever the size of the weights.  A homogeneous constraint means the same
    // at any scale.
    double balance = 0.0;
    for (int32_t k = 0; k < m; ++k) {
        const double d = matrix[diagonalPosition(rowIndices[k]) - 1];
        if (d > balance) balance = d;
    }
    if (!(balance > 0.0) || std::isinf(balance)) balance = 1.0;
    const int64_t p0 = (row - 1) * row / 2;
    for (int32_t k = 0; k < m; ++k) matrix[p0 + rowIndices[k] - 1] = balance * rowCoefficients[k];
    kernel.nConstraints = kernel.nConstraints + 1;
    kernel.kernelState = kKernelConstraintsAdded;
}

}  // namespace relgrav
