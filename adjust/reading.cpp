// What TAVAVA, TAVEDU and TAVANA share about one reading: the validation of
// its descriptor, and the reduced value (g - o) / (1 + m) of the model.
#include <cstdint>

#include "adjust.h"

namespace relgrav {

int32_t validateReading(int32_t gravityIndex, int32_t offsetIndex, int32_t scaleIndex,
                        int32_t driftIndex, int32_t driftDegree) {
    if (gravityIndex < 0 || gravityIndex > adjustment.nGravity) return RELGRAV_E_GRAVITY_INDEX;
    if (offsetIndex < 0 || offsetIndex > adjustment.nOffset) return RELGRAV_E_OFFSET_INDEX;
    if (scaleIndex < 0 || scaleIndex > adjustment.nScale) return RELGRAV_E_SCALE_INDEX;
    if (driftIndex < 0 || driftIndex > adjustment.nDrift) return RELGRAV_E_DRIFT_INDEX;
    if (driftIndex != 0 &&
        (driftDegree < 1 || driftDegree > 3 ||
         static_cast<int64_t>(driftIndex) + driftDegree - 1 > adjustment.nDrift))
        return RELGRAV_E_DRIFT_DEGREE;
    return RELGRAV_OK;
}

ReducedReading reduceReading(int32_t gravityIndex, int32_t offsetIndex, int32_t scaleIndex,
                             double fixedGravity, const double* unknowns) {
    // 1-based, without forming a pointer before the array (a host with no
    // unknowns may pass none).
    auto x = [unknowns](int64_t i) { return unknowns[i - 1]; };
    const double g = gravityIndex == 0 ? fixedGravity : x(gravityIndex);
    const double f = scaleIndex == 0 ? 1.0 : x(scaleStart() + scaleIndex) + 1.0;
    double u = g;
    if (offsetIndex > 0) u = u - x(offsetStart() + offsetIndex);
    return {f, u / f};
}

}  // namespace relgrav
