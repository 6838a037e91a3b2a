// TAVLOE: solve the normal equations, add the increments to the unknowns and
// return a-posteriori standard deviations and sigma0, drift coefficients
// converted from kernel to host units.
#include <cmath>
#include <cstdint>

#include "adjust.h"
#include "lsq/lsq.h"

using namespace relgrav;

void RELGRAV_CALL TAVLOE(int32_t* unknownCount, int32_t* constraintCount, int32_t* readingCount,
                         double* normalMatrix, double* increments, double* stdDevs,
                         double* unknowns, const double* rhs, double* work, int32_t* pivotUsed,
                         const int32_t* driftPowers, double* sumWvv, double* sigma0,
                         int32_t* errorCode, int32_t* failStep) noexcept {
    const ArithmeticMode arithmetic;
    if (answeredWithStoredError(errorCode)) return;
    if (adjustment.state != kReadingsAdded && adjustment.state != kConstraintsAdded)
        return lockWith(RELGRAV_E_STATE_SOLVE, errorCode);

    int32_t kernelCode = 0;
    double weightedSquares = 0.0;
    L2LOEP(unknownCount, constraintCount, readingCount, normalMatrix, rhs, increments, work,
           pivotUsed, &weightedSquares, &kernelCode, failStep);
    switch (kernelCode) {
        case kKernelOk: break;
        case kKernelTooFewRows: return lockWith(RELGRAV_E_TOO_FEW_READINGS, errorCode);
        case kKernelTooManyConstraints: return lockWith(RELGRAV_E_CONSTRAINTS, errorCode);
        case kKernelSingular: return lockWith(RELGRAV_E_SINGULAR, errorCode);
        // Not met in states 2 and 3; a solve the kernel will not do is no solution.
        default: return lockWith(RELGRAV_E_SINGULAR, errorCode);
    }
    *sumWvv = weightedSquares;

    // Degrees of freedom: readings minus unknowns; the datum rows are not counted.
    const int32_t freedom = *readingCount - *unknownCount;
    double s0 = 0.0;
    if (freedom >= 1) s0 = std::sqrt(std::fabs(weightedSquares) / static_cast<double>(freedom));
    *sigma0 = s0;

    const int64_t lastNonDrift = driftStart();
    const int32_t one = 1;
    for (int32_t i = 1; i <= *unknownCount; ++i) {
        double noCorrelations = 0.0;
        int32_t ignored = 0;
        L2MIFE(&i, &one, normalMatrix, &stdDevs[i - 1], &noCorrelations, &ignored);
        if (i <= lastNonDrift) {
            stdDevs[i - 1] = s0 * stdDevs[i - 1];
            unknowns[i - 1] = unknowns[i - 1] + increments[i - 1];
        } else {
            const double c = integerPower(adjustment.timeScale, driftPowers[i - 1]);
            increments[i - 1] = c * increments[i - 1];
            unknowns[i - 1] = unknowns[i - 1] + increments[i - 1];
            stdDevs[i - 1] = c * (s0 * stdDevs[i - 1]);
        }
    }
    *errorCode = RELGRAV_OK;
    adjustment.state = kSolved;
}
