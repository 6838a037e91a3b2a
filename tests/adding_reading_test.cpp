// Adding readings with TAVAVA: what an accepted reading adds, and that a
// refused one (bad descriptor, unusable weight or value, a row the kernel
// will not take) changes nothing but what its code says.
#include <gtest/gtest.h>
#include <cstdint>
#if defined(__unix__) && UINTPTR_MAX > 0xffffffffu
// The mapping needs more than 2^32 doubles, over 32 GiB of address space, so the test that uses it
// is built just for 64-bit Unix hosts.
#define RELGRAV_TEST_HUGE_MAPPING 1
#include <sys/mman.h>
#endif

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "host.h"

using namespace relgrav_test;

namespace {


// Two stations, one meter with offset, scale and quadratic drift.
Host fullHost() {
    Host h(2, 1, 1, 2);
    // The order is gravity 1 and 2, offset, scale, then the two drift coefficients, so 0-based
    // places 2, 3 and 4 to 5 are offset, scale and drift. Tests that use these values start with
    // ini(1), which keeps them; the ini(0) tests build their own Host.
    h.unknowns = {9.81, 9.82, 0.3, 1e-4, 2e-5, -3e-6};
    return h;
}

struct Refusal {
    const char* name;
    Reading r;
    int poisoned;  // 0-based unknown given `poison`, or -1
    double poison;
    int32_t code;  // 9 leaves the state, any other code locks it
};

// Starts from the full reading and applies one edit, so a refusal can be traced to that edit. With
// a null edit the reading stays as it is and the poisoned unknown alone must cause the refusal.
// The lambdas passed in capture nothing, which lets them convert to a plain function pointer.
Refusal refusal(const char* name, int32_t code, void (*edit)(Reading&), int poisoned = -1,
                double poison = 0.0) {
    Reading r = fullReading();
    if (edit) edit(r);
    return {name, r, poisoned, poison, code};
}

std::vector<Refusal> refusals() {
    // Two entries break an index and the weight together and expect the index code, which pins the
    // order of the checks. A drift index of 3 lies outside the group of 2 and gives the index
    // code; index 2 lies inside, but with degree 2 it would need coefficients 2 and 3, so it gives
    // the degree code. The weight just under 1e-20 pairs with the accepted 1e-20 further down: the
    // limit itself is allowed.
    return {
        refusal("GravityIndexBeforeWeight", RELGRAV_E_GRAVITY_INDEX, [](Reading& r) { r.gravityIndex = -1; r.weight = 0.0; }),
        refusal("GravityIndexMax", RELGRAV_E_GRAVITY_INDEX, [](Reading& r) { r.gravityIndex = kMax; }),
        refusal("OffsetIndex", RELGRAV_E_OFFSET_INDEX, [](Reading& r) { r.offsetIndex = 2; }),
        refusal("OffsetIndexMin", RELGRAV_E_OFFSET_INDEX, [](Reading& r) { r.offsetIndex = kMin; r.weight = kNaN; }),
        refusal("ScaleIndex", RELGRAV_E_SCALE_INDEX, [](Reading& r) { r.scaleIndex = -1; }),
        refusal("DriftIndex", RELGRAV_E_DRIFT_INDEX, [](Reading& r) { r.driftIndex = 3; }),
        refusal("DriftIndexMax", RELGRAV_E_DRIFT_INDEX, [](Reading& r) { r.driftIndex = kMax; }),
        refusal("DriftDegreeFour", RELGRAV_E_DRIFT_DEGREE, [](Reading& r) { r.driftDegree = 4; }),
        refusal("DriftDegreeZero", RELGRAV_E_DRIFT_DEGREE, [](Reading& r) { r.driftDegree = 0; }),
        refusal("DriftBeyondGroup", RELGRAV_E_DRIFT_DEGREE, [](Reading& r) { r.driftIndex = 2; }),
        refusal("DriftDegreeMin", RELGRAV_E_DRIFT_DEGREE, [](Reading& r) { r.driftDegree = kMin; }),
        refusal("WeightZero", RELGRAV_E_READING_REJECTED, [](Reading& r) { r.weight = 0.0; }),
        refusal("WeightNegative", RELGRAV_E_READING_REJECTED, [](Reading& r) { r.weight = -1.0; }),
        refusal("WeightJustBelowLimit", RELGRAV_E_READING_REJECTED, [](Reading& r) { r.weight = std::nextafter(1e-20, 0.0); }),
        refusal("WeightNaN", RELGRAV_E_READING_REJECTED, [](Reading& r) { r.weight = kNaN; }),
        refusal("WeightNegativeNaN", RELGRAV_E_READING_REJECTED, [](Reading& r) { r.weight = -kNaN; }),
        refusal("WeightMinusInfinity", RELGRAV_E_READING_REJECTED, [](Reading& r) { r.weight = -kInf; }),
        refusal("WeightInfinity", RELGRAV_E_READING_REJECTED, [](Reading& r) { r.weight = kInf; }),
        refusal("ReadingNaN", RELGRAV_E_READING_REJECTED, [](Reading& r) { r.reading = kNaN; }),
        refusal("ReadingInfinity", RELGRAV_E_READING_REJECTED, [](Reading& r) { r.reading = -kInf; }),
        refusal("FixedGravityNaN", RELGRAV_E_READING_REJECTED, [](Reading& r) { r.gravityIndex = 0; r.fixedGravity = kNaN; }),
        refusal("FixedGravityInfinity", RELGRAV_E_READING_REJECTED, [](Reading& r) { r.gravityIndex = 0; r.fixedGravity = kInf; }),
        refusal("TimeInfinity", RELGRAV_E_READING_REJECTED, [](Reading& r) { r.time = kInf; }),
        refusal("TimeNaN", RELGRAV_E_READING_REJECTED, [](Reading& r) { r.time = kNaN; }),
        refusal("GravityUnknownNaN", RELGRAV_E_READING_REJECTED, nullptr, 0, kNaN),
        refusal("GravityUnknownInfinity", RELGRAV_E_READING_REJECTED, nullptr, 0, -kInf),
        refusal("OffsetUnknownInfinity", RELGRAV_E_READING_REJECTED, nullptr, 2, kInf),
        refusal("ScaleUnknownNaN", RELGRAV_E_READING_REJECTED, nullptr, 3, kNaN),
        refusal("FirstDriftUnknownNaN", RELGRAV_E_READING_REJECTED, nullptr, 4, kNaN),
        refusal("LastDriftUnknownInfinity", RELGRAV_E_READING_REJECTED, nullptr, 5, -kInf),
    };
}

// GoogleTest finds this overload by argument lookup and prints the case by name rather than as raw
// bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name << " -> " << c.code; }

class RefusedReading : public ::testing::TestWithParam<Refusal> {};

// Runs each refusal from state 1, with no reading yet, and from state 2, after one accepted
// reading, then offers a good reading to see whether the adjustment still goes on.
TEST_P(RefusedReading, ChangesNothingButItsCode) {
    const Refusal& c = GetParam();
    for (int32_t from : {1, 2}) {
        // The adjustment and kernel records are globals that outlive a Host, so each pass has to
        // start from a reset library.
        freshLibrary();
        Host h = fullHost();
        // Poisoned before ini(1), which must still succeed: a bad start value is noticed when a
        // reading uses it, not at the start.
        if (c.poisoned >= 0) h.unknowns[c.poisoned] = c.poison;
        ASSERT_EQ(h.ini(1), RELGRAV_OK);
        if (from == 2) {
            Reading other;  // a reading that reads nothing poisoned
            other.gravityIndex = 2;
            other.reading = 9.0;
            if (c.poisoned == 1) other.gravityIndex = 0;
            ASSERT_EQ(h.ava(other), RELGRAV_OK);
        }
        const Snapshot before(h);
        EXPECT_EQ(h.ava(c.r), c.code) << "from state " << from;
        // Code 9 keeps state 1 or 2 as it was; any other code c is stored as 50 + c, from which
        // later calls report c again.
        const int32_t state = c.code == 9 ? from : 50 + c.code;
        EXPECT_EQ(relgrav::adjustment.state, state);
        expectOnlyStateChanged(before, h);

        // Code 9 lets the adjustment go on; any other code is stored.
        Reading good = fullReading();
        // The poisoned value is still in the host's array, and a full reading would use it and be
        // refused again. With all indices 0 the reading names no unknown.
        if (c.poisoned >= 0) good.gravityIndex = good.offsetIndex = good.scaleIndex = good.driftIndex = 0;
        EXPECT_EQ(h.ava(good), c.code == 9 ? 0 : c.code);
        EXPECT_EQ(relgrav::adjustment.state, c.code == 9 ? 2 : state);
    }
}

INSTANTIATE_TEST_SUITE_P(Readings, RefusedReading, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and made of letters and digits.
                             return std::string(info.param.name);
                         });

