// The blocked inversion against the plain step order: bit for bit the same
// matrix, marks, flag and failure step, for orders that no block size
// divides, on definite, bordered indefinite and singular matrices, with every
// kernel, block size and thread count.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lsq/l2invp_blocked.h"
#include "lsq/lsq.h"
#include "reference_inversion.h"

namespace {

using namespace relgrav_test;

struct Setting {
    int32_t block, threads;
    int64_t pass;  // units of four columns per pass over the rows (0: the sweep's own)
    int64_t segment = 0;  // indices per segment of the pivot column (0: the library's own)
};

class FastInversion : public ::testing::Test {
  protected:
    void TearDown() override {
        relgrav::inversion::blockLimit = 0;
        relgrav::inversion::kernelChoice = 0;
        relgrav::inversion::threadCount = 0;
        relgrav::inversion::scratchLimit = 0;
        relgrav::inversion::passLimit = 0;
        relgrav::inversion::segmentLimit = 0;
        relgrav::inversion::pivotGroup = 0;
        relgrav::inversion::pivotHandover = 0;
    }
};

// Kernels: 1 = baseline, 2 = AVX2, 3 = AVX-512.
class EveryKernel : public FastInversion, public ::testing::WithParamInterface<int32_t> {};

TEST_P(EveryKernel, BitIdenticalToThePlainStepOrder) {
    const int32_t kernel = GetParam();
    if (!relgrav::inversion::kernelsAvailable(kernel))
        GTEST_SKIP() << (kernel == 3 ? "AVX-512" : "AVX2")
                     << " kernels not built or not run by this processor: not tested";
    const std::vector<Setting> settings = {
        {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {7, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {5, 7, 0},
        {0, 8, 0},
        // Passes narrower than the order: one thread returns to each row.
        {0, 1, 12}, {0, 3, 14}, {5, 1, 64},
        // Pivot columns in segments shorter than the order, shared by threads or not.
        {0, 1, 0, 8}, {0, 3, 0, 16}, {5, 0, 0, 40},
    };
    for (int32_t m : {1, 2, 3, 5, 17, 97, 333, 517, 1001}) {
        for (Kind kind : {Kind::Definite, Kind::Bordered, Kind::NoPivotMidway, Kind::ProductMidway, Kind::Tied}) {
            const std::vector<double> a = makeMatrix(kind, m, 1000u + static_cast<unsigned>(m));
            const Outcome want = reference(a, m);
            for (const Setting& s : settings) {
                // The big orders with a few thread counts: the small ones
                // cover every block edge.
                if (m > 333 && s.block != 0) continue;
                relgrav::inversion::blockLimit = s.block;
                relgrav::inversion::kernelChoice = kernel;
                relgrav::inversion::threadCount = s.threads;
                relgrav::inversion::passLimit = s.pass;
                relgrav::inversion::segmentLimit = s.segment;
                expectSame(want, library(a, m),
                           std::string(name(kind)) + " m=" + std::to_string(m) + " block=" +
                               std::to_string(s.block) + " kernel=" + std::to_string(kernel) +
                               " threads=" + std::to_string(s.threads) + " pass=" + std::to_string(s.pass) +
                               " segment=" + std::to_string(s.segment));
            }
        }
    }
}

// A scratch area too small for the block size that the order asks for cuts
// the blocks (here to 5 and 7 steps), or leaves each step to walk the whole
// triangle when not even a block of 4 fits.
TEST_F(FastInversion, ScratchAreaCutsTheBlocks) {
    struct Case {
        int32_t m;
        int64_t blockSteps;  // steps the area holds: fit = (area - 2 padded) / (2 padded)
    };
    for (const Case c : {Case{300, 5}, Case{300, 3}, Case{1001, 7}}) {
        const int64_t padded = (c.m + 7) / 8 * 8;  // whole panel chunks of eight
        for (Kind kind : {Kind::Definite, Kind::Bordered, Kind::ProductMidway}) {
            const std::vector<double> a = makeMatrix(kind, c.m, 77u);
            const Outcome want = reference(a, c.m);
            for (int32_t threads : {0, 3}) {
                relgrav::inversion::scratchLimit = 2 * padded + 2 * padded * c.blockSteps;
                relgrav::inversion::threadCount = threads;
                expectSame(want, library(a, c.m),
                           std::string(name(kind)) + " m=" + std::to_string(c.m) + " steps=" +
                               std::to_string(c.blockSteps) + " threads=" + std::to_string(threads));
            }
        }
    }
}

// Every thread count gives the bits of one thread, above the order from which
// the threads build may share the pivot phase too, both as measured and with
// every pivot phase shared, also by a group smaller than the sweep's threads
// (as the measured choice starts), and when the caller takes over the rest
// of a shared phase after its first step, mid-block or at its last step
// (blocks of 32 at this order): cheap enough for the ThreadSanitizer builds, which run this in
// place of the comparisons with the plain order.
TEST_F(FastInversion, ThreadCountsAgree) {
    const int32_t m = 1100;
    struct Share {
        int32_t group, handover;  // group 0: as measured; handover 0: none forced
    };
    for (Kind kind : {Kind::Bordered, Kind::ProductMidway, Kind::Tied}) {
        const std::vector<double> a = makeMatrix(kind, m, 99u);
        relgrav::inversion::threadCount = 1;
        const Outcome one = library(a, m);
        for (int32_t threads : {2, 3, 8}) {
            relgrav::inversion::threadCount = threads;
            for (Share share : {Share{0, 0}, Share{threads, 0}, Share{threads, 1}, Share{threads, 13},
                                Share{threads, 31}, Share{threads / 2 + 1, 13}}) {
                relgrav::inversion::pivotGroup = share.group;
                relgrav::inversion::pivotHandover = share.handover;
                expectSame(one, library(a, m),
                           std::string(name(kind)) + " threads=" + std::to_string(threads) + " pivot group=" +
                               std::to_string(share.group) + " handover=" + std::to_string(share.handover));
            }
        }
    }
}

// The pivot search keeps one best candidate per lane of eight: the first
// index must win a tie whichever lane it sits in, also in the short tail of a
// range, and neither a zero of either sign nor a NaN is ever taken.  A
// diagonal matrix keeps its ties through every step.
TEST_F(FastInversion, SearchTakesTheFirstOfEqualMagnitudes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        int32_t m;
        std::vector<std::pair<int32_t, double>> set;  // 0-based index, value; 1 elsewhere
    };
    const std::vector<Case> cases = {
        {"tie in a higher lane first", 29, {{6, 5.0}, {9, -5.0}, {16, 5.0}, {25, 5.0}}},
        {"largest in the tail", 21, {{20, -7.0}, {3, 6.0}, {19, 7.0}}},
        {"tie between tail and body", 21, {{17, 3.0}, {11, -3.0}, {2, 3.0}}},
        {"zeros and a NaN", 19, {{0, nan}, {1, -0.0}, {8, 0.0}, {9, nan}, {15, 2.0}}},
        {"all equal", 37, {}},
    };
    for (const Case& c : cases) {
        std::vector<double> d(static_cast<size_t>(c.m), 1.0);
        for (const auto& e : c.set) d[static_cast<size_t>(e.first)] = e.second;
        std::vector<double> a(static_cast<size_t>(c.m) * (c.m + 1) / 2, 0.0);
        for (int32_t i = 0; i < c.m; ++i) a[static_cast<size_t>(i) * (i + 1) / 2 + i] = d[static_cast<size_t>(i)];
        const Outcome want = reference(a, c.m);
        for (int32_t block : {0, 5}) {
            relgrav::inversion::blockLimit = block;
            expectSame(want, library(a, c.m), std::string(c.what) + " block=" + std::to_string(block));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, EveryKernel, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return std::string(info.param == 1 ? "baseline" : info.param == 2 ? "avx2" : "avx512");
                         });

// The processor's own choice is one of the kernels above; with AVX-512 it is
// that one.
TEST_F(FastInversion, DefaultChoiceIsTheWidestAvailable) {
    relgrav::inversion::kernelChoice = 0;
    const relgrav::inversion::Kernels* widest = &relgrav::inversion::selectKernels();
    for (int32_t kernel : {3, 2, 1}) {
        if (!relgrav::inversion::kernelsAvailable(kernel)) continue;
        relgrav::inversion::kernelChoice = kernel;
        EXPECT_EQ(widest, &relgrav::inversion::selectKernels()) << "kernel " << kernel;
        break;
    }
}

// The failing matrices fail where intended: mid-way, not at the ends.
TEST_F(FastInversion, FailuresHappenMidway) {
    for (int32_t m : {97, 1001}) {
        const Outcome noPivot = reference(makeMatrix(Kind::NoPivotMidway, m, 5), m);
        EXPECT_EQ(noPivot.flag, 1);
        EXPECT_EQ(noPivot.step, (m + 1) / 2 + 1);
        const Outcome product = reference(makeMatrix(Kind::ProductMidway, m, 5), m);
        EXPECT_EQ(product.flag, 1);
        EXPECT_GT(product.step, m / 4);
        EXPECT_LT(product.step, 3 * m / 4);
        const Outcome bordered = reference(makeMatrix(Kind::Bordered, m, 5), m);
        EXPECT_EQ(bordered.flag, 0);
    }
}

}  // namespace
