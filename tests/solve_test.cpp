// L2LOEP, L2MXVS and L2MIFE: the kernel's solve through the explicit inverse,
// the product with a packed matrix, and standard deviations and correlations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "support.h"

using namespace relgrav;

namespace {

constexpr double kUnset = -123.0;
constexpr int32_t kUnsetCount = -99;

struct Solve {
    int32_t maxIndexUsed = kUnsetCount, nConstraints = kUnsetCount, nObservations = kUnsetCount;
    std::vector<double> matrix, solution, work;
    std::vector<int32_t> marks;
    double sumWvv = kUnset;
    int32_t code = -1, failStep = kUnsetCount;
};

// Calls L2LOEP on the given packed matrix and right-hand side, every output
// filled with a sentinel first.
Solve solve(std::vector<double> matrix, std::vector<double> rhs) {
    Solve s;
    s.matrix = std::move(matrix);
    s.solution.assign(rhs.size() + 1, kUnset);
    s.work.assign(s.matrix.size() + 1, kUnset);
    s.marks.assign(s.matrix.size() + 1, kUnsetCount);
    L2LOEP(&s.maxIndexUsed, &s.nConstraints, &s.nObservations, s.matrix.data(), rhs.data(),
           s.solution.data(), s.work.data(), s.marks.data(), &s.sumWvv, &s.code, &s.failStep);
    return s;
}

void setKernel(int32_t state, int32_t maxIndexUsed, int32_t nConstraints, int32_t nObservations,
               double sumWll = 5.0) {
    relgrav_test::freshLibrary();
    kernel.sumWll = sumWll;
    kernel.nMax = 10;
    kernel.nUnknowns = 10;
    kernel.maxIndexUsed = maxIndexUsed;
    kernel.nConstraints = nConstraints;
    kernel.nObservations = nObservations;
    kernel.kernelState = state;
}

// diag(4, 2) bordered by nConstraints rows; enough for the state checks.
std::vector<double> smallSystem() { return {4.0, 0.0, 2.0}; }

}  // namespace

// Entry state against maxIndexUsed > 0 and = 0.
TEST(Solve, StateTable) {
    struct Case {
        int32_t state, maxIndexUsed, code, stateAfter;
    };
    const Case cases[] = {
        {-13, 2, 13, -13}, {-13, 0, 13, -13},
        {0, 2, 3, -3},     {0, 0, 3, -3},
        {1, 2, 3, -3},     {1, 0, 0, 4},
        {2, 2, 0, 4},      {2, 0, 0, 4},
        {3, 2, 0, 4},      {3, 0, 3, -3},
        {4, 2, 3, -3},     {4, 0, 3, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << c.state << " maxIndexUsed " << c.maxIndexUsed);
        setKernel(c.state, c.maxIndexUsed, 0, 3);
        Solve s = solve(smallSystem(), {8.0, 2.0});
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(kernel.kernelState, c.stateAfter);
        if (c.state < 0) {
            EXPECT_EQ(s.maxIndexUsed, kUnsetCount);
            EXPECT_EQ(s.nConstraints, kUnsetCount);
            EXPECT_EQ(s.nObservations, kUnsetCount);
        } else {
            EXPECT_EQ(s.maxIndexUsed, c.maxIndexUsed);
            EXPECT_EQ(s.nConstraints, 0);
            EXPECT_EQ(s.nObservations, 3);
        }
        EXPECT_EQ(s.failStep, kUnsetCount);
        const bool inverted = c.code == 0 && c.maxIndexUsed > 0;
        EXPECT_EQ(s.matrix, inverted ? (std::vector<double>{0.25, 0.0, 0.5}) : smallSystem());
        if (c.code != 0) {
            EXPECT_EQ(s.sumWvv, kUnset);
        } else {
            EXPECT_EQ(s.sumWvv, c.maxIndexUsed > 0 ? 5.0 - (8.0 * 2.0 + 2.0 * 1.0) : 5.0);
        }
        if (!inverted) {
            EXPECT_EQ(s.solution[0], kUnset);
            EXPECT_EQ(s.work[0], kUnset);
            EXPECT_EQ(s.marks[0], kUnsetCount);
        } else {
            EXPECT_EQ(s.solution[0], 2.0);
            EXPECT_EQ(s.solution[1], 1.0);
        }
    }
}

