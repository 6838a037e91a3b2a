// TAVANA: per-reading analysis after the solve: residual, redundancy number,
// normalised residual, estimated error and its effect on the point's gravity.
#include <cmath>
#include <cstdint>
#include <limits>

#include "adjust.h"
#include "lsq/lsq.h"

using namespace relgrav;

// Rebuilds one reading's observation row and misclosure through TAVFGK at the unknowns passed in,
// then combines them with cofactors that L2GEWA forms from the normal matrix. It runs only in
// state kSolved and leaves that state unchanged unless it locks the adjustment. The early returns
// leave the result arguments untouched. A rejected weight or a refused row still fills them, using
// the starting values r = 1 and influence = 0.
void RELGRAV_CALL TAVANA(const int32_t* gravityIndex, const int32_t* offsetIndex,
                         const int32_t* scaleIndex, const int32_t* driftIndex,
                         const int32_t* driftDegree, const double* fixedGravity,
                         const double* time, const double* reading, const double* weight,
                         int32_t* driftPowers, const double* unknowns, const double* normalMatrix,
                         double* driftSum, double* misclosure, double* redundancy,
                         double* normalizedResidual, double* estimatedError,
                         double* gravityEffect, int32_t* errorCode) noexcept {
    const ArithmeticMode arithmetic;
    if (answeredWithStoredError(errorCode)) return;
    if (adjustment.state != kSolved) return lockWith(RELGRAV_E_STATE_ANALYSIS, errorCode);
    if (lockedByInvalidReading(gravityIndex, offsetIndex, scaleIndex, driftIndex, driftDegree, errorCode)) return;

    int32_t rowLength = 0;
    int32_t rowIndices[kRowCapacity];
    double rowCoefficients[kRowCapacity];
    TAVFGK(gravityIndex, offsetIndex, scaleIndex, driftIndex, driftDegree, fixedGravity, time,
           reading, driftPowers, unknowns, driftSum, misclosure, &rowLength, rowIndices,
           rowCoefficients);

    const double w = *weight;
    const double l = *misclosure;
    double r = 1.0;
    double influence = 0.0;
    // The negated test also catches a NaN weight. This path reports a code without locking, so
    // later readings can still be analysed.
    if (!(w >= kSmallestWeight)) {
        *errorCode = RELGRAV_E_READING_REJECTED;
    } else {
        double cofactor = 0.0;
        double gravityCofactor = 0.0;
        int32_t kernelCode = 0;
        L2GEWA(&rowLength, &rowLength, rowIndices, rowCoefficients, normalMatrix, &cofactor,
               &kernelCode);
        // TAVFGK appends the gravity coefficient first, so a leading length of 1 selects just that
        // entry. With a fixed gravity the row has no such entry and the length is 0.
        const int32_t leading = *gravityIndex > 0 ? 1 : 0;
        L2GEWA(&rowLength, &leading, rowIndices, rowCoefficients, normalMatrix, &gravityCofactor,
               &kernelCode);
        if (kernelCode != kKernelOk) {
            lockWith(RELGRAV_E_ROW_REFUSED, errorCode);
        } else {
            // Equals 1 - w * cofactor. With w = 4 and cofactor = 0.1, r = (0.25 - 0.1) * 4 = 0.6;
            // a misclosure of 0.03 then gives an estimated error of -0.05.
            r = (1.0 / w - cofactor) * w;
            influence = gravityCofactor * w;
            *errorCode = RELGRAV_OK;
        }
    }

    *redundancy = r;
    // A reading with almost no redundancy cannot reveal its own error, and dividing by r would
    // blow up, so the three derived results become zero. A NaN r takes the zero branch too.
    if (r > 1e-4) {
        // A negative weight has no residual cofactor: say so with a NaN.
        *normalizedResidual = w < 0.0 ? std::numeric_limits<double>::quiet_NaN()
                                      : (std::sqrt(w) * std::fabs(l)) / std::sqrt(r);
        *estimatedError = -(l / r);
        *gravityEffect = influence * *estimatedError;
    } else {
        *normalizedResidual = 0.0;
        *estimatedError = 0.0;
        *gravityEffect = 0.0;
    }
}
