// L2INIT: size the kernel for a packed array of packedLength doubles and clear
// the normal equations.
#include <cmath>

#include "lsq.h"

namespace relgrav {

KernelRecord kernel = {};

double integerPower(double x, int32_t k) {
    if (k <= 0) return 1.0;
    double product = x;
    for (int64_t factors = 1; factors < k; ++factors) {
        if (std::isnan(product)) return product;
        if (product == 0.0 || std::isinf(product) || std::fabs(x) == 1.0) {
            // Further factors change only the sign, and only when x < 0.
            const int64_t remaining = static_cast<int64_t>(k) - factors;
            if (std::signbit(x) && (remaining % 2 == 1)) product = -product;
            return product;
        }
        product = product * x;
    }
    return product;
}

// Exact for every int32 length: 8 * length + 1 stays below 2^53.
int32_t packedCapacity(int32_t packedLength) {
    const double t = 8.0 * static_cast<double>(packedLength) + 1.0;
    const int64_t s = static_cast<int64_t>(std::sqrt(t));
    return static_cast<int32_t>((s - 1) / 2);
}

void L2INIT(const int32_t* packedLength, const int32_t* nDeclared, double* matrix, double* rhs,
            int32_t* errorCode) {
    if (*nDeclared < 0) return stopKernel(kKernelNegativeDeclared, errorCode);
    if (*packedLength < 0) return stopKernel(kKernelNegativeLength, errorCode);
    kernel.nMax = packedCapacity(*packedLength);
    if (*nDeclared <= kernel.nMax) {
        kernel.nUnknowns = *nDeclared;
        *errorCode = kKernelOk;
    } else {
        kernel.nUnknowns = kernel.nMax;
        *errorCode = kKernelClipped;
    }
    for (int64_t i = 0; i < kernel.nUnknowns; ++i) rhs[i] = 0.0;
    // The whole array, including what lies past the last full triangle: the
    // border of constraint rows relies on these zeros.
    for (int64_t i = 0; i < *packedLength; ++i) matrix[i] = 0.0;
    kernel.nObservations = 0;
    kernel.maxIndexUsed = 0;
    kernel.nConstraints = 0;
    kernel.sumWll = 0.0;
    kernel.kernelState = kKernelInitialised;
}

}  // namespace relgrav
