// Least-squares kernel: packed normal equations, constraint border, in-place
// inversion, solution and accuracy measures.  Internal to the library.
//
// Every routine takes its arguments by reference and reports through its last
// int32 argument (except L2INVP and L2MXVS).  Positions in the packed array are
// 1-based as the callers see them: element (r, c), c <= r, is at r(r-1)/2 + c.
#ifndef RELGRAV_LSQ_LSQ_H
#define RELGRAV_LSQ_LSQ_H

#include <cstdint>

namespace relgrav {

// Kernel error codes; they never reach a host.
enum KernelCode : int32_t {
    kKernelOk = 0,
    kKernelNotReadyForRows = 1,       // L2NORA: state not 1 or 2
    kKernelNotReadyForConstraints = 2, // L2REST: state not 2 or 3
    kKernelNotReadyForSolve = 3,      // L2LOEP: state not accepted
    kKernelNotSolvedSigmas = 5,       // L2MIFE: state not 4
    kKernelNotSolvedForm = 7,         // L2GEWA: state not 4
    kKernelNegativeDeclared = 10,     // L2INIT: nDeclared < 0
    kKernelNegativeLength = 11,       // L2INIT: packedLength < 0
    kKernelClipped = 12,              // L2INIT: nDeclared > nMax, clipped
    kKernelBadIndex = 13,             // index outside its range, or empty constraint row
    kKernelNoRoom = 14,               // L2REST: constraint row beyond nMax
    kKernelTooFewRows = 15,           // L2LOEP: nObservations < maxIndexUsed
    kKernelTooManyConstraints = 16,   // L2LOEP: nConstraints >= maxIndexUsed
    kKernelSingular = 17,             // L2LOEP: inversion failed
};

// Kernel states; an error c is kept as -c.
enum KernelState : int32_t {
    kKernelNeverStarted = 0,
    kKernelInitialised = 1,
    kKernelRowsAdded = 2,
    kKernelConstraintsAdded = 3,
    kKernelSolved = 4,
};

struct KernelRecord {
    double sumWll;
    int32_t nMax;
    int32_t nUnknowns;
    int32_t maxIndexUsed;
    int32_t nConstraints;
    int32_t nObservations;
    int32_t kernelState;
};

// The one kernel record of the process; zero at load.
extern KernelRecord kernel;

// Stores kernel error code c in errorCode and stops the kernel in state -c.
inline void stopKernel(int32_t code, int32_t* errorCode) {
    *errorCode = code;
    kernel.kernelState = -code;
}

// The first test of every kernel routine but L2INIT, L2INVP and L2MXVS: while
// the kernel is stopped, the call answers with the stopping code.
inline bool kernelAnsweredWithStoredError(int32_t* errorCode) {
    if (kernel.kernelState >= 0) return false;
    *errorCode = -kernel.kernelState;
    return true;
}

// 1-based packed position of element (r, c) with c <= r, in 64 bits so that
// no order up to 2^31 - 1 overflows.
inline int64_t packedPosition(int64_t r, int64_t c) { return r * (r - 1) / 2 + c; }
inline int64_t diagonalPosition(int64_t r) { return r * (r + 1) / 2; }
inline int64_t symmetricPosition(int64_t i, int64_t j) {
    return i >= j ? packedPosition(i, j) : packedPosition(j, i);
}

// x^k as a left-to-right product of k factors (x^1 = x, x^2 = x*x,
// x^3 = (x*x)*x), 1.0 for k <= 0.  The loop stops early once the product can
// no longer change but by sign (zero, infinity, NaN, or |x| = 1), so a huge k
// costs nothing and every bit equals the full product.
double integerPower(double x, int32_t k);

// Largest order D with D(D+1)/2 <= packedLength, for packedLength >= 0: the
// number of unknowns a packed array of that length can hold.
int32_t packedCapacity(int32_t packedLength);

void L2INIT(const int32_t* packedLength, const int32_t* nDeclared, double* matrix,
            double* rhs, int32_t* errorCode);
void L2NORA(const int32_t* rowLength, const int32_t* rowIndices, const double* rowCoefficients,
            const double* weight, const double* misclosure, double* matrix, double* rhs,
            int32_t* errorCode);
void L2REST(const int32_t* rowLength, const int32_t* rowIndices, const double* rowCoefficients,
            double* matrix, int32_t* errorCode);
void L2INVP(const int32_t* order, double* matrix, double* work, int32_t* pivotUsed,
            int32_t* failFlag, int32_t* failStep);
void L2LOEP(int32_t* maxIndexUsed, int32_t* nConstraints, int32_t* nObservations,
            double* matrix, const double* rhs, double* solution, double* work,
            int32_t* pivotUsed, double* sumWvv, int32_t* errorCode, int32_t* failStep);
void L2MXVS(const int32_t* order, const double* matrix, const double* vector, double* product,
            double* dot);
void L2MIFE(const int32_t* firstIndex, const int32_t* blockSize, const double* matrix,
            double* sigmas, double* correlations, int32_t* errorCode);
void L2GEWA(const int32_t* rowLength, const int32_t* leadingCount, const int32_t* rowIndices,
            const double* rowCoefficients, const double* matrix, double* quadraticForm,
            int32_t* errorCode);

}  // namespace relgrav

#endif  // RELGRAV_LSQ_LSQ_H
