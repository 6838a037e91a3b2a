// The reading model: validation of a reading descriptor, the observation row,
// drift sum and misclosure of TAVFGK, and integer powers by repeated
// multiplication.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "host.h"

using namespace relgrav_test;

namespace {


// One descriptor checked against one set of group sizes. The sizes go to setAdjustment in the
// order gravity, offset, scale, drift; code is the answer expected from validateReading.
struct Validation {
    int32_t sizes[4];
    int32_t g, o, s, d, degree;
    int32_t code;
};

// GoogleTest finds this overload by argument type and uses it to show the parameter of a failing
// case instead of its raw bytes. The sizes are not printed.
void PrintTo(const Validation& v, std::ostream* os) {
    *os << "indices " << v.g << "," << v.o << "," << v.s << "," << v.d << " degree " << v.degree
        << " -> " << v.code;
}

class ReadingValidation : public ::testing::TestWithParam<Validation> {};

// Checks run in the order gravity, offset, scale, drift index, drift degree. Cases with several
// bad fields pin that order: with sizes 2, 1, 1, 2 the descriptor 3, 5, 5, 5, 9 must report the
// gravity index.
TEST_P(ReadingValidation, FirstFailingCheckDecides) {
    const Validation v = GetParam();
    freshLibrary();
    // validateReading receives only the descriptor, so its upper limits have to be in place before
    // the call.
    setAdjustment(relgrav::kInitialised, v.sizes[0], v.sizes[1], v.sizes[2], v.sizes[3]);
    EXPECT_EQ(relgrav::validateReading(v.g, v.o, v.s, v.d, v.degree), v.code);
}

// An index may run from 0, meaning that group is not used, to the size of its group. A drift
// polynomial also needs degree 1 to 3 and its last coefficient, driftIndex + degree - 1, within
// the drift count: with 2 coefficients, index 1 and degree 2 end at 2 and pass, while index 2 and
// degree 2 end at 3 and fail.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, ReadingValidation,
    ::testing::Values(
        Validation{{2, 1, 1, 2}, 1, 1, 1, 1, 2, RELGRAV_OK},
        Validation{{2, 1, 1, 2}, 2, 1, 1, 2, 1, RELGRAV_OK},
        Validation{{2, 1, 1, 2}, -1, -1, 0, 0, 0, RELGRAV_E_GRAVITY_INDEX},
        Validation{{2, 1, 1, 2}, 3, 5, 5, 5, 9, RELGRAV_E_GRAVITY_INDEX},
        Validation{{2, 1, 1, 2}, kMin, 0, 0, 0, 0, RELGRAV_E_GRAVITY_INDEX},
        Validation{{2, 1, 1, 2}, kMax, 0, 0, 0, 0, RELGRAV_E_GRAVITY_INDEX},
        Validation{{2, 1, 1, 2}, 0, -1, 0, 0, 0, RELGRAV_E_OFFSET_INDEX},
        Validation{{2, 1, 1, 2}, 2, 2, 5, 5, 9, RELGRAV_E_OFFSET_INDEX},
        Validation{{2, 1, 1, 2}, 0, kMin, kMin, kMin, kMin, RELGRAV_E_OFFSET_INDEX},
        Validation{{2, 1, 1, 2}, 0, 0, -1, 0, 0, RELGRAV_E_SCALE_INDEX},
        Validation{{2, 1, 1, 2}, 0, 1, 2, 5, 9, RELGRAV_E_SCALE_INDEX},
        Validation{{2, 1, 1, 2}, 0, 0, kMax, kMax, kMax, RELGRAV_E_SCALE_INDEX},
        Validation{{2, 1, 1, 2}, 0, 0, 0, -1, 1, RELGRAV_E_DRIFT_INDEX},
        Validation{{2, 1, 1, 2}, 0, 0, 0, 3, 0, RELGRAV_E_DRIFT_INDEX},
        Validation{{2, 1, 1, 2}, 0, 0, 0, kMin, 1, RELGRAV_E_DRIFT_INDEX},
        // driftDegree is not looked at without a drift polynomial.
        Validation{{2, 1, 1, 2}, 0, 0, 0, 0, 9, RELGRAV_OK},
        Validation{{2, 1, 1, 2}, 0, 0, 0, 0, kMin, RELGRAV_OK},
        Validation{{2, 1, 1, 2}, 0, 0, 0, 0, kMax, RELGRAV_OK},
        Validation{{2, 1, 1, 2}, 0, 0, 0, 2, 2, RELGRAV_E_DRIFT_DEGREE},
        Validation{{2, 1, 1, 2}, 0, 0, 0, 1, 0, RELGRAV_E_DRIFT_DEGREE},
        Validation{{2, 1, 1, 2}, 0, 0, 0, 1, 4, RELGRAV_E_DRIFT_DEGREE},
        Validation{{2, 1, 1, 2}, 0, 0, 0, 1, kMin, RELGRAV_E_DRIFT_DEGREE},
        Validation{{2, 1, 1, 2}, 0, 0, 0, 1, kMax, RELGRAV_E_DRIFT_DEGREE},
        Validation{{0, 0, 0, 0}, 0, 0, 0, 0, 3, RELGRAV_OK},
        Validation{{0, 0, 0, 0}, 1, 0, 0, 0, 0, RELGRAV_E_GRAVITY_INDEX},
        // The last coefficient's number is formed without int32 overflow.
        Validation{{kMax, kMax, kMax, kMax}, kMax, kMax, kMax, kMax, 3, RELGRAV_E_DRIFT_DEGREE},
        Validation{{kMax, kMax, kMax, kMax}, kMax, kMax, kMax, kMax - 2, 3, RELGRAV_OK},
        Validation{{kMax, kMax, kMax, kMax}, kMax, kMax, kMax, kMax, 1, RELGRAV_OK}));

