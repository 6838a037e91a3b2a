// Whole adjustments of noise-free and noisy synthetic networks, iterated as
// a host iterates them, against the truth they were made from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "support.h"

using namespace relgrav_test;

namespace {

// Largest |modelled - observed| over the readings at the given unknowns.
double largestResidual(const Network& net, const std::vector<double>& x) {
    double largest = 0.0;
    for (const Reading& r : net.readings)
        largest = std::fmax(largest, std::fabs(modelledReading(net, r, x) - r.reading));
    return largest;
}

std::vector<int32_t> allPoints(const Network& net) {
    std::vector<int32_t> list;
    for (int32_t i = 1; i <= net.nGravity; ++i) list.push_back(i);
    return list;
}

// Weights 1 to 2 times base, varying from reading to reading.
void weigh(Network& net, double base) {
    for (size_t k = 0; k < net.readings.size(); ++k)
        net.readings[k].weight = base * (1.0 + 0.25 * static_cast<double>((k * 7) % 5));
}

}  // namespace

// Weights of the size 1/sigma^2 gives in m/s^2 (about 1e13).  The level row
// at unit length is, after elimination, far smaller than the rounding left in
// the singular block of the free network; the pivot search then takes the
// rounding, and the solve reports success with a datum fixed by chance.
// Balanced against the normal matrix, the same row gives the truth.
TEST(Adjustment, FreeNetworkWithLargeWeightsNeedsBalancedDatumRow) {
    NetworkOptions o;
    o.stations = 6;
    o.meters = 2;
    o.driftDegree = 1;
    o.fixedStations = 0;
    Network net = makeNetwork(o);
    // Start values with the mean of the truth, so the level datum keeps the truth.
    std::vector<double> start(net.n(), 0.0);
    for (int32_t i = 0; i < net.nGravity; ++i) start[i] = net.truth[i] + 1e-4 * (i - 2.5);

    struct Outcome {
        int32_t code;
        double error;
    };
    // One iteration; the model is linear without scale corrections.
    auto solveOnce = [&](bool balanced) {
        freshLibrary();
        Host h(net.nGravity, net.nOffset, net.nScale, net.nDrift);
        h.unknowns = start;
        EXPECT_EQ(h.ini(1), RELGRAV_OK);
        for (const Reading& r : net.readings) EXPECT_EQ(h.ava(r), RELGRAV_OK);
        if (balanced) {
            EXPECT_EQ(h.res(allPoints(net)), RELGRAV_OK);
        } else {
            // The unit-length level row stored as it stands.
            const int64_t row = relgrav::kernel.maxIndexUsed + 1;
            for (int32_t i = 1; i <= net.nGravity; ++i)
                h.matrix[relgrav::packedPosition(row, i) - 1] = 1.0 / std::sqrt(double(net.nGravity));
            relgrav::kernel.nConstraints = 1;
            relgrav::kernel.kernelState = relgrav::kKernelConstraintsAdded;
            relgrav::adjustment.state = relgrav::kConstraintsAdded;
        }
        Outcome out{h.loe(), 0.0};
        for (int32_t i = 0; i < net.n(); ++i)
            out.error = std::fmax(out.error, std::fabs(h.unknowns[i] - net.truth[i]));
        return out;
    };

    weigh(net, 1.0);
    const Outcome unitWithout = solveOnce(false), unitWith = solveOnce(true);
    weigh(net, 1e13);
    const Outcome without = solveOnce(false), with = solveOnce(true);
    std::printf("largest error, weights 1: %.3e unbalanced, %.3e balanced; weights 1e13: %.3e unbalanced, %.3e balanced\n",
                unitWithout.error, unitWith.error, without.error, with.error);

    EXPECT_EQ(unitWithout.code, RELGRAV_OK);
    EXPECT_LT(unitWithout.error, 1e-13);
    EXPECT_EQ(unitWith.code, RELGRAV_OK);
    EXPECT_LT(unitWith.error, 1e-13);
    EXPECT_EQ(without.code, RELGRAV_OK);     // reported as a success ...
    EXPECT_GT(without.error, 1e-3);  // ... but wrong by far more than any reading's error
    EXPECT_EQ(with.code, RELGRAV_OK);
    EXPECT_LT(with.error, 1e-13);
}

