// After the solve: the bilinear form of a row with the cofactor matrix
// (L2GEWA), the analysis of one reading (TAVANA) and the linearised model
// applied to a vector (TAVEDU).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support.h"

using namespace relgrav_test;
using relgrav::adjustment;
using relgrav::kernel;

namespace {

// ---------------------------------------------------------------- L2GEWA

// A solved kernel with Q(1,1) = 4, Q(2,1) = 1, Q(2,2) = 9 and one constraint
// row bordering it (positions 4..6), so that index 3 lies in the inverse but
// outside the cofactor matrix.
struct SolvedKernel {
    // Packed lower triangle, row by row: Q(1,1), Q(2,1), Q(2,2), then the constraint row. An index
    // of 3 would therefore read real memory and give a plausible number, so only the library's own
    // index check can refuse it.
    std::vector<double> matrix{4.0, 1.0, 9.0, 0.5, 0.25, 0.125};
    SolvedKernel() {
        freshLibrary();
        kernel.nMax = 3;
        kernel.nUnknowns = 2;
        kernel.maxIndexUsed = 2;
        kernel.nConstraints = 1;
        kernel.nObservations = 3;
        // State 4 is the solved state; the refusal test below lowers it to 3 to show that the form
        // is not evaluated earlier.
        kernel.kernelState = 4;
    }
    // Evaluates the sum of a(i) Q(i,j) a(j), with j over the whole row and i over its first
    // leading entries only. The value starts at -99, so a result of 0 proves that the routine
    // wrote it.
    double form(std::vector<int32_t> indices, std::vector<double> coefficients, int32_t leading,
                int32_t* code) {
        const int32_t m = static_cast<int32_t>(indices.size());
        double value = -99.0;
        relgrav::L2GEWA(&m, &leading, indices.data(), coefficients.data(), matrix.data(), &value,
                        code);
        return value;
    }
};

TEST(QuadraticForm, WorkedValuesAndLeftFactor) {
    struct Case {
        std::vector<int32_t> indices;
        std::vector<double> coefficients;
        int32_t leading;
        double expected;
    };
    // With a = (1, -1) the whole form is 4 - 2*1 + 9 = 11. Keeping only index 1 on the left gives
    // 1*(4 - 1) = 3, keeping only index 2 gives -1*(1 - 9) = 8, and an empty left factor or an
    // empty row gives 0. All values are exact in doubles, so the comparison can be exact.
    const Case cases[] = {
        {{1, 2}, {1.0, -1.0}, 2, 11.0},
        {{1, 2}, {1.0, -1.0}, 1, 3.0},
        {{1, 2}, {1.0, -1.0}, 0, 0.0},
        // Reversed order: the whole form is the same, the left factor is now index 2.
        {{2, 1}, {-1.0, 1.0}, 2, 11.0},
        {{2, 1}, {-1.0, 1.0}, 1, 8.0},
        {{}, {}, 0, 0.0},
    };
    for (const Case& c : cases) {
        SolvedKernel k;
        int32_t code = -1;
        EXPECT_EQ(k.form(c.indices, c.coefficients, c.leading, &code), c.expected)
            << c.indices.size() << " entries, leading " << c.leading;
        EXPECT_EQ(code, relgrav::kKernelOk);
        EXPECT_EQ(kernel.kernelState, 4);
    }
}

TEST(QuadraticForm, RefusalsClearTheValueAndKeepTheState) {
    {
        SolvedKernel k;
        kernel.kernelState = 3;  // constraints stored, not solved
        int32_t code = -1;
        EXPECT_EQ(k.form({1, 2}, {1.0, -1.0}, 2, &code), 0.0);
        EXPECT_EQ(code, relgrav::kKernelNotSolvedForm);
        EXPECT_EQ(kernel.kernelState, 3);
    }
    {
        // maxIndexUsed + 1 is refused even though the inverse has a row for it.
        SolvedKernel k;
        // The left factor is one entry long, yet {1, 3} is refused as well: the check covers the
        // whole row and not just its leading part. A refused row leaves the kernel in state 4.
        for (std::vector<int32_t> indices : {std::vector<int32_t>{1, 3}, {3, 1}, {0, 1}, {-5, 2}}) {
            int32_t code = -1;
            EXPECT_EQ(k.form(indices, {1.0, 1.0}, 1, &code), 0.0);
            EXPECT_EQ(code, relgrav::kKernelBadIndex);
            EXPECT_EQ(kernel.kernelState, 4);
        }
        int32_t code = -1;  // not sticky: the next good row is evaluated
        EXPECT_EQ(k.form({1, 2}, {1.0, -1.0}, 2, &code), 11.0);
        EXPECT_EQ(code, relgrav::kKernelOk);
    }
    {
        SolvedKernel k;
        // A kernel already in an error state refuses even a row with good indices, and the state
        // stays as it was.
        kernel.kernelState = -13;
        int32_t code = -1;
        EXPECT_EQ(k.form({1, 2}, {1.0, -1.0}, 2, &code), 0.0);
        EXPECT_EQ(code, relgrav::kKernelBadIndex);
        EXPECT_EQ(kernel.kernelState, -13);
    }
}

// ---------------------------------------------------------------- TAVANA

struct Analysis {
    // The starting values -1 and -7 are markers: an output that still holds -7 after the call was
    // not written, which is how the tests tell a refusal from a computed zero.
    int32_t code = -1;
    double driftSum = -7.0, misclosure = -7.0, redundancy = -7.0, normalizedResidual = -7.0,
           estimatedError = -7.0, gravityEffect = -7.0;
};

// Runs TAVANA on one reading with the solution held in a. The routine also depends on the
// library's global adjustment record, so a must come from the latest adjustment, with no
// freshLibrary in between.
Analysis analyse(const Network& net, Adjusted& a, const Reading& r) {
    Analysis out;
    TAVANA(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree,
           &r.fixedGravity, &r.time, &r.reading, &r.weight, a.driftPowers.data(),
           a.unknowns.data(), a.matrix.data(), &out.driftSum, &out.misclosure, &out.redundancy,
           &out.normalizedResidual, &out.estimatedError, &out.gravityEffect, &out.code);
    (void)net;
    return out;
}

// The offset, scale and drift indices keep their defaults, so the row of such a reading has a
// single coefficient, that of its station.
Reading gravityReading(int32_t station, double value, double weight = 1.0) {
    Reading r;
    r.gravityIndex = station;
    r.reading = value;
    r.weight = weight;
    return r;
}

// Three gravity unknowns, of which only 1 and 2 are named: station 1 read
// twice (10.0 and 10.2), station 2 once, and one reading on a known value.
// The adjusted g1 is 10.1 with cofactor 0.5; station 2 has no redundancy.
struct SmallNetwork {
    Network net;
    Adjusted a;
    SmallNetwork() {
        freshLibrary();
        // The third value is declared but never read. It passes the range check of the descriptor
        // yet has no row in the cofactor matrix, which the lock test below needs.
        net.nGravity = 3;
        net.readings = {gravityReading(1, 10.0), gravityReading(1, 10.2), gravityReading(2, 11.0)};
        Reading known;
        known.fixedGravity = 9.0;
        known.reading = 8.9;
        known.weight = 49.0;  // (1/49)*49 is not 1 in doubles: the order shows
        net.readings.push_back(known);
        a = adjust(net, {}, {});
    }
};

TEST(ReadingAnalysis, WorkedReadingAndUntouchedSolution) {
    SmallNetwork s;
    ASSERT_EQ(s.a.code, RELGRAV_OK);
    ASSERT_EQ(s.a.unknownCount, 2);
    // Copies taken before the first analysis, since TAVANA receives pointers into the vectors of
    // s.a itself.
    const std::vector<double> unknowns = s.a.unknowns, matrix = s.a.matrix;

    // First reading of station 1: residual 0.1, a'Qa = 0.5, r = 0.5.
    Analysis x = analyse(s.net, s.a, s.net.readings[0]);
    EXPECT_EQ(x.code, RELGRAV_OK);
    EXPECT_EQ(adjustment.state, 4);
    EXPECT_EQ(x.driftSum, 0.0);
    // The misclosure is model minus reading: 10.1 - 10.0 = 0.1.
    EXPECT_NEAR(x.misclosure, 0.1, 1e-14);
    EXPECT_NEAR(x.redundancy, 0.5, 1e-14);
    EXPECT_NEAR(x.normalizedResidual, 0.1 / std::sqrt(0.5), 1e-13);
    // The estimated error is -(misclosure / redundancy) = -0.1 / 0.5 = -0.2: this reading lies 0.2
    // below 10.2, the value that the other reading alone would give.
    EXPECT_NEAR(x.estimatedError, -0.2, 1e-13);
    // The effect is influence times estimated error, 0.5 * -0.2 = -0.1: without this reading g1
    // would be 10.2 instead of 10.1.
    EXPECT_NEAR(x.gravityEffect, -0.1, 1e-13);  // h = Q(1,1) = 0.5, influence 0.5

    // Analysis leaves the solution alone and can be repeated.
    EXPECT_EQ(s.a.unknowns, unknowns);
    EXPECT_EQ(s.a.matrix, matrix);
    Analysis again = analyse(s.net, s.a, s.net.readings[0]);
    EXPECT_EQ(again.redundancy, x.redundancy);
    EXPECT_EQ(again.estimatedError, x.estimatedError);
}

TEST(ReadingAnalysis, NoRedundancyGivesZeroDiagnostics) {
    SmallNetwork s;
    ASSERT_EQ(s.a.code, RELGRAV_OK);
    Analysis x = analyse(s.net, s.a, s.net.readings[2]);  // the only reading of station 2
    EXPECT_EQ(x.code, RELGRAV_OK);
    // Station 2 has cofactor 1 and weight 1, so the redundancy is 1 - 1 = 0 up to rounding. The
    // three values below are exact zeros because they are set and not computed, which avoids a
    // division by a redundancy near zero.
    EXPECT_NEAR(x.redundancy, 0.0, 1e-15);
    EXPECT_EQ(x.normalizedResidual, 0.0);
    EXPECT_EQ(x.estimatedError, 0.0);
    EXPECT_EQ(x.gravityEffect, 0.0);
}

TEST(ReadingAnalysis, EmptyRowHasFullRedundancy) {
    SmallNetwork s;
    ASSERT_EQ(s.a.code, RELGRAV_OK);
    const Reading& r = s.net.readings[3];
    Analysis x = analyse(s.net, s.a, r);
    EXPECT_EQ(x.code, RELGRAV_OK);
    EXPECT_EQ(x.misclosure, r.fixedGravity - r.reading);
    // With no unknown in the row the form is 0, but the redundancy is still computed as (1/p - 0)
    // * p. For p = 49 this falls just short of 1, so the exact comparison fixes the order of the
    // operations.
    EXPECT_EQ(x.redundancy, (1.0 / r.weight) * r.weight);
    EXPECT_NE(x.redundancy, 1.0);
    EXPECT_EQ(x.estimatedError, -(x.misclosure / x.redundancy));
    // The brackets matter: the root of the weight is multiplied by the residual first and divided
    // by the root of the redundancy last. Another grouping could change the last bit.
    EXPECT_EQ(x.normalizedResidual, (std::sqrt(r.weight) * std::fabs(x.misclosure)) /
                                        std::sqrt(x.redundancy));
    EXPECT_EQ(x.gravityEffect, 0.0);
}

TEST(ReadingAnalysis, WeightLimitRejectsWithoutLocking) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The largest double below the limit; together with 1e-20 itself it shows that the limit is
    // inclusive.
    const double below = std::nextafter(1e-20, 0.0);
    for (double w : {1e-20, below, 0.0, -1.0, -std::numeric_limits<double>::infinity(), nan}) {
        SmallNetwork s;
        ASSERT_EQ(s.a.code, RELGRAV_OK);
        Reading r = s.net.readings[0];
        r.weight = w;
        Analysis x = analyse(s.net, s.a, r);
        // A rejected weight concerns this reading alone, so the adjustment stays in the solved
        // state, unlike after the refusals tested further down.
        EXPECT_EQ(adjustment.state, 4) << w;
        EXPECT_NEAR(x.misclosure, 0.1, 1e-14) << w;
        if (w == 1e-20) {
            EXPECT_EQ(x.code, RELGRAV_OK);
            // 1/w is about 1e20, where neighbouring doubles lie thousands apart, so the 0.5
            // vanishes and the redundancy comes out at about 1. Rounding in the computed form
            // cannot show here either.
            EXPECT_EQ(x.redundancy, (1.0 / w - 0.5) * w);
            continue;
        }
        EXPECT_EQ(x.code, RELGRAV_E_READING_REJECTED) << w;
        // A rejected reading is treated as if it had no part in the solution: redundancy 1, an
        // estimated error equal to the full misclosure with its sign reversed, and no effect on
        // gravity.
        EXPECT_EQ(x.redundancy, 1.0) << w;
        EXPECT_EQ(x.estimatedError, -x.misclosure) << w;
        EXPECT_EQ(x.gravityEffect, 0.0) << w;
        // A NaN weight fails this comparison and takes the other branch with the negative weights,
        // whose square root is NaN too.
        if (w >= 0.0)
            EXPECT_EQ(x.normalizedResidual, std::sqrt(w) * std::fabs(x.misclosure)) << w;
        else
            EXPECT_TRUE(std::isnan(x.normalizedResidual)) << w;
        // The adjustment goes on: the next reading is analysed as usual.
        EXPECT_EQ(analyse(s.net, s.a, s.net.readings[0]).code, RELGRAV_OK) << w;
    }
}