// Values the model does not read, and values computed from finite inputs,
// are not checked.
TEST(AcceptedReading, OnlyValuesTheModelReadsMustBeFinite) {
    struct Case {
        const char* name;
        void (*edit)(Reading&);
        int poisoned;
        double poison;
        // False where finite inputs still give an infinite or NaN result; the reading must be
        // accepted and counted, but its sums are not checked.
        bool finiteEquations;
    };
    // The full reading names station 1, so neither the fixed gravity nor station 2 is read, and
    // degree 1 stops before the last drift coefficient. The huge weight stays in range: the
    // largest product is about 1e300 * 144 * 144, or 2.1e304.
    const Case cases[] = {
        {"FixedGravityUnused", [](Reading& r) { r.fixedGravity = kNaN; }, -1, 0.0, true},
        {"TimeUnused", [](Reading& r) { r.driftIndex = 0; r.time = kInf; }, -1, 0.0, true},
        {"OtherStation", nullptr, 1, kNaN, true},
        {"DriftBeyondDegree", [](Reading& r) { r.driftDegree = 1; }, 5, kNaN, true},
        {"SmallestWeight", [](Reading& r) { r.weight = 1e-20; }, -1, 0.0, true},
        {"HugeWeight", [](Reading& r) { r.weight = 1e300; }, -1, 0.0, true},
        {"ScaleMinusOne", nullptr, 3, -1.0, false},
        {"OverflowingMisclosure",
         [](Reading& r) {
             // The misclosure is 1.7e308 + 1.7e308, beyond the largest double, so it becomes
             // infinite although both inputs are finite.
             r = Reading();
             r.fixedGravity = 1.7e308;
             r.reading = -1.7e308;
         },
         -1, 0.0, false},
    };
    for (const Case& c : cases) {
        freshLibrary();
        Host h = fullHost();
        if (c.poisoned >= 0) h.unknowns[c.poisoned] = c.poison;
        ASSERT_EQ(h.ini(1), RELGRAV_OK);
        Reading r = fullReading();
        if (c.edit) c.edit(r);
        EXPECT_EQ(h.ava(r), RELGRAV_OK) << c.name;
        EXPECT_EQ(relgrav::adjustment.state, 2) << c.name;
        EXPECT_EQ(relgrav::kernel.nObservations, 1) << c.name;
        if (c.finiteEquations) {
            for (double v : h.matrix) ASSERT_TRUE(std::isfinite(v)) << c.name;
            for (double v : h.rhs) ASSERT_TRUE(std::isfinite(v)) << c.name;
            EXPECT_TRUE(std::isfinite(relgrav::kernel.sumWll)) << c.name;
        }
    }
}