// The refusals before the inversion leave the matrix as it was and write the
// counts; 15 is tested before the state.
TEST(Solve, RefusalsBeforeInversion) {
    struct Case {
        int32_t state, maxIndexUsed, nConstraints, nObservations, code;
    };
    const Case cases[] = {
        {2, 2, 0, 1, 15},  // one reading fewer than unknowns
        {4, 2, 0, 1, 15},  // before the state check
        {2, 2, 0, 2, 0},   // as many readings as unknowns passes
        {3, 1, 1, 4, 16},  // as many constraints as unknowns
        {3, 2, 2, 4, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "code " << c.code << " state " << c.state);
        setKernel(c.state, c.maxIndexUsed, c.nConstraints, c.nObservations);
        std::vector<double> matrix(15, 0.0);
        matrix[0] = 4.0;
        matrix[2] = 2.0;
        matrix[3] = 1.0;
        matrix[4] = 1.0;
        Solve s = solve(matrix, {8.0, 2.0});
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.maxIndexUsed, c.maxIndexUsed);
        EXPECT_EQ(s.nConstraints, c.nConstraints);
        EXPECT_EQ(s.nObservations, c.nObservations);
        EXPECT_EQ(kernel.kernelState, c.code ? -c.code : 4);
        if (c.code) {
            EXPECT_EQ(s.matrix, matrix);
            EXPECT_EQ(s.solution[0], kUnset);
            EXPECT_EQ(s.sumWvv, kUnset);
            EXPECT_EQ(s.failStep, kUnsetCount);
        }
    }
}

// An index that no row names leaves a zero row and column: the inversion
// finds no pivot for it at the last step.
TEST(Solve, SingularSystemReportsStepAndMarks) {
    setKernel(2, 3, 0, 5);
    Solve s = solve({2.0, 0.0, 0.0, 1.0, 0.0, 3.0}, {1.0, 1.0, 1.0});
    EXPECT_EQ(s.code, relgrav::kKernelSingular);
    EXPECT_EQ(kernel.kernelState, -17);
    EXPECT_EQ(s.failStep, 3);
    EXPECT_EQ(s.maxIndexUsed, 3);
    EXPECT_EQ(s.nObservations, 5);
    EXPECT_EQ(s.marks[0], 1);
    EXPECT_EQ(s.marks[1], 0);
    EXPECT_EQ(s.marks[2], 1);
    EXPECT_EQ(s.solution[0], kUnset);
    EXPECT_EQ(s.sumWvv, kUnset);
}

