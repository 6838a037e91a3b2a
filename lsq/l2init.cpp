// L2INIT: size the kernel for a packed array of packedLength doubles and clear
// the normal equations.
#include "lsq.h"

namespace relgrav {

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