// Formal standard deviation of unknown i at unit weight, in host units, from
// the cofactor matrix the solve leaves: rounding in the unknowns is measured
// against it, since the scale corrections make offsets and scale correlated.
double cofactorRoot(const Adjusted& a, const Network& net, int32_t i, double weightBase) {
    const int32_t firstDrift = net.nGravity + net.nOffset + net.nScale;
    const double factor = i < firstDrift ? 1.0 : std::pow(24.0, a.driftPowers[i]);
    return factor * std::sqrt(a.matrix[relgrav::diagonalPosition(i + 1) - 1] * weightBase);
}

// Offsets, drift of degree 1 to 3, scale corrections and two fixed gravity
// values, from the default start values: the increments vanish, the residuals
// and sigma0 are at rounding level, and the truth comes back in host units.
TEST(Adjustment, FixedPointsConvergeToTruth) {
    const double base = 1e13;
    for (int degree = 1; degree <= 3; ++degree) {
        SCOPED_TRACE(::testing::Message() << "drift degree " << degree);
        freshLibrary();
        NetworkOptions o;
        o.stations = 8;
        o.meters = 2;
        o.driftDegree = degree;
        o.scale = true;
        o.fixedStations = 2;
        Network net = makeNetwork(o);
        weigh(net, base);
        Adjusted a = adjust(net, {}, {}, 10, 1e-10);
        ASSERT_EQ(a.code, RELGRAV_OK);
        EXPECT_LE(a.iterations, 5);
        EXPECT_EQ(a.unknownCount, net.n());
        EXPECT_EQ(a.constraintCount, 0);
        for (int32_t i = 0; i < net.n(); ++i) {
            const double level = 1e-13 * cofactorRoot(a, net, i, base);
            EXPECT_LT(std::fabs(a.unknowns[i] - net.truth[i]), level) << i;
            EXPECT_LT(std::fabs(a.increments[i]), level) << i;
        }
        for (int k = 0; k < o.meters; ++k)
            for (int j = 1; j <= degree; ++j)
                EXPECT_EQ(a.driftPowers[net.nGravity + net.nOffset + net.nScale + k * degree + j - 1], j);
        EXPECT_LT(largestResidual(net, a.unknowns), 2e-14);
        EXPECT_LT(a.sigma0 / std::sqrt(base), 1e-14);
    }
}

// A free network with the datum rows, started in mode 1 from values unlike
// each other and unlike the truth.  Without scale corrections the gravity
// differences, the offsets against a point and the drift do not depend on
// the datum and come back as they were made.
TEST(Adjustment, FreeNetworkRecoversDifferences) {
    freshLibrary();
    NetworkOptions o;
    o.stations = 7;
    o.meters = 2;
    o.driftDegree = 2;
    o.fixedStations = 0;
    Network net = makeNetwork(o);
    weigh(net, 1e13);
    std::vector<double> start(net.n(), 0.0);
    for (int32_t i = 0; i < net.nGravity; ++i) start[i] = 9.7 + 0.003 * i * i;
    Adjusted a = adjust(net, allPoints(net), start);
    ASSERT_EQ(a.code, RELGRAV_OK);
    EXPECT_LT(a.iterations, 5);
    EXPECT_EQ(a.constraintCount, 1);
    double mean = 0.0, startMean = 0.0;
    for (int32_t i = 0; i < net.nGravity; ++i) { mean += a.unknowns[i]; startMean += start[i]; }
    EXPECT_NEAR(mean, startMean, 1e-13);  // the level datum keeps the mean of the start
    for (int32_t i = 1; i < net.n(); ++i) {
        const double reference = i < net.nGravity + net.nOffset ? a.unknowns[0] - net.truth[0] : 0.0;
        EXPECT_NEAR(a.unknowns[i] - reference, net.truth[i], 1e-13) << i;
    }
    EXPECT_LT(largestResidual(net, a.unknowns), 1e-14);
    EXPECT_LT(a.sigma0 / std::sqrt(1e13), 1e-14);
}

