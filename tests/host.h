// A small host for the state and refusal tests: owns every array the six
// routines take, calls them the way a host does, and takes snapshots of both
// records and of every array to show what a call changed.
#ifndef RELGRAV_TESTS_HOST_H
#define RELGRAV_TESTS_HOST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace relgrav_test {

// The zero-length case is answered before memcmp runs, because the data pointer of an empty vector
// may be null and memcmp must not be given a null pointer even for zero bytes.
inline bool sameBits(const void* a, const void* b, size_t bytes) {
    return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}

// The sizes are compared first, so memcmp never reads past the shorter vector. It suits element
// types without padding, such as the double and int32_t arrays of the host.
template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && sameBits(a.data(), b.data(), a.size() * sizeof(T));
}

// Comparing bits is stricter than == in one way and looser in another: 0.0 and -0.0 count as
// different, while a NaN equals a copy of itself. An output that holds NaN before and after a call
// therefore counts as unchanged.
inline bool sameBits(double a, double b) { return sameBits(&a, &b, sizeof a); }

// Field by field: the adjustment record has padding that memcmp would read.
inline ::testing::AssertionResult sameAdjustment(const relgrav::AdjustmentRecord& a,
                                                 const relgrav::AdjustmentRecord& b) {
    // When all the numbers printed below agree, the difference lies in timeScale, which is
    // compared but not printed.
    if (sameBits(a.timeScale, b.timeScale) && a.state == b.state && a.nGravity == b.nGravity &&
        a.nOffset == b.nOffset && a.nScale == b.nScale && a.nDrift == b.nDrift)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "adjustment record differs: state " << a.state << " vs " << b.state << ", sizes "
           << a.nGravity << "," << a.nOffset << "," << a.nScale << "," << a.nDrift << " vs "
           << b.nGravity << "," << b.nOffset << "," << b.nScale << "," << b.nDrift;
}

inline ::testing::AssertionResult sameKernel(const relgrav::KernelRecord& a,
                                             const relgrav::KernelRecord& b) {
    // nMax and nUnknowns are compared but not printed, so a failure whose printed values all match
    // points to one of those two.
    if (sameBits(a.sumWll, b.sumWll) && a.nMax == b.nMax && a.nUnknowns == b.nUnknowns &&
        a.maxIndexUsed == b.maxIndexUsed && a.nConstraints == b.nConstraints &&
        a.nObservations == b.nObservations && a.kernelState == b.kernelState)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "kernel record differs: state " << a.kernelState << " vs " << b.kernelState
           << ", rows " << a.nObservations << " vs " << b.nObservations << ", maxIndexUsed "
           << a.maxIndexUsed << " vs " << b.maxIndexUsed << ", constraints " << a.nConstraints
           << " vs " << b.nConstraints << ", sumWll " << a.sumWll << " vs " << b.sumWll;
}


// Every array and output of the host plus both records, bit for bit.
struct Snapshot {
    // Both records are global and are copied at the moment of construction, so a snapshot has to
    // be taken after the setup calls and before the call under test.
    Host host;
    relgrav::AdjustmentRecord adjustment;
    relgrav::KernelRecord kernel;
    explicit Snapshot(const Host& h)
        : host(h), adjustment(relgrav::adjustment), kernel(relgrav::kernel) {}
};

// The chain stops at the first difference and names only that one; later arrays may differ too.
// Vector lengths count as well as contents. The sizes and the packed length that the host passes
// in are not compared.
inline ::testing::AssertionResult sameHost(const Host& a, const Host& b) {
    const char* differs = nullptr;
    if (!sameBits(a.unknowns, b.unknowns)) differs = "unknowns";
    else if (!sameBits(a.rhs, b.rhs)) differs = "rhs";
    else if (!sameBits(a.matrix, b.matrix)) differs = "normalMatrix";
    else if (!sameBits(a.driftPowers, b.driftPowers)) differs = "driftPowers";
    else if (!sameBits(a.coefficients, b.coefficients)) differs = "coefficients";
    else if (!sameBits(a.increments, b.increments)) differs = "increments";
    else if (!sameBits(a.stdDevs, b.stdDevs)) differs = "stdDevs";
    else if (a.unknownCount != b.unknownCount || a.constraintCount != b.constraintCount ||
             a.readingCount != b.readingCount || a.failStep != b.failStep)
        differs = "counts";
    else if (!sameBits(a.sumWvv, b.sumWvv) || !sameBits(a.sigma0, b.sigma0) ||
             !sameBits(a.result, b.result))
        differs = "solve or model outputs";
    else if (!sameBits(a.driftSum, b.driftSum) || !sameBits(a.misclosure, b.misclosure) ||
             !sameBits(a.redundancy, b.redundancy) ||
             !sameBits(a.normalizedResidual, b.normalizedResidual) ||
             !sameBits(a.estimatedError, b.estimatedError) ||
             !sameBits(a.gravityEffect, b.gravityEffect))
        differs = "analysis outputs";
    if (!differs) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differs << " changed";
}

// Nothing changed but, possibly, the adjustment state.
inline void expectOnlyStateChanged(const Snapshot& before, const Host& host) {
    EXPECT_TRUE(sameHost(before.host, host));
    EXPECT_TRUE(sameKernel(before.kernel, relgrav::kernel));
    // The current state is written into the copy of the old record, so the comparison below can
    // fail only on timeScale or the four sizes. Callers that care about the state must check it
    // themselves.
    relgrav::AdjustmentRecord expected = before.adjustment;
    expected.state = relgrav::adjustment.state;
    EXPECT_TRUE(sameAdjustment(expected, relgrav::adjustment));
}

}  // namespace relgrav_test

#endif  // RELGRAV_TESTS_HOST_H
