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

// Every routine below takes its scalars and arrays by reference and is told
// no array length but where stated; n = kernel.nUnknowns, u =
// kernel.maxIndexUsed, D = u + kernel.nConstraints.  "Stored" is the code of
// a stopped kernel, answered before anything else.

// Sizes the kernel for a packed array and clears the normal equations; the
// only way out of a stopped state.
//   packedLength  in   doubles in matrix (>= 0, else code 11)
//   nDeclared     in   unknowns wanted (>= 0, else code 10, tested first)
//   matrix        out  [packedLength], every element set to 0.0
//   rhs           out  [n] after clipping, set to 0.0
//   errorCode     out  0; 12 when nDeclared exceeds what packedLength holds
//                      (n clipped, kernel ready); 10 or 11 (kernel stopped)
void L2INIT(const int32_t* packedLength, const int32_t* nDeclared, double* matrix,
            double* rhs, int32_t* errorCode);

// Adds one weighted observation row: matrix += w a a^T, rhs -= w a l, the
// kernel's sum of w l^2 and its count of rows.
//   rowLength        in      entries of the row (8 at most from the reading
//                            model); <= 0 adds only to the sum and the count
//   rowIndices       in      [rowLength] 1-based unknowns, each 1..n
//   rowCoefficients  in      [rowLength] a
//   weight           in      w
//   misclosure       in      l, modelled minus observed
//   matrix           in/out  packed normal matrix of order n
//   rhs              in/out  [n]
//   errorCode        out     0; 1 (state not 1 or 2), 13 (an index outside
//                            1..n), both stopping; or the stored code
void L2NORA(const int32_t* rowLength, const int32_t* rowIndices, const double* rowCoefficients,
            const double* weight, const double* misclosure, double* matrix, double* rhs,
            int32_t* errorCode);

// Stores one homogeneous constraint row as row D + 1 of the bordered matrix,
// scaled by the largest diagonal element of the unknowns it names.
//   rowLength        in      entries of the row (<= 0: code 13, kernel not
//                            stopped, nothing stored)
//   rowIndices       in      [rowLength] 1-based unknowns, each 1..u
//   rowCoefficients  in      [rowLength]
//   matrix           in/out  packed array; positions D(D+1)/2 + 1 ..
//                            (D+1)(D+2)/2 receive the row
//   errorCode        out     0; 2 (state not 2 or 3), 14 (row D + 1 beyond
//                            kernel.nMax), 13 (an index outside 1..u), all
//                            stopping; or the stored code
void L2REST(const int32_t* rowLength, const int32_t* rowIndices, const double* rowCoefficients,
            double* matrix, int32_t* errorCode);

// Inverts a packed symmetric matrix in place by Gauss-Jordan exchange with
// diagonal pivoting; declares it singular when no unused diagonal element is
// non-zero or the product of the pivots falls below 1e-19 in magnitude.
// Touches no field of the kernel record.
//   order      in      m; m <= 0 does nothing but set failFlag = 0
//   matrix     in/out  [m(m+1)/2] the matrix, then its inverse (or, after a
//                      failure, an intermediate state of the exchange)
//   work       scratch [m]
//   pivotUsed  out     [m] 1 for each index taken as a pivot, else 0
//   failFlag   out     0 inverted, 1 singular
//   failStep   out     with failFlag 1 only: the step (1..m) that failed
void L2INVP(const int32_t* order, double* matrix, double* work, int32_t* pivotUsed,
            int32_t* failFlag, int32_t* failStep);

// Solves the bordered normal equations through the explicit inverse.
//   maxIndexUsed   out     u, written after the stored-code test
//   nConstraints   out     the constraint rows stored, likewise
//   nObservations  out     the observation rows added, likewise
//   matrix         in/out  the bordered matrix of order D, then its inverse,
//                          whose leading block of order u is the cofactor
//                          matrix
//   rhs            in      [u]
//   solution       out     [u] the increments, inverse times rhs
//   work           scratch [D]
//   pivotUsed      out     [D] as for L2INVP
//   sumWvv         out     on success: sum of w l^2 minus solution . rhs
//   errorCode      out     0; 15 (fewer rows than u, tested first), 3 (state
//                          not 2 or 3, or with u = 0 not 1 or 2), 16 (as many
//                          constraint rows as u), 17 (inversion failed), all
//                          stopping; or the stored code
//   failStep       out     with code 17: the step of the inversion that failed
void L2LOEP(int32_t* maxIndexUsed, int32_t* nConstraints, int32_t* nObservations,
            double* matrix, const double* rhs, double* solution, double* work,
            int32_t* pivotUsed, double* sumWvv, int32_t* errorCode, int32_t* failStep);

// Product of the leading block of order `order` of a packed symmetric matrix
// with a vector, and the scalar product of the vector with it.
//   order    in   k
//   matrix   in   packed, of order k or more
//   vector   in   [k]
//   product  out  [k]
//   dot      out  vector . product
void L2MXVS(const int32_t* order, const double* matrix, const double* vector, double* product,
            double* dot);

// Standard deviations (for unit variance) and correlations of the unknowns
// firstIndex .. firstIndex + blockSize - 1, from the cofactor matrix.
//   firstIndex    in   1-based first unknown of the block
//   blockSize     in   k
//   matrix        in   the inverse left by L2LOEP
//   sigmas        out  [k] square roots of the diagonal cofactors, 0.0 where
//                      negative; set to 0.0 before any test
//   correlations  out  [k(k-1)/2] the block's strict lower triangle row by
//                      row; 1e60 where both sigmas multiply to 1e-60 or less;
//                      set to 1e60 before any test
//   errorCode     out  0; 5 (state not 4), 13 (block not inside 1..u), not
//                      stopping; or the stored code
void L2MIFE(const int32_t* firstIndex, const int32_t* blockSize, const double* matrix,
            double* sigmas, double* correlations, int32_t* errorCode);

// Bilinear form sum_k a_k sum_l a_l Q(i_k, i_l) of a sparse row with the
// cofactor matrix Q, k over the row's first leadingCount entries.
//   rowLength        in   entries of the row
//   leadingCount     in   entries of the left factor, clipped to rowLength
//   rowIndices       in   [rowLength] 1-based unknowns, each 1..u
//   rowCoefficients  in   [rowLength] a
//   matrix           in   the inverse left by L2LOEP
//   quadraticForm    out  the form; set to 0.0 before any test
//   errorCode        out  0; 7 (state not 4), 13 (an index outside 1..u),
//                         not stopping; or the stored code
void L2GEWA(const int32_t* rowLength, const int32_t* leadingCount, const int32_t* rowIndices,
            const double* rowCoefficients, const double* matrix, double* quadraticForm,
            int32_t* errorCode);

}  // namespace relgrav

#endif  // RELGRAV_LSQ_LSQ_H
