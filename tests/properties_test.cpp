// Properties every least-squares adjustment of a gravity network must have,
// checked on random networks: invariance under the order of the readings,
// exact behaviour under a power-of-two weight scale, equivalence of a fixed
// station and a level datum, and detection of a planted gross error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "support.h"

using namespace relgrav_test;

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }


// The readings in another order.
void checkReorderedReadings(const Network& net, const std::vector<int32_t>& datum, unsigned seed) {
    freshLibrary();
    const Adjusted first = adjust(net, datum, startNear(net));
    ASSERT_EQ(first.code, RELGRAV_OK);
    Network shuffled = net;
    std::mt19937 rng(seed);
    std::shuffle(shuffled.readings.begin(), shuffled.readings.end(), rng);
    const Adjusted second = adjust(shuffled, datum, startNear(net));
    ASSERT_EQ(second.code, RELGRAV_OK);
    EXPECT_NEAR(second.sigma0, first.sigma0, 1e-9 * first.sigma0 + 1e-15);
    for (int i = 0; i < net.n(); ++i) {
        // Rounding level: far below the precision of the unknown itself.
        const double tolerance = 1e-7 * first.stdDevs[i] + 1e-13 * (1.0 + std::fabs(first.unknowns[i]));
        EXPECT_NEAR(second.unknowns[i], first.unknowns[i], tolerance) << "unknown " << i + 1;
        EXPECT_NEAR(second.stdDevs[i], first.stdDevs[i], 1e-7 * first.stdDevs[i] + 1e-18)
            << "unknown " << i + 1;
    }
}

// Every weight times 1024: the normal equations scale by a power of two, so
// every rounding is the same; only sigma0 carries the factor sqrt(1024) = 32.
void checkWeightScale(const Network& net, const std::vector<int32_t>& datum) {
    freshLibrary();
    const Adjusted plain = adjust(net, datum, startNear(net));
    ASSERT_EQ(plain.code, RELGRAV_OK);
    Network heavy = net;
    for (Reading& r : heavy.readings) r.weight = r.weight * 1024.0;
    const Adjusted scaled = adjust(heavy, datum, startNear(net));
    ASSERT_EQ(scaled.code, RELGRAV_OK);
    EXPECT_EQ(scaled.iterations, plain.iterations);
    EXPECT_TRUE(sameBits(scaled.sigma0, 32.0 * plain.sigma0)) << scaled.sigma0 << " " << plain.sigma0;
    for (int i = 0; i < net.n(); ++i) {
        EXPECT_TRUE(sameBits(scaled.unknowns[i], plain.unknowns[i])) << "unknown " << i + 1;
        EXPECT_TRUE(sameBits(scaled.stdDevs[i], plain.stdDevs[i])) << "stdDev " << i + 1;
    }
}

// A free network (every station unknown, every reading with its meter's
// offset, no scale) gives the same gravity differences with the level datum
// as with its first station held at a given value.
void checkFixedStationEqualsLevelDatum(const Network& free) {
    freshLibrary();
    ASSERT_EQ(free.nScale, 0);
    for (const Reading& r : free.readings) ASSERT_GT(r.offsetIndex, 0);
    const Adjusted level = adjust(free, allGravity(free), startNear(free));
    ASSERT_EQ(level.code, RELGRAV_OK);

    Network fixed = free;
    fixed.nGravity = free.nGravity - 1;
    const double given = 9.79;
    for (Reading& r : fixed.readings) {
        if (r.gravityIndex == 1) {
            r.gravityIndex = 0;
            r.fixedGravity = given;
        } else {
            r.gravityIndex -= 1;
        }
    }
    std::vector<double> start = startNear(free);
    start.erase(start.begin());
    const Adjusted held = adjust(fixed, {}, start);
    ASSERT_EQ(held.code, RELGRAV_OK);
    for (int32_t i = 1; i < free.nGravity; ++i) {
        const double freeDifference = level.unknowns[i] - level.unknowns[0];
        const double heldDifference = held.unknowns[i - 1] - given;
        EXPECT_NEAR(heldDifference, freeDifference, 1e-11) << "station " << i + 1;
    }
    // Same residuals; sigma0 differs because the datum row is not counted
    // as a degree of freedom.
    EXPECT_NEAR(held.sumWvv, level.sumWvv, 1e-8 * level.sumWvv);
}