// The worked row of the default values lands at the packed positions of its
// unknowns, with the rest of the normal equations left at zero.
TEST(AcceptedReading, RowGoesIntoTheNormalEquations) {
    freshLibrary();
    Host h(2, 1, 1, 2);
    // Filled with 0.5 so that the comparison with zeros below also proves that ini(0) clears the
    // matrix.
    h.matrix.assign(h.matrix.size(), 0.5);
    ASSERT_EQ(h.ini(0), RELGRAV_OK);
    Reading r = fullReading();
    r.reading = 9.0;
    r.weight = 4.0;
    ASSERT_EQ(h.ava(r), RELGRAV_OK);
    EXPECT_EQ(relgrav::adjustment.state, 2);

    // 1-based unknowns of the row. Unknown 2, the other station, is absent, so its row and column
    // must stay zero.
    const int32_t index[5] = {1, 3, 4, 5, 6};
    // The drift terms are minus the elapsed time and minus its square, 12 and 144.
    const double a[5] = {1.0, -1.0, -9.7635, -12.0, -144.0};
    // The misclosure is the modelled value minus the reading, 0.7635.
    const double w = 4.0, l = 9.7635 - 9.0;
    std::vector<double> matrix(h.matrix.size(), 0.0), rhs(6, 0.0);
    for (int k = 0; k < 5; ++k) {
        // Just the lower triangle is stored, hence j <= k. Entry (6, 5) is (-144 * 4) * -12 =
        // 6912. The multiplications are grouped on purpose: the comparison below is exact, and
        // another grouping could round differently.
        for (int j = 0; j <= k; ++j)
            matrix[relgrav::packedPosition(index[k], index[j]) - 1] = (a[k] * w) * a[j];
        // The right-hand side takes the misclosure with a minus sign; for station 1 it is -(1 * 4)
        // * 0.7635 = -3.054.
        rhs[index[k] - 1] = 0.0 - (a[k] * w) * l;
    }
    EXPECT_EQ(h.matrix, matrix);
    EXPECT_EQ(h.rhs, rhs);
    EXPECT_EQ(h.driftPowers, (std::vector<int32_t>{0, 0, 0, 0, 1, 2}));
    EXPECT_EQ(relgrav::kernel.sumWll, (l * l) * w);
    EXPECT_EQ(relgrav::kernel.maxIndexUsed, 6);
    EXPECT_EQ(relgrav::kernel.nObservations, 1);

    // A second reading with the same row doubles every entry.
    ASSERT_EQ(h.ava(r), RELGRAV_OK);
    // Doubling is exact in binary floating point, so equality can be asked for here too.
    for (double& v : matrix) v = v + v;
    EXPECT_EQ(h.matrix, matrix);
}