// One TAVFGK call: descriptor and unknowns in, row, drift sum, misclosure
// and driftPowers out.  Expected values are literals (hex where rounding
// matters) so that a different order of operations shows.
struct ModelCase {
    // Becomes part of the test name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    int32_t sizes[4];
    // Ordered gravity, offset, scale, drift, with as many values as the four sizes add up to; the
    // length of driftPowers is taken from this vector too.
    std::vector<double> unknowns;
    Reading r;
    // Pairs of unknown number, counted from 1 across all groups, and coefficient, in the order
    // TAVFGK must write them.
    std::vector<std::pair<int32_t, double>> row;
    double driftSum;
    // Model value minus reading, where the model is (gravity - offset) / (1 + scale) - driftSum.
    double misclosure;
    std::vector<int32_t> powers;  // driftPowers afterwards, from all -7
};

// Fills all the fields that TAVFGK reads. The weight is not set, as the call does not take it.
Reading descriptor(int32_t g, int32_t o, int32_t s, int32_t d, int32_t degree, double fixed,
                   double time, double reading) {
    Reading r;
    r.gravityIndex = g;
    r.offsetIndex = o;
    r.scaleIndex = s;
    r.driftIndex = d;
    r.driftDegree = degree;
    r.fixedGravity = fixed;
    r.time = time;
    r.reading = reading;
    return r;
}

