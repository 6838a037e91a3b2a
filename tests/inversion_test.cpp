// L2INVP: in-place Gauss-Jordan exchange on the packed triangle, its pivot
// choice, its scaled product of pivots and its two ways of failing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "lsq/lsq.h"
#include "reference_inversion.h"

namespace {

struct Inversion {
    std::vector<double> matrix;
    std::vector<int32_t> marks;
    int32_t failFlag = -1;
    int32_t failStep = -7;  // sentinel: written only on failure
};

Inversion invert(std::vector<double> packed, int32_t order) {
    Inversion r;
    r.matrix = std::move(packed);
    r.marks.assign(order > 0 ? order : 1, -5);
    std::vector<double> work(order > 0 ? order : 1, 0.0);
    relgrav::L2INVP(&order, r.matrix.data(), work.data(), r.marks.data(), &r.failFlag, &r.failStep);
    return r;
}

std::vector<double> diagonal(const std::vector<double>& d) {
    const int64_t m = static_cast<int64_t>(d.size());
    std::vector<double> packed(m * (m + 1) / 2, 0.0);
    for (int64_t i = 1; i <= m; ++i) packed[relgrav::diagonalPosition(i) - 1] = d[i - 1];
    return packed;
}

// The free network of three points (singular, defect one) bordered by the
// level row (1, 1, 1); t scales the normal block, s the border row.
std::vector<double> borderedFreeNetwork(double t, double s) {
    return {2 * t, -t, 2 * t, -t, -t, 2 * t, s, s, s, 0.0};
}

}  // namespace

TEST(Inversion, WorkedExamples) {
    {
        Inversion r = invert({4.0}, 1);
        EXPECT_EQ(r.failFlag, 0);
        EXPECT_EQ(r.failStep, -7);
        EXPECT_EQ(r.matrix[0], 0.25);
        EXPECT_EQ(r.marks[0], 1);
    }
    {
        Inversion r = invert({4.0, 1.0, 3.0}, 2);
        EXPECT_EQ(r.failFlag, 0);
        EXPECT_DOUBLE_EQ(r.matrix[0], 3.0 / 11.0);
        EXPECT_DOUBLE_EQ(r.matrix[1], -1.0 / 11.0);
        EXPECT_DOUBLE_EQ(r.matrix[2], 4.0 / 11.0);
        EXPECT_EQ(r.marks, (std::vector<int32_t>{1, 1}));
    }
    {
        Inversion r = invert(borderedFreeNetwork(1.0, 1.0), 4);
        ASSERT_EQ(r.failFlag, 0);
        EXPECT_EQ(r.failStep, -7);
        const double ninth = 1.0 / 9.0;
        const double expected[10] = {2 * ninth, -ninth, 2 * ninth, -ninth, -ninth, 2 * ninth,
                                     1.0 / 3, 1.0 / 3, 1.0 / 3, 0.0};
        for (int k = 0; k < 10; ++k) EXPECT_NEAR(r.matrix[k], expected[k], 1e-15) << "position " << k + 1;
        EXPECT_EQ(r.marks, (std::vector<int32_t>{1, 1, 1, 1}));
    }
}

// Which indices have been exchanged after step s shows when the product test
// is made to stop the inversion there: the marks of the bordered free
// network read 1, then 1 2, then 1 2 4 -- the border row is taken at step 3,
// once the diagonal of point 3 has become exactly zero.
TEST(Inversion, BorderedFreeNetworkPivotOrder) {
    struct Case {
        double t, s;
        int32_t failStep;
        std::vector<int32_t> marks;
    };
    const Case cases[] = {
        {1e-20, 1.0, 1, {1, 0, 0, 0}},    // product 2e-20 after step 1
        {1e-10, 1e-11, 2, {1, 1, 0, 0}},  // 3e-20 after step 2
        {1.0, 1e-10, 3, {1, 1, 0, 1}},    // 6e-20 after step 3
    };
    for (const Case& c : cases) {
        Inversion r = invert(borderedFreeNetwork(c.t, c.s), 4);
        EXPECT_EQ(r.failFlag, 1) << c.failStep;
        EXPECT_EQ(r.failStep, c.failStep);
        EXPECT_EQ(r.marks, c.marks) << c.failStep;
    }
}

