// TAVINI: start an adjustment (modes 0 and 1) or the next iteration of a
// solved one (mode 2).
#include <cstdint>
#include <limits>

#include "adjust.h"
#include "lsq/lsq.h"

namespace relgrav {

namespace {
// The kernel takes an int32 count; a sum of sizes beyond it is clipped, and
// the kernel clips it further to what packedLength holds.
int32_t kernelCount(int64_t n) {
    constexpr int64_t kLargest = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(n > kLargest ? kLargest : n);
}

// The kernel's code is not looked at: a refused or clipped initialisation
// shows as code 15 from the first row that does not fit.
void startKernel(int64_t n, const int32_t* packedLength, double* rhs, double* normalMatrix) {
    const int32_t declared = kernelCount(n);
    int32_t kernelCode = 0;
    L2INIT(packedLength, &declared, normalMatrix, rhs, &kernelCode);
}
}  // namespace

}  // namespace relgrav

using namespace relgrav;

void RELGRAV_CALL TAVINI(const int32_t* mode, const int32_t* nGravity, const int32_t* nOffset,
                         const int32_t* nScale, const int32_t* nDrift,
                         const int32_t* packedLength, int32_t* driftPowers, double* unknowns,
                         double* rhs, double* normalMatrix, int32_t* errorCode) noexcept {
    const ArithmeticMode arithmetic;
    if (*mode < 0 || *mode > 2) return lockWith(RELGRAV_E_MODE, errorCode);

    if (*mode == 2) {
        if (answeredWithStoredError(errorCode)) return;
        if (adjustment.state != kSolved) return lockWith(RELGRAV_E_NOT_SOLVED_ITERATION, errorCode);
        startKernel(unknownTotal(), packedLength, rhs, normalMatrix);
        *errorCode = RELGRAV_OK;
        adjustment.state = kInitialised;
        return;
    }

    if (*nGravity < 0) return lockWith(RELGRAV_E_NEGATIVE_NGRAVITY, errorCode);
    adjustment.nGravity = *nGravity;
    if (*nOffset < 0) return lockWith(RELGRAV_E_NEGATIVE_NOFFSET, errorCode);
    adjustment.nOffset = *nOffset;
    if (*nScale < 0) return lockWith(RELGRAV_E_NEGATIVE_NSCALE, errorCode);
    adjustment.nScale = *nScale;
    if (*nDrift < 0) return lockWith(RELGRAV_E_NEGATIVE_NDRIFT, errorCode);
    adjustment.nDrift = *nDrift;

    const int64_t n = unknownTotal();
    startKernel(n, packedLength, rhs, normalMatrix);
    if (*mode == 0) {
        for (int64_t i = 0; i < adjustment.nGravity; ++i) unknowns[i] = kDefaultGravity;
        for (int64_t i = adjustment.nGravity; i < n; ++i) unknowns[i] = 0.0;
    }
    for (int64_t i = 0; i < n; ++i) driftPowers[i] = 0;
    adjustment.timeScale = kTimeScale;
    *errorCode = RELGRAV_OK;
    adjustment.state = kInitialised;
}