// Three rows through the kernel, solved, and a second solve refused for good.
TEST(Solve, ThreeRowsThenSecondSolveRefused) {
    relgrav_test::freshLibrary();
    int32_t length = 3, declared = 2, code = -1;
    std::vector<double> matrix(3), rhs(2);
    L2INIT(&length, &declared, matrix.data(), rhs.data(), &code);
    const int32_t one = 1;
    const double coefficient = 1.0, weight = 1.0;
    const struct { int32_t index; double misclosure; } rows[] = {{1, -1.0}, {2, -2.0}, {1, -3.0}};
    for (const auto& r : rows) {
        L2NORA(&one, &r.index, &coefficient, &weight, &r.misclosure, matrix.data(), rhs.data(), &code);
        ASSERT_EQ(code, relgrav::kKernelOk);
    }
    ASSERT_EQ(matrix, (std::vector<double>{2.0, 0.0, 1.0}));
    ASSERT_EQ(rhs, (std::vector<double>{4.0, 2.0}));
    ASSERT_EQ(kernel.sumWll, 14.0);

    Solve s = solve(matrix, rhs);
    EXPECT_EQ(s.code, relgrav::kKernelOk);
    EXPECT_EQ(s.maxIndexUsed, 2);
    EXPECT_EQ(s.nConstraints, 0);
    EXPECT_EQ(s.nObservations, 3);
    EXPECT_EQ(s.matrix, (std::vector<double>{0.5, 0.0, 1.0}));
    EXPECT_EQ(s.solution[0], 2.0);
    EXPECT_EQ(s.solution[1], 2.0);
    EXPECT_EQ(s.sumWvv, 2.0);
    EXPECT_EQ(s.failStep, kUnsetCount);
    EXPECT_EQ(kernel.kernelState, 4);

    Solve again = solve(s.matrix, rhs);
    EXPECT_EQ(again.code, relgrav::kKernelNotReadyForSolve);
    EXPECT_EQ(kernel.kernelState, -3);
    EXPECT_EQ(again.matrix, s.matrix);
    double sigma = kUnset, correlation = kUnset;
    L2MIFE(&one, &one, again.matrix.data(), &sigma, &correlation, &code);
    EXPECT_EQ(code, relgrav::kKernelNotReadyForSolve);
    EXPECT_EQ(sigma, 0.0);
    L2NORA(&one, &one, &coefficient, &weight, &weight, matrix.data(), rhs.data(), &code);
    EXPECT_EQ(code, relgrav::kKernelNotReadyForSolve);
}

TEST(Solve, NoUnknownNamed) {
    // Straight after L2INIT, and after rows that named no unknown.
    relgrav_test::freshLibrary();
    int32_t length = 3, declared = 2, code = -1;
    std::vector<double> matrix(3), rhs(2);
    L2INIT(&length, &declared, matrix.data(), rhs.data(), &code);
    Solve s = solve({7.0, 7.0, 7.0}, {1.0, 1.0});
    EXPECT_EQ(s.code, relgrav::kKernelOk);
    EXPECT_EQ(s.sumWvv, 0.0);
    EXPECT_EQ(s.maxIndexUsed, 0);
    EXPECT_EQ(s.nConstraints, 0);
    EXPECT_EQ(s.nObservations, 0);
    EXPECT_EQ(kernel.kernelState, 4);

    L2INIT(&length, &declared, matrix.data(), rhs.data(), &code);
    const int32_t none = 0, noIndex = 0;
    const double weight = 2.0, misclosure = 3.0, noCoefficient = 0.0;
    L2NORA(&none, &noIndex, &noCoefficient, &weight, &misclosure, matrix.data(), rhs.data(), &code);
    L2NORA(&none, &noIndex, &noCoefficient, &weight, &weight, matrix.data(), rhs.data(), &code);
    s = solve({7.0, 7.0, 7.0}, {1.0, 1.0});
    EXPECT_EQ(s.code, relgrav::kKernelOk);
    EXPECT_EQ(s.sumWvv, 26.0);
    EXPECT_EQ(s.nObservations, 2);
    EXPECT_EQ(s.matrix, (std::vector<double>{7.0, 7.0, 7.0}));
    EXPECT_EQ(s.solution[0], kUnset);
    EXPECT_EQ(s.work[0], kUnset);
    EXPECT_EQ(s.marks[0], kUnsetCount);
}

