// TAVLOE and TAVRES driven as a host drives them: the solve with its
// refusals, sigma0 and the drift units, and the datum rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support.h"

using namespace relgrav_test;

namespace {

Reading at(int32_t gravity, int32_t offset, double value, double weight = 1.0) {
    Reading r;
    r.gravityIndex = gravity;
    r.offsetIndex = offset;
    r.reading = value;
    r.weight = weight;
    return r;
}

Reading scaled(int32_t gravity, double value, double weight = 1.0) {
    Reading r = at(gravity, 1, value, weight);
    r.scaleIndex = 1;
    return r;
}

void expectNothingSolvedWritten(const Host& h) {
    for (double x : h.increments) EXPECT_EQ(x, kUnset);
    for (double x : h.stdDevs) EXPECT_EQ(x, kUnset);
    EXPECT_EQ(h.sumWvv, kUnset);
    EXPECT_EQ(h.sigma0, kUnset);
}

}  // namespace

TEST(Solving, WrongStateWritesOnlyCodeAndState) {
    freshLibrary();
    Host h(2, 0, 0, 0);
    ASSERT_EQ(h.ini(0), RELGRAV_OK);
    EXPECT_EQ(h.loe(), RELGRAV_E_STATE_SOLVE);
    EXPECT_EQ(relgrav::adjustment.state, 54);
    EXPECT_EQ(h.unknownCount, kUnsetCount);
    EXPECT_EQ(h.readingCount, kUnsetCount);
    EXPECT_EQ(h.failStep, kUnsetCount);
    expectNothingSolvedWritten(h);
    EXPECT_EQ(h.unknowns, (std::vector<double>{9.7635, 9.7635}));
    EXPECT_EQ(h.ava(at(1, 0, 9.8)), RELGRAV_E_STATE_SOLVE);  // stored

    // A second solve in the same iteration.
    ASSERT_EQ(h.ini(0), RELGRAV_OK);
    ASSERT_EQ(h.ava(at(1, 0, 9.8)), RELGRAV_OK);
    ASSERT_EQ(h.ava(at(2, 0, 9.7)), RELGRAV_OK);
    ASSERT_EQ(h.loe(), RELGRAV_OK);
    const std::vector<double> solved = h.unknowns, increments = h.increments;
    EXPECT_EQ(h.loe(), RELGRAV_E_STATE_SOLVE);
    EXPECT_EQ(relgrav::adjustment.state, 54);
    EXPECT_EQ(h.unknowns, solved);
    EXPECT_EQ(h.increments, increments);
    EXPECT_EQ(h.ini(2), RELGRAV_E_STATE_SOLVE);  // stored, not 2
}

// Kernel refusals: the counts are written, nothing of a solution is, and the
// adjustment stays locked until a new start.
TEST(Solving, KernelRefusals) {
    struct Case {
        const char* what;
        Host host;
        std::vector<Reading> readings;
        std::vector<int32_t> datum;
        int32_t code, unknownCount, constraintCount, readingCount, failStep;
    };
    std::vector<Case> cases = {
        {"fewer readings than unknowns", Host(3, 0, 0, 0), {at(3, 0, 9.8), at(3, 0, 9.81)}, {},
         5, 3, 0, 2, kUnsetCount},
        {"as many datum rows as unknowns", Host(1, 0, 0, 0), {at(1, 0, 9.8)}, {1},
         20, 1, 1, 1, kUnsetCount},
        // Two points read against one offset and no datum: after the offset
        // and point 1, point 2's diagonal is exactly zero.
        {"free network without datum", Host(2, 1, 0, 0),
         {at(1, 1, 9.3), at(2, 1, 9.2), at(1, 1, 9.3), at(2, 1, 9.2)}, {}, 6, 3, 0, 4, 3},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshLibrary();
        Host& h = c.host;
        ASSERT_EQ(h.ini(0), RELGRAV_OK);
        for (const Reading& r : c.readings) ASSERT_EQ(h.ava(r), RELGRAV_OK);
        if (!c.datum.empty()) {
            ASSERT_EQ(h.res(c.datum), RELGRAV_OK);
        }
        const std::vector<double> start = h.unknowns;
        EXPECT_EQ(h.loe(), c.code);
        EXPECT_EQ(relgrav::adjustment.state, 50 + c.code);
        EXPECT_EQ(h.unknownCount, c.unknownCount);
        EXPECT_EQ(h.constraintCount, c.constraintCount);
        EXPECT_EQ(h.readingCount, c.readingCount);
        EXPECT_EQ(h.failStep, c.failStep);
        EXPECT_EQ(h.unknowns, start);
        expectNothingSolvedWritten(h);
        EXPECT_EQ(h.ini(2), c.code);
        EXPECT_EQ(h.ava(c.readings[0]), c.code);
    }
}