TEST(ReadingAnalysis, UnknownNoReadingNamedLocksWithCode15) {
    SmallNetwork s;
    ASSERT_EQ(s.a.code, RELGRAV_OK);
    Reading r = gravityReading(3, 9.5, 4.0);  // gravity 3 lies above maxIndexUsed 2
    Analysis x = analyse(s.net, s.a, r);
    EXPECT_EQ(x.code, RELGRAV_E_ROW_REFUSED);
    // The stored state is 50 plus the error code, here 50 + 15. The same rule gives 57 and 58 for
    // calls made in the wrong state.
    EXPECT_EQ(adjustment.state, 65);
    EXPECT_EQ(x.driftSum, 0.0);
    // The misclosure is already available when the kernel refuses the row, so it is delivered from
    // the third unknown, and the diagnostics fall back to redundancy 1. The factor 2 below is the
    // square root of the weight 4.
    EXPECT_EQ(x.misclosure, s.a.unknowns[2] - 9.5);
    EXPECT_EQ(x.redundancy, 1.0);
    EXPECT_EQ(x.normalizedResidual, 2.0 * std::fabs(x.misclosure));
    EXPECT_EQ(x.estimatedError, -x.misclosure);
    EXPECT_EQ(x.gravityEffect, 0.0);
    // From here on the adjustment is locked: even a good reading gets the stored code back, and
    // its outputs keep their markers.
    Analysis next = analyse(s.net, s.a, s.net.readings[0]);
    EXPECT_EQ(next.code, RELGRAV_E_ROW_REFUSED);
    EXPECT_EQ(next.redundancy, -7.0);
}

