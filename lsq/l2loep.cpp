// L2LOEP: solve the bordered normal equations through the explicit inverse.
#include <cstdint>

#include "lsq.h"

namespace relgrav {

// Inverts in place the matrix that L2NORA and L2REST filled, then multiplies the inverse by rhs.
// The three counts go out before the tests, so they are also set when the call stops with code 3,
// 15, 16 or 17.
void L2LOEP(int32_t* maxIndexUsed, int32_t* nConstraints, int32_t* nObservations, double* matrix,
            const double* rhs, double* solution, double* work, int32_t* pivotUsed, double* sumWvv,
            int32_t* errorCode, int32_t* failStep) {
    if (kernelAnsweredWithStoredError(errorCode)) return;
    *maxIndexUsed = kernel.maxIndexUsed;
    *nConstraints = kernel.nConstraints;
    *nObservations = kernel.nObservations;
    if (kernel.nObservations < kernel.maxIndexUsed) return stopKernel(kKernelTooFewRows, errorCode);
    if (kernel.maxIndexUsed > 0) {
        if (kernel.kernelState != kKernelRowsAdded && kernel.kernelState != kKernelConstraintsAdded)
            return stopKernel(kKernelNotReadyForSolve, errorCode);
        if (kernel.nConstraints >= kernel.maxIndexUsed)
            return stopKernel(kKernelTooManyConstraints, errorCode);
        // Constraint rows lie directly below the unknowns: 3 unknowns and 1 constraint give order
        // 4, or 10 packed doubles.
        const int32_t order = kernel.maxIndexUsed + kernel.nConstraints;
        int32_t failFlag = 0;
        L2INVP(&order, matrix, work, pivotUsed, &failFlag, failStep);
        if (failFlag == 1) return stopKernel(kKernelSingular, errorCode);
        double dot = 0.0;
        // Packing by rows makes the leading block a prefix of the array, so passing the smaller
        // order leaves out the constraint rows.
        L2MXVS(&kernel.maxIndexUsed, matrix, rhs, solution, &dot);
        *sumWvv = kernel.sumWll - dot;
    } else {
        if (kernel.kernelState != kKernelInitialised && kernel.kernelState != kKernelRowsAdded)
            return stopKernel(kKernelNotReadyForSolve, errorCode);
        *sumWvv = kernel.sumWll;
    }
    *errorCode = kKernelOk;
    // The matrix now holds the inverse, so adding rows or solving again in this state stops the
    // kernel.
    kernel.kernelState = kKernelSolved;
}

}  // namespace relgrav
