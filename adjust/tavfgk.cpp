// TAVFGK: the reading model (g - o)/(1 + m) - sum d_j t^j, its misclosure and
// its observation row, linearised at the current unknowns.
#include <cstdint>
#include <limits>

#include "adjust.h"
#include "lsq/lsq.h"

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

namespace {
// A model index beyond the int32 range goes into the row as the largest
// int32, which the kernel refuses instead of adding into a wrong unknown.
int32_t rowIndex(int64_t index) {
    constexpr int64_t kLargest = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(index > kLargest ? kLargest : index);
}
}  // namespace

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

void TAVFGK(const int32_t* gravityIndex, const int32_t* offsetIndex, const int32_t* scaleIndex,
            const int32_t* driftIndex, const int32_t* driftDegree, const double* fixedGravity,
            const double* time, const double* reading, int32_t* driftPowers,
            const double* unknowns, double* driftSum, double* misclosure, int32_t* rowLength,
            int32_t* rowIndices, double* rowCoefficients) {
    auto x = [unknowns](int64_t i) { return unknowns[i - 1]; };
    const ReducedReading reduced =
        reduceReading(*gravityIndex, *offsetIndex, *scaleIndex, *fixedGravity, unknowns);
    const double f = reduced.f;
    const double u = reduced.u;

    const double t = *time;
    const int64_t b = driftStart() + *driftIndex - 1;
    *driftSum = 0.0;
    if (*driftIndex > 0) {
        for (int32_t j = 1; j <= *driftDegree; ++j)
            *driftSum = integerPower(t, j) * x(b + j) + *driftSum;
    }

    int32_t length = 0;
    auto append = [&](int64_t index, double coefficient) {
        rowIndices[length] = rowIndex(index);
        rowCoefficients[length] = coefficient;
        ++length;
    };
    if (*gravityIndex > 0) append(*gravityIndex, 1.0 / f);
    if (*offsetIndex > 0) append(offsetStart() + *offsetIndex, -(1.0 / f));
    if (*scaleIndex > 0) append(scaleStart() + *scaleIndex, -(u / f));
    if (*driftIndex > 0) {
        const double scaledTime = adjustment.timeScale * t;
        for (int32_t j = 1; j <= *driftDegree; ++j) {
            append(b + j, -integerPower(scaledTime, j));
            driftPowers[b + j - 1] = j;
        }
    }
    *rowLength = length;
    *misclosure = (u - *driftSum) - *reading;
}

}  // namespace relgrav
