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

inline bool sameBits(const void* a, const void* b, size_t bytes) {
    return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}

template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && sameBits(a.data(), b.data(), a.size() * sizeof(T));
}

inline bool sameBits(double a, double b) { return sameBits(&a, &b, sizeof a); }

// Field by field: the adjustment record has padding that memcmp would read.
inline ::testing::AssertionResult sameAdjustment(const relgrav::AdjustmentRecord& a,
                                                 const relgrav::AdjustmentRecord& b) {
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

struct SnapshotHost {
    int32_t nGravity, nOffset, nScale, nDrift, packedLength;
    std::vector<double> unknowns, rhs, matrix;
    std::vector<int32_t> driftPowers;
    // TAVRES, TAVLOE, TAVEDU and TAVANA outputs and scratch.
    std::vector<double> coefficients, increments, stdDevs, work, vector;
    std::vector<int32_t> pivots;
    int32_t unknownCount = -7, constraintCount = -7, readingCount = -7, failStep = -7;
    double sumWvv = -7.0, sigma0 = -7.0, result = -7.0;
    double driftSum = -7.0, misclosure = -7.0, redundancy = -7.0, normalizedResidual = -7.0,
           estimatedError = -7.0, gravityEffect = -7.0;

    // Room for all n unknowns and both datum rows.
    SnapshotHost(int32_t g, int32_t o, int32_t s, int32_t d)
        : SnapshotHost(g, o, s, d, packedLengthFor(g + o + s + d)) {}
    // Any packedLength; the matrix array has that many doubles (none if negative).
    SnapshotHost(int32_t g, int32_t o, int32_t s, int32_t d, int32_t length)
        : nGravity(g), nOffset(o), nScale(s), nDrift(d), packedLength(length) {
        const size_t n = static_cast<size_t>(g + o + s + d);
        unknowns.assign(n, 0.0);
        rhs.assign(n, 0.0);
        matrix.assign(length > 0 ? static_cast<size_t>(length) : 0, 0.0);
        driftPowers.assign(n, 0);
        coefficients.assign(n, 0.0);
        increments.assign(n, 0.0);
        stdDevs.assign(n, 0.0);
        work.assign(n + 2, 0.0);
        pivots.assign(n + 2, 0);
        vector.assign(n, 1.0);
    }

    int32_t ini(int32_t mode) {
        int32_t code = -1;
        TAVINI(&mode, &nGravity, &nOffset, &nScale, &nDrift, &packedLength, driftPowers.data(),
               unknowns.data(), rhs.data(), matrix.data(), &code);
        return code;
    }
    int32_t ava(const Reading& r) {
        int32_t code = -1;
        TAVAVA(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree,
               &r.fixedGravity, &r.time, &r.reading, &r.weight, driftPowers.data(),
               unknowns.data(), rhs.data(), matrix.data(), &code);
        return code;
    }
    int32_t res(const std::vector<int32_t>& list) {
        int32_t code = -1;
        const int32_t m = static_cast<int32_t>(list.size());
        if (coefficients.size() < list.size()) coefficients.resize(list.size(), 0.0);
        TAVRES(&m, unknowns.data(), list.data(), coefficients.data(), matrix.data(), &code);
        return code;
    }
    int32_t loe() {
        int32_t code = -1;
        TAVLOE(&unknownCount, &constraintCount, &readingCount, matrix.data(), increments.data(),
               stdDevs.data(), unknowns.data(), rhs.data(), work.data(), pivots.data(),
               driftPowers.data(), &sumWvv, &sigma0, &code, &failStep);
        return code;
    }
    int32_t edu(const Reading& r) {
        int32_t code = -1;
        TAVEDU(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree,
               &r.fixedGravity, &r.time, unknowns.data(), vector.data(), &result, &code);
        return code;
    }
    int32_t ana(const Reading& r) {
        int32_t code = -1;
        TAVANA(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree,
               &r.fixedGravity, &r.time, &r.reading, &r.weight, driftPowers.data(),
               unknowns.data(), matrix.data(), &driftSum, &misclosure, &redundancy,
               &normalizedResidual, &estimatedError, &gravityEffect, &code);
        return code;
    }
};

// Every array and output of the host plus both records, bit for bit.
struct Snapshot {
    SnapshotHost host;
    relgrav::AdjustmentRecord adjustment;
    relgrav::KernelRecord kernel;
    explicit Snapshot(const SnapshotHost& h)
        : host(h), adjustment(relgrav::adjustment), kernel(relgrav::kernel) {}
};

inline ::testing::AssertionResult sameHost(const SnapshotHost& a, const SnapshotHost& b) {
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
inline void expectOnlyStateChanged(const Snapshot& before, const SnapshotHost& host) {
    EXPECT_TRUE(sameHost(before.host, host));
    EXPECT_TRUE(sameKernel(before.kernel, relgrav::kernel));
    relgrav::AdjustmentRecord expected = before.adjustment;
    expected.state = relgrav::adjustment.state;
    EXPECT_TRUE(sameAdjustment(expected, relgrav::adjustment));
}

}  // namespace relgrav_test

#endif  // RELGRAV_TESTS_HOST_H
