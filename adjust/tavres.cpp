// TAVRES: datum constraints of a free network, as border rows of the normal
// matrix: the level row (the listed increments sum to zero) and, when scale
// corrections are unknown, the scale row (the increments are orthogonal to the
// deviations of the listed values from their mean).
#include <cmath>
#include <cstdint>

#include "adjust.h"
#include "lsq/lsq.h"

namespace relgrav {
namespace {
// Kernel refusals of a constraint row: no room (14) is code 20, any other
// refusal (an empty list, an index outside the named unknowns) code 15.
void lockForKernelCode(int32_t kernelCode, int32_t* errorCode) {
    lockWith(kernelCode == kKernelNoRoom ? RELGRAV_E_CONSTRAINTS : RELGRAV_E_ROW_REFUSED, errorCode);
}
}  // namespace
}  // namespace relgrav

using namespace relgrav;

void RELGRAV_CALL TAVRES(const int32_t* listLength, const double* unknowns,
                         const int32_t* indexList, double* coefficients, double* normalMatrix,
                         int32_t* errorCode) noexcept {
    const ArithmeticMode arithmetic;
    if (answeredWithStoredError(errorCode)) return;
    if (adjustment.state != kReadingsAdded) return lockWith(RELGRAV_E_STATE_READINGS, errorCode);

    const int32_t m = *listLength;
    const double count = static_cast<double>(m);
    const double level = 1.0 / std::sqrt(count);
    for (int32_t j = 0; j < m; ++j) coefficients[j] = level;
    int32_t kernelCode = 0;
    L2REST(listLength, indexList, coefficients, normalMatrix, &kernelCode);
    if (kernelCode != kKernelOk) return lockForKernelCode(kernelCode, errorCode);

    if (adjustment.nScale != 0) {
        // The level row has validated every index against the named unknowns.
        auto x = [unknowns](int64_t i) { return unknowns[i - 1]; };
        double sum = 0.0;
        for (int32_t j = 0; j < m; ++j) sum = sum + x(indexList[j]);
        const double mean = sum / count;
        double spread = 0.0;
        for (int32_t j = 0; j < m; ++j) {
            const double deviation = x(indexList[j]) - mean;
            spread = spread + deviation * deviation;
        }
        // 1e6 is 1/sqrt(S) at the threshold: the factor never exceeds it.
        const double factor = spread > 1e-12 ? 1.0 / std::sqrt(spread) : 1e6;
        for (int32_t j = 0; j < m; ++j) coefficients[j] = (x(indexList[j]) - mean) * factor;
        L2REST(listLength, indexList, coefficients, normalMatrix, &kernelCode);
        if (kernelCode != kKernelOk) return lockForKernelCode(kernelCode, errorCode);
    }
    *errorCode = RELGRAV_OK;
    adjustment.state = kConstraintsAdded;
}