// With scale corrections the free network has a scale datum as well; started
// close to the truth it converges with both rows, fits every reading to
// rounding, and keeps the drift, which no datum moves.
TEST(Adjustment, FreeNetworkWithScaleDatumConverges) {
    freshLibrary();
    NetworkOptions o;
    o.stations = 7;
    o.meters = 2;
    o.driftDegree = 1;
    o.scale = true;
    o.fixedStations = 0;
    Network net = makeNetwork(o);
    weigh(net, 1e13);
    std::vector<double> start = net.truth;
    for (int32_t i = 0; i < net.nGravity; ++i) start[i] += 1e-5 * ((i * 3) % 4);
    Adjusted a = adjust(net, allPoints(net), start);
    ASSERT_EQ(a.code, RELGRAV_OK);
    EXPECT_LT(a.iterations, 10);
    EXPECT_EQ(a.constraintCount, 2);
    EXPECT_LT(largestResidual(net, a.unknowns), 1e-14);
    const int32_t firstDrift = net.nGravity + net.nOffset + net.nScale;
    for (int32_t i = firstDrift; i < net.n(); ++i) EXPECT_NEAR(a.unknowns[i], net.truth[i], 1e-16) << i;
}

// The weights' scale is not the solution's business: every weight times 1e13
// gives the same unknowns and standard deviations to rounding and sigma0
// times sqrt(1e13); times 1024, a power of two, changes no bit at all.
TEST(Adjustment, WeightScaleChangesOnlySigma0) {
    NetworkOptions o;
    o.stations = 7;
    o.meters = 2;
    o.driftDegree = 2;
    o.scale = true;
    o.fixedStations = 0;
    o.noise = 3e-4;
    Network net = makeNetwork(o);
    std::vector<double> start = net.truth;
    for (int32_t i = 0; i < net.nGravity; ++i) start[i] += 1e-5 * ((i * 3) % 4);
    auto run = [&](double base) {
        freshLibrary();
        weigh(net, base);
        return adjust(net, allPoints(net), start, 10, 1e-10);
    };
    const Adjusted unit = run(1.0), large = run(1e13), binary = run(1024.0);
    ASSERT_EQ(unit.code, RELGRAV_OK);
    ASSERT_EQ(large.code, RELGRAV_OK);
    ASSERT_EQ(binary.code, RELGRAV_OK);
    EXPECT_LE(unit.iterations, 6);
    ASSERT_GT(unit.sigma0, 1e-5);
    EXPECT_NEAR(large.sigma0 / unit.sigma0, std::sqrt(1e13), 1e-9 * std::sqrt(1e13));
    for (int32_t i = 0; i < net.n(); ++i) {
        EXPECT_NEAR(large.unknowns[i], unit.unknowns[i], 1e-13 * cofactorRoot(unit, net, i, 1.0)) << i;
        EXPECT_NEAR(large.stdDevs[i], unit.stdDevs[i], 1e-9 * unit.stdDevs[i]) << i;
    }
    EXPECT_EQ(binary.iterations, unit.iterations);
    EXPECT_EQ(binary.unknowns, unit.unknowns);
    EXPECT_EQ(binary.stdDevs, unit.stdDevs);
    EXPECT_EQ(binary.increments, unit.increments);
    EXPECT_EQ(binary.sigma0, 32.0 * unit.sigma0);
    EXPECT_EQ(binary.sumWvv, 1024.0 * unit.sumWvv);
}
