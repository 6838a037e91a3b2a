// Reading diagnostics of whole adjustments of noisy synthetic networks, after
// the last iteration: redundancy numbers and the detection of a gross error.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support.h"

using namespace relgrav_test;

namespace {

const double kSigma = 1e-7;  // reading noise, in the network's gravity unit

struct Diagnostics {
    double redundancy = 0.0, normalizedResidual = 0.0, estimatedError = 0.0, gravityEffect = 0.0;
};

// Analyses the readings in network order, so entry k belongs to reading k. It must run before the
// library is reset or another adjustment starts, because TAVANA works on the global state that
// adjust left behind.
std::vector<Diagnostics> analyseAll(const Network& net, Adjusted& a) {
    std::vector<Diagnostics> out;
    for (const Reading& r : net.readings) {
        Diagnostics d;
        double driftSum = 0.0, misclosure = 0.0;
        int32_t code = -1;
        TAVANA(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree,
               &r.fixedGravity, &r.time, &r.reading, &r.weight, a.driftPowers.data(),
               a.unknowns.data(), a.matrix.data(), &driftSum, &misclosure, &d.redundancy,
               &d.normalizedResidual, &d.estimatedError, &d.gravityEffect, &code);
        EXPECT_EQ(code, RELGRAV_OK);
        out.push_back(d);
    }
    return out;
}

NetworkOptions noisyNetwork() {
    NetworkOptions o;
    o.stations = 9;
    o.meters = 2;
    o.driftDegree = 2;
    o.scale = true;
    o.fixedStations = 2;
    o.loops = 3;
    o.noise = kSigma;
    // Weights of 1 / sigma^2 make the expected standard deviation of unit weight 1, and normalised
    // residuals come out in units of sigma.
    o.weight = 1.0 / (kSigma * kSigma);
    o.seed = 7;
    return o;
}

// The redundancy numbers add up to readings - unknowns + constraints, since each datum constraint
// removes one degree of freedom from the unknowns. This checks the whole cofactor matrix through
// its use in every row.
TEST(Diagnostics, RedundancyNumbersSumToDegreesOfFreedom) {
    struct Case {
        const char* name;
        int fixedStations;
        int driftDegree;
        bool scale;
    };
    for (Case c : {Case{"two known stations", 2, 2, true}, Case{"one known station", 1, 3, false},
                   Case{"free network with level and scale datum", 0, 1, true}}) {
        freshLibrary();
        NetworkOptions o = noisyNetwork();
        o.fixedStations = c.fixedStations;
        o.driftDegree = c.driftDegree;
        o.scale = c.scale;
        Network net = makeNetwork(o);
        std::vector<int32_t> datum;
        std::vector<double> start;
        if (c.fixedStations == 0) {
            // A free network needs distinct approximate gravity values for its scale datum.
            start = net.truth;
            // The offsets cycle through -1e-5, 0 and 1e-5, so the start values differ from the
            // true ones while the stations stay distinct.
            for (int i = 0; i < net.nGravity; ++i) start[i] += 1e-5 * (i % 3 - 1);
            for (int i = 1; i <= net.nGravity; ++i) datum.push_back(i);
        }
        Adjusted a = adjust(net, datum, start);
        ASSERT_EQ(a.code, RELGRAV_OK) << c.name;
        ASSERT_LT(a.iterations, 20) << c.name;
        ASSERT_EQ(a.unknownCount, net.n()) << c.name;
        // A free network needs one constraint for its level and a second one for its scale if
        // scale corrections are estimated. Known stations fix both, so no constraint is set there.
        EXPECT_EQ(a.constraintCount, c.fixedStations == 0 ? (c.scale ? 2 : 1) : 0) << c.name;
        // Wide bounds around the expected value 1: they catch a wrong weight or a wrong count of
        // degrees of freedom without depending on the particular noise.
        EXPECT_GT(a.sigma0, 0.5) << c.name;
        EXPECT_LT(a.sigma0, 2.0) << c.name;

        const std::vector<Diagnostics> d = analyseAll(net, a);
        double sum = 0.0;
        for (size_t k = 0; k < d.size(); ++k) {
            EXPECT_GE(d[k].redundancy, -1e-12) << c.name << " reading " << k;
            EXPECT_LE(d[k].redundancy, 1.0 + 1e-12) << c.name << " reading " << k;
            // A reading on a known station has no gravity unknown that its error could move.
            if (net.readings[k].gravityIndex == 0) {
                EXPECT_EQ(d[k].gravityEffect, 0.0);
            }
            sum += d[k].redundancy;
        }
        const double readings = static_cast<double>(net.readings.size());
        const double expected = readings - a.unknownCount + a.constraintCount;
        // The tolerance grows with the number of readings because their rounding errors add up.
        EXPECT_NEAR(sum, expected, 1e-9 * readings) << c.name;
    }
}

TEST(Diagnostics, PlantedGrossErrorIsLargestNormalisedResidual) {
    freshLibrary();
    Network net = makeNetwork(noisyNetwork());
    Adjusted clean = adjust(net, {}, {});
    ASSERT_EQ(clean.code, RELGRAV_OK);
    // These values must be taken now, while the library still holds the clean adjustment.
    const std::vector<Diagnostics> before = analyseAll(net, clean);

    // Plant into a reading on an unknown station with redundancy at least 0.3,
    // the middle one of those in reading order.
    std::vector<size_t> candidates;
    for (size_t k = 0; k < net.readings.size(); ++k)
        if (before[k].redundancy >= 0.3 && net.readings[k].gravityIndex > 0)
            candidates.push_back(k);
    ASSERT_FALSE(candidates.empty());
    const size_t planted = candidates[candidates.size() / 2];
    const double r = before[planted].redundancy;
    // An error e changes the normalised residual by e * sqrt(r) / sigma, so this size gives about
    // 10 whatever the redundancy. With r = 0.49 the error is about 14.3 sigma. The limit of 6
    // below leaves room for the noise.
    const double error = 10.0 * kSigma / std::sqrt(r);

    Network gross = net;
    gross.readings[planted].reading += error;
    freshLibrary();
    Adjusted a = adjust(gross, {}, {});
    ASSERT_EQ(a.code, RELGRAV_OK);
    const std::vector<Diagnostics> d = analyseAll(gross, a);

    size_t largest = 0;
    for (size_t k = 1; k < d.size(); ++k)
        if (d[k].normalizedResidual > d[largest].normalizedResidual) largest = k;
    EXPECT_EQ(largest, planted);
    EXPECT_GT(d[planted].normalizedResidual, 6.0);
    // The estimate carries the noise of one reading divided by its redundancy.
    EXPECT_NEAR(d[planted].estimatedError, error, 3.0 * kSigma / std::sqrt(r));
    // The estimated error's effect on the station is what the error did to it.
    const int32_t station = gross.readings[planted].gravityIndex - 1;
    // Both adjustments share the same noise, so it cancels in the difference and only the planted
    // error remains.
    const double shift = a.unknowns[station] - clean.unknowns[station];
    // The effect is proportional to the estimated error, which still contains noise. Scaling it by
    // true over estimated error gives the effect of the planted error alone, which can be compared
    // with the shift much more tightly.
    EXPECT_NEAR(d[planted].gravityEffect * (error / d[planted].estimatedError), shift,
                1e-3 * std::fabs(shift));
}

}  // namespace
