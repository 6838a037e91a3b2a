// Bit identity at orders in the thousands, where the inversion takes blocks
// of 96 steps and the threads build shares the whole pivot phase among its
// workers: the inversion against the plain step order, and the whole
// six-routine sequence against the same sequence in the plain order.  Slow
// (ctest label "slow").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "lsq/l2invp_blocked.h"
#include "reference_inversion.h"
#include "support.h"

namespace {

using namespace relgrav_test;

class LargeOrder : public ::testing::Test {
  protected:
    void TearDown() override {
        relgrav::inversion::blockLimit = 0;
        relgrav::inversion::kernelChoice = 0;
        relgrav::inversion::threadCount = 0;
    }
};

// Order 1600: blocks of 96, and well above the order from which the threads
// build runs the pivot phase on its workers; one matrix inverts, one fails
// its product test half-way, inside a shared pivot phase.
TEST_F(LargeOrder, InversionInBlocksOf96MatchesThePlainOrder) {
    const int32_t m = 1600;
    struct Setting {
        int32_t kernel, threads;
    };
    for (Kind kind : {Kind::Bordered, Kind::ProductMidway}) {
        const std::vector<double> a = makeMatrix(kind, m, 4242u);
        const Outcome want = reference(a, m);
        for (const Setting s : {Setting{0, 0}, Setting{1, 1}, Setting{0, 3}, Setting{0, 8}}) {
            relgrav::inversion::kernelChoice = s.kernel;
            relgrav::inversion::threadCount = s.threads;
            expectSame(want, library(a, m),
                       std::string(name(kind)) + " kernel=" + std::to_string(s.kernel) +
                           " threads=" + std::to_string(s.threads));
        }
    }
}

struct Sequence {
    Adjusted adjusted;
    std::vector<Analysis> analysis;
    std::vector<double> model;
};

// Two iterations, then every reading analysed and modelled.
Sequence runSequence(const Network& net, const std::vector<int32_t>& datum) {
    freshLibrary();
    Sequence out;
    out.adjusted = adjust(net, datum, startNear(net), 2);
    out.analysis = analyse(net, out.adjusted);
    const std::vector<double> ones(static_cast<size_t>(net.n()), 1.0);
    for (const Reading& r : net.readings) {
        double result = 0.0;
        int32_t code = -1;
        TAVEDU(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree, &r.fixedGravity,
               &r.time, out.adjusted.unknowns.data(), ones.data(), &result, &code);
        out.model.push_back(code == RELGRAV_OK ? result : -1.0);
    }
    return out;
}

TEST_F(LargeOrder, WholeSequenceMatchesThePlainOrder) {
    NetworkOptions o;
    o.stations = 1200;
    o.meters = 4;
    o.driftDegree = 2;
    o.scale = true;
    o.fixedStations = 0;
    o.noise = 1e-5;
    const Network net = makeNetwork(o);
    const std::vector<int32_t> datum = allGravity(net);
    relgrav::inversion::blockLimit = 1;  // each step walks the whole triangle
    const Sequence want = runSequence(net, datum);
    relgrav::inversion::blockLimit = 0;
    const Sequence got = runSequence(net, datum);
    ASSERT_EQ(want.adjusted.code, RELGRAV_OK);
    ASSERT_GT(want.adjusted.unknownCount + want.adjusted.constraintCount, 1200);
    EXPECT_EQ(got.adjusted.code, RELGRAV_OK);
    EXPECT_TRUE(sameBits(want.adjusted.unknowns, got.adjusted.unknowns));
    EXPECT_TRUE(sameBits(want.adjusted.increments, got.adjusted.increments));
    EXPECT_TRUE(sameBits(want.adjusted.stdDevs, got.adjusted.stdDevs));
    EXPECT_TRUE(sameBits(want.adjusted.matrix, got.adjusted.matrix));
    EXPECT_TRUE(sameBits(want.adjusted.sumWvv, got.adjusted.sumWvv));
    EXPECT_TRUE(sameBits(want.adjusted.sigma0, got.adjusted.sigma0));
    EXPECT_TRUE(sameBits(want.model, got.model));
    ASSERT_EQ(want.analysis.size(), got.analysis.size());
    for (size_t i = 0; i < want.analysis.size(); ++i) {
        const Analysis& w = want.analysis[i];
        const Analysis& g = got.analysis[i];
        EXPECT_EQ(w.code, g.code);
        EXPECT_TRUE(sameBits(w.misclosure, g.misclosure) && sameBits(w.redundancy, g.redundancy) &&
                    sameBits(w.normalizedResidual, g.normalizedResidual) &&
                    sameBits(w.estimatedError, g.estimatedError) && sameBits(w.gravityEffect, g.gravityEffect) &&
                    sameBits(w.driftSum, g.driftSum))
            << "reading " << i;
    }
}

}  // namespace
