// Networks that cannot be adjusted, and what the library answers for them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support.h"

using namespace relgrav_test;

namespace {

Reading tie(int32_t gravityIndex, double fixedGravity, int32_t offsetIndex, double time,
            double reading, double weight = 1.0) {
    Reading r;
    r.gravityIndex = gravityIndex;
    r.fixedGravity = fixedGravity;
    r.offsetIndex = offsetIndex;
    r.time = time;
    r.reading = reading;
    r.weight = weight;
    return r;
}


// Two loops observed with one meter each that share no station; only the
// first loop has a station of given gravity.
Network disjointLoops(double weight) {
    Network net;
    net.nGravity = 6;
    net.nOffset = 2;
    const double g[7] = {9.80, 9.801, 9.8023, 9.7991, 9.805, 9.8062, 9.8071};
    double t = 0.0;
    for (int pass = 0; pass < 3; ++pass) {
        net.readings.push_back(tie(0, g[0], 1, t += 0.4, g[0] - 0.5, weight));
        for (int s = 1; s <= 2; ++s) net.readings.push_back(tie(s, 0, 1, t += 0.4, g[s] - 0.5 + 1e-6 * pass, weight));
        for (int s = 3; s <= 6; ++s) net.readings.push_back(tie(s, 0, 2, t += 0.4, g[s] - 0.7 - 1e-6 * pass, weight));
    }
    return net;
}

// A free network (every station unknown) adjusted without any datum.
Network freeNetwork(double weight, unsigned seed) {
    NetworkOptions o;
    o.stations = 6;
    o.meters = 2;
    o.driftDegree = 1;
    o.fixedStations = 0;
    o.noise = 1e-5;
    o.weight = weight;
    o.seed = seed;
    return makeNetwork(o);
}

struct FaultCase {
    std::string name;
    Network net;
    std::vector<int32_t> datum;
    int32_t code;      // what the library answers
    int32_t failStep;  // with code 6: the step the inversion stopped at
};

}  // namespace

// Faults the counts or an exactly zero column reveal: every one is refused
// with its code, locks the adjustment, and leaves the unknowns alone.
TEST(Faults, RefusedWithTheirCodes) {
    std::vector<FaultCase> cases;
    {
        Network net;  // 3 unknowns (two stations and an offset), 2 readings
        net.nGravity = 2;
        net.nOffset = 1;
        net.readings = {tie(1, 0, 1, 0, 9.3), tie(2, 0, 1, 1, 9.31)};
        cases.push_back({"fewer readings than unknowns", net, {}, RELGRAV_E_TOO_FEW_READINGS, 0});
    }
    {
        Network net;  // a station and a scale correction: 2 unknowns, 2 datum rows
        net.nGravity = 1;
        net.nScale = 1;
        Reading r = tie(1, 0, 0, 0, 9.8);
        r.scaleIndex = 1;
        net.readings = {r, r, r};
        cases.push_back({"as many datum rows as unknowns", net, {1}, RELGRAV_E_CONSTRAINTS, 0});
    }
    {
        Network net;  // station 2 of 3 is never read: its row and column are zero
        net.nGravity = 3;
        net.nOffset = 1;
        net.readings = {tie(0, 9.8, 1, 0, 9.3), tie(1, 0, 1, 1, 9.31), tie(3, 0, 1, 2, 9.32),
                        tie(0, 9.8, 1, 3, 9.3)};
        cases.push_back({"unknown below the highest index never named", net, {}, RELGRAV_E_SINGULAR, 4});
    }
    {
        Network net;  // every reading at time 0: the drift coefficient's column is zero
        net.nGravity = 2;
        net.nOffset = 1;
        net.nDrift = 1;
        for (int k = 0; k < 3; ++k) {
            for (int32_t s = 0; s <= 2; ++s) {
                Reading r = tie(s, 9.8, 1, 0.0, 9.3 + 0.001 * s);
                r.driftIndex = 1;
                r.driftDegree = 1;
                net.readings.push_back(r);
            }
        }
        cases.push_back({"all-zero drift column", net, {}, RELGRAV_E_SINGULAR, 4});
    }
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        freshLibrary();
        const std::vector<double> start = startNear(c.net);
        const Adjusted a = adjust(c.net, c.datum, start, 1);
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(relgrav::adjustment.state, 50 + c.code);
        if (c.code == 6) {
            EXPECT_EQ(a.failStep, c.failStep);
        }
        EXPECT_EQ(a.unknowns, start);
        // Locked: the next reading is refused with the same code.
        const Reading& r = c.net.readings[0];
        int32_t code = -1;
        std::vector<double> rhs(c.net.n());
        std::vector<double> matrix = a.matrix;
        std::vector<int32_t> powers = a.driftPowers;
        TAVAVA(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree,
               &r.fixedGravity, &r.time, &r.reading, &r.weight, powers.data(), a.unknowns.data(),
               rhs.data(), matrix.data(), &code);
        EXPECT_EQ(code, c.code);
    }
}