TEST(ReadingAnalysis, RedundancyThreshold) {
    // g1 read with weight 1 and weight w2: the first reading's redundancy is
    // w2 / (1 + w2), just above or below 1e-4.
    struct Case {
        double w2;
        bool diagnostics;
    };
    // The cofactor of g1 is 1 / (1 + w2), so r = 1 - 1 / (1 + w2). For w2 = 1.00011e-4 this is
    // about 1.00001e-4, just above the threshold; for w2 = 1e-4 it is about 9.999e-5, just below.
    for (Case c :
         {Case{2e-4, true}, Case{1.00011e-4, true}, Case{1.0e-4, false}, Case{5e-5, false}}) {
        freshLibrary();
        Network net;
        net.nGravity = 1;
        net.readings = {gravityReading(1, 10.0), gravityReading(1, 10.5, c.w2)};
        Adjusted a = adjust(net, {}, {});
        ASSERT_EQ(a.code, RELGRAV_OK);
        Analysis x = analyse(net, a, net.readings[0]);
        EXPECT_EQ(x.code, RELGRAV_OK);
        // The tolerance is far smaller than the distance of the closest case from the threshold,
        // about 1e-9, so rounding cannot move a case to the other side.
        EXPECT_NEAR(x.redundancy, c.w2 / (1.0 + c.w2), 1e-12) << c.w2;
        EXPECT_EQ(x.redundancy > 1e-4, c.diagnostics) << c.w2;
        if (c.diagnostics) {
            EXPECT_EQ(x.estimatedError, -(x.misclosure / x.redundancy));
            EXPECT_GT(x.normalizedResidual, 0.0);
            EXPECT_NE(x.gravityEffect, 0.0);
        } else {
            EXPECT_EQ(x.normalizedResidual, 0.0);
            EXPECT_EQ(x.estimatedError, 0.0);
            EXPECT_EQ(x.gravityEffect, 0.0);
        }
    }
}

