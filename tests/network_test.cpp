// Whole adjustments of synthetic networks with known truth.
#include <gtest/gtest.h>

#include "support.h"

using namespace relgrav_test;

TEST(Network, FixedStationsRecoverTruth) {
    freshLibrary();
    NetworkOptions o;
    o.stations = 8; o.meters = 2; o.driftDegree = 2; o.scale = true; o.fixedStations = 2; o.loops = 3;
    Network net = makeNetwork(o);
    Adjusted a = adjust(net, {}, {});
    ASSERT_EQ(a.code, RELGRAV_OK);
    EXPECT_LT(a.iterations, 10);
    // The tolerance has an absolute and a relative part: for a value of 9.8 it is 1e-9 * 10.8,
    // about 1.1e-8, while for an unknown near zero it stays close to 1e-9.
    for (int i = 0; i < net.n(); ++i) EXPECT_NEAR(a.unknowns[i], net.truth[i], 1e-9 * (1 + std::fabs(net.truth[i]))) << i;
    EXPECT_LT(a.sigma0, 1e-10);
}

TEST(Network, FreeNetworkWithDatumGivesSameDifferences) {
    freshLibrary();
    NetworkOptions o;
    o.stations = 7; o.meters = 2; o.driftDegree = 1; o.scale = false; o.fixedStations = 0;
    Network net = makeNetwork(o);
    std::vector<double> start(net.n(), 0.0);
    for (int i = 0; i < net.nGravity; ++i) start[i] = 9.8 + 0.001 * i;
    std::vector<int32_t> datum;
    // Datum entries are unknown numbers counted from 1, hence the loop bounds.
    for (int i = 1; i <= net.nGravity; ++i) datum.push_back(i);
    for (double w : {1.0, 1e13}) {
        for (auto& r : net.readings) r.weight = w;
        Adjusted a = adjust(net, datum, start);
        ASSERT_EQ(a.code, RELGRAV_OK) << w;
        // The datum settles only the common level of the stations, so each is compared as its
        // difference from the first, under both weights.
        for (int i = 1; i < net.nGravity; ++i)
            EXPECT_NEAR(a.unknowns[i] - a.unknowns[0], net.truth[i] - net.truth[0], 1e-10) << w;
    }
}