// With all indices 0, the drift degree 77 and the NaN time are never looked at. Each pass adds
// (9.8 - 9.3)^2 * 2, about 0.5, to the weighted sum and one to the count, and the host's arrays
// stay as they were.
TEST(AcceptedReading, ReadingWithoutUnknownsOnlyCounts) {
    freshLibrary();
    Host h = fullHost();
    ASSERT_EQ(h.ini(1), RELGRAV_OK);
    Reading r;
    r.fixedGravity = 9.8;
    r.reading = 9.3;
    r.weight = 2.0;
    r.driftDegree = 77;
    r.time = kNaN;
    for (int k = 1; k <= 2; ++k) {
        // Taken anew in each pass, so the sum is checked against the one just before the reading.
        const Snapshot before(h);
        EXPECT_EQ(h.ava(r), RELGRAV_OK);
        EXPECT_EQ(relgrav::adjustment.state, 2);
        EXPECT_TRUE(sameHost(before.host, h));
        EXPECT_EQ(relgrav::kernel.nObservations, k);
        EXPECT_EQ(relgrav::kernel.maxIndexUsed, 0);
        EXPECT_EQ(relgrav::kernel.sumWll, before.kernel.sumWll + ((9.8 - 9.3) * (9.8 - 9.3)) * 2.0);
    }
}

// A row refused by the kernel locks the adjustment in 65 and adds nothing.
void expectRowRefused(Host& h, const Reading& r) {
    const Snapshot before(h);
    EXPECT_EQ(h.ava(r), RELGRAV_E_ROW_REFUSED);
    EXPECT_EQ(relgrav::adjustment.state, 65);
    EXPECT_TRUE(sameBits(before.host.matrix, h.matrix));
    EXPECT_TRUE(sameBits(before.host.rhs, h.rhs));
    EXPECT_TRUE(sameBits(before.host.unknowns, h.unknowns));
    relgrav::KernelRecord kernel = before.kernel;
    // The kernel's own state is the one field allowed to change. Copying it over lets the rest be
    // compared as a whole; the new state must be negative.
    kernel.kernelState = relgrav::kernel.kernelState;
    EXPECT_TRUE(sameKernel(kernel, relgrav::kernel));
    EXPECT_LT(relgrav::kernel.kernelState, 0);
}