TEST(ReadingAnalysis, StateAndDescriptorRefusalsTouchNoOutput) {
    {
        // Before the solve: code 8, state 58.
        freshLibrary();
        Network net;
        net.nGravity = 1;
        net.readings = {gravityReading(1, 10.0)};
        Adjusted a;
        // The vectors are sized by hand because the helper adjust would carry the adjustment
        // through to the solved state, and this case needs the state before it.
        a.unknowns.assign(1, 0.0);
        a.matrix.assign(6, 0.0);
        a.driftPowers.assign(1, 0);
        Analysis x = analyse(net, a, net.readings[0]);
        EXPECT_EQ(x.code, RELGRAV_E_STATE_ANALYSIS);
        EXPECT_EQ(adjustment.state, 58);
        EXPECT_EQ(x.misclosure, -7.0);
        EXPECT_EQ(x.redundancy, -7.0);
    }
    struct Case {
        int32_t gravity, offset, scale, drift, degree, code;
    };
    // The small network has 3 gravity values and no offsets, scales or drift coefficients, so an
    // index of 1 is already too high for those. In the second case gravity and offset are both bad
    // and the gravity code 16 is reported, which fixes the order of the checks.
    for (Case c : {Case{4, 0, 0, 0, 0, 16}, Case{-1, -1, 0, 0, 0, 16}, Case{1, 1, 0, 0, 0, 17},
                   Case{1, 0, 1, 0, 0, 18}, Case{1, 0, 0, 1, 0, 19}, Case{0, 0, 0, 0, 9, 0}}) {
        SmallNetwork s;
        ASSERT_EQ(s.a.code, RELGRAV_OK);
        Reading r = gravityReading(c.gravity, 10.0);
        r.offsetIndex = c.offset;
        r.scaleIndex = c.scale;
        r.driftIndex = c.drift;
        r.driftDegree = c.degree;
        Analysis x = analyse(s.net, s.a, r);
        EXPECT_EQ(x.code, c.code) << c.gravity << c.offset << c.scale << c.drift;
        if (c.code == 0) continue;  // driftIndex 0: the degree is not looked at
        EXPECT_EQ(adjustment.state, 50 + c.code);
        EXPECT_EQ(x.misclosure, -7.0);
        EXPECT_EQ(x.normalizedResidual, -7.0);
        // The first error is stored: a good reading afterwards gets the same code.
        EXPECT_EQ(analyse(s.net, s.a, s.net.readings[0]).code, c.code);
    }
}

