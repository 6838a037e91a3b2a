// The blocked inversion against the plain step order: bit for bit the same
// matrix, marks, flag and failure step, for orders that no block size
// divides, on definite, bordered indefinite and singular matrices, with every
// kernel, block size and thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lsq/l2invp_blocked.h"
#include "lsq/lsq.h"
#include "reference_inversion.h"

namespace {

using relgrav_test::refPacked;

enum class Kind { Definite, Bordered, NoPivotMidway, ProductMidway, Tied };

const char* name(Kind k) {
    switch (k) {
        case Kind::Definite: return "definite";
        case Kind::Bordered: return "bordered";
        case Kind::NoPivotMidway: return "no-pivot";
        case Kind::ProductMidway: return "product";
        case Kind::Tied: return "tied";
    }
    return "?";
}

// Packed matrices (1-based positions r(r-1)/2 + c stored from index 0).
std::vector<double> makeMatrix(Kind kind, int32_t m, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> a(static_cast<size_t>(m) * (m + 1) / 2, 0.0);
    auto at = [&](int64_t r, int64_t c) -> double& { return a[refPacked(r, c) - 1]; };
    switch (kind) {
        case Kind::Definite:
            // Diagonally dominant with a spread of diagonal sizes, so the
            // pivots come in no simple order.
            for (int64_t r = 1; r <= m; ++r) {
                for (int64_t c = 1; c < r; ++c) at(r, c) = u(rng);
                at(r, r) = m + 2.0 + m * std::fabs(u(rng));
            }
            break;
        case Kind::Bordered: {
            // Normal equations of height differences in a free network (one
            // datum defect per part), bordered by one constraint row per part
            // with its zero diagonal.
            const int32_t borders = m >= 8 ? 2 : 1;
            const int32_t n = m - borders;
            std::uniform_int_distribution<int32_t> pick(1, n > 0 ? n : 1);
            auto part = [&](int64_t i) { return borders == 2 && i > n / 2 ? 1 : 0; };
            auto observe = [&](int64_t i, int64_t j, double w) {
                if (i == j) return;
                if (i < j) std::swap(i, j);
                at(i, i) += w;
                at(j, j) += w;
                at(i, j) -= w;
            };
            for (int64_t i = 1; i < n; ++i)
                if (part(i) == part(i + 1)) observe(i + 1, i, 1.0 + std::fabs(u(rng)));
            for (int64_t e = 0; e < 3 * n; ++e) {
                int64_t i = pick(rng), j = pick(rng);
                if (part(i) == part(j)) observe(i, j, 0.5 + std::fabs(u(rng)));
            }
            for (int32_t b = 0; b < borders; ++b)
                for (int64_t i = 1; i <= n; ++i)
                    if (part(i) == b) at(n + 1 + b, i) = 1.0 + 0.25 * u(rng);
            break;
        }
        case Kind::NoPivotMidway:
            // Every second index has an empty row and column: after the
            // others are used up no diagonal element is left.
            for (int64_t r = 1; r <= m; r += 2) {
                for (int64_t c = 1; c < r; c += 2) at(r, c) = u(rng);
                at(r, r) = m + 2.0 + std::fabs(u(rng));
            }
            break;
        case Kind::ProductMidway: {
            // Two huge pivots push the running product through its scaling,
            // then pivots below one bring it under the threshold about
            // half-way.
            const int64_t half = (m + 1) / 2;
            const double small = std::pow(10.0, -(19.5 + (m >= 2 ? 50.0 : 0.0)) / half);
            for (int64_t r = 1; r <= m; ++r) {
                for (int64_t c = 1; c < r; ++c) at(r, c) = 1e-3 * small * u(rng) / m;
                at(r, r) = small * (1.0 + 0.01 * u(rng));
            }
            if (m >= 2) {
                at(1, 1) = 1e25;
                at(m, m) = -1e25;
            }
            break;
        }
        case Kind::Tied:
            // Diagonal elements of equal magnitude and either sign, coupled in
            // pairs: every search meets ties, also across the parts of a
            // search shared by threads, and must take the first index.
            for (int64_t r = 1; r <= m; ++r) {
                at(r, r) = r % 3 == 0 ? -2.0 : 2.0;
                if (r % 2 == 0) at(r, r - 1) = 1.0;
            }
            break;
    }
    return a;
}

struct Outcome {
    std::vector<double> matrix;
    std::vector<int32_t> used;
    int32_t flag = -1, step = -1;
};

Outcome reference(const std::vector<double>& a, int32_t m) {
    Outcome o{a, std::vector<int32_t>(m, -7)};
    std::vector<double> work(m);
    relgrav_test::referenceInversion(m, o.matrix.data(), work.data(), o.used.data(), &o.flag, &o.step);
    return o;
}

Outcome library(const std::vector<double>& a, int32_t m) {
    Outcome o{a, std::vector<int32_t>(m, -7)};
    std::vector<double> work(m);
    relgrav::L2INVP(&m, o.matrix.data(), work.data(), o.used.data(), &o.flag, &o.step);
    return o;
}

struct Setting {
    int32_t block, threads;
};

class FastInversion : public ::testing::Test {
  protected:
    void TearDown() override {
        relgrav::inversion::blockLimit = 0;
        relgrav::inversion::kernelChoice = 0;
        relgrav::inversion::threadCount = 0;
    }
};

// Kernels: 1 = baseline, 2 = AVX2, 3 = AVX-512.
class EveryKernel : public FastInversion, public ::testing::WithParamInterface<int32_t> {};

void expectSame(const Outcome& want, const Outcome& got, const std::string& where) {
    EXPECT_EQ(want.flag, got.flag) << where;
    EXPECT_EQ(want.step, got.step) << where;
    EXPECT_EQ(want.used, got.used) << where;
    ASSERT_EQ(want.matrix.size(), got.matrix.size());
    if (std::memcmp(want.matrix.data(), got.matrix.data(), want.matrix.size() * sizeof(double)) != 0) {
        size_t first = 0;
        while (std::memcmp(&want.matrix[first], &got.matrix[first], sizeof(double)) == 0) ++first;
        ADD_FAILURE() << where << ": first differing position " << first << ": " << want.matrix[first]
                      << " against " << got.matrix[first];
    }
}

TEST_P(EveryKernel, BitIdenticalToThePlainStepOrder) {
    const int32_t kernel = GetParam();
    if (!relgrav::inversion::kernelsAvailable(kernel))
        GTEST_SKIP() << (kernel == 3 ? "AVX-512" : "AVX2")
                     << " kernels not built or not run by this processor: not tested";
    const std::vector<Setting> settings = {
        {0, 0}, {1, 0}, {2, 0}, {3, 0}, {7, 0}, {0, 1}, {0, 2}, {0, 3}, {5, 7}, {0, 8},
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
                expectSame(want, library(a, m),
                           std::string(name(kind)) + " m=" + std::to_string(m) + " block=" +
                               std::to_string(s.block) + " kernel=" + std::to_string(kernel) +
                               " threads=" + std::to_string(s.threads));
            }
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