TEST(Solving, NoDegreesOfFreedomGivesZeroSigma) {
    freshLibrary();
    Host h(2, 0, 0, 0);
    ASSERT_EQ(h.ini(0), RELGRAV_OK);
    ASSERT_EQ(h.ava(at(1, 0, 9.81)), RELGRAV_OK);
    ASSERT_EQ(h.ava(at(2, 0, 9.79, 4.0)), RELGRAV_OK);
    ASSERT_EQ(h.loe(), RELGRAV_OK);
    EXPECT_EQ(relgrav::adjustment.state, 4);
    EXPECT_EQ(h.sigma0, 0.0);
    EXPECT_EQ(h.stdDevs, (std::vector<double>{0.0, 0.0}));
    EXPECT_DOUBLE_EQ(h.unknowns[0], 9.81);
    EXPECT_DOUBLE_EQ(h.unknowns[1], 9.79);
    EXPECT_NEAR(h.sumWvv, 0.0, 1e-28);
}

// Readings that tie only fixed gravity values name no unknown: nothing is
// inverted or updated, and sigma0 comes from the misclosures alone.
TEST(Solving, NoUnknownNamed) {
    freshLibrary();
    Host h(1, 0, 0, 0);
    ASSERT_EQ(h.ini(0), RELGRAV_OK);
    Reading r = at(0, 0, 9.801);
    r.fixedGravity = 9.8;
    ASSERT_EQ(h.ava(r), RELGRAV_OK);
    r.reading = 9.798;
    ASSERT_EQ(h.ava(r), RELGRAV_OK);
    ASSERT_EQ(h.loe(), RELGRAV_OK);
    EXPECT_EQ(h.unknownCount, 0);
    EXPECT_EQ(h.readingCount, 2);
    EXPECT_NEAR(h.sumWvv, 5e-6, 1e-15);
    EXPECT_EQ(h.sigma0, std::sqrt(std::fabs(h.sumWvv) / 2.0));
    EXPECT_EQ(h.unknowns[0], 9.7635);
    EXPECT_EQ(h.increments[0], kUnset);
    EXPECT_EQ(h.stdDevs[0], kUnset);
    EXPECT_EQ(h.matrix, std::vector<double>(h.matrix.size(), 0.0));
}

// Increments and standard deviations of drift coefficients come back in host
// units, timeScale^j times the kernel's; every other unknown as solved.
// Unknowns above the highest one named keep their values.
TEST(Solving, DriftConvertedToHostUnits) {
    freshLibrary();
    NetworkOptions o;
    o.stations = 5;
    o.fixedStations = 1;
    o.driftDegree = 3;
    o.noise = 1e-6;
    Network net = makeNetwork(o);
    Host h(net.nGravity, net.nOffset, net.nScale, net.nDrift + 1);  // one drift coefficient unnamed
    ASSERT_EQ(h.ini(0), RELGRAV_OK);
    h.unknowns.back() = 0.125;
    for (const Reading& r : net.readings) ASSERT_EQ(h.ava(r), RELGRAV_OK);
    const std::vector<double> before = h.unknowns, rhs = h.rhs;
    ASSERT_EQ(h.loe(), RELGRAV_OK);
    const int32_t n = static_cast<int32_t>(h.unknowns.size());
    ASSERT_EQ(h.unknownCount, n - 1);
    ASSERT_GT(h.sigma0, 0.0);

    std::vector<double> kernelSolution(n - 1);
    double dot = 0.0;
    relgrav::L2MXVS(&h.unknownCount, h.matrix.data(), rhs.data(), kernelSolution.data(), &dot);
    const int32_t firstDrift = net.nGravity + net.nOffset;
    const double factor[] = {1.0, 24.0, 576.0, 13824.0};
    for (int32_t i = 0; i < n - 1; ++i) {
        const int32_t power = i < firstDrift ? 0 : i - firstDrift + 1;
        EXPECT_EQ(h.driftPowers[i], power) << i;
        const double c = factor[power];
        const double q = h.matrix[relgrav::diagonalPosition(i + 1) - 1];
        EXPECT_EQ(h.increments[i], c * kernelSolution[i]) << i;
        EXPECT_EQ(h.unknowns[i], before[i] + h.increments[i]) << i;
        EXPECT_EQ(h.stdDevs[i], c * (h.sigma0 * std::sqrt(q))) << i;
    }
    EXPECT_EQ(h.unknowns[n - 1], 0.125);
    EXPECT_EQ(h.increments[n - 1], kUnset);
    EXPECT_EQ(h.stdDevs[n - 1], kUnset);
    EXPECT_EQ(h.driftPowers[n - 1], 0);
    // sigma0 from readings minus unknowns.
    EXPECT_EQ(h.sigma0, std::sqrt(std::fabs(h.sumWvv) / static_cast<double>(h.readingCount - (n - 1))));
}