// ---------------------------------------------------------------- TAVEDU

// The adjustment record of a solved adjustment with 2 gravity values, 1
// offset, 1 scale correction and 2 drift coefficients.
void solvedRecord() {
    // Sets the record directly, without solving anything. The vectors x and v used with it hold
    // gravity 1 and 2, the offset, the scale correction and the two drift coefficients, in that
    // order.
    freshLibrary();
    setAdjustment(relgrav::kSolved, 2, 1, 1, 2);
}

// Applies the model linearised at x to the vector v. A result still at -99 means that the routine
// refused.
double model(const Reading& r, const std::vector<double>& x, const std::vector<double>& v,
             int32_t* code) {
    double result = -99.0;
    TAVEDU(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree,
           &r.fixedGravity, &r.time, x.data(), v.data(), &result, code);
    return result;
}

Reading fullDescriptor() {
    Reading r = fullReading();
    r.time = 2.0;
    return r;
}

TEST(ModelForVector, WorkedExample) {
    solvedRecord();
    int32_t code = -1;
    // Here g = 10, o = 2, f = 1 + 1 = 2 and u = (10 - 2) / 2 = 4. The terms are 1/2 for gravity,
    // -3/2 for the offset, -4*4/2 = -8 for the scale and -(5*2 + 6*4) = -34 for the drift,
    // together -43. The 2 in v belongs to gravity 2, which this reading does not use.
    EXPECT_EQ(model(fullDescriptor(), {10, 9, 2, 1, 0, 0}, {1, 2, 3, 4, 5, 6}, &code), -43.0);
    EXPECT_EQ(code, RELGRAV_OK);
    EXPECT_EQ(adjustment.state, 4);

    Reading none;
    none.fixedGravity = 5.0;
    // With all indices 0 no unknown takes part, so the result is 0; the fixed gravity of 5 is a
    // constant and adds nothing.
    EXPECT_EQ(model(none, {10, 9, 2, 1, 0, 0}, {1, 2, 3, 4, 5, 6}, &code), 0.0);
    // A known gravity value still enters the scale term through u = (g - o)/f.
    Reading known = fullDescriptor();
    known.gravityIndex = 0;
    known.fixedGravity = 6.0;
    known.driftIndex = 0;
    // Here u = (6 - 2) / 2 = 2, so the scale entry 4 of v gives -(2*4) / 2 = -4.
    EXPECT_EQ(model(known, {10, 9, 2, 1, 0, 0}, {0, 0, 0, 4, 0, 0}, &code), -(2.0 * 4.0) / 2.0);
}