TEST(Inversion, PivotSearchTakesLargestMagnitudeLowestIndexOnTies) {
    struct Case {
        std::vector<double> d;
        int32_t failStep;
        std::vector<int32_t> marks;
    };
    const Case cases[] = {
        {{1e-20, -1e-20, 1e-20}, 1, {1, 0, 0}},  // all equal in magnitude: index 1
        {{1e-20, -2e-20, 2e-20}, 1, {0, 1, 0}},  // a negative pivot wins the tie at index 2
        {{1e-10, -1e-10, 1e-10}, 2, {1, 1, 0}},  // then index 2, not 3
        {{0.0, 1.0}, 2, {0, 1}},                 // an exact zero is never taken
    };
    for (const Case& c : cases) {
        Inversion r = invert(diagonal(c.d), static_cast<int32_t>(c.d.size()));
        EXPECT_EQ(r.failFlag, 1);
        EXPECT_EQ(r.failStep, c.failStep);
        EXPECT_EQ(r.marks, c.marks);
    }
    Inversion r = invert(diagonal({2.0, -2.0, 2.0}), 3);
    EXPECT_EQ(r.failFlag, 0);
    EXPECT_EQ(r.matrix, (std::vector<double>{0.5, 0.0, -0.5, 0.0, 0.0, 0.5}));
    r = invert(diagonal({-3.0, 2.0}), 2);
    EXPECT_EQ(r.failFlag, 0);
    EXPECT_DOUBLE_EQ(r.matrix[0], -1.0 / 3.0);
    EXPECT_EQ(r.matrix[1], 0.0);
    EXPECT_EQ(r.matrix[2], 0.5);
}