// packedLength 10 holds 4 of the 6 unknowns: readings within them are
// accepted, the first one beyond is refused, and the code stays.
TEST(KernelRefusal, UnknownBeyondTheClip) {
    freshLibrary();
    // 4 * 5 / 2 = 10, so gravity, offset and scale fit, while the drift coefficients, unknowns 5
    // and 6, do not. ini(0) succeeds all the same.
    Host h(2, 1, 1, 2, 10);
    ASSERT_EQ(h.ini(0), RELGRAV_OK);
    EXPECT_EQ(relgrav::kernel.nUnknowns, 4);
    Reading inside = fullReading();
    // Without drift the highest unknown is the scale correction, number 4, the last that fits.
    inside.driftIndex = 0;
    ASSERT_EQ(h.ava(inside), RELGRAV_OK);
    Reading beyond;
    beyond.fixedGravity = 9.8;
    beyond.driftIndex = 1;
    beyond.driftDegree = 1;
    expectRowRefused(h, beyond);
    EXPECT_EQ(relgrav::kernel.kernelState, -13);
    // Once locked, every step returns the same code, even for a reading that was accepted before
    // and for ini(2). ini(0) starts afresh and clears the lock.
    EXPECT_EQ(h.ava(inside), RELGRAV_E_ROW_REFUSED);
    EXPECT_EQ(h.res({1}), RELGRAV_E_ROW_REFUSED);
    EXPECT_EQ(h.loe(), RELGRAV_E_ROW_REFUSED);
    EXPECT_EQ(h.ini(2), RELGRAV_E_ROW_REFUSED);
    EXPECT_EQ(relgrav::adjustment.state, 65);
    EXPECT_EQ(h.ini(0), RELGRAV_OK);
    EXPECT_EQ(h.ava(inside), RELGRAV_OK);
}

// ini(0) reports success and sets state 1 although the kernel has refused the negative length. The
// refusal surfaces at the first reading, even one that names no unknown, because that reading
// still goes to the kernel to be counted.
TEST(KernelRefusal, RefusedInitialisationShowsAtTheFirstReading) {
    for (int32_t length : {-1, kMin}) {
        freshLibrary();
        Host h(2, 1, 1, 2, length);
        ASSERT_EQ(h.ini(0), RELGRAV_OK);
        EXPECT_EQ(relgrav::adjustment.state, 1);
        Reading empty;
        empty.fixedGravity = 9.8;
        expectRowRefused(h, empty);
        EXPECT_EQ(relgrav::kernel.kernelState, -11);
    }
}

TEST(KernelRefusal, RefusedInitialisationOfTheNextIteration) {
    freshLibrary();
    Host h(1, 0, 0, 0);
    Reading r;
    r.gravityIndex = 1;
    r.reading = 9.8;
    ASSERT_EQ(h.ini(0), RELGRAV_OK);
    ASSERT_EQ(h.ava(r), RELGRAV_OK);
    ASSERT_EQ(h.loe(), RELGRAV_OK);
    // The length is passed again at each start, so it can turn bad between iterations; ini(2)
    // hides the kernel's refusal just as ini(0) does.
    h.length = -3;
    EXPECT_EQ(h.ini(2), RELGRAV_OK);
    EXPECT_EQ(relgrav::adjustment.state, 1);
    expectRowRefused(h, r);
}

// The kernel already bordered (state 3) while the adjustment still takes
// readings: the kernel's refusal is passed on.
TEST(KernelRefusal, KernelNotReadyForRows) {
    freshLibrary();
    Host h = fullHost();
    ASSERT_EQ(h.ini(1), RELGRAV_OK);
    ASSERT_EQ(h.ava(fullReading()), RELGRAV_OK);
    const int32_t one = 1, index = 1;
    const double coefficient = 1.0;
    int32_t kernelCode = -1;
    // Called directly, past the adjustment layer, so the kernel moves on to its constraint state
    // while the adjustment stays in state 2.
    relgrav::L2REST(&one, &index, &coefficient, h.matrix.data(), &kernelCode);
    ASSERT_EQ(kernelCode, relgrav::kKernelOk);
    expectRowRefused(h, fullReading());
    EXPECT_EQ(relgrav::kernel.kernelState, -1);
}