TEST(ModelForVector, UnitVectorsGiveHostUnitCoefficients) {
    // TAVFGK gives the same derivatives with the drift coefficients in kernel
    // units, (24 t)^j in place of t^j.
    solvedRecord();
    const std::vector<double> x{9.81, 9.79, 0.4, 2e-4, 1e-3, -2e-4};
    Reading r = fullDescriptor();
    r.time = 0.3;
    std::vector<int32_t> powers(6, 0);
    double driftSum = 0.0, misclosure = 0.0;
    int32_t rowLength = 0, rowIndices[8];
    double rowCoefficients[8];
    relgrav::TAVFGK(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree,
                    &r.fixedGravity, &r.time, &r.reading, powers.data(), x.data(), &driftSum,
                    &misclosure, &rowLength, rowIndices, rowCoefficients);
    // One gravity value, the offset, the scale and two drift coefficients; gravity 2 has no entry.
    ASSERT_EQ(rowLength, 5);
    std::vector<double> hostCoefficient(6, 0.0);
    for (int k = 0; k < rowLength; ++k) {
        const int i = rowIndices[k] - 1;
        // TAVFGK fills in the powers of the drift coefficients. The others stay 0, and 24^0 = 1
        // leaves their entries unchanged. For power 2 at t = 0.3 this is -(7.2^2) / 24^2 = -0.09.
        hostCoefficient[i] = rowCoefficients[k] / relgrav::integerPower(24.0, powers[i]);
    }
    for (int i = 0; i < 6; ++i) {
        std::vector<double> unit(6, 0.0);
        // The result is linear in v, so a unit vector picks out exactly one coefficient.
        unit[i] = 1.0;
        int32_t code = -1;
        EXPECT_NEAR(model(r, x, unit, &code), hostCoefficient[i], 1e-15) << i;
        EXPECT_EQ(code, RELGRAV_OK);
    }
    // Gravity 2 is not in the reading; the drift coefficient of power 2 is -t^2.
    EXPECT_EQ(hostCoefficient[1], 0.0);
    EXPECT_NEAR(hostCoefficient[5], -0.09, 1e-16);

    // To first order the result is the change of the modelled reading.
    const std::vector<double> step{1e-7, 3e-7, -2e-7, 5e-9, 1e-8, -4e-8};
    std::vector<double> moved(6);
    for (int i = 0; i < 6; ++i) moved[i] = x[i] + step[i];
    Network net;
    net.nGravity = 2; net.nOffset = 1; net.nScale = 1; net.nDrift = 2;
    int32_t code = -1;
    EXPECT_NEAR(model(r, x, step, &code),
                modelledReading(net, r, moved) - modelledReading(net, r, x), 1e-12);
}

TEST(ModelForVector, RefusalsLeaveResultAlone) {
    const std::vector<double> x{10, 9, 2, 1, 0, 0}, v{1, 2, 3, 4, 5, 6};
    // All states before the solved state 4 are refused with the same code.
    for (int32_t state : {0, 1, 2, 3}) {
        solvedRecord();
        adjustment.state = state;
        int32_t code = -1;
        EXPECT_EQ(model(fullDescriptor(), x, v, &code), -99.0);
        EXPECT_EQ(code, RELGRAV_E_STATE_MODEL);
        EXPECT_EQ(adjustment.state, 57);
        EXPECT_EQ(model(fullDescriptor(), x, v, &code), -99.0);  // stored
        EXPECT_EQ(code, RELGRAV_E_STATE_MODEL);
    }
    struct Case {
        int32_t gravity, offset, scale, drift, degree, code;
    };
    // Each case breaks one rule of an otherwise valid reading. The last three concern drift: index
    // 3 exceeds the 2 coefficients, index 2 with degree 2 would need coefficients 2 and 3, and a
    // degree of 0 is refused once a drift index is given.
    for (Case c : {Case{3, 1, 1, 1, 2, 16}, Case{1, 2, 1, 1, 2, 17}, Case{1, 1, 2, 1, 2, 18},
                   Case{1, 1, 1, 3, 1, 19}, Case{1, 1, 1, 2, 2, 21}, Case{1, 1, 1, 1, 0, 21}}) {
        solvedRecord();
        Reading r = fullDescriptor();
        r.gravityIndex = c.gravity; r.offsetIndex = c.offset; r.scaleIndex = c.scale;
        r.driftIndex = c.drift; r.driftDegree = c.degree;
        int32_t code = -1;
        EXPECT_EQ(model(r, x, v, &code), -99.0);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(adjustment.state, 50 + c.code);
    }
}

}  // namespace