// ScaleDividesGravityAndOffset traced: f = 1 + 0.25 = 1.25 and u = (10.5 - 0.5) / f = 8, so the
// row is 1/f = 0.8, -0.8 and -u/f = -6.4, and the misclosure is 8 - 7.5 = 0.5. Drift coefficients
// are -(24 t)^j, but the drift sum takes powers of t itself: in NegativeTime, t = -2 gives -2 + 4
// - 8 = -6 and a first coefficient of 48.
std::vector<ModelCase> modelCases() {
    return {
        {"DefaultsAllGroups", {2, 1, 1, 2}, {9.7635, 9.7635, 0, 0, 0, 0},
         descriptor(1, 1, 1, 1, 2, 0.0, 0.5, 9.0),
         {{1, 1.0}, {3, -1.0}, {4, -9.7635}, {5, -12.0}, {6, -144.0}}, 0.0, 9.7635 - 9.0,
         {-7, -7, -7, -7, 1, 2}},
        {"NoUnknownAtAll", {2, 1, 1, 2}, {1, 2, 3, 4, 5, 6}, descriptor(0, 0, 0, 0, 7, 9.81, 3.0, 9.5),
         {}, 0.0, 9.81 - 9.5, {-7, -7, -7, -7, -7, -7}},
        {"FixedGravityWithOffset", {2, 1, 1, 2}, {1, 2, 0.25, 4, 5, 6},
         descriptor(0, 1, 0, 0, 0, 10.0, 0.0, 9.0), {{3, -1.0}}, 0.0, 0.75,
         {-7, -7, -7, -7, -7, -7}},
        {"ScaleDividesGravityAndOffset", {1, 1, 1, 0}, {10.5, 0.5, 0.25},
         descriptor(1, 1, 1, 0, 0, 0.0, 0.0, 7.5), {{1, 0.8}, {2, -0.8}, {3, -6.4}}, 0.0, 0.5,
         {-7, -7, -7}},
        // u/f with u already divided by f, not (g - o)/f^2.
        {"ScaleCoefficientOrder", {1, 1, 1, 0}, {9.79457, 0.3, 0.0003},
         descriptor(1, 1, 1, 0, 0, 0.0, 0.0, 9.5),
         {{1, 0x1.ffd8b0b07c125p-1}, {2, -0x1.ffd8b0b07c125p-1}, {3, -0x1.2fa4dee79c812p+3}},
         0.0, -0x1.0f3cd7db1b400p-7, {-7, -7, -7}},
        // Six entries; the drift sum adds in increasing power: 1 + 2^-53 + 2^-53 is 1.
        {"LargestRow", {1, 1, 1, 3}, {10.5, 0.5, 0.25, 1.0, 0x1p-53, 0x1p-53},
         descriptor(1, 1, 1, 1, 3, 0.0, 1.0, 6.5),
         {{1, 0.8}, {2, -0.8}, {3, -6.4}, {4, -24.0}, {5, -576.0}, {6, -13824.0}}, 1.0, 0.5,
         {-7, -7, -7, 1, 2, 3}},
        // (24 t)^j with the product formed first; 24^j t^j differs in the last bit.
        {"ScaledTimeFirst", {0, 0, 0, 3}, {0, 0, 0}, descriptor(0, 0, 0, 1, 3, 9.8, 0.1, 9.8),
         {{1, -0x1.3333333333334p+1}, {2, -0x1.70a3d70a3d70cp+2}, {3, -0x1.ba5e353f7cedcp+3}},
         0.0, 0.0, {1, 2, 3}},
        {"NegativeTime", {0, 0, 0, 3}, {1, 1, 1}, descriptor(0, 0, 0, 1, 3, 1.0, -2.0, 0.0),
         {{1, 48.0}, {2, -2304.0}, {3, 110592.0}}, -6.0, 7.0, {1, 2, 3}},
        {"LaterDriftPolynomial", {1, 0, 0, 4}, {0, 9, 1, 1, 9},
         descriptor(0, 0, 0, 2, 2, 10.0, 2.0, 3.0), {{3, -48.0}, {4, -2304.0}}, 6.0, 1.0,
         {-7, -7, 1, 2, -7}},
    };
}

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class ReadingModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ReadingModel, RowDriftSumAndMisclosure) {
    const ModelCase& c = GetParam();
    freshLibrary();
    setAdjustment(relgrav::kInitialised, c.sizes[0], c.sizes[1], c.sizes[2], c.sizes[3]);
    // -7 is no valid power, so an entry that still holds it was not written.
    std::vector<int32_t> powers(c.unknowns.size(), -7);
    int32_t rowLength = -1;
    int32_t indices[8];
    double coefficients[8];
    // The longest row has six entries, one each for gravity, offset and scale and three for drift.
    // The two spare places and the fill values show a write past the end of the row.
    for (int k = 0; k < 8; ++k) {
        indices[k] = 999;
        coefficients[k] = -999.0;
    }
    double driftSum = -1.0, misclosure = -1.0;
    const Reading& r = c.r;
    relgrav::TAVFGK(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex,
                    &r.driftDegree, &r.fixedGravity, &r.time, &r.reading, powers.data(),
                    c.unknowns.data(), &driftSum, &misclosure, &rowLength, indices, coefficients);
    // A wrong length must stop the test here, because the loop below indexes c.row by rowLength.
    ASSERT_EQ(rowLength, static_cast<int32_t>(c.row.size()));
    for (int32_t k = 0; k < rowLength; ++k) {
        EXPECT_EQ(indices[k], c.row[k].first) << k;
        EXPECT_TRUE(sameBits(coefficients[k], c.row[k].second))
            << k << ": " << coefficients[k] << " expected " << c.row[k].second;
    }
    for (int32_t k = rowLength; k < 8; ++k) {
        EXPECT_EQ(indices[k], 999);
        EXPECT_EQ(coefficients[k], -999.0);
    }
    EXPECT_TRUE(sameBits(driftSum, c.driftSum)) << driftSum;
    EXPECT_TRUE(sameBits(misclosure, c.misclosure)) << misclosure;
    // The whole vector is compared, so a power written outside this reading's own drift
    // coefficients also fails.
    EXPECT_EQ(powers, c.powers);
    // The call may only read the shared adjustment state: the sizes set above must be unchanged
    // afterwards.
    EXPECT_TRUE(sameAdjustment(relgrav::adjustment,
                               {24.0, 1, c.sizes[0], c.sizes[1], c.sizes[2], c.sizes[3]}));
}

INSTANTIATE_TEST_SUITE_P(Readings, ReadingModel, ::testing::ValuesIn(modelCases()),
                         [](const ::testing::TestParamInfo<ModelCase>& info) {
                             return std::string(info.param.name);
                         });

