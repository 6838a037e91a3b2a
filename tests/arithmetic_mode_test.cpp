// A host's floating-point control settings do not reach the results: a host
// that flushes subnormals, treats them as zero, rounds in another direction
// or traps on exceptions gets the bits a default host gets, and its own
// settings back after every call.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host.h"
#include "support.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>

namespace {

using namespace relgrav_test;

constexpr uint32_t kControlBits = 0xFFC0u;
constexpr uint32_t kDefaultControl = 0x1F80u;  // exceptions masked, nearest, no flushing
constexpr uint32_t kFlushToZero = 0x8000u;
constexpr uint32_t kDenormalsAreZero = 0x0040u;
constexpr uint32_t kRoundDown = 0x2000u, kRoundUp = 0x4000u, kRoundToZero = 0x6000u;
constexpr uint32_t kExceptionMasks = 0x1F80u;
constexpr uint32_t kInvalidFlag = 0x0001u;

struct HostMode {
    const char* name;
    uint32_t control;
};

const HostMode kModes[] = {
    {"flush to zero", kDefaultControl | kFlushToZero},
    {"denormals are zero", kDefaultControl | kDenormalsAreZero},
    {"round down", kDefaultControl | kRoundDown},
    {"round up", kDefaultControl | kRoundUp},
    {"round toward zero", kDefaultControl | kRoundToZero},
    {"every exception trapped", kDefaultControl & ~kExceptionMasks},
    {"all at once", kFlushToZero | kDenormalsAreZero | kRoundUp},
};

// Everything the six routines returned, in call order.
struct Record {
    std::vector<double> reals;
    std::vector<int32_t> integers;
    void add(const std::vector<double>& v) { reals.insert(reals.end(), v.begin(), v.end()); }
    void add(const std::vector<int32_t>& v) { integers.insert(integers.end(), v.begin(), v.end()); }
};

// Runs each library call with the host's control register set to control,
// and checks that the call hands it back with the same control bits.
class ModalHost {
  public:
    explicit ModalHost(uint32_t control) : control_(control) {}
    int32_t call(const std::function<int32_t()>& routine) {
        const uint32_t saved = _mm_getcsr();
        _mm_setcsr((saved & ~kControlBits) | control_);
        const int32_t code = routine();
        const uint32_t after = _mm_getcsr();
        _mm_setcsr(saved);
        EXPECT_EQ(after & kControlBits, control_) << "control bits not restored";
        return code;
    }

  private:
    uint32_t control_;
};

// Two iterations of the whole sequence, every output recorded.
Record runSequence(const Network& net, const std::vector<int32_t>& datum, const std::vector<double>& start,
                   uint32_t control) {
    freshLibrary();
    ModalHost modal(control);
    Host h(net.nGravity, net.nOffset, net.nScale, net.nDrift);
    h.unknowns = start;
    Record out;
    for (int32_t mode : {1, 2}) {
        out.integers.push_back(modal.call([&] { return h.ini(mode); }));
        for (const Reading& r : net.readings) out.integers.push_back(modal.call([&] { return h.ava(r); }));
        if (!datum.empty()) {
            out.integers.push_back(modal.call([&] { return h.res(datum); }));
            out.add(h.coefficients);
        }
        out.integers.push_back(modal.call([&] { return h.loe(); }));
        out.add(h.unknowns);
        out.add(h.increments);
        out.add(h.stdDevs);
        out.add(h.matrix);
        out.reals.insert(out.reals.end(), {h.sumWvv, h.sigma0});
        for (const Reading& r : net.readings) {
            out.integers.push_back(modal.call([&] { return h.ana(r); }));
            out.reals.insert(out.reals.end(), {h.driftSum, h.misclosure, h.redundancy, h.normalizedResidual,
                                               h.estimatedError, h.gravityEffect});
            out.integers.push_back(modal.call([&] { return h.edu(r); }));
            out.reals.push_back(h.result);
        }
    }
    return out;
}

// One station, readings of +-1e-160 about an approximate value of 0: each
// squared misclosure is subnormal.
Network subnormalNetwork() {
    Network net;
    net.nGravity = 1;
    for (double value : {1e-160, -1e-160}) {
        Reading r;
        r.gravityIndex = 1;
        r.reading = value;
        net.readings.push_back(r);
    }
    return net;
}

void expectSameBits(const Record& want, const Record& got, const std::string& where) {
    EXPECT_EQ(want.integers, got.integers) << where;
    ASSERT_EQ(want.reals.size(), got.reals.size()) << where;
    for (size_t i = 0; i < want.reals.size(); ++i) {
        if (!sameBits(want.reals[i], got.reals[i])) {
            ADD_FAILURE() << where << ": output " << i << " is " << got.reals[i] << ", not " << want.reals[i];
            return;
        }
    }
}

TEST(ArithmeticMode, SubnormalResultsSurviveEveryHostMode) {
    const Network net = subnormalNetwork();
    const Record want = runSequence(net, {}, {0.0}, kDefaultControl);
    Host h(1, 0, 0, 0);
    freshLibrary();
    h.unknowns = {0.0};
    ASSERT_EQ(h.ini(1), RELGRAV_OK);
    for (const Reading& r : net.readings) ASSERT_EQ(h.ava(r), RELGRAV_OK);
    ASSERT_EQ(h.loe(), RELGRAV_OK);
    EXPECT_GT(h.sumWvv, 0.0);
    EXPECT_LT(h.sumWvv, 2.3e-308);  // subnormal
    EXPECT_NEAR(h.sigma0 / 1.4142135623730951e-160, 1.0, 1e-4);
    for (const HostMode& mode : kModes) expectSameBits(want, runSequence(net, {}, {0.0}, mode.control), mode.name);
}

TEST(ArithmeticMode, OrdinaryNetworkGivesTheSameBitsInEveryHostMode) {
    // Large enough that the inversion's sweep is shared by worker threads in
    // the threads build.
    NetworkOptions o;
    o.stations = 400;
    o.meters = 2;
    o.driftDegree = 2;
    o.scale = true;
    o.fixedStations = 0;
    o.noise = 2e-5;
    const Network net = makeNetwork(o);
    const std::vector<int32_t> datum = allGravity(net);
    const Record want = runSequence(net, datum, startNear(net), kDefaultControl);
    for (const HostMode& mode : kModes)
        expectSameBits(want, runSequence(net, datum, startNear(net), mode.control), mode.name);
}

TEST(ArithmeticMode, HostStatusFlagsStaySet) {
    freshLibrary();
    Host h(1, 0, 0, 0);
    const uint32_t saved = _mm_getcsr();
    _mm_setcsr(saved | kInvalidFlag | kFlushToZero);
    const int32_t code = h.ini(0);
    const uint32_t after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(code, RELGRAV_OK);
    EXPECT_NE(after & kInvalidFlag, 0u);
    EXPECT_NE(after & kFlushToZero, 0u);
}

}  // namespace
#endif
