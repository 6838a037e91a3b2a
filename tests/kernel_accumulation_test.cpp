// The kernel's packed normal equations: positions in the packed triangle, the
// capacity of a packed array, initialisation and the kernel state machine,
// accumulation of observation rows and the border of constraint rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "host.h"

using namespace relgrav_test;
using relgrav::kernel;

namespace {


// ---- positions ---------------------------------------------------------

// Row after row, every element of the lower triangle has the next position.
TEST(PackedPosition, RowsFollowEachOther) {
    // Positions are 1-based and counted along the lower triangle, so (1,1) is 1, (2,1) is 2 and
    // (3,2) is 5. The counter runs on across row ends; one skipped or doubled position fails every
    // later comparison.
    int64_t next = 1;
    for (int64_t r = 1; r <= 600; ++r) {
        for (int64_t c = 1; c <= r; ++c, ++next) {
            ASSERT_EQ(relgrav::packedPosition(r, c), next) << r << "," << c;
            ASSERT_EQ(relgrav::symmetricPosition(r, c), next);
            // With the arguments swapped the element lies above the diagonal, and it must map to
            // its mirror image in the lower triangle. At r = 3, c = 2 both calls give 5.
            ASSERT_EQ(relgrav::symmetricPosition(c, r), next);
        }
        // The inner loop has already stepped past the last element of row r, so the diagonal is at
        // next - 1. After row 3 next is 7 and the diagonal of 3 is at 6.
        ASSERT_EQ(relgrav::diagonalPosition(r), next - 1);
    }
}

// With r = 2^31 - 1 the diagonal position is r(r + 1)/2 = 2^61 - 2^30, and row r begins r - 1
// places earlier. The intermediate product stays below 2^62, so 64-bit arithmetic is enough, while
// 32-bit arithmetic would fail long before this order.
TEST(PackedPosition, LargestOrder) {
    // Held as int64_t because r + 1 is formed further down, and 2^31 does not fit an int32_t.
    const int64_t r = kMax;
    EXPECT_EQ(relgrav::diagonalPosition(r), INT64_C(2305843008139952128));
    EXPECT_EQ(relgrav::packedPosition(r, r), INT64_C(2305843008139952128));
    EXPECT_EQ(relgrav::packedPosition(r, 1), INT64_C(2305843005992468482));
    EXPECT_EQ(relgrav::symmetricPosition(1, r), INT64_C(2305843005992468482));
    EXPECT_EQ(relgrav::symmetricPosition(r, 1), INT64_C(2305843005992468482));
    EXPECT_EQ(relgrav::symmetricPosition(r - 1, r), relgrav::diagonalPosition(r) - 1);
    EXPECT_EQ(relgrav::packedPosition(r, 1), relgrav::diagonalPosition(r - 1) + 1);
    // The first row past the largest order still has its place.
    EXPECT_EQ(relgrav::packedPosition(r + 1, 1), relgrav::diagonalPosition(r) + 1);
    // Order 0 has an empty triangle, so its diagonal position is 0. That keeps the rule that row r
    // starts at diagonalPosition(r - 1) + 1 valid for r = 1 as well.
    EXPECT_EQ(relgrav::diagonalPosition(0), 0);
    EXPECT_EQ(relgrav::packedPosition(1, 1), 1);
}

// ---- capacity ----------------------------------------------------------

TEST(Capacity, Examples) {
    // The order is the largest D with D(D+1)/2 <= length, and left-over positions are ignored.
    // Length 54 gives 9 because order 10 needs 55. The largest int32 length gives 65535, which
    // needs 2147450880 positions and leaves 32767 over.
    const struct {
        int32_t length, order;
    } cases[] = {{0, 0},   {1, 1},   {2, 1},   {3, 2},          {5, 2},
                 {54, 9},  {55, 10}, {65, 10}, {66, 11},        {2147450879, 65534},
                 {2147450880, 65535}, {kMax - 1, 65535},        {kMax, 65535}};
    for (const auto& c : cases) EXPECT_EQ(relgrav::packedCapacity(c.length), c.order) << c.length;
}

// Around every triangle number T(D) = D(D+1)/2 of the int32 range the order
// steps from D - 1 to D exactly at T(D).
TEST(Capacity, StepsExactlyAtEveryTriangleNumber) {
    for (int64_t d = 1; d <= 65535; ++d) {
        const int64_t t = d * (d + 1) / 2;
        ASSERT_EQ(relgrav::packedCapacity(static_cast<int32_t>(t - 1)), d - 1) << t;
        ASSERT_EQ(relgrav::packedCapacity(static_cast<int32_t>(t)), d) << t;
        // The last length that still has order d is one short of the next triangle number, t + d.
        // For d = 65535 that would be 2147516415, beyond int32, so it is capped at kMax.
        const int64_t last = std::min<int64_t>(t + d, kMax);  // T(d+1) - 1
        ASSERT_EQ(relgrav::packedCapacity(static_cast<int32_t>(last)), d) << t;
    }
    // This covers the lengths next to the int32 limit, where a rounded square root or a 32-bit
    // product would go wrong. The bound excludes kMax itself because incrementing past it would
    // overflow; the example table covers that value.
    for (int32_t length = kMax - 40000; length < kMax; ++length)
        ASSERT_EQ(relgrav::packedCapacity(length), length < 2147450880 ? 65534 : 65535);
}

// L2INIT itself over every length up to 6000: the order, and every position
// of the array cleared, none beyond it.
TEST(L2init, OrderAndClearingForEveryLength) {
    const int32_t longest = 6000;
    // Eight elements more than the longest length, so that even the last pass has untouched
    // elements behind the cleared range to look at.
    std::vector<double> matrix(longest + 8), rhs(200);
    int32_t order = 0;
    for (int32_t length = 0; length <= longest; ++length) {
        while ((int64_t{order} + 1) * (order + 2) / 2 <= length) ++order;
        freshLibrary();
        // Refilled on each pass, since the previous call left zeros that would hide a position
        // this call failed to clear. The 7.0 also shows any write beyond length.
        std::fill(matrix.begin(), matrix.end(), 7.0);
        // No unknowns are declared, so only the matrix length decides the order found, and code 12
        // for too many unknowns cannot arise.
        const int32_t declared = 0;
        int32_t code = -1;
        relgrav::L2INIT(&length, &declared, matrix.data(), rhs.data(), &code);
        ASSERT_EQ(code, relgrav::kKernelOk);
        ASSERT_EQ(kernel.nMax, order) << length;
        ASSERT_TRUE(std::all_of(matrix.begin(), matrix.begin() + length,
                                [](double v) { return v == 0.0; }))
            << length;
        ASSERT_TRUE(std::all_of(matrix.begin() + length, matrix.end(),
                                [](double v) { return v == 7.0; }))
            << length;
    }
}

// One call of L2INIT and what it must leave behind. A negative state means the call was refused;
// nMax and nUnknowns are then not compared, because the old counters have to survive.
struct InitCase {
    int32_t length, declared;
    int32_t code, state, nMax, nUnknowns;
};

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages
// in place of a dump of the struct's bytes.
void PrintTo(const InitCase& c, std::ostream* os) {
    *os << "length " << c.length << " declared " << c.declared << " -> " << c.code;
}

class L2initArguments : public ::testing::TestWithParam<InitCase> {};

// Starting from a kernel with rows in it: a refusal keeps every counter and
// touches neither array, an accepted call clears them and rhs only up to
// nUnknowns.
TEST_P(L2initArguments, CodeStateAndCounters) {
    const InitCase c = GetParam();
    freshLibrary();
    // Every counter gets its own non-zero value, so that a field wrongly reset, kept or exchanged
    // with another shows in the comparison.
    kernel.sumWll = 12.5;
    kernel.nMax = 30;
    kernel.nUnknowns = 20;
    kernel.maxIndexUsed = 18;
    kernel.nConstraints = 2;
    kernel.nObservations = 40;
    kernel.kernelState = relgrav::kKernelConstraintsAdded;
    const relgrav::KernelRecord before = kernel;
    const size_t matrixSize = c.length > 0 ? static_cast<size_t>(c.length) : 0;
    // One element more than the unknowns to be cleared, which must keep its 3.0. Negative or zero
    // counts still give one element to watch.
    const size_t rhsSize = c.nUnknowns > 0 ? static_cast<size_t>(c.nUnknowns) + 1 : 1;
    std::vector<double> matrix(matrixSize, 3.0), rhs(rhsSize, 3.0);
    int32_t code = -1;
    relgrav::L2INIT(&c.length, &c.declared, matrix.data(), rhs.data(), &code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(kernel.kernelState, c.state);
    // A refused call may change the state and nothing else, so the expected record is the old one
    // with only that field replaced.
    if (c.state < 0) {
        relgrav::KernelRecord expected = before;
        expected.kernelState = c.state;
        EXPECT_TRUE(sameKernel(expected, kernel));
        EXPECT_EQ(matrix, std::vector<double>(matrixSize, 3.0));
        EXPECT_EQ(rhs, std::vector<double>(rhsSize, 3.0));
        return;
    }
    // The fields in order are sumWll, nMax, nUnknowns, maxIndexUsed, nConstraints, nObservations
    // and kernelState. An accepted call starts everything but the two sizes from zero and ends in
    // state 1.
    EXPECT_TRUE(sameKernel({0.0, c.nMax, c.nUnknowns, 0, 0, 0, 1}, kernel));
    EXPECT_EQ(matrix, std::vector<double>(matrixSize, 0.0));
    for (size_t i = 0; i < rhsSize; ++i)
        EXPECT_EQ(rhs[i], static_cast<int32_t>(i) < c.nUnknowns ? 0.0 : 3.0) << i;
}

// Code 12 accepts the call but cuts the unknowns to what the matrix can hold: length 54 has order
// 9, so 10 declared become 9. Codes 10 and 11 refuse a negative count of unknowns and a negative
// length. With both negative the answer is 10, which fixes the order of the two checks.
INSTANTIATE_TEST_SUITE_P(
    Arguments, L2initArguments,
    ::testing::Values(InitCase{0, 0, 0, 1, 0, 0}, InitCase{55, 10, 0, 1, 10, 10},
                      InitCase{55, 11, 12, 1, 10, 10}, InitCase{54, 9, 0, 1, 9, 9},
                      InitCase{54, 10, 12, 1, 9, 9}, InitCase{5, 2, 0, 1, 2, 2},
                      InitCase{5, 0, 0, 1, 2, 0}, InitCase{0, kMax, 12, 1, 0, 0},
                      InitCase{3, kMax, 12, 1, 2, 2}, InitCase{-1, -1, 10, -10, 0, 0},
                      InitCase{0, -1, 10, -10, 0, 0}, InitCase{0, kMin, 10, -10, 0, 0},
                      InitCase{-1, 0, 11, -11, 0, 0}, InitCase{kMin, kMax, 11, -11, 0, 0}));

TEST(L2init, RefusalIsStoredForTheNextRow) {
    for (int32_t declared : {-1, 0}) {
        freshLibrary();
        const int32_t length = -1;
        int32_t code = -1;
        // Null arrays can be passed because a refused initialisation touches neither of them. The
        // row that follows is empty, so the code it returns can only come from the stored state,
        // -10 or -11.
        relgrav::L2INIT(&length, &declared, nullptr, nullptr, &code);
        const int32_t m = 0;
        const double w = 1.0, l = 1.0;
        relgrav::L2NORA(&m, nullptr, nullptr, &w, &l, nullptr, nullptr, &code);
        EXPECT_EQ(code, declared < 0 ? 10 : 11);
    }
}

// ---- kernel state machine ----------------------------------------------

// A small kernel: unknowns 1 and 2 observed, one constraint row, solved.
struct Equations {
    // Fifteen positions hold a triangle of order 5. With the four unknowns that init declares, one
    // row always remains for a constraint, and index 5 is the first one out of range.
    std::vector<double> matrix = std::vector<double>(15, 0.0);
    std::vector<double> rhs = std::vector<double>(5, 0.0);
    std::vector<double> solution = std::vector<double>(5, 0.0), work = std::vector<double>(5, 0.0);
    std::vector<int32_t> pivots = std::vector<int32_t>(5, 0);
    // The -1 values are no valid results, so an output that a call did not write can be told from
    // one it set to zero.
    int32_t maxIndexUsed = -1, nConstraints = -1, nObservations = -1, failStep = -1;
    double sumWvv = -1.0, sigma = -1.0, correlation = -1.0, form = -1.0;

    int32_t init() {
        const int32_t length = 15, declared = 4;
        int32_t code = -1;
        relgrav::L2INIT(&length, &declared, matrix.data(), rhs.data(), &code);
        return code;
    }
    // The number of entries comes from index alone, so a must have at least as many elements. The
    // defaults add 0.0625 to sumWll for each accepted row.
    int32_t row(std::vector<int32_t> index, std::vector<double> a, double w = 1.0,
                double l = 0.25) {
        const int32_t m = static_cast<int32_t>(index.size());
        int32_t code = -1;
        relgrav::L2NORA(&m, index.data(), a.data(), &w, &l, matrix.data(), rhs.data(), &code);
        return code;
    }
    int32_t constraint(std::vector<int32_t> index, std::vector<double> c) {
        const int32_t m = static_cast<int32_t>(index.size());
        int32_t code = -1;
        relgrav::L2REST(&m, index.data(), c.data(), matrix.data(), &code);
        return code;
    }
    int32_t solve() {
        int32_t code = -1;
        relgrav::L2LOEP(&maxIndexUsed, &nConstraints, &nObservations, matrix.data(), rhs.data(),
                        solution.data(), work.data(), pivots.data(), &sumWvv, &code, &failStep);
        return code;
    }
    int32_t sigmas() {
        const int32_t first = 1, size = 1;
        int32_t code = -1;
        relgrav::L2MIFE(&first, &size, matrix.data(), &sigma, &correlation, &code);
        return code;
    }
    int32_t quadraticForm() {
        const int32_t m = 1, index = 1;
        const double a = 1.0;
        int32_t code = -1;
        relgrav::L2GEWA(&m, &m, &index, &a, matrix.data(), &form, &code);
        return code;
    }
};

// Kernel states 0 to 4, and -13 (stored after a bad index).
void reachKernel(Equations& e, int32_t state) {
    freshLibrary();
    if (state == 0) return;
    ASSERT_EQ(e.init(), relgrav::kKernelOk);
    if (state == 1) return;
    ASSERT_EQ(e.row({1}, {1.0}), 0);
    ASSERT_EQ(e.row({2, 1}, {1.0, -1.0}), 0);
    if (state == -13) {
        // The matrix has room for five rows, but only four unknowns are declared, so index 5 is
        // refused with code 13 and the state becomes -13.
        ASSERT_EQ(e.row({5}, {1.0}), 13);
    } else if (state >= 3) {
        ASSERT_EQ(e.constraint({1, 2}, {1.0, 1.0}), 0);
        if (state == 4) {
            ASSERT_EQ(e.solve(), 0);
        }
    }
    ASSERT_EQ(kernel.kernelState, state);
}

enum class KernelCall { Init, Nora, Rest, Loep, Mife, Gewa };

struct KernelGate {
    KernelCall call;
    int32_t from, code, stateAfter;
};

// Builds the full table of six starting states by six routines. Initialisation succeeds from
// everywhere. A stored error is returned by all other routines and stays as it is.
std::vector<KernelGate> kernelGates() {
    std::vector<KernelGate> t;
    for (int32_t s : {0, 1, 2, 3, 4, -13}) {
        t.push_back({KernelCall::Init, s, 0, 1});
        if (s < 0) {
            for (KernelCall c : {KernelCall::Nora, KernelCall::Rest, KernelCall::Loep,
                                 KernelCall::Mife, KernelCall::Gewa})
                t.push_back({c, s, 13, -13});
            continue;
        }
        // Observation rows are taken only in states 1 and 2. Once a constraint row exists they are
        // refused, since a new highest index would claim the row where the border already stands.
        t.push_back(s == 1 || s == 2 ? KernelGate{KernelCall::Nora, s, 0, 2}
                                     : KernelGate{KernelCall::Nora, s, 1, -1});
        t.push_back(s == 2 || s == 3 ? KernelGate{KernelCall::Rest, s, 0, 3}
                                     : KernelGate{KernelCall::Rest, s, 2, -2});
        // With no row named yet (states 0 and 1) the solve accepts 1 and 2.
        t.push_back(s >= 1 && s <= 3 ? KernelGate{KernelCall::Loep, s, 0, 4}
                                     : KernelGate{KernelCall::Loep, s, 3, -3});
        // The two routines that read the solved system answer 5 and 7 outside state 4 but store
        // nothing, so calling them too early does not block the kernel. L2NORA, L2REST and L2LOEP
        // do store their code as a negative state.
        t.push_back(s == 4 ? KernelGate{KernelCall::Mife, s, 0, 4}
                           : KernelGate{KernelCall::Mife, s, 5, s});
        t.push_back(s == 4 ? KernelGate{KernelCall::Gewa, s, 0, 4}
                           : KernelGate{KernelCall::Gewa, s, 7, s});
    }
    return t;
}

const char* kernelCallName(KernelCall c) {
    switch (c) {
        case KernelCall::Init: return "L2INIT";
        case KernelCall::Nora: return "L2NORA";
        case KernelCall::Rest: return "L2REST";
        case KernelCall::Loep: return "L2LOEP";
        case KernelCall::Mife: return "L2MIFE";
        case KernelCall::Gewa: return "L2GEWA";
    }
    // Reached only for a value that is no enumerator. Without a default label the compiler can
    // still warn when a new enumerator has no case.
    return "?";
}

void PrintTo(const KernelGate& g, std::ostream* os) {
    *os << kernelCallName(g.call) << " in state " << g.from << " -> code " << g.code
        << ", state " << g.stateAfter;
}

class KernelStateGate : public ::testing::TestWithParam<KernelGate> {};

TEST_P(KernelStateGate, CodeAndStateAfterwards) {
    const KernelGate g = GetParam();
    Equations e;
    reachKernel(e, g.from);
    const relgrav::KernelRecord before = kernel;
    // Copied after reachKernel and before the call, so that a refusal can be checked for leaving
    // both arrays alone.
    const std::vector<double> matrix = e.matrix, rhs = e.rhs;
    int32_t code = -1;
    switch (g.call) {
        case KernelCall::Init: code = e.init(); break;
        // Index 1 is valid in every state that accepts rows or constraints, so any code seen here
        // comes from the state and not from the arguments.
        case KernelCall::Nora: code = e.row({1}, {2.0}); break;
        case KernelCall::Rest: code = e.constraint({1}, {1.0}); break;
        case KernelCall::Loep: code = e.solve(); break;
        case KernelCall::Mife: code = e.sigmas(); break;
        case KernelCall::Gewa: code = e.quadraticForm(); break;
    }
    EXPECT_EQ(code, g.code);
    EXPECT_EQ(kernel.kernelState, g.stateAfter);
    // An accepted call legitimately changes counters and arrays, so only refusals are compared.
    // The state itself is left out here because it was checked just above.
    if (code != 0) {
        relgrav::KernelRecord expected = before;
        expected.kernelState = kernel.kernelState;
        EXPECT_TRUE(sameKernel(expected, kernel));
        EXPECT_TRUE(sameBits(matrix, e.matrix));
        EXPECT_TRUE(sameBits(rhs, e.rhs));
    }
}

INSTANTIATE_TEST_SUITE_P(KernelRoutines, KernelStateGate, ::testing::ValuesIn(kernelGates()),
                         [](const ::testing::TestParamInfo<KernelGate>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // minus sign of -13 is written out: L2NORA_fromMinus13.
                             const int32_t s = info.param.from;
                             return std::string(kernelCallName(info.param.call)) + "_from" +
                                    (s < 0 ? "Minus" + std::to_string(-s) : std::to_string(s));
                         });

TEST(KernelStoredError, OnlyInitialisationClearsIt) {
    for (int32_t stored : {-1, -2, -13, -14}) {
        Equations e;
        reachKernel(e, 2);
        // The error is written straight into the record, so each stored value can be tried without
        // causing the failure behind it. The three calls are valid in themselves and must return
        // the stored value with its sign reversed.
        kernel.kernelState = stored;
        EXPECT_EQ(e.row({1}, {1.0}), -stored);
        EXPECT_EQ(e.constraint({1}, {1.0}), -stored);
        EXPECT_EQ(e.solve(), -stored);
        EXPECT_EQ(kernel.kernelState, stored);
        EXPECT_EQ(e.init(), relgrav::kKernelOk);
        // Initialisation drops the two rows that reachKernel had added and leaves a kernel that
        // takes rows again, as the last call shows.
        EXPECT_TRUE(sameKernel({0.0, 5, 4, 0, 0, 0, 1}, kernel));
        EXPECT_EQ(e.row({1}, {1.0}), 0);
    }
}

// ---- observation rows --------------------------------------------------

// The worked row of the description: indices (2, 5) into five unknowns.
TEST(L2nora, WorkedRowInEitherOrder) {
    for (bool reversed : {false, true}) {
        freshLibrary();
        std::vector<double> matrix(15, 0.0), rhs(5, 0.0);
        const int32_t length = 15, declared = 5;
        int32_t code = -1;
        relgrav::L2INIT(&length, &declared, matrix.data(), rhs.data(), &code);
        const int32_t m = 2;
        // Index and coefficient are swapped together, so both passes describe the same equation.
        // In one of them the larger index comes first, yet the product must land in the lower
        // triangle at (5,2) either way.
        const int32_t index[2] = {reversed ? 5 : 2, reversed ? 2 : 5};
        const double a[2] = {reversed ? -1.0 : 1.0, reversed ? 1.0 : -1.0};
        const double w = 4.0, l = 0.5;
        relgrav::L2NORA(&m, index, a, &w, &l, matrix.data(), rhs.data(), &code);
        EXPECT_EQ(code, relgrav::kKernelOk);
        std::vector<double> expected(15, 0.0);
        // With w = 4 and l = 0.5, the diagonal of 2 gets 1 * 4 * 1 = 4 at position 3, element
        // (5,2) gets -4 at 10 + 2 = 12, and the diagonal of 5 gets 4 at 15. The right-hand side
        // loses a * w * l, so it holds -2 and 2, and sumWll gains 0.25 * 4 = 1.
        expected[3 - 1] = 4.0;
        expected[12 - 1] = -4.0;
        expected[15 - 1] = 4.0;
        EXPECT_EQ(matrix, expected);
        EXPECT_EQ(rhs, (std::vector<double>{0.0, -2.0, 0.0, 0.0, 2.0}));
        EXPECT_TRUE(sameKernel({1.0, 5, 5, 5, 0, 1, 2}, kernel));
    }
}

// a_k w first, then times a_l; rhs less (a_k w) l; sumWll gains (l l) w.  The
// values are chosen so that other orders round differently.
TEST(L2nora, ProductsInTheirOrder) {
    Equations e;
    reachKernel(e, 1);
    ASSERT_EQ(e.row({2, 4}, {-1.82, -0.93}, 1.215, 0.026), 0);
    std::vector<double> expected(15, 0.0);
    // Hexadecimal literals state the doubles exactly, so a difference in the last bit, as from
    // another order of multiplication, is seen.
    expected[relgrav::diagonalPosition(2) - 1] = 0x1.01927d45a5fc8p+2;
    expected[relgrav::packedPosition(4, 2) - 1] = 0x1.073bafd976ff5p+1;
    expected[relgrav::diagonalPosition(4) - 1] = 0x1.0d04bc27631b7p+0;
    EXPECT_TRUE(sameBits(e.matrix, expected));
    EXPECT_TRUE(sameBits(e.rhs, std::vector<double>{0.0, 0x1.d6fd3cd720e3ap-5, 0.0,
                                                    0x1.e15732ecbc567p-6, 0.0}));
    EXPECT_TRUE(sameBits(kernel.sumWll, 0x1.ae9e6382dc3dep-11));
    // The same row again adds the same rounded products. Doubling a double is exact, so the digits
    // stay and only the exponent rises by one, from p+2 to p+3.
    ASSERT_EQ(e.row({2, 4}, {-1.82, -0.93}, 1.215, 0.026), 0);
    EXPECT_TRUE(sameBits(e.matrix[2], 0x1.01927d45a5fc8p+3));
    EXPECT_TRUE(sameBits(kernel.sumWll, 0x1.ae9e6382dc3dep-10));
}

TEST(L2nora, RowWithoutEntriesOnlyCounts) {
    for (int32_t m : {0, -1, kMin}) {
        Equations e;
        reachKernel(e, 1);
        const double w = 2.0, l = 3.0;
        int32_t code = -1;
        for (int k = 1; k <= 2; ++k) {
            // The null pointers show that no index or coefficient is read when m is zero or
            // negative. The observation still counts: each call adds 3 * 3 * 2 = 18 to sumWll and
            // moves the kernel to state 2.
            relgrav::L2NORA(&m, nullptr, nullptr, &w, &l, e.matrix.data(), e.rhs.data(), &code);
            EXPECT_EQ(code, relgrav::kKernelOk);
            EXPECT_TRUE(sameKernel({18.0 * k, 5, 4, 0, 0, k, 2}, kernel));
        }
        EXPECT_EQ(e.matrix, std::vector<double>(15, 0.0));
        EXPECT_EQ(e.rhs, std::vector<double>(5, 0.0));
    }
}

TEST(L2nora, HighestIndexOnlyRises) {
    Equations e;
    reachKernel(e, 1);
    ASSERT_EQ(e.row({3}, {1.0}), 0);
    EXPECT_EQ(kernel.maxIndexUsed, 3);
    ASSERT_EQ(e.row({2, 1}, {1.0, 1.0}), 0);
    EXPECT_EQ(kernel.maxIndexUsed, 3);
    ASSERT_EQ(e.row({1, 4, 2}, {1.0, 1.0, 1.0}), 0);
    EXPECT_EQ(kernel.maxIndexUsed, 4);
    EXPECT_EQ(kernel.nObservations, 3);
}

// Any index outside 1..nUnknowns, anywhere in the row, refuses all of it.
TEST(L2nora, IndexOutsideRefusesTheWholeRow) {
    // In several rows valid entries stand before the bad one. They must leave no trace, so all
    // indices have to be checked before the first element is added.
    const std::vector<std::vector<int32_t>> rows = {
        {5}, {0}, {-1}, {kMin}, {kMax}, {1, 2, 5}, {5, 1}, {2, 0, 3}, {1, kMin, 4}};
    for (const auto& index : rows) {
        Equations e;
        reachKernel(e, 2);
        const relgrav::KernelRecord before = kernel;
        const std::vector<double> matrix = e.matrix, rhs = e.rhs;
        EXPECT_EQ(e.row(index, std::vector<double>(index.size(), 1.0)), 13);
        relgrav::KernelRecord expected = before;
        expected.kernelState = -13;
        EXPECT_TRUE(sameKernel(expected, kernel));
        EXPECT_TRUE(sameBits(matrix, e.matrix));
        EXPECT_TRUE(sameBits(rhs, e.rhs));
    }
    Equations e;
    reachKernel(e, 1);
    // Index 4 equals the number of declared unknowns, so the range includes its upper end.
    EXPECT_EQ(e.row({4}, {1.0}), 0);  // nUnknowns itself is inside
}

// ---- constraint rows ---------------------------------------------------

// Zero diagonals leave the balancing factor at 1.0: the description's example
// with maxIndexUsed 4 and nMax 6.
TEST(L2rest, BorderRowsAfterTheNormalBlock) {
    freshLibrary();
    std::vector<double> matrix(21, 0.0), rhs(6, 0.0);
    const int32_t length = 21, declared = 6;
    int32_t code = -1;
    relgrav::L2INIT(&length, &declared, matrix.data(), rhs.data(), &code);
    const int32_t one = 1, four = 4, index4 = 4;
    const double zero = 0.0, w = 1.0, l = 0.0;
    // A coefficient of 0.0 still names index 4 and raises maxIndexUsed, while every diagonal stays
    // zero. The border therefore starts at row 5, and no scaling hides the plain coefficients.
    relgrav::L2NORA(&one, &index4, &zero, &w, &l, matrix.data(), rhs.data(), &code);
    ASSERT_EQ(kernel.maxIndexUsed, 4);
    const int32_t index[4] = {1, 2, 3, 4};
    const double c[4] = {0.5, 0.5, 0.5, 0.5};
    relgrav::L2REST(&four, index, c, matrix.data(), &code);
    EXPECT_EQ(code, relgrav::kKernelOk);
    EXPECT_EQ(kernel.nConstraints, 1);
    EXPECT_EQ(kernel.kernelState, 3);
    std::vector<double> expected(21, 0.0);
    // Row 5 starts after the ten positions of the first four rows, so its coefficients fill 11 to
    // 14 and its diagonal at 15 stays zero.
    for (int p = 11; p <= 14; ++p) expected[p - 1] = 0.5;
    EXPECT_EQ(matrix, expected);
    relgrav::L2REST(&four, index, c, matrix.data(), &code);
    EXPECT_EQ(code, relgrav::kKernelOk);
    // The second constraint goes into row 6, positions 16 to 19. Position 20, where the two border
    // rows meet, and the diagonal at 21 remain zero.
    for (int p = 16; p <= 19; ++p) expected[p - 1] = 0.5;
    EXPECT_EQ(matrix, expected);
    EXPECT_EQ(kernel.nConstraints, 2);
    EXPECT_EQ(kernel.maxIndexUsed, 4);
}

// Each constraint row is scaled by the largest diagonal element among its
// indices; 1.0 when none is above zero and finite.
struct Balance {
    const char* name;
    double diagonal[4];
    std::vector<int32_t> index;
    std::vector<double> c;
    double factor;
};

void PrintTo(const Balance& b, std::ostream* os) { *os << b.name; }

class ConstraintBalance : public ::testing::TestWithParam<Balance> {};

TEST_P(ConstraintBalance, StoredValueIsFactorTimesCoefficient) {
    const Balance& b = GetParam();
    Equations e;
    reachKernel(e, 1);
    // Naming index 4 puts the border into row 5, whatever indices the constraint uses. The
    // diagonal this row leaves is then overwritten with the values of the case.
    ASSERT_EQ(e.row({4}, {1.0}), 0);
    for (int32_t i = 1; i <= 4; ++i) e.matrix[relgrav::diagonalPosition(i) - 1] = b.diagonal[i - 1];
    std::vector<double> expected = e.matrix;
    ASSERT_EQ(e.constraint(b.index, b.c), 0);
    for (size_t k = 0; k < b.index.size(); ++k)
        expected[relgrav::packedPosition(5, b.index[k]) - 1] = b.factor * b.c[k];
    // Bits are compared because some cases hold a NaN on the diagonal, and a NaN never equals
    // itself under ==.
    EXPECT_TRUE(sameBits(expected, e.matrix));
}

// In the first case only diagonals 2 and 3 count, so the factor is 3, not 4, and positions 12 and
// 13 get 1.5 and -0.75. A NaN is passed over, but an infinite largest value gives 1.0 and not the
// finite 2.0 beside it. In the tiny case 0.5 times the smallest double rounds to zero, while 2^52
// times it is 2^-1022.
INSTANTIATE_TEST_SUITE_P(
    Factors, ConstraintBalance,
    ::testing::Values(
        Balance{"LargestOfTheRowsIndices", {4.0, 3.0, 0.25, 1.0}, {2, 3}, {0.5, -0.25}, 3.0},
        Balance{"AllDiagonalsOfTheRow", {4.0, 3.0, 0.25, 1.0}, {1, 2, 3, 4}, {0.5, 0.5, 0.5, 0.5}, 4.0},
        Balance{"AllZero", {0.0, 0.0, 0.0, 0.0}, {1, 2}, {0.5, 0.5}, 1.0},
        Balance{"Negative", {-5.0, -1.0, 2.0, 0.0}, {1, 2}, {0.5, 0.5}, 1.0},
        Balance{"NaNIgnored", {kNaN, 2.0, 0.0, 0.0}, {1, 2}, {0.5, 0.5}, 2.0},
        Balance{"NaNOnly", {kNaN, 2.0, 0.0, 0.0}, {1}, {0.5}, 1.0},
        Balance{"Infinite", {kInf, 2.0, 0.0, 0.0}, {1, 2}, {0.5, 0.5}, 1.0},
        Balance{"Tiny", {0x1p-1074, 0.0, 0.0, 0.0}, {1, 2}, {0.5, 0x1p52}, 0x1p-1074},
        Balance{"RepeatedIndex", {1.0, 2.0, 8.0, 0.0}, {3, 3}, {1.0, 2.0}, 8.0}),
    [](const ::testing::TestParamInfo<Balance>& info) { return std::string(info.param.name); });

// Assigned, not added: the later of two entries for one index stands.
TEST(L2rest, RepeatedIndexKeepsTheLaterCoefficient) {
    Equations e;
    reachKernel(e, 1);
    // The zero coefficient names index 3 without giving it a diagonal, so the factor is 1.0 and
    // the stored value is the coefficient itself. The border is row 4.
    ASSERT_EQ(e.row({3}, {0.0}), 0);
    ASSERT_EQ(e.constraint({3, 3}, {1.0, 2.0}), 0);
    EXPECT_EQ(e.matrix[relgrav::packedPosition(4, 3) - 1], 2.0);
}

TEST(L2rest, NoRoomForAnotherRow) {
    freshLibrary();
    std::vector<double> matrix(15, 0.0), rhs(5, 0.0);
    const int32_t length = 15, declared = 4;
    int32_t code = -1;
    relgrav::L2INIT(&length, &declared, matrix.data(), rhs.data(), &code);
    // Order 5 with index 4 in use leaves exactly one row for constraints. The first goes into row
    // 5; a second would need row 6.
    ASSERT_EQ(kernel.nMax, 5);
    const int32_t one = 1, index4 = 4;
    const double a = 0.0, w = 1.0, l = 0.0;
    relgrav::L2NORA(&one, &index4, &a, &w, &l, matrix.data(), rhs.data(), &code);
    const int32_t two = 2, index[2] = {1, 4};
    const double c[2] = {1.0, -1.0};
    relgrav::L2REST(&two, index, c, matrix.data(), &code);
    EXPECT_EQ(code, relgrav::kKernelOk);
    const std::vector<double> full = matrix;
    // An empty row is refused before the room is looked at, and not stored.
    const int32_t zero = 0;
    relgrav::L2REST(&zero, nullptr, nullptr, matrix.data(), &code);
    EXPECT_EQ(code, relgrav::kKernelBadIndex);
    EXPECT_EQ(kernel.kernelState, 3);
    relgrav::L2REST(&two, index, c, matrix.data(), &code);
    EXPECT_EQ(code, relgrav::kKernelNoRoom);
    EXPECT_EQ(kernel.kernelState, -14);
    EXPECT_EQ(kernel.nConstraints, 1);
    EXPECT_TRUE(sameBits(full, matrix));
}

// The row number of the next constraint is formed without int32 overflow.
TEST(L2rest, RowNumberBeyondInt32) {
    freshLibrary();
    kernel.nMax = 65535;
    kernel.nUnknowns = 65535;
    kernel.maxIndexUsed = kMax;
    // The next row number would be kMax + kMax + 1 = 4294967295. Wrapped to 32 bits it becomes -1,
    // which would seem to fit below nMax. The null matrix shows that the refusal comes before any
    // element is touched.
    kernel.nConstraints = kMax;
    kernel.nObservations = kMax;
    kernel.kernelState = relgrav::kKernelConstraintsAdded;
    const int32_t one = 1, index = 1;
    const double c = 1.0;
    int32_t code = -1;
    relgrav::L2REST(&one, &index, &c, nullptr, &code);
    EXPECT_EQ(code, relgrav::kKernelNoRoom);
    EXPECT_EQ(kernel.kernelState, -14);
}

TEST(L2rest, EmptyRowLeavesTheStateAlone) {
    for (int32_t m : {0, -1, kMin}) {
        Equations e;
        reachKernel(e, 2);
        const relgrav::KernelRecord before = kernel;
        const std::vector<double> matrix = e.matrix;
        int32_t code = -1;
        // The code is the one for a bad index, but unlike a real bad index it is not stored as a
        // negative state, so the valid constraint that follows is accepted.
        relgrav::L2REST(&m, nullptr, nullptr, e.matrix.data(), &code);
        EXPECT_EQ(code, relgrav::kKernelBadIndex);
        EXPECT_TRUE(sameKernel(before, kernel));
        EXPECT_TRUE(sameBits(matrix, e.matrix));
        EXPECT_EQ(e.constraint({1, 2}, {1.0, 1.0}), 0);
    }
}

// Bound is the highest index named by a row, not the number of unknowns.
TEST(L2rest, IndexOutsideTheNamedUnknowns) {
    const std::vector<std::vector<int32_t>> rows = {{5}, {0}, {-1}, {kMin}, {kMax}, {1, 5}, {5, 1}};
    for (const auto& index : rows) {
        freshLibrary();
        std::vector<double> matrix(55, 0.0), rhs(10, 0.0);
        // Length 55 gives order 10 and all ten unknowns are declared, so index 5 would be valid in
        // an observation row. Only index 4 is ever named, which makes 5 too high for a constraint.
        // There is plenty of room, so the refusal cannot come from a full matrix.
        const int32_t length = 55, declared = 10;
        int32_t code = -1;
        relgrav::L2INIT(&length, &declared, matrix.data(), rhs.data(), &code);
        const int32_t one = 1, index4 = 4;
        const double a = 1.0, w = 1.0, l = 0.0;
        relgrav::L2NORA(&one, &index4, &a, &w, &l, matrix.data(), rhs.data(), &code);
        const std::vector<double> before = matrix;
        const int32_t m = static_cast<int32_t>(index.size());
        const std::vector<double> c(index.size(), 1.0);
        relgrav::L2REST(&m, index.data(), c.data(), matrix.data(), &code);
        EXPECT_EQ(code, relgrav::kKernelBadIndex);
        EXPECT_EQ(kernel.kernelState, -13);
        EXPECT_EQ(kernel.nConstraints, 0);
        // Rows such as 1, 5 begin with a valid index, so this also shows that nothing is stored
        // before the whole row has been checked.
        EXPECT_TRUE(sameBits(before, matrix));
    }
}

}  // namespace