// A gross error of 10 sigma / sqrt(r) in a well-controlled reading (r >= 0.3)
// shows as the largest normalised residual.
void checkPlantedGrossError(const Network& clean, const std::vector<int32_t>& datum, unsigned seed,
                            double sigma) {
    freshLibrary();
    Adjusted first = adjust(clean, datum, startNear(clean));
    ASSERT_EQ(first.code, RELGRAV_OK);
    const std::vector<Analysis> before = analyse(clean, first);
    std::vector<size_t> candidates;
    for (size_t k = 0; k < before.size(); ++k) {
        ASSERT_EQ(before[k].code, RELGRAV_OK);
        if (before[k].redundancy >= 0.3) candidates.push_back(k);
    }
    ASSERT_FALSE(candidates.empty());
    const size_t planted = candidates[seed % candidates.size()];
    Network faulty = clean;
    const double error = 10.0 * sigma / std::sqrt(before[planted].redundancy);
    faulty.readings[planted].reading += (seed % 2 ? error : -error);
    Adjusted second = adjust(faulty, datum, startNear(clean));
    ASSERT_EQ(second.code, RELGRAV_OK);
    const std::vector<Analysis> after = analyse(faulty, second);
    size_t largest = 0;
    for (size_t k = 0; k < after.size(); ++k) {
        ASSERT_EQ(after[k].code, RELGRAV_OK);
        if (after[k].normalizedResidual > after[largest].normalizedResidual) largest = k;
    }
    EXPECT_EQ(largest, planted) << "planted in reading " << planted + 1 << " with r = "
                                << before[planted].redundancy;
    EXPECT_GT(after[planted].normalizedResidual, 8.0);
}

struct PropertyCase {
    std::string name;
    NetworkOptions options;
    std::function<void(const Network&, unsigned seed)> check;
};

NetworkOptions options(int stations, int meters, int degree, bool scale, int fixed, int loops,
                       double noise, double weight) {
    NetworkOptions o;
    o.stations = stations;
    o.meters = meters;
    o.driftDegree = degree;
    o.scale = scale;
    o.fixedStations = fixed;
    o.loops = loops;
    o.noise = noise;
    o.weight = weight;
    return o;
}

}  // namespace

TEST(Properties, HoldOnRandomNetworks) {
    const double sigma = 1e-5;  // reading noise, weight 1/sigma^2
    const double w = 1.0 / (sigma * sigma);
    const std::vector<PropertyCase> cases = {
        {"reorder, fixed stations, scale", options(8, 2, 2, true, 2, 3, sigma, w),
         [](const Network& net, unsigned seed) { checkReorderedReadings(net, {}, seed); }},
        {"reorder, free network with level datum", options(7, 2, 1, false, 0, 3, sigma, w),
         [](const Network& net, unsigned seed) { checkReorderedReadings(net, allGravity(net), seed); }},
        {"weights x1024, fixed stations, cubic drift", options(7, 2, 3, false, 1, 3, sigma, w),
         [](const Network& net, unsigned) { checkWeightScale(net, {}); }},
        {"weights x1024, free network with level datum", options(6, 2, 1, false, 0, 3, sigma, 1.0),
         [](const Network& net, unsigned) { checkWeightScale(net, allGravity(net)); }},
        {"weights x1024, fixed stations, scale", options(8, 2, 2, true, 2, 3, sigma, w),
         [](const Network& net, unsigned) { checkWeightScale(net, {}); }},
        {"fixed station equals level datum", options(7, 2, 2, false, 0, 3, sigma, w),
         [](const Network& net, unsigned) { checkFixedStationEqualsLevelDatum(net); }},
        {"fixed station equals level datum, one meter", options(5, 1, 1, false, 0, 4, sigma, 1.0),
         [](const Network& net, unsigned) { checkFixedStationEqualsLevelDatum(net); }},
        {"planted gross error, fixed stations", options(8, 2, 1, false, 2, 4, sigma, w),
         [sigma](const Network& net, unsigned seed) { checkPlantedGrossError(net, {}, seed, sigma); }},
        {"planted gross error, free network", options(7, 2, 2, false, 0, 4, sigma, w),
         [sigma](const Network& net, unsigned seed) {
             checkPlantedGrossError(net, allGravity(net), seed, sigma);
         }},
    };
    for (const PropertyCase& c : cases) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(c.name + ", seed " + std::to_string(seed));
            NetworkOptions o = c.options;
            o.seed = seed;
            c.check(makeNetwork(o), seed);
        }
    }
}