namespace {

// Four points read against one offset with differing weights, so that the
// listed diagonal elements differ; point 3 is read most heavily.
void fourPoints(Host& h, bool withScale) {
    const double weights[] = {1.0, 2.0, 8.0, 0.5};
    for (int k = 0; k < 2; ++k)
        for (int32_t g = 1; g <= 4; ++g) {
            Reading r = withScale ? scaled(g, 9.2 + 0.01 * g) : at(g, 1, 9.2 + 0.01 * g);
            r.weight = weights[g - 1];
            ASSERT_EQ(h.ava(r), RELGRAV_OK);
        }
}

double largestDiagonal(const Host& h, const std::vector<int32_t>& list) {
    double b = 0.0;
    for (int32_t i : list) b = std::fmax(b, h.matrix[relgrav::diagonalPosition(i) - 1]);
    return b;
}

// Stored constraint row k (1-based) over columns 1..n+k.
std::vector<double> storedRow(const Host& h, int32_t n, int32_t k) {
    const int64_t row = n + k;
    return std::vector<double>(h.matrix.begin() + relgrav::packedPosition(row, 1) - 1,
                               h.matrix.begin() + relgrav::diagonalPosition(row));
}

}  // namespace

// The level row over the listed unknowns: TAVRES hands back the unit-length
// row, the border holds it balanced by the largest listed diagonal element.
TEST(Datum, LevelRowOnly) {
    for (const std::vector<int32_t>& list : {std::vector<int32_t>{1, 2, 3, 4}, std::vector<int32_t>{4, 1, 2}}) {
        freshLibrary();
        Host h(4, 1, 0, 0);
        ASSERT_EQ(h.ini(0), RELGRAV_OK);
        fourPoints(h, false);
        const double b = largestDiagonal(h, list);
        EXPECT_EQ(h.res(list), RELGRAV_OK);
        EXPECT_EQ(relgrav::adjustment.state, 3);
        EXPECT_EQ(relgrav::kernel.nConstraints, 1);
        const double c = list.size() == 4 ? 0.5 : 1.0 / std::sqrt(3.0);
        std::vector<double> expectedRow(6, 0.0);
        for (size_t j = 0; j < list.size(); ++j) {
            EXPECT_EQ(h.coefficients[j], c);
            expectedRow[list[j] - 1] = b * c;
        }
        EXPECT_EQ(h.coefficients[list.size()], kUnset);
        EXPECT_EQ(storedRow(h, 5, 1), expectedRow);
        EXPECT_EQ(h.res(list), RELGRAV_E_STATE_READINGS);  // a second TAVRES in the same iteration
        EXPECT_EQ(relgrav::adjustment.state, 53);
    }
}

// With scale corrections the scale row follows: deviations from the mean,
// of unit length while their sum of squares S exceeds 1e-12, otherwise
// multiplied by 1e6.
TEST(Datum, ScaleRow) {
    struct Case {
        std::vector<double> values;
        std::vector<int32_t> list;
        std::vector<double> coefficients;
        double tolerance;
    };
    const double r2 = 1.0 / std::sqrt(2.0), r275 = 1.0 / std::sqrt(2.75);
    const Case cases[] = {
        {{9.0, 10.0, 11.0, 10.0}, {1, 2, 3}, {-r2, 0.0, r2}, 1e-15},
        // A repeated index counts in mean and spread; the border stores, not adds.
        {{9.0, 10.0, 11.0, 10.0}, {1, 2, 3, 3}, {-1.25 * r275, -0.25 * r275, 0.75 * r275, 0.75 * r275}, 1e-15},
        // Two values d = 2^-23 apart: S = d^2/2 < 1e-12, coefficients -+(d/2) 1e6.
        {{10.0, 10.0 + 0x1p-23, 10.0, 10.0}, {1, 2}, {-0x1p-24 * 1e6, 0x1p-24 * 1e6}, 0.0},
        // All equal: a zero row, accepted.
        {{10.0, 10.0, 10.0, 10.0}, {1, 2, 3, 4}, {0.0, 0.0, 0.0, 0.0}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "list of " << c.list.size() << " second value " << c.values[1]);
        freshLibrary();
        Host h(4, 1, 1, 0);
        for (int i = 0; i < 4; ++i) h.unknowns[i] = c.values[i];
        ASSERT_EQ(h.ini(1), RELGRAV_OK);
        fourPoints(h, true);
        const double b = largestDiagonal(h, c.list);
        ASSERT_EQ(h.res(c.list), RELGRAV_OK);
        EXPECT_EQ(relgrav::adjustment.state, 3);
        EXPECT_EQ(relgrav::kernel.nConstraints, 2);
        std::vector<double> level(7, 0.0), scale(8, 0.0);
        for (size_t j = 0; j < c.list.size(); ++j) {
            EXPECT_NEAR(h.coefficients[j], c.coefficients[j], c.tolerance) << j;
            level[c.list[j] - 1] = b * (1.0 / std::sqrt(static_cast<double>(c.list.size())));
            scale[c.list[j] - 1] = b * h.coefficients[j];
        }
        EXPECT_EQ(storedRow(h, 6, 1), level);
        EXPECT_EQ(storedRow(h, 6, 2), scale);
    }
}

