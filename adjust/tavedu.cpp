// TAVEDU: the linearised reading model, in host units, applied to a vector of
// one value per unknown.
#include <cstdint>

#include "adjust.h"
#include "lsq/lsq.h"

using namespace relgrav;

// Multiplies the reading's linearised row by the caller's vector term by term, without storing the
// row as TAVFGK does. The unknowns fix the point of linearisation, while vector supplies the
// values being combined. Time is not multiplied by timeScale, so drift entries must be in host
// units, as TAVLOE returns them.
void RELGRAV_CALL TAVEDU(const int32_t* gravityIndex, const int32_t* offsetIndex,
                         const int32_t* scaleIndex, const int32_t* driftIndex,
                         const int32_t* driftDegree, const double* fixedGravity,
                         const double* time, const double* unknowns, const double* vector,
                         double* result, int32_t* errorCode) noexcept {
    const ArithmeticMode arithmetic;
    if (answeredWithStoredError(errorCode)) return;
    if (adjustment.state != kSolved) return lockWith(RELGRAV_E_STATE_MODEL, errorCode);
    if (lockedByInvalidReading(gravityIndex, offsetIndex, scaleIndex, driftIndex, driftDegree, errorCode)) return;

    // 1-based view; a host without unknowns may pass null arrays.
    auto v = [vector](int64_t i) { return vector[i - 1]; };
    const ReducedReading reduced =
        reduceReading(*gravityIndex, *offsetIndex, *scaleIndex, *fixedGravity, unknowns);
    const double f = reduced.f;
    const double u = reduced.u;

    double value = 0.0;
    if (*gravityIndex > 0) value = value + v(*gravityIndex);
    if (*offsetIndex > 0) value = value - v(offsetStart() + *offsetIndex);
    // The derivative by the scale unknown is -u / f, and the division by f follows below. With g -
    // o = 6 and f = 2, u = 3, so an entry of 0.5 contributes -0.75.
    if (*scaleIndex > 0) value = value - u * v(scaleStart() + *scaleIndex);
    value = value / f;
    // Drift is subtracted after the division because the model does not scale it by f.
    if (*driftIndex > 0) {
        const int64_t b = driftStart() + *driftIndex - 1;
        for (int32_t j = 1; j <= *driftDegree; ++j) value = value - integerPower(*time, j) * v(b + j);
    }
    *result = value;
    *errorCode = RELGRAV_OK;
}