// The first reading writes powers 1, 2, 3. The second has a polynomial of degree 1 starting at
// coefficient 2, so it overwrites that entry with 1 and leaves the third alone, giving 1, 1, 3.
TEST(ReadingModel, LaterReadingsPowerStands) {
    freshLibrary();
    setAdjustment(relgrav::kInitialised, 0, 0, 0, 3);
    std::vector<double> unknowns(3, 0.0);
    std::vector<int32_t> powers(3, 0);
    int32_t rowLength = 0, indices[8];
    double coefficients[8], driftSum = 0.0, misclosure = 0.0;
    const Reading first = descriptor(0, 0, 0, 1, 3, 9.8, 1.0, 9.8);
    const Reading second = descriptor(0, 0, 0, 2, 1, 9.8, 1.0, 9.8);
    for (const Reading* r : {&first, &second})
        relgrav::TAVFGK(&r->gravityIndex, &r->offsetIndex, &r->scaleIndex, &r->driftIndex,
                        &r->driftDegree, &r->fixedGravity, &r->time, &r->reading, powers.data(),
                        unknowns.data(), &driftSum, &misclosure, &rowLength, indices,
                        coefficients);
    EXPECT_EQ(powers, (std::vector<int32_t>{1, 1, 3}));
}

// x^k by k - 1 multiplications from the left, as a host would write it.
double plainPower(double x, int32_t k) {
    // Matches integerPower, which gives 1 and not a reciprocal for negative exponents.
    if (k <= 0) return 1.0;
    double p = x;
    for (int32_t i = 1; i < k; ++i) p = p * x;
    return p;
}

::testing::AssertionResult samePower(double got, double expected) {
    // A NaN may differ from another in sign or payload, so two NaNs count as equal; other results
    // go through sameBits.
    if (sameBits(got, expected) || (std::isnan(got) && std::isnan(expected)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " instead of " << expected;
}

// Includes both zeros, the next double above 1, the smallest subnormal and the infinities, where
// rounding, underflow and signs are easiest to get wrong. 0x1.3333333333334p+1 is the double
// product 24 * 0.1.
const double kBases[] = {0.0,  -0.0,  1.0,   -1.0,   2.0,   -0.5,  0.7,
                         -1.3, 24.0,  -24.0, 0x1.3333333333334p+1, 1e-10,
                         -3e5, 1.0000001, 1.0 + 0x1p-52, -0.9999, 1e300, 5e-324,
                         kInf, -kInf, kNaN};

// Holds for every base, zeros, infinities and NaN included. kMin is among the exponents because
// its negation does not fit in int32.
TEST(IntegerPower, NonPositiveExponentGivesOne) {
    for (double x : kBases)
        for (int32_t k : {0, -1, -2, -1000, kMin})
            EXPECT_TRUE(sameBits(relgrav::integerPower(x, k), 1.0)) << x << "^" << k;
}

// Every bit of the left-to-right product, through underflow to a signed zero
// and overflow to a signed infinity.
TEST(IntegerPower, EqualsRepeatedMultiplication) {
    // Exponents up to 1100 carry 2 past overflow at 2^1024 and -0.5 past underflow near 2^-1075,
    // after which the sign of the zero still alternates with k. Squaring would need fewer steps
    // but can round differently.
    for (double x : kBases)
        for (int32_t k = 1; k <= 1100; ++k)
            ASSERT_TRUE(samePower(relgrav::integerPower(x, k), plainPower(x, k)))
                << x << "^" << k;
}

// Expected values are literals, since plainPower would need about two billion multiplications
// here. kMax is odd and kMax - 1 even, so negative bases must give a negative result for the first
// and a positive one for the second, even when it is a zero or an infinity.
TEST(IntegerPower, HugeExponents) {
    struct Case {
        double x;
        int32_t k;
        double expected;
    };
    const Case cases[] = {
        {0.0, kMax, 0.0},      {-0.0, kMax, -0.0},   {-0.0, kMax - 1, 0.0},
        {1.0, kMax, 1.0},      {-1.0, kMax, -1.0},   {-1.0, kMax - 1, 1.0},
        {kInf, kMax, kInf},    {-kInf, kMax, -kInf}, {-kInf, kMax - 1, kInf},
        {24.0, kMax, kInf},    {-24.0, kMax, -kInf}, {-24.0, kMax - 1, kInf},
        {0.5, kMax, 0.0},      {-0.5, kMax, -0.0},   {-0.5, kMax - 1, 0.0},
        {kNaN, kMax, kNaN},    {-2.0, 1 << 30, kInf}, {5e-324, kMax, 0.0},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(samePower(relgrav::integerPower(c.x, c.k), c.expected))
            << c.x << "^" << c.k;
}

}  // namespace