// Equal start values make the scale row zero and the bordered matrix singular.
TEST(Datum, EqualValuesLeaveScaleUndefined) {
    freshLibrary();
    Host h(4, 1, 1, 0);
    ASSERT_EQ(h.ini(0), RELGRAV_OK);  // every gravity value 9.7635
    fourPoints(h, true);
    ASSERT_EQ(h.res({1, 2, 3, 4}), RELGRAV_OK);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(h.coefficients[j], 0.0);
    EXPECT_EQ(h.loe(), RELGRAV_E_SINGULAR);
    EXPECT_EQ(relgrav::adjustment.state, 56);
    EXPECT_GE(h.failStep, 1);
    EXPECT_LE(h.failStep, 8);
    EXPECT_EQ(h.sigma0, kUnset);
}

TEST(Datum, Refusals) {
    // Before any reading, and with an empty list or an unnamed index.
    freshLibrary();
    Host h(4, 1, 0, 0);
    ASSERT_EQ(h.ini(0), RELGRAV_OK);
    EXPECT_EQ(h.res({1, 2}), RELGRAV_E_STATE_READINGS);
    EXPECT_EQ(relgrav::adjustment.state, 53);
    EXPECT_EQ(h.coefficients[0], kUnset);

    for (const std::vector<int32_t>& list : {std::vector<int32_t>{}, std::vector<int32_t>{1, 6}, std::vector<int32_t>{0, 1}}) {
        SCOPED_TRACE(::testing::Message() << "list of " << list.size());
        ASSERT_EQ(h.ini(0), RELGRAV_OK);
        fourPoints(h, false);
        const std::vector<double> matrix = h.matrix;
        EXPECT_EQ(h.res(list), RELGRAV_E_ROW_REFUSED);
        EXPECT_EQ(relgrav::adjustment.state, 65);
        EXPECT_EQ(relgrav::kernel.nConstraints, 0);
        EXPECT_EQ(h.matrix, matrix);
        if (list.empty()) {
            EXPECT_EQ(h.coefficients[0], kUnset);
        }
        EXPECT_EQ(h.loe(), RELGRAV_E_ROW_REFUSED);
    }
}

// Room for the level row but not for the scale row: code 20, level row kept.
TEST(Datum, NoRoomForScaleRowKeepsLevelRow) {
    freshLibrary();
    Host h(4, 1, 1, 0, 7 * 8 / 2);  // order 7: six unknowns and one row
    for (int i = 0; i < 4; ++i) h.unknowns[i] = 9.0 + i;
    ASSERT_EQ(h.ini(1), RELGRAV_OK);
    fourPoints(h, true);
    const double b = largestDiagonal(h, {1, 2, 3, 4});
    EXPECT_EQ(h.res({1, 2, 3, 4}), RELGRAV_E_CONSTRAINTS);
    EXPECT_EQ(relgrav::adjustment.state, 70);
    EXPECT_EQ(relgrav::kernel.nConstraints, 1);
    EXPECT_EQ(storedRow(h, 6, 1), (std::vector<double>{b * 0.5, b * 0.5, b * 0.5, b * 0.5, 0.0, 0.0, 0.0}));
    EXPECT_EQ(h.loe(), RELGRAV_E_CONSTRAINTS);
}

// The datum rows do not count: sigma0 divides by readings minus unknowns.
TEST(Solving, DegreesOfFreedomLeaveOutDatumRows) {
    freshLibrary();
    Host h(4, 1, 0, 0);
    ASSERT_EQ(h.ini(0), RELGRAV_OK);
    for (int pass = 0; pass < 2; ++pass)
        for (int32_t g = 1; g <= 4; ++g) ASSERT_EQ(h.ava(at(g, 1, 9.2 + 0.01 * g + 0.001 * pass * g)), RELGRAV_OK);
    ASSERT_EQ(h.res({1, 2, 3, 4}), RELGRAV_OK);
    ASSERT_EQ(h.loe(), RELGRAV_OK);
    EXPECT_EQ(h.constraintCount, 1);
    EXPECT_EQ(h.readingCount - h.unknownCount, 3);
    ASSERT_GT(h.sumWvv, 1e-7);
    EXPECT_EQ(h.sigma0, std::sqrt(std::fabs(h.sumWvv) / 3.0));
}
