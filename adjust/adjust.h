// Network adjustment of relative gravimeter readings: the adjustment record,
// the six exported routines (declared in the public header) and the internal
// reading model TAVFGK.
#ifndef RELGRAV_ADJUST_ADJUST_H
#define RELGRAV_ADJUST_ADJUST_H

#include <cstdint>

#include "lsq/arithmetic_mode.h"
#include "relgrav/relgrav.h"

namespace relgrav {

// Adjustment states; an error c is kept as kErrorBase + c.
enum AdjustmentState : int32_t {
    kNeverStarted = 0,
    kInitialised = 1,
    kReadingsAdded = 2,
    kConstraintsAdded = 3,
    kSolved = 4,
    kErrorBase = 50,
};

struct AdjustmentRecord {
    double timeScale;
    int32_t state;
    int32_t nGravity;
    int32_t nOffset;
    int32_t nScale;
    int32_t nDrift;
};

// The one adjustment record of the process; zero at load.
extern AdjustmentRecord adjustment;

// Unit of time of the kernel's drift coefficients, in host time units: the
// kernel's coefficient of power j multiplies (timeScale * t)^j.
constexpr double kTimeScale = 24.0;
constexpr double kDefaultGravity = 9.7635;
constexpr double kSmallestWeight = 1e-20;

// Room in an observation row; a validated descriptor fills at most 6.
constexpr int kRowCapacity = 8;

// Stores error code c in errorCode and locks the adjustment in state 50 + c.
inline void lockWith(int32_t code, int32_t* errorCode) {
    *errorCode = code;
    adjustment.state = kErrorBase + code;
}

// The first test of every routine but TAVINI in modes 0 and 1: while an error
// is stored, the call answers with its code and does nothing else.
inline bool answeredWithStoredError(int32_t* errorCode) {
    if (adjustment.state <= kErrorBase) return false;
    *errorCode = adjustment.state - kErrorBase;
    return true;
}

// Reading validation shared by TAVAVA, TAVEDU and TAVANA: 0 when the
// descriptor is valid, else the first failing code (16, 17, 18, 19, 21).
int32_t validateReading(int32_t gravityIndex, int32_t offsetIndex, int32_t scaleIndex,
                        int32_t driftIndex, int32_t driftDegree);

// The descriptor check of TAVAVA, TAVEDU and TAVANA: an invalid descriptor
// locks the adjustment with the first failing code.  True when it did.
inline bool lockedByInvalidReading(const int32_t* gravityIndex, const int32_t* offsetIndex,
                                   const int32_t* scaleIndex, const int32_t* driftIndex,
                                   const int32_t* driftDegree, int32_t* errorCode) {
    const int32_t invalid =
        validateReading(*gravityIndex, *offsetIndex, *scaleIndex, *driftIndex, *driftDegree);
    if (invalid == RELGRAV_OK) return false;
    lockWith(invalid, errorCode);
    return true;
}

// Scale factor f = 1 + m and reduced value u = (g - o) / f of a reading at
// the current unknowns, the part of the model that TAVFGK and TAVEDU share.
struct ReducedReading {
    double f;
    double u;
};
ReducedReading reduceReading(int32_t gravityIndex, int32_t offsetIndex, int32_t scaleIndex,
                             double fixedGravity, const double* unknowns);

// Model of one reading at the current unknowns: drift sum (host units),
// misclosure (modelled minus observed) and observation row (kernel units).
void TAVFGK(const int32_t* gravityIndex, const int32_t* offsetIndex, const int32_t* scaleIndex,
            const int32_t* driftIndex, const int32_t* driftDegree, const double* fixedGravity,
            const double* time, const double* reading, int32_t* driftPowers,
            const double* unknowns, double* driftSum, double* misclosure, int32_t* rowLength,
            int32_t* rowIndices, double* rowCoefficients);

// 1-based positions of the groups' unknowns in the vector, in 64 bits.
inline int64_t offsetStart() { return adjustment.nGravity; }
inline int64_t scaleStart() { return static_cast<int64_t>(adjustment.nGravity) + adjustment.nOffset; }
inline int64_t driftStart() { return scaleStart() + adjustment.nScale; }
inline int64_t unknownTotal() { return driftStart() + adjustment.nDrift; }

}  // namespace relgrav

#endif  // RELGRAV_ADJUST_ADJUST_H
