// L2NORA: add one weighted observation row to the packed normal equations.
#include <cstdint>
#include <limits>

#include "lsq.h"

namespace relgrav {

void L2NORA(const int32_t* rowLength, const int32_t* rowIndices, const double* rowCoefficients,
            const double* weight, const double* misclosure, double* matrix, double* rhs,
            int32_t* errorCode) {
    if (kernelAnsweredWithStoredError(errorCode)) return;
    // Rows are refused once a constraint is stored, because L2REST places its rows right after
    // maxIndexUsed, which a later observation could raise.
    if (kernel.kernelState != kKernelInitialised && kernel.kernelState != kKernelRowsAdded)
        return stopKernel(kKernelNotReadyForRows, errorCode);
    const int32_t m = *rowLength;
    const double w = *weight;
    const double l = *misclosure;
    *errorCode = kKernelOk;
    if (m > 0) {
        int32_t largest = 0;
        bool outside = false;
        for (int32_t k = 0; k < m; ++k) {
            const int32_t i = rowIndices[k];
            if (i < 1 || i > kernel.nUnknowns) outside = true;
            if (i > largest) largest = i;
        }
        // The whole row is checked before anything is written, so a rejected row leaves matrix,
        // rhs and maxIndexUsed unchanged.
        if (outside) return stopKernel(kKernelBadIndex, errorCode);
        if (largest > kernel.maxIndexUsed) kernel.maxIndexUsed = largest;
        for (int32_t k = 0; k < m; ++k) {
            const int64_t i = rowIndices[k];
            const double t = rowCoefficients[k] * w;
            // Stopping at k takes each pair of entries once, as only one triangle is stored:
            // indices 5 and 2 meet at position 12 in either order. This relies on distinct
            // indices, since a repeated one would add its cross product once where the square
            // needs it twice.
            for (int32_t j = 0; j <= k; ++j) {
                const int64_t p = symmetricPosition(i, rowIndices[j]);
                matrix[p - 1] = t * rowCoefficients[j] + matrix[p - 1];
            }
            // With coefficient 2, weight 3 and misclosure 0.5, t is 6 and rhs drops by 3.
            rhs[i - 1] = rhs[i - 1] - t * l;
        }
    }
    kernel.sumWll = (l * l) * w + kernel.sumWll;
    // The count saturates instead of overflowing after 2^31 - 1 rows.
    if (kernel.nObservations < std::numeric_limits<int32_t>::max()) ++kernel.nObservations;
    kernel.kernelState = kKernelRowsAdded;
}

}  // namespace relgrav
