// Starting an adjustment: the three modes of TAVINI, the state machine that
// orders the six routines, and the rule that a stored error blocks every call
// until a new adjustment is started.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "host.h"

using namespace relgrav_test;

namespace {


// Two stations with unknown gravity, one known; one meter with an offset and
// linear drift.  Four readings for four unknowns: solvable without a datum.
Host smallNetworkHost() { return Host(2, 1, 0, 1); }

// Stations 1 and 2 are read once each, between two readings of the known station (gravityIndex 0)
// at times 0 and 3. Those two differ by 9.3003 - 9.3 = 0.0003 over 3 time units, which is what
// lets the drift be told apart from the offset.
std::vector<Reading> smallNetworkReadings() {
    std::vector<Reading> r(4);
    const int32_t gravity[4] = {0, 1, 2, 0};
    const double observed[4] = {9.3, 9.31, 9.32, 9.3003};
    for (int k = 0; k < 4; ++k) {
        r[k].gravityIndex = gravity[k];
        r[k].offsetIndex = 1;
        r[k].driftIndex = 1;
        r[k].driftDegree = 1;
        r[k].fixedGravity = 9.8;
        r[k].time = k;
        r[k].reading = observed[k];
    }
    return r;
}

// Drives a fresh library into the given adjustment state; 61 is an error
// stored (code 11) while the kernel holds readings.
void reach(Host& h, int32_t state) {
    freshLibrary();
    if (state == 0) return;
    ASSERT_EQ(h.ini(0), RELGRAV_OK);
    if (state == 1) return;
    for (const Reading& r : smallNetworkReadings()) ASSERT_EQ(h.ava(r), RELGRAV_OK);
    if (state == 2) return;
    if (state == 3) {
        ASSERT_EQ(h.res({1, 2}), RELGRAV_OK);
    } else if (state == 4) {
        ASSERT_EQ(h.loe(), RELGRAV_OK);
    } else if (state == 61) {
        // The negative size makes TAVINI store code 11 as state 50 + 11 = 61. The true size is put
        // back afterwards, because tests go on to start a new adjustment with the same host.
        const int32_t sizes = h.nGravity;
        h.nGravity = -1;
        ASSERT_EQ(h.ini(0), RELGRAV_E_NEGATIVE_NGRAVITY);
        h.nGravity = sizes;
    }
    // Only 3, 4 and 61 get this far; the lower states return above.
    ASSERT_EQ(relgrav::adjustment.state, state);
}

// Ini3 and IniMinus1 stand for the invalid modes just outside the range 0 to 2.
enum class Call { Ini0, Ini1, Ini2, Ini3, IniMinus1, Ava, Res, Loe, Edu, Ana };

// The names become part of the generated test names, where GoogleTest accepts only letters, digits
// and underscores; hence "minus1" in words.
const char* callName(Call c) {
    switch (c) {
        case Call::Ini0: return "TAVINI0";
        case Call::Ini1: return "TAVINI1";
        case Call::Ini2: return "TAVINI2";
        case Call::Ini3: return "TAVINI3";
        case Call::IniMinus1: return "TAVINIminus1";
        case Call::Ava: return "TAVAVA";
        case Call::Res: return "TAVRES";
        case Call::Loe: return "TAVLOE";
        case Call::Edu: return "TAVEDU";
        case Call::Ana: return "TAVANA";
    }
    return "?";
}

// The arguments suit the small network in every call but the two invalid modes, so the answer
// depends on the state alone. The reading is that of station 1 at time 1.
int32_t perform(Host& h, Call c) {
    const Reading r = smallNetworkReadings()[1];
    switch (c) {
        case Call::Ini0: return h.ini(0);
        case Call::Ini1: return h.ini(1);
        case Call::Ini2: return h.ini(2);
        case Call::Ini3: return h.ini(3);
        case Call::IniMinus1: return h.ini(-1);
        case Call::Ava: return h.ava(r);
        case Call::Res: return h.res({1, 2});
        case Call::Loe: return h.loe();
        case Call::Edu: return h.edu(r);
        case Call::Ana: return h.ana(r);
    }
    // Not reached for the enumerators above; -1 is a code that no row of the gate table expects.
    return -1;
}

// One row of the state machine: calling the routine in state from must answer code and leave the
// adjustment in stateAfter. For a refusal stateAfter is 50 + code.
struct Gate {
    Call call;
    int32_t from;
    int32_t code;
    int32_t stateAfter;
};

// Builds one row for each of the ten calls in each of the six states, 60 in all. A change to the
// order in which routines may be called has to be made here too.
std::vector<Gate> gateTable() {
    std::vector<Gate> t;
    const int32_t states[] = {0, 1, 2, 3, 4, 61};
    for (int32_t s : states) {
        // Modes 0 and 1 start afresh from any state, a stored error included.
        t.push_back({Call::Ini0, s, RELGRAV_OK, 1});
        t.push_back({Call::Ini1, s, RELGRAV_OK, 1});
        // An invalid mode is judged before the stored error: from state 61 the answer is 1, not
        // 11, and state 51 replaces 61.
        t.push_back({Call::Ini3, s, RELGRAV_E_MODE, 51});
        t.push_back({Call::IniMinus1, s, RELGRAV_E_MODE, 51});
        if (s == 61) {
            // With an error stored, these calls answer the stored code, 61 - 50 = 11, and leave
            // the state at 61.
            for (Call c : {Call::Ini2, Call::Ava, Call::Res, Call::Loe, Call::Edu, Call::Ana})
                t.push_back({c, s, RELGRAV_E_NEGATIVE_NGRAVITY, 61});
            continue;
        }
        // Mode 2 needs solved values to iterate from, so it is accepted in state 4 only; elsewhere
        // code 2 is stored as state 52.
        t.push_back(s == 4 ? Gate{Call::Ini2, s, RELGRAV_OK, 1} : Gate{Call::Ini2, s, RELGRAV_E_NOT_SOLVED_ITERATION, 52});
        // Readings may follow one another, so state 2 accepts more of them. Once a datum is added
        // (3) or the system is solved (4), a further reading is refused.
        t.push_back(s == 1 || s == 2 ? Gate{Call::Ava, s, RELGRAV_OK, 2} : Gate{Call::Ava, s, RELGRAV_E_STATE_READINGS, 53});
        // The datum comes after at least one reading and can be added once: a second TAVRES finds
        // state 3 and gets the same code as a misplaced reading.
        t.push_back(s == 2 ? Gate{Call::Res, s, RELGRAV_OK, 3} : Gate{Call::Res, s, RELGRAV_E_STATE_READINGS, 53});
        // Solving works with a datum (3) or without one (2). Solving again from state 4 is
        // refused; a new start and new readings must come first.
        t.push_back(s == 2 || s == 3 ? Gate{Call::Loe, s, RELGRAV_OK, 4} : Gate{Call::Loe, s, RELGRAV_E_STATE_SOLVE, 54});
        // The model and analysis routines leave state 4 as it is, so they can be called
        // repeatedly, in either order, after a solve.
        t.push_back(s == 4 ? Gate{Call::Edu, s, RELGRAV_OK, 4} : Gate{Call::Edu, s, RELGRAV_E_STATE_MODEL, 57});
        t.push_back(s == 4 ? Gate{Call::Ana, s, RELGRAV_OK, 4} : Gate{Call::Ana, s, RELGRAV_E_STATE_ANALYSIS, 58});
    }
    return t;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Gate; otherwise a failing row would be printed as raw bytes.
void PrintTo(const Gate& g, std::ostream* os) {
    *os << callName(g.call) << " in state " << g.from << " -> code " << g.code << ", state "
        << g.stateAfter;
}

class StateGate : public ::testing::TestWithParam<Gate> {};

TEST_P(StateGate, CodeAndStateAfterwards) {
    const Gate g = GetParam();
    Host h = smallNetworkHost();
    reach(h, g.from);
    // Taken after reach, so the comparison covers only the one call under test.
    const Snapshot before(h);
    EXPECT_EQ(perform(h, g.call), g.code);
    EXPECT_EQ(relgrav::adjustment.state, g.stateAfter);
    if (g.code != 0) {
        // A refusal, a stored error or an invalid mode changes nothing else.
        expectOnlyStateChanged(before, h);
    } else if (g.stateAfter == 1) {
        // These checks hold for all three valid modes. The count of 4 is 2 gravities + 1 offset +
        // 0 scales + 1 drift coefficient, and the readings of the earlier adjustment no longer
        // count.
        EXPECT_EQ(relgrav::kernel.kernelState, 1);
        EXPECT_EQ(relgrav::kernel.nObservations, 0);
        EXPECT_EQ(relgrav::kernel.nUnknowns, 4);
        EXPECT_EQ(relgrav::adjustment.timeScale, 24.0);
    }
}

INSTANTIATE_TEST_SUITE_P(AllRoutines, StateGate, ::testing::ValuesIn(gateTable()),
                         [](const ::testing::TestParamInfo<Gate>& info) {
                             // Call and state together are unique in the table, as test names must
                             // be; an example is TAVAVA_from61.
                             return std::string(callName(info.param.call)) + "_from" +
                                    std::to_string(info.param.from);
                         });

// After a refusal every call but a new start returns the same code.
TEST(StoredError, EveryLaterCallReturnsItUntilANewStart) {
    // The two neighbours of the valid range and both int32 extremes. Starting from 61 as well
    // shows that the newer code 1 replaces a stored 11.
    for (int32_t mode : {3, -1, kMin, kMax}) {
        for (int32_t from : {0, 2, 4, 61}) {
            Host h = smallNetworkHost();
            reach(h, from);
            EXPECT_EQ(h.ini(mode), RELGRAV_E_MODE) << mode;
            const Snapshot before(h);
            // Ini3 is the one call here that would give code 1 anyway, since its own mode is
            // invalid; the others return the stored code.
            for (Call c : {Call::Ini2, Call::Ava, Call::Res, Call::Loe, Call::Edu, Call::Ana,
                           Call::Ini3})
                EXPECT_EQ(perform(h, c), 1) << callName(c) << " from " << from;
            EXPECT_EQ(relgrav::adjustment.state, 51);
            expectOnlyStateChanged(before, h);
            // Mode 1 clears the error just as mode 0 does, and the reading that follows shows that
            // the library really accepts work again.
            EXPECT_EQ(h.ini(1), RELGRAV_OK);
            EXPECT_EQ(relgrav::adjustment.state, 1);
            EXPECT_EQ(h.ava(smallNetworkReadings()[0]), RELGRAV_OK);
        }
    }
}

TEST(StoredError, RefusedReadingStateBlocksTheIteration) {
    Host h = smallNetworkHost();
    // In state 3 TAVLOE would be accepted. The misplaced reading below stores code 3, and from
    // then on TAVLOE returns that code too.
    reach(h, 3);
    EXPECT_EQ(h.ava(smallNetworkReadings()[0]), RELGRAV_E_STATE_READINGS);
    EXPECT_EQ(relgrav::adjustment.state, 53);
    EXPECT_EQ(h.ini(2), RELGRAV_E_STATE_READINGS);  // not 2: the stored code comes first
    EXPECT_EQ(h.loe(), RELGRAV_E_STATE_READINGS);
    EXPECT_EQ(relgrav::adjustment.state, 53);
    EXPECT_EQ(h.ini(0), RELGRAV_OK);
}

TEST(Tavini, ModeZeroSetsDefaultsAndClearsEverything) {
    // Both modes are expected to clear and record the same things; they differ only in the
    // unknowns.
    for (int32_t mode : {0, 1}) {
        freshLibrary();
        Host h(3, 1, 1, 2);
        // Every array is filled with nonzero values first, so an element that TAVINI fails to
        // clear shows up. There are 3 + 1 + 1 + 2 = 7 unknowns.
        const std::vector<double> hostValues = {9.81, 9.82, 9.83, 0.1, 1e-4, 2e-5, -3e-6};
        h.unknowns = hostValues;
        h.driftPowers.assign(7, 5);
        h.rhs.assign(7, 2.5);
        h.matrix.assign(h.matrix.size(), -1.5);
        EXPECT_EQ(h.ini(mode), RELGRAV_OK);
        EXPECT_EQ(relgrav::adjustment.state, 1);
        // Mode 0 sets the three gravities to 9.7635 and the offset, scale and drift unknowns to
        // zero. Mode 1 keeps the host's own starting values.
        if (mode == 0) {
            EXPECT_EQ(h.unknowns,
                      (std::vector<double>{9.7635, 9.7635, 9.7635, 0.0, 0.0, 0.0, 0.0}));
        } else {
            EXPECT_EQ(h.unknowns, hostValues);
        }
        EXPECT_EQ(h.driftPowers, std::vector<int32_t>(7, 0));
        EXPECT_EQ(h.rhs, std::vector<double>(7, 0.0));
        EXPECT_EQ(h.matrix, std::vector<double>(h.matrix.size(), 0.0));
        EXPECT_EQ(relgrav::adjustment.timeScale, 24.0);
        EXPECT_EQ(relgrav::adjustment.nGravity, 3);
        EXPECT_EQ(relgrav::adjustment.nOffset, 1);
        EXPECT_EQ(relgrav::adjustment.nScale, 1);
        EXPECT_EQ(relgrav::adjustment.nDrift, 2);
        EXPECT_EQ(relgrav::kernel.nUnknowns, 7);
        EXPECT_EQ(relgrav::kernel.kernelState, 1);
    }
}

// The next iteration keeps the solved unknowns and the powers, clears the
// normal equations, and reads neither the sizes nor unknowns nor driftPowers.
TEST(Tavini, ModeTwoStartsTheNextIterationAtTheSolvedValues) {
    Host h = smallNetworkHost();
    reach(h, 4);
    const std::vector<double> solved = h.unknowns;
    const std::vector<int32_t> powers = h.driftPowers;
    // The unknowns are ordered gravity, offset, scale, drift, so the single drift coefficient is
    // the last of four, and its entry holds the degree 1 given with the readings.
    ASSERT_EQ(powers, (std::vector<int32_t>{0, 0, 0, 1}));
    // Without this check the test could not tell solved values that were kept from unknowns reset
    // to the default.
    ASSERT_NE(solved[0], 9.7635);
    h.rhs.assign(h.rhs.size(), 3.0);
    const int32_t mode = 2;
    int32_t code = -1;
    // Null pointers stand in for the sizes, unknowns and driftPowers, so any access to them would
    // crash instead of passing unnoticed. The packed length is still passed, because mode 2 needs
    // it.
    TAVINI(&mode, nullptr, nullptr, nullptr, nullptr, &h.length, nullptr, nullptr,
           h.rhs.data(), h.matrix.data(), &code);
    EXPECT_EQ(code, RELGRAV_OK);
    EXPECT_EQ(relgrav::adjustment.state, 1);
    EXPECT_EQ(h.unknowns, solved);
    EXPECT_EQ(h.driftPowers, powers);
    EXPECT_EQ(h.rhs, std::vector<double>(h.rhs.size(), 0.0));
    EXPECT_EQ(h.matrix, std::vector<double>(h.matrix.size(), 0.0));
    // With no sizes passed in, these come from the adjustment record, and the kernel again gets 2
    // + 1 + 0 + 1 = 4 unknowns.
    EXPECT_EQ(relgrav::adjustment.nGravity, 2);
    EXPECT_EQ(relgrav::adjustment.nDrift, 1);
    EXPECT_EQ(relgrav::kernel.nUnknowns, 4);
    EXPECT_EQ(relgrav::kernel.nObservations, 0);
    EXPECT_EQ(relgrav::kernel.maxIndexUsed, 0);
    // The normal equations are empty again, so each iteration has to be given all its readings
    // anew.
    for (const Reading& r : smallNetworkReadings()) EXPECT_EQ(h.ava(r), RELGRAV_OK);
}

struct NegativeSizes {
    int32_t g, o, s, d, code;
};

void PrintTo(const NegativeSizes& c, std::ostream* os) {
    *os << "sizes " << c.g << "," << c.o << "," << c.s << "," << c.d << " -> " << c.code;
}

class NegativeSize : public ::testing::TestWithParam<NegativeSizes> {};

TEST_P(NegativeSize, FirstNegativeInArgumentOrderDecides) {
    const NegativeSizes c = GetParam();
    for (int32_t mode : {0, 1}) {
        Host h = smallNetworkHost();
        // State 2 is used because the records and arrays then hold accumulated readings, so a
        // refused start that cleared something would be noticed.
        reach(h, 2);
        const Snapshot before(h);
        // Preset to a value that is not expected, so a call that left the output unwritten would
        // fail the test.
        int32_t code = -1;
        // A call that ends before the sizes are summed writes no array: pass none.
        TAVINI(&mode, &c.g, &c.o, &c.s, &c.d, &h.length, nullptr, nullptr, nullptr,
               nullptr, &code);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(relgrav::adjustment.state, 50 + c.code);
        EXPECT_TRUE(sameHost(before.host, h));
        EXPECT_TRUE(sameKernel(before.kernel, relgrav::kernel));
        // The refused start also locks the adjustment, although readings were accepted in state 2
        // just before.
        EXPECT_EQ(h.ava(smallNetworkReadings()[0]), c.code);
    }
}

// Codes 11 to 14 follow the argument order g, o, s, d. With {3, -1, -1, 2} the second size
// decides, giving 12. The rows with kMax show that a huge size ahead of the negative one neither
// hides it nor causes another answer.
INSTANTIATE_TEST_SUITE_P(Sizes, NegativeSize,
                         ::testing::Values(NegativeSizes{-1, 0, 0, 0, 11},
                                           NegativeSizes{kMin, kMin, kMin, kMin, 11},
                                           NegativeSizes{3, -1, -1, 2, 12},
                                           NegativeSizes{kMax, kMin, 0, 0, 12},
                                           NegativeSizes{0, 0, -1, -1, 13},
                                           NegativeSizes{1, 1, 1, -1, 14},
                                           NegativeSizes{kMax, kMax, kMax, kMin, 14}));

// A host with no unknowns may pass no arrays at all.
TEST(Tavini, EmptyAdjustmentIsAccepted) {
    freshLibrary();
    const int32_t mode = 0, zero = 0;
    int32_t code = -1;
    TAVINI(&mode, &zero, &zero, &zero, &zero, &zero, nullptr, nullptr, nullptr, nullptr, &code);
    EXPECT_EQ(code, RELGRAV_OK);
    EXPECT_EQ(relgrav::adjustment.state, 1);
    EXPECT_EQ(relgrav::kernel.nMax, 0);
    EXPECT_EQ(relgrav::kernel.nUnknowns, 0);
    EXPECT_EQ(relgrav::kernel.kernelState, 1);
    // A reading of a station with given gravity, with every index 0, names no unknown. It is still
    // counted as an observation and moves the state to 2, again without any arrays.
    const double fixed = 9.8, time = 0.0, reading = 9.7, weight = 1.0;
    TAVAVA(&zero, &zero, &zero, &zero, &zero, &fixed, &time, &reading, &weight, nullptr, nullptr,
           nullptr, nullptr, &code);
    EXPECT_EQ(code, RELGRAV_OK);
    EXPECT_EQ(relgrav::adjustment.state, 2);
    EXPECT_EQ(relgrav::kernel.nObservations, 1);
}

// The kernel's code is not passed on: a clipped or refused initialisation is
// reported as success and shows at the readings (see the adding tests).
TEST(Tavini, KernelCodeIsNotReported) {
    struct Case {
        int32_t packedLength, nUnknowns, kernelState;
    };
    // The host asks for 2 + 1 + 1 + 2 = 6 unknowns, whose packed triangle takes 6 * 7 / 2 = 21
    // elements. A length of 10 holds only 4 * 5 / 2, so the kernel is clipped to 4, and a length
    // of 0 clips it to none. A negative length is refused with kernelState -11, while TAVINI still
    // answers 0.
    for (const Case c : {Case{10, 4, 1}, Case{0, 0, 1}, Case{-1, 0, -11}, Case{kMin, 0, -11}}) {
        for (int32_t mode : {0, 1}) {
            Host h(2, 1, 1, 2, c.packedLength);
            freshLibrary();
            EXPECT_EQ(h.ini(mode), RELGRAV_OK) << c.packedLength;
            EXPECT_EQ(relgrav::adjustment.state, 1);
            EXPECT_EQ(relgrav::kernel.kernelState, c.kernelState);
            EXPECT_EQ(relgrav::kernel.nUnknowns, c.nUnknowns);
        }
    }
}

// Group sizes whose sum leaves the int32 range reach the kernel as
// 2147483647, which it clips to what packedLength holds.  Modes 0 and 1 would
// write n > 2^31 unknowns, so the sum is shown through mode 2.
TEST(Tavini, SumOfSizesBeyondInt32IsClippedForTheKernel) {
    struct Sizes {
        int32_t g, o, s, d;
    };
    // The sums reach or pass 2^31, one more than int32 can hold: kMax + 1 and 2^30 + 2^30 hit it
    // exactly, and four times kMax goes far beyond.
    for (const Sizes z : {Sizes{kMax, 1, 0, 0}, Sizes{kMax, kMax, kMax, kMax},
                          Sizes{1 << 30, 1 << 30, 0, 0}, Sizes{0, 0, kMax, 1}}) {
        freshLibrary();
        // Mode 2 is accepted only after a solve, so the solved state and the sizes are written
        // straight into the record; no real network of this size could be solved here.
        setAdjustment(relgrav::kSolved, z.g, z.o, z.s, z.d);
        // A packed length of 55 = 10 * 11 / 2 holds exactly 10 unknowns, the size the kernel must
        // clip to. The value 4.0 makes the clearing visible.
        std::vector<double> rhs(10, 4.0), matrix(55, 4.0);
        const int32_t mode = 2, length = 55;
        int32_t code = -1;
        TAVINI(&mode, nullptr, nullptr, nullptr, nullptr, &length, nullptr, nullptr, rhs.data(),
               matrix.data(), &code);
        EXPECT_EQ(code, RELGRAV_OK);
        EXPECT_EQ(relgrav::adjustment.state, 1);
        EXPECT_EQ(relgrav::kernel.kernelState, 1);
        EXPECT_EQ(relgrav::kernel.nMax, 10);
        EXPECT_EQ(relgrav::kernel.nUnknowns, 10);
        EXPECT_EQ(rhs, std::vector<double>(10, 0.0));
        EXPECT_EQ(matrix, std::vector<double>(55, 0.0));
        // Only the kernel's count is clipped; the adjustment record keeps the group sizes as they
        // were set.
        EXPECT_EQ(relgrav::adjustment.nGravity, z.g);
        EXPECT_EQ(relgrav::adjustment.nDrift, z.d);
    }
}

}  // namespace