#if defined(RELGRAV_TEST_HUGE_MAPPING)
// Read-only view of more than 2^32 unknowns, backed by the shared zero page.
class HugeUnknowns {
public:
    explicit HugeUnknowns(size_t count) : bytes_(count * sizeof(double)) {
        // Address space is claimed without reserving swap for it, and the pages can only be read.
        // Untouched pages read as zero, so every unknown is 0.0.
        void* p = mmap(nullptr, bytes_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        // A failed mapping is kept as null, which the test turns into a skip and the destructor
        // leaves alone.
        data_ = p == MAP_FAILED ? nullptr : static_cast<const double*>(p);
    }
    ~HugeUnknowns() {
        if (data_) munmap(const_cast<double*>(data_), bytes_);
    }
    // The object owns its mapping; a copy would unmap the same range a second time.
    HugeUnknowns(const HugeUnknowns&) = delete;
    HugeUnknowns& operator=(const HugeUnknowns&) = delete;
    const double* data() const { return data_; }

private:
    size_t bytes_;
    const double* data_ = nullptr;
};

// A model index beyond int32 must not wrap into a small, valid unknown: the
// scale correction 5 of groups of 2^31 - 1 is unknown 2^32 + 3, which would
// wrap to 3.
TEST(KernelRefusal, ModelIndexBeyondInt32) {
    const HugeUnknowns unknowns((size_t{1} << 32) + 16);
    if (!unknowns.data()) GTEST_SKIP() << "no address space for 2^32 unknowns";
    struct Case {
        int32_t offsetIndex, scaleIndex;
    };
    // With both groups at 2^31 - 1, the other cases are unknowns 2^31, 2^32 - 2 and 2^32 - 1,
    // which would wrap to negative numbers. All four lie inside the mapping of 2^32 + 16 values,
    // so reading them is valid.
    for (const Case c : {Case{0, 5}, Case{1, 0}, Case{kMax, 0}, Case{0, 1}}) {
        freshLibrary();
        // 10 * 11 / 2 = 55, so the kernel is ready for ten unknowns and a wrapped index 3 would be
        // accepted without complaint.
        std::vector<double> matrix(55, 0.0), rhs(10, 0.0);
        const int32_t length = 55, declared = 10;
        int32_t kernelCode = -1;
        relgrav::L2INIT(&length, &declared, matrix.data(), rhs.data(), &kernelCode);
        ASSERT_EQ(kernelCode, relgrav::kKernelOk);
        // Sets the group sizes directly, leaving the kernel at its ten unknowns while the model's
        // numbering runs past 2^32.
        setAdjustment(relgrav::kInitialised, kMax, kMax, 5, 0);
        const relgrav::KernelRecord kernel = relgrav::kernel;
        const int32_t zero = 0;
        const double fixed = 9.8, time = 0.0, reading = 9.7, weight = 1.0;
        int32_t code = -1;
        TAVAVA(&zero, &c.offsetIndex, &c.scaleIndex, &zero, &zero, &fixed, &time, &reading,
               &weight, nullptr, unknowns.data(), rhs.data(), matrix.data(), &code);
        // The unknowns read as finite zeros and the indices lie within their groups, so the
        // refusal has to come from the kernel, with nothing counted or added.
        EXPECT_EQ(code, RELGRAV_E_ROW_REFUSED);
        EXPECT_EQ(relgrav::adjustment.state, 65);
        EXPECT_EQ(relgrav::kernel.kernelState, -13);
        EXPECT_EQ(relgrav::kernel.nObservations, kernel.nObservations);
        EXPECT_EQ(matrix, std::vector<double>(55, 0.0));
        EXPECT_EQ(rhs, std::vector<double>(10, 0.0));
    }
}

#endif  // RELGRAV_TEST_HUGE_MAPPING

}  // namespace