// The product of the pivots is kept scaled by 1e-20 while it exceeds 1e40 and
// unscaled before the 1e-19 test, so the decision is taken on the true
// determinant of the exchanged indices.
TEST(Inversion, ScaledProductDecidesOnTrueDeterminant) {
    struct Case {
        std::vector<double> d;
        int32_t failStep;  // 0: inverts
        std::vector<int32_t> marks;
    };
    const Case cases[] = {
        {{1e-19}, 0, {1}},                            // exactly at the threshold passes
        {{1e-20}, 1, {1}},                            // below it fails, pivot marked
        {{1e-10, 1e-10}, 2, {1, 1}},                  // 1e-20 after step 2
        {{1e30, 1e30, 1e-75}, 0, {1, 1, 1}},          // scaled to 1e40, down to 1e-35, unscaled to 1e-15
        {{1e30, 1e30, 1e-75, 1e-5}, 4, {1, 1, 1, 1}}, // order 1 2 4 3, true product 1e-20
        {{1e15, 1e15, 1e15, 1e15, 1e15}, 0, {1, 1, 1, 1, 1}},
        {{1e20, 1e20, 1e-60}, 3, {1, 1, 1}},          // 1e40 is left unscaled; true product 1e-20
        {{1e30, 1e30, 1e30, 1e30, 1e-130}, 0, {1, 1, 1, 1, 1}},  // three scalings all undone
        {{1e30, 1e30, 1e30, 1e30, 1e-140}, 5, {1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        const int32_t m = static_cast<int32_t>(c.d.size());
        Inversion r = invert(diagonal(c.d), m);
        SCOPED_TRACE(::testing::Message() << "order " << m << " last " << c.d.back());
        EXPECT_EQ(r.marks, c.marks);
        if (c.failStep == 0) {
            ASSERT_EQ(r.failFlag, 0);
            EXPECT_EQ(r.failStep, -7);
            for (int64_t i = 1; i <= m; ++i)
                EXPECT_EQ(r.matrix[relgrav::diagonalPosition(i) - 1], 1.0 / c.d[i - 1]);
        } else {
            EXPECT_EQ(r.failFlag, 1);
            EXPECT_EQ(r.failStep, c.failStep);
        }
    }
}

// Want of a pivot leaves s-1 marks, the product test s marks.
TEST(Inversion, NoPivotLeft) {
    // Rows (0, 1) and (1, 0): regular, but only diagonal pivots are used.
    Inversion r = invert({0.0, 1.0, 0.0}, 2);
    EXPECT_EQ(r.failFlag, 1);
    EXPECT_EQ(r.failStep, 1);
    EXPECT_EQ(r.marks, (std::vector<int32_t>{0, 0}));
    // A point no row names: its zero row and column are left to the last step.
    r = invert({2.0, 0.0, 0.0, 1.0, 0.0, 3.0}, 3);
    EXPECT_EQ(r.failFlag, 1);
    EXPECT_EQ(r.failStep, 3);
    EXPECT_EQ(r.marks, (std::vector<int32_t>{1, 0, 1}));
}

TEST(Inversion, OrderZeroOrNegativeTouchesNothing) {
    for (int32_t m : {0, -3}) {
        std::vector<double> matrix = {7.0, 8.0};
        std::vector<int32_t> marks = {-5, -5};
        double work[2] = {9.0, 9.0};
        int32_t flag = -1, step = -7;
        relgrav::L2INVP(&m, matrix.data(), work, marks.data(), &flag, &step);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(step, -7);
        EXPECT_EQ(matrix, (std::vector<double>{7.0, 8.0}));
        EXPECT_EQ(marks, (std::vector<int32_t>{-5, -5}));
    }
}

// Every bit of the result, and the step and marks of a failure, equal those
// of the literal step order, for normal matrices, bordered free networks and
// indefinite matrices of many orders.
TEST(Inversion, BitIdenticalToLiteralStepOrder) {
    std::mt19937_64 rng(20240601);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const int orders[] = {1, 2, 3, 5, 8, 13, 31, 32, 33, 63, 64, 65, 100, 129};
    for (int kind = 0; kind < 3; ++kind) {
        for (int m : orders) {
            std::vector<double> a(static_cast<size_t>(m) * (m + 1) / 2, 0.0);
            auto at = [&](int r, int c) -> double& {
                return a[relgrav::symmetricPosition(r, c) - 1];
            };
            if (kind == 0) {
                // Normal matrix of 2m random rows of four entries with weights 1e13.
                for (int row = 0; row < 2 * m; ++row) {
                    int idx[4];
                    double coef[4];
                    for (int k = 0; k < 4; ++k) { idx[k] = 1 + static_cast<int>(rng() % m); coef[k] = u(rng); }
                    for (int k = 0; k < 4; ++k)
                        for (int l = 0; l <= k; ++l)
                            if (idx[k] != idx[l] || k == l) at(idx[k], idx[l]) += 1e13 * coef[k] * coef[l];
                }
            } else if (kind == 1 && m >= 3) {
                // Differences between points, singular by one, with one border row.
                const int points = m - 1;
                for (int row = 0; row < 3 * points; ++row) {
                    int i = 1 + static_cast<int>(rng() % points), j = 1 + static_cast<int>(rng() % points);
                    if (i == j) continue;
                    double w = 1e13 * (1.5 + u(rng));
                    at(i, i) += w; at(j, j) += w; at(i, j) -= w;
                }
                for (int i = 1; i <= points; ++i) at(m, i) = 1e13 / std::sqrt(double(points));
            } else {
                for (double& x : a) x = u(rng);
            }
            std::vector<double> expected = a;
            std::vector<int32_t> expectedMarks(m);
            std::vector<double> work(m);
            int32_t expectedFlag = -1, expectedStep = -7;
            relgrav_test::referenceInversion(m, expected.data(), work.data(), expectedMarks.data(), &expectedFlag,
                                             &expectedStep);
            Inversion r = invert(a, m);
            SCOPED_TRACE(::testing::Message() << "kind " << kind << " order " << m);
            EXPECT_EQ(r.failFlag, expectedFlag);
            EXPECT_EQ(r.marks, expectedMarks);
            EXPECT_EQ(r.failStep, expectedFlag == 1 ? expectedStep : -7);
            EXPECT_EQ(0, std::memcmp(r.matrix.data(), expected.data(), expected.size() * sizeof(double)));
        }
    }
}

// The literal order's own pivot sequence on the bordered free network, as a
// check of the reference that the bit comparison trusts.
TEST(Inversion, LiteralReferencePivotSequence) {
    std::vector<double> a = borderedFreeNetwork(1.0, 1.0);
    std::vector<int32_t> marks(4);
    std::vector<int64_t> order;
    std::vector<double> work(4);
    int32_t flag = -1, step = -7;
    relgrav_test::referenceInversion(4, a.data(), work.data(), marks.data(), &flag, &step, &order);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(order, (std::vector<int64_t>{1, 2, 4, 3}));
    Inversion r = invert(borderedFreeNetwork(1.0, 1.0), 4);
    EXPECT_EQ(0, std::memcmp(r.matrix.data(), a.data(), a.size() * sizeof(double)));
}
