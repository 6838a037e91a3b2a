// TAVAVA: add one gravimeter reading to the normal equations of the current
// iteration.
#include <cmath>
#include <cstdint>

#include "adjust.h"
#include "lsq/lsq.h"

namespace relgrav {
namespace {

// A reading whose weight, observed value or any value the model reads is NaN
// or infinite would fill the normal equations with NaN; it is rejected like
// an unusable weight.
bool readingIsFinite(int32_t gravityIndex, int32_t offsetIndex, int32_t scaleIndex,
                     int32_t driftIndex, int32_t driftDegree, double fixedGravity, double time,
                     double reading, double weight, const double* unknowns) {
    using std::isfinite;
    auto x = [unknowns](int64_t i) { return unknowns[i - 1]; };  // 1-based
    if (!isfinite(weight) || !isfinite(reading)) return false;
    // Just the gravity the model will use is tested: a NaN fixedGravity does not matter when the
    // point is an unknown.
    if (gravityIndex == 0 ? !isfinite(fixedGravity) : !isfinite(x(gravityIndex))) return false;
    if (offsetIndex > 0 && !isfinite(x(offsetStart() + offsetIndex))) return false;
    if (scaleIndex > 0 && !isfinite(x(scaleStart() + scaleIndex))) return false;
    if (driftIndex > 0) {
        if (!isfinite(time)) return false;
        // b is the position just before the first coefficient. With driftStart() = 5, driftIndex =
        // 2 and degree 2, b = 6 and the loop reads positions 7 and 8.
        const int64_t b = driftStart() + driftIndex - 1;
        for (int32_t j = 1; j <= driftDegree; ++j)
            if (!isfinite(x(b + j))) return false;
    }
    return true;
}

}  // namespace
}  // namespace relgrav

using namespace relgrav;

// Linearises the reading at the given unknowns with TAVFGK and passes the row, weight and
// misclosure to L2NORA, which accumulates them in normalMatrix and rhs. A rejected reading only
// returns its code, so the host may carry on with the next one; a wrong state, an invalid
// descriptor or a refused row locks the adjustment.
void RELGRAV_CALL TAVAVA(const int32_t* gravityIndex, const int32_t* offsetIndex,
                         const int32_t* scaleIndex, const int32_t* driftIndex,
                         const int32_t* driftDegree, const double* fixedGravity,
                         const double* time, const double* reading, const double* weight,
                         int32_t* driftPowers, const double* unknowns, double* rhs,
                         double* normalMatrix, int32_t* errorCode) noexcept {
    const ArithmeticMode arithmetic;
    if (answeredWithStoredError(errorCode)) return;
    if (adjustment.state != kInitialised && adjustment.state != kReadingsAdded)
        return lockWith(RELGRAV_E_STATE_READINGS, errorCode);
    // Must precede readingIsFinite, which uses these indices to read unknowns without checking
    // bounds.
    if (lockedByInvalidReading(gravityIndex, offsetIndex, scaleIndex, driftIndex, driftDegree, errorCode)) return;
    // !(w >= limit) also refuses a NaN weight.
    if (!(*weight >= kSmallestWeight) ||
        !readingIsFinite(*gravityIndex, *offsetIndex, *scaleIndex, *driftIndex, *driftDegree,
                         *fixedGravity, *time, *reading, *weight, unknowns)) {
        *errorCode = RELGRAV_E_READING_REJECTED;
        // Leaves before TAVFGK and L2NORA, so driftPowers, the sums and the state stay as they
        // were. If every reading is rejected, the state remains kInitialised and TAVLOE refuses to
        // solve.
        return;
    }

    double driftSum = 0.0;
    double misclosure = 0.0;
    int32_t rowLength = 0;
    // A valid descriptor gives at most one gravity, one offset, one scale and three drift entries,
    // 1 + 1 + 1 + 3 = 6.
    int32_t rowIndices[kRowCapacity];
    double rowCoefficients[kRowCapacity];
    TAVFGK(gravityIndex, offsetIndex, scaleIndex, driftIndex, driftDegree, fixedGravity, time,
           reading, driftPowers, unknowns, &driftSum, &misclosure, &rowLength, rowIndices,
           rowCoefficients);
    int32_t kernelCode = 0;
    L2NORA(&rowLength, rowIndices, rowCoefficients, weight, &misclosure, normalMatrix, rhs,
           &kernelCode);
    // TAVINI ignores the code of L2INIT, so a failed kernel start comes to light here.
    if (kernelCode != kKernelOk) return lockWith(RELGRAV_E_ROW_REFUSED, errorCode);
    // Set only once a row is accepted; TAVRES requires this state and TAVLOE accepts it.
    adjustment.state = kReadingsAdded;
    *errorCode = RELGRAV_OK;
}
