// TAVFGK: the reading model (g - o)/(1 + m) - sum d_j t^j, its misclosure and
// its observation row, linearised at the current unknowns.
#include <cstdint>
#include <limits>

#include "adjust.h"
#include "lsq/lsq.h"

namespace relgrav {

namespace {
// A model index beyond the int32 range goes into the row as the largest
// int32, which the kernel refuses instead of adding into a wrong unknown.
int32_t rowIndex(int64_t index) {
    constexpr int64_t kLargest = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(index > kLargest ? kLargest : index);
}
}  // namespace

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