TEST(MatrixVector, ProductAndDotInRowOrder) {
    const std::vector<double> a = {4.0, 1.0, 3.0, 2.0, 0.5, 5.0};
    const double x[3] = {1.0, 2.0, 3.0};
    double y[3] = {kUnset, kUnset, kUnset}, dot = kUnset;
    int32_t n = 3;
    L2MXVS(&n, a.data(), x, y, &dot);
    EXPECT_EQ(y[0], 12.0);
    EXPECT_EQ(y[1], 8.5);
    EXPECT_EQ(y[2], 18.0);
    EXPECT_EQ(dot, 83.0);

    // The leading block of order 2 of the same array.
    n = 2;
    y[2] = kUnset;
    L2MXVS(&n, a.data(), x, y, &dot);
    EXPECT_EQ(y[0], 6.0);
    EXPECT_EQ(y[1], 7.0);
    EXPECT_EQ(y[2], kUnset);
    EXPECT_EQ(dot, 20.0);

    n = 0;
    L2MXVS(&n, a.data(), x, y, &dot);
    EXPECT_EQ(dot, 0.0);
    EXPECT_EQ(y[0], 6.0);

    // Row 1 summed strictly left to right: 1e16, then + 1 (lost), then - 1e16.
    const std::vector<double> b = {1e16, 1.0, 0.0, -1e16, 0.0, 0.0};
    const double ones[3] = {1.0, 1.0, 1.0};
    n = 3;
    L2MXVS(&n, b.data(), ones, y, &dot);
    EXPECT_EQ(y[0], 0.0);
}

// The triangle read row by row must give every product the bits of its sums
// taken column by column; values over many exponents with both signs make
// any change of order show.  A product that shares storage with the vector
// (the host's own business) gets what the column order gives it too.
TEST(MatrixVector, RowByRowKeepsTheColumnOrder) {
    auto literal = [](int64_t n, const std::vector<double>& a, std::vector<double> x, bool inPlace,
                      std::vector<double>& y, double& dot) {
        std::vector<double>& out = inPlace ? x : y;
        dot = 0.0;
        for (int64_t i = 1; i <= n; ++i) {
            double s = 0.0;
            for (int64_t j = 1; j <= i; ++j) s = a[packedPosition(i, j) - 1] * x[j - 1] + s;
            for (int64_t j = i + 1; j <= n; ++j) s = a[packedPosition(j, i) - 1] * x[j - 1] + s;
            out[i - 1] = s;
            dot = out[i - 1] * x[i - 1] + dot;
        }
        if (inPlace) y = x;
    };
    uint64_t state = 12345;
    auto next = [&state]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double unit = static_cast<double>(state >> 11) * 0x1p-53;
        return (state & 1 ? -1.0 : 1.0) * std::ldexp(unit, static_cast<int>((state >> 3) % 40) - 20);
    };
    for (int32_t n : {1, 2, 3, 8, 65, 301}) {
        std::vector<double> a(static_cast<size_t>(n) * (n + 1) / 2), x(n);
        for (double& v : a) v = next();
        for (double& v : x) v = next();
        for (bool inPlace : {false, true}) {
            std::vector<double> want(n), got(x);
            double wantDot = 0.0, gotDot = kUnset;
            literal(n, a, x, inPlace, want, wantDot);
            std::vector<double> product(n, kUnset);
            if (inPlace) L2MXVS(&n, a.data(), got.data(), got.data(), &gotDot);
            else {
                L2MXVS(&n, a.data(), x.data(), product.data(), &gotDot);
                got = product;
            }
            SCOPED_TRACE(testing::Message() << "order " << n << (inPlace ? ", in place" : ""));
            EXPECT_EQ(0, std::memcmp(want.data(), got.data(), n * sizeof(double)));
            EXPECT_EQ(0, std::memcmp(&wantDot, &gotDot, sizeof(double)));
        }
    }
}

namespace {

// A solved kernel whose inverse is the given packed matrix.
void solvedKernel(int32_t maxIndexUsed) { setKernel(4, maxIndexUsed, 0, 10); }

struct Accuracy {
    std::vector<double> sigmas, correlations;
    int32_t code = -1;
};

Accuracy accuracy(int32_t first, int32_t block, const std::vector<double>& q) {
    Accuracy a;
    a.sigmas.assign(block + 1, kUnset);
    a.correlations.assign(block * (block - 1) / 2 + 1, kUnset);
    L2MIFE(&first, &block, q.data(), a.sigmas.data(), a.correlations.data(), &a.code);
    return a;
}

// Q(1,1) 1, Q(2,2) 4, Q(3,3) 9, Q(4,4) 1, Q(3,2) 3, Q(4,2) -1, Q(4,3) 0.
const std::vector<double> kBlockOfThree = {1.0, 0.0, 4.0, 0.0, 3.0, 9.0, 0.0, -1.0, 0.0, 1.0};

}  // namespace