// A rank defect that rounding hides: in exact arithmetic these normal
// matrices are singular, but rounding leaves a tiny pivot in place of the
// exact zero, and whether the absolute test on the product of the pivots
// catches it depends on the size of the weights.  The table records what the
// library answers.  Where it answers 0 the numbers are meaningless: compared
// with the same network and a datum, the gravity differences are off or the
// standard deviations are 0.0 or orders of magnitude too large.  The same
// absolute test also refuses a regular network whose weights are small.
TEST(Faults, RankDefectHiddenByRounding) {
    struct DefectCase {
        std::string name;
        Network net;
        std::vector<int32_t> datum;      // empty: the defect stays
        std::vector<int32_t> reference;  // datum that removes it
        int32_t code;
    };
    const std::vector<DefectCase> cases = {
        {"free network without datum, weight 1e-5", freeNetwork(1e-5, 1), {}, {}, RELGRAV_E_SINGULAR},
        {"free network without datum, weight 1", freeNetwork(1.0, 1), {}, allGravity(freeNetwork(1.0, 1)), RELGRAV_OK},
        {"free network without datum, weight 1 (other seed)", freeNetwork(1.0, 2), {}, allGravity(freeNetwork(1.0, 2)), RELGRAV_OK},
        {"free network without datum, weight 1e5", freeNetwork(1e5, 1), {}, allGravity(freeNetwork(1e5, 1)), RELGRAV_OK},
        {"free network without datum, weight 1e10", freeNetwork(1e10, 1), {}, {}, RELGRAV_E_SINGULAR},
        {"two loops sharing no station, weight 1", disjointLoops(1.0), {}, {}, RELGRAV_E_SINGULAR},
        {"two loops sharing no station, weight 1e5", disjointLoops(1e5), {}, {}, RELGRAV_E_SINGULAR},
        {"two loops sharing no station, weight 1e10", disjointLoops(1e10), {}, {}, RELGRAV_E_SINGULAR},
        {"regular free network with level datum, weight 1e-5", freeNetwork(1e-5, 1),
         allGravity(freeNetwork(1e-5, 1)), {}, RELGRAV_E_SINGULAR},
        {"regular free network with level datum, weight 1", freeNetwork(1.0, 1),
         allGravity(freeNetwork(1.0, 1)), {}, RELGRAV_OK},
    };
    for (const DefectCase& c : cases) {
        SCOPED_TRACE(c.name);
        freshLibrary();
        const Adjusted a = adjust(c.net, c.datum, startNear(c.net), 1);
        ASSERT_EQ(a.code, c.code);
        if (c.code == 6) {
            EXPECT_GE(a.failStep, 1);
            EXPECT_EQ(relgrav::adjustment.state, 56);
        }
        if (c.code != 0 || c.reference.empty()) continue;
        freshLibrary();
        const Adjusted held = adjust(c.net, c.reference, startNear(c.net), 1);
        ASSERT_EQ(held.code, RELGRAV_OK);
        bool meaningless = false;
        for (int32_t i = 0; i < c.net.nGravity; ++i) {
            const double difference = a.unknowns[i] - a.unknowns[0];
            const double heldDifference = held.unknowns[i] - held.unknowns[0];
            if (std::fabs(difference - heldDifference) > 1e-3) meaningless = true;
            if (a.stdDevs[i] == 0.0 || a.stdDevs[i] > 1e6 * held.stdDevs[i]) meaningless = true;
        }
        EXPECT_TRUE(meaningless) << "reported as success, and the numbers look sound";
    }
}