TEST(Accuracy, BlockOfOneLeavesCorrelationsAlone) {
    solvedKernel(1);
    double sigma = kUnset, correlation = kUnset;
    int32_t first = 1, block = 1, code = -1;
    const double q = 4.0;
    L2MIFE(&first, &block, &q, &sigma, &correlation, &code);
    EXPECT_EQ(code, relgrav::kKernelOk);
    EXPECT_EQ(sigma, 2.0);
    EXPECT_EQ(correlation, kUnset);
    EXPECT_EQ(kernel.kernelState, 4);
}

TEST(Accuracy, BlockOfThree) {
    solvedKernel(4);
    Accuracy a = accuracy(2, 3, kBlockOfThree);
    EXPECT_EQ(a.code, RELGRAV_OK);
    EXPECT_EQ(a.sigmas, (std::vector<double>{2.0, 3.0, 1.0, kUnset}));
    EXPECT_EQ(a.correlations, (std::vector<double>{0.5, -0.5, 0.0, kUnset}));
    EXPECT_EQ(kernel.kernelState, 4);
    // Correlations are not clamped to -1..1.
    Accuracy b = accuracy(1, 2, {1.0, 3.0, 1.0});
    EXPECT_EQ(b.correlations[0], 3.0);
}

// A diagonal element below zero, exactly zero or not a number gives 0.0 and
// the 1e60 marker for every pair that involves it; so does a product of
// square roots not above 1e-60.
TEST(Accuracy, UnformedCoefficientsAreMarked) {
    solvedKernel(3);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double bad : {-0.5, 0.0, nan}) {
        Accuracy a = accuracy(1, 3, {4.0, 1.0, bad, 1.0, 1.0, 1.0});
        EXPECT_EQ(a.code, RELGRAV_OK);
        EXPECT_EQ(a.sigmas[0], 2.0);
        EXPECT_EQ(a.sigmas[1], 0.0) << bad;
        EXPECT_EQ(a.sigmas[2], 1.0);
        EXPECT_EQ(a.correlations[0], 1e60) << bad;
        EXPECT_EQ(a.correlations[1], 0.5);
        EXPECT_EQ(a.correlations[2], 1e60) << bad;
    }
    Accuracy tiny = accuracy(1, 2, {1e-62, 1e-63, 1e-62});
    EXPECT_DOUBLE_EQ(tiny.sigmas[0], 1e-31);
    EXPECT_EQ(tiny.correlations[0], 1e60);
}

TEST(Accuracy, RefusalsResetOutputsAndKeepState) {
    struct Case {
        int32_t state, first, block, code, stateAfter;
    };
    const Case cases[] = {
        {3, 2, 3, 5, 3},      // not yet solved
        {0, 2, 3, 5, 0},
        {-13, 2, 3, 13, -13}, // stored error
        {4, 0, 3, 13, 4},     // first index 0
        {4, 3, 3, 13, 4},     // reaches one past maxIndexUsed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << c.state << " first " << c.first);
        setKernel(c.state, 4, 0, 10);
        Accuracy a = accuracy(c.first, c.block, kBlockOfThree);
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(kernel.kernelState, c.stateAfter);
        EXPECT_EQ(a.sigmas, (std::vector<double>{0.0, 0.0, 0.0, kUnset}));
        EXPECT_EQ(a.correlations, (std::vector<double>{1e60, 1e60, 1e60, kUnset}));
    }
}
