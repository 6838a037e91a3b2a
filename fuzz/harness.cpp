// Decodes a byte string into a program of calls to the six exported routines
// and checks, after every call, what a host is promised: an error code is
// written and is the one the call's state and arguments call for; a refused
// call changes no array; no byte outside an array's documented length is
// touched (guard areas, poisoned under AddressSanitizer); code 9 from TAVAVA
// changes nothing and from TAVANA writes exactly its diagnostic outputs; and
// readings of realistic size never leave a NaN in the solved unknowns, but
// where the host's own value was not finite and no accepted reading read it.
#include "harness.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "adjust/adjust.h"
#include "lsq/lsq.h"
#include "relgrav/relgrav.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, while Clang answers through __has_feature. The
// test below is nested because a compiler without __has_feature could not parse the call in the
// same condition.
#define RELGRAV_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RELGRAV_FUZZ_ASAN 1
#endif
#endif
#ifdef RELGRAV_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace relgrav_fuzz {
namespace {

constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Output arguments are preset to this value or to kUnsetInt before a call, so an output that must
// not be written can be compared bit for bit afterwards.
constexpr double kUnsetReal = -12345.678;
constexpr int32_t kUnsetInt = -777;
// The limit is tested between operations, not between calls. A burst or a replay that starts at
// call 399 still runs to its end, so callNumber can pass 400.
constexpr int kMaxCalls = 400;

// These two are globals so that Guarded, which knows nothing of the running program, can still
// name the failing call through broken(). runProgram resets them for each input.
const char* currentCall = "";
int callNumber = 0;

// Aborting is what makes libFuzzer record the input as a crash, so a broken promise must end here
// and not in a return value. The flush comes first because abort() need not write out buffered
// streams.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "relgrav fuzz: invariant broken at call %d (%s): %s\n", callNumber,
                 currentCall, what);
    std::fflush(stderr);
    std::abort();
}

bool tracing = false;  // RELGRAV_FUZZ_TRACE set: print every call and its code

// The trace line is printed before the comparison, so the call that fails is also the last one in
// the trace.
void expectCode(int32_t got, int32_t expected) {
    if (tracing) std::fprintf(stderr, "  %3d %-18s -> %d\n", callNumber, currentCall, got);
    if (got != expected) {
        char text[96];
        std::snprintf(text, sizeof text, "error code %d, expected %d", got, expected);
        broken(text);
    }
}

// A bitwise comparison tells -0.0 from 0.0 and accepts a NaN with the same bits, where == would do
// the opposite in both cases. "Unchanged" and "cleared" therefore mean the exact representation.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Equal values, or both NaN (the sign of a NaN carries no meaning).
bool sameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || sameBits(a, b); }

// Reads the input front to back. Past the end it yields zero bytes, so the decoders need no length
// checks; a call cut short by the end of the input is completed with zeros and the loop in run()
// then stops.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return position_ >= size_; }
    uint8_t u8() { return position_ < size_ ? data_[position_++] : 0; }
    // The bytes are joined lowest first, so an input means the same on hosts of either byte order.
    // They are widened to uint32_t before the shift because a byte of 128 or more shifted by 24
    // would overflow int. Bytes 01 00 00 80 give 0x80000001, which is -2147483647.
    int32_t i32() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v |= static_cast<uint32_t>(u8()) << (8 * k);
        int32_t r;
        std::memcpy(&r, &v, sizeof r);
        return r;
    }
    // Takes eight bytes as the bit pattern of a double, so subnormals, infinities and NaNs with
    // unusual payloads can occur.
    double raw() {
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v |= static_cast<uint64_t>(u8()) << (8 * k);
        double r;
        std::memcpy(&r, &v, sizeof r);
        return r;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// A host array of exactly `length` elements between two guard areas.  The
// guards hold a fixed byte pattern, checked after every call, and are poisoned
// under AddressSanitizer, so that a stray read is caught as well.
template <class T>
class Guarded {
public:
    static constexpr int64_t kGuard = 16;  // elements on each side
    static constexpr unsigned char kPattern = 0xA5;

    // A zero or negative length gives an empty array whose two guards touch; data() is still a
    // valid address to pass on. The fill covers the whole storage first and the pattern then
    // overwrites both ends. Poisoning comes last, since the writes before it would otherwise hit
    // poisoned memory.
    Guarded(const char* name, int64_t length, T fill) : name_(name) {
        length_ = length > 0 ? length : 0;
        storage_.assign(static_cast<size_t>(length_ + 2 * kGuard), fill);
        std::memset(storage_.data(), kPattern, kGuard * sizeof(T));
        std::memset(storage_.data() + kGuard + length_, kPattern, kGuard * sizeof(T));
        poison(true);
    }
    // Poisoning belongs to the address of storage_, and copying would also read the poisoned
    // guards, so an object stays where it was built and is handed around by unique_ptr.
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    // This body runs before storage_ is destroyed, so the vector gives its memory back without the
    // poison set here.
    ~Guarded() { poison(false); }

    T* data() { return storage_.data() + kGuard; }
    const T* data() const { return storage_.data() + kGuard; }
    int64_t length() const { return length_; }
    T& operator[](int64_t i) { return data()[i]; }
    const T& operator[](int64_t i) const { return data()[i]; }

    // The guards must be unpoisoned before the harness itself reads them and poisoned again before
    // the next library call. The byte comparison finds stray writes in any build; stray reads show
    // only under AddressSanitizer.
    void checkGuards() {
        poison(false);
        const auto* before = reinterpret_cast<const unsigned char*>(storage_.data());
        const auto* after = reinterpret_cast<const unsigned char*>(data() + length_);
        for (size_t k = 0; k < kGuard * sizeof(T); ++k) {
            if (before[k] != kPattern || after[k] != kPattern) {
                char text[160];
                std::snprintf(text, sizeof text, "guard of %s[%lld] overwritten %s its end", name_,
                              static_cast<long long>(length_),
                              before[k] != kPattern ? "before" : "after");
                broken(text);
            }
        }
        poison(true);
    }
    std::vector<T> snapshot() const { return std::vector<T>(data(), data() + length_); }
    // Elements [from, length) bit-identical to the snapshot.
    bool unchangedFrom(const std::vector<T>& s, int64_t from = 0) const {
        // Callers pass positions computed from a triangle, which can lie past a short array. With
        // length 15 and from 21 there is nothing to compare, and without this return the negative
        // difference would become a huge size_t.
        if (from >= length_) return true;
        return std::memcmp(s.data() + from, data() + from,
                           static_cast<size_t>(length_ - from) * sizeof(T)) == 0;
    }
    void requireUnchanged(const std::vector<T>& s, int64_t from = 0) const {
        if (!unchangedFrom(s, from)) {
            char text[160];
            std::snprintf(text, sizeof text, "%s changed at or after element %lld", name_,
                          static_cast<long long>(from));
            broken(text);
        }
    }

private:
    // Sets or clears the poison of both guards together: 128 bytes on each side for doubles, 64
    // for int32_t. In a build without AddressSanitizer it does nothing, and the byte pattern is
    // the only protection.
    void poison(bool on) {
#ifdef RELGRAV_FUZZ_ASAN
        void* before = storage_.data();
        void* after = data() + length_;
        const size_t bytes = kGuard * sizeof(T);
        if (on) {
            ASAN_POISON_MEMORY_REGION(before, bytes);
            ASAN_POISON_MEMORY_REGION(after, bytes);
        } else {
            ASAN_UNPOISON_MEMORY_REGION(before, bytes);
            ASAN_UNPOISON_MEMORY_REGION(after, bytes);
        }
#else
        (void)on;
#endif
    }

    // The pointer is kept and the text is not copied, so the name must outlive the array; the
    // callers pass string literals.
    const char* name_;
    int64_t length_ = 0;
    std::vector<T> storage_;
};

using Reals = Guarded<double>;
using Ints = Guarded<int32_t>;

// The arguments that describe one reading. Indices count from 1 within their own group and 0 means
// that the group takes no part; for gravity, 0 selects fixedGravity instead of an unknown.
struct Descriptor {
    int32_t gravityIndex = 0, offsetIndex = 0, scaleIndex = 0, driftIndex = 0, driftDegree = 0;
    double fixedGravity = 0.0, time = 0.0, reading = 0.0, weight = 1.0;
};

// What the harness knows independently of the library: the adjustment state,
// the sizes, and the kernel counters that follow from the accepted calls.
struct Shadow {
    // 0 before the first accepted TAVINI, 1 after it, 2 once a reading is accepted, 3 after a
    // datum, 4 after a solve, and kErrorBase plus the code while an error is stored.
    int32_t state = 0;
    // The unknowns lie in this order in one array, so an index within a group becomes a global one
    // by adding the sizes of the groups before it.
    int32_t nGravity = 0, nOffset = 0, nScale = 0, nDrift = 0;
    int64_t n = 0;
    int32_t packedLength = 0;
    // Largest order whose packed triangle fits in packedLength; datum rows count towards it as
    // well.
    int64_t nMax = 0;
    // The smaller of n and nMax. A reading that reaches beyond it is refused with code 15.
    int64_t nUnknowns = 0;
    bool kernelRefused = false;  // L2INIT refused a negative packedLength
    // Highest unknown touched by an accepted reading since the last restart. It is the order of
    // the block that is solved, and the datum rows start right after it.
    int64_t maxIndex = 0;
    int64_t readings = 0;
    // Counts datum rows, not calls: one TAVRES adds two when there are scale unknowns.
    int64_t constraints = 0;
    bool realistic = true;  // every reading accepted this iteration is of realistic size
};

// Finds the largest d with d(d+1)/2 <= packedLength by testing the next order each time. Length 6
// gives 3, 9 still gives 3 because order 4 needs 10, and 0 gives 0.
int64_t largestOrder(int64_t packedLength) {
    int64_t d = 0;
    while ((d + 1) * (d + 2) / 2 <= packedLength) ++d;
    return d;
}

// Turns bytes into calls and predicts each result from s_. A call follows one pattern: begin(),
// snapshot, library call, guard check, prediction, comparison, and last the update of s_. The
// prediction has to use the shadow as it was before the call, so s_ must not be updated earlier.
class Program {
public:
    // Empty arrays are made at once because the input may call any routine before TAVINI, and
    // those calls still need pointers and snapshots.
    explicit Program(Bytes bytes) : in_(bytes) { newArrays(0, 0); }

    void run() {
        while (!in_.empty() && callNumber < kMaxCalls) {
            switch (in_.u8() % 9) {
                case 0: start(); break;
                case 1: nextIteration(); break;
                case 2: addReading(freshDescriptor(), true); break;
                case 3: burst(); break;
                case 4: datum(); break;
                case 5: solve(); break;
                case 6: analyse(); break;
                case 7: model(); break;
                case 8: replayLastIteration(); break;
            }
        }
        // begin() checks the state left by the previous call, so the last call of a program needs
        // this check of its own.
        checkState();
    }

private:
    // ---- decoding -------------------------------------------------------
    double value() {
        // Holds boundary values: signed zeros, both sides of 1e-20, numbers around 1e100, the
        // extremes of double, infinities and NaN. With 30 entries, bytes 30 to 254 fall through to
        // plausible gravities from 9.700 to 9.924, and byte 255 takes a raw double from the input.
        static const double table[] = {0.0,    -0.0,    1.0,    -1.0,  0.5,     9.81,   9.7635,
                                       24.0,   1e-20,   9.99e-21, 1e-10, 1e10,  1e100,  -1e100,
                                       1e300,  -1e300,  2.2250738585072014e-308, 4.9e-324,
                                       1.7976931348623157e308, kNaN, kInf, -kInf, 3.7, -0.25,
                                       1e-3,   2.0,     1e15,   -0.5,  -1.0 + 1e-12, 1e99};
        constexpr int kTable = sizeof table / sizeof table[0];
        const uint8_t b = in_.u8();
        if (b < kTable) return table[b];
        if (b == 255) return in_.raw();
        return 9.8 + 0.001 * (b - kTable) - 0.1;
    }
    double weight() {
        // Sixteen weights around the acceptance limit of 1e-20, with signs, infinities and NaN.
        // Bytes 16 to 254 give 1.0, so most readings are not refused for their weight.
        static const double table[] = {1.0,   0.0,   -0.0, 1e-20, 9.99e-21, -1.0, kNaN,  kInf,
                                       -kInf, 4.0,   1e-10, 1e10, 1e20,     1e-19, 1e100, 0.25};
        constexpr int kTable = sizeof table / sizeof table[0];
        const uint8_t b = in_.u8();
        if (b < kTable) return table[b];
        if (b == 255) return in_.raw();
        return 1.0;
    }
    // An index for a group of `size`, mostly in -1 .. size + 1.
    int32_t index(int32_t size) {
        const uint8_t b = in_.u8();
        // The sum is formed in 64 bits so that a large size cannot overflow. For size 4 the
        // remainder is 0 to 6 and the index -1 to 5, which covers one step outside the range at
        // each end.
        if (b < 240) return static_cast<int32_t>(b % (static_cast<int64_t>(size) + 3)) - 1;
        switch (b % 4) {
            case 0: return kIntMin;
            case 1: return kIntMax;
            case 2: return size + 2;
            default: return in_.i32();
        }
    }
    int32_t groupSize(int32_t largest) {
        const uint8_t b = in_.u8();
        // Bytes below 248 give 0 to largest. Of the other eight, odd ones give -1 and even ones
        // kIntMin, so a negative size is rare but regular.
        if (b < 248) return b % (largest + 1);
        return b % 2 ? -1 : kIntMin;
    }
    // Each field is read in its own statement, which fixes the order of the bytes. Reordering the
    // lines would change the meaning of inputs already stored in a corpus.
    Descriptor freshDescriptor() {
        Descriptor d;
        d.gravityIndex = index(s_.nGravity);
        d.offsetIndex = index(s_.nOffset);
        d.scaleIndex = index(s_.nScale);
        d.driftIndex = index(s_.nDrift);
        const uint8_t b = in_.u8();
        // Gives -1 to 4 for bytes below 240, so both neighbours of the accepted degrees 1 to 3
        // occur; higher bytes give the extremes of int32_t.
        d.driftDegree = b < 240 ? static_cast<int32_t>(b % 6) - 1 : (b % 2 ? kIntMax : kIntMin);
        d.fixedGravity = value();
        d.time = value();
        d.reading = value();
        d.weight = weight();
        return d;
    }

    // ---- host arrays ----------------------------------------------------
    void newArrays(int64_t n, int64_t packedLength) {
        // The fills are nonzero, so an element the library was to clear but left alone is noticed.
        unknowns_ = std::make_unique<Reals>("unknowns", n, 7.25);
        driftPowers_ = std::make_unique<Ints>("driftPowers", n, 5);
        rhs_ = std::make_unique<Reals>("rhs", n, 3.5);
        matrix_ = std::make_unique<Reals>("normalMatrix", packedLength, 1.5);
    }
    void checkGuards() {
        unknowns_->checkGuards();
        driftPowers_->checkGuards();
        rhs_->checkGuards();
        matrix_->checkGuards();
    }
    // The initializer in snapshot() relies on the order of these members; unknowns, rhs and matrix
    // share a type, so a swap would compile without complaint.
    struct Snapshot {
        std::vector<double> unknowns, rhs, matrix;
        std::vector<int32_t> driftPowers;
    };
    Snapshot snapshot() const {
        return {unknowns_->snapshot(), rhs_->snapshot(), matrix_->snapshot(),
                driftPowers_->snapshot()};
    }
    void requireNothingChanged(const Snapshot& s) const {
        unknowns_->requireUnchanged(s.unknowns);
        rhs_->requireUnchanged(s.rhs);
        matrix_->requireUnchanged(s.matrix);
        driftPowers_->requireUnchanged(s.driftPowers);
    }
    // driftPowers as the reading model leaves it: the reading's drift
    // coefficients get their powers, every other entry stays.
    void requireDriftPowers(const Snapshot& s, const Descriptor& d) const {
        // With 3 gravity and 1 offset unknown, no scale, driftIndex 2 and degree 2, b is 5, so
        // elements 5 and 6 must hold 1 and 2. The descriptor must have passed validation(), which
        // is what keeps b + j - 1 inside the vector.
        std::vector<int32_t> expected = s.driftPowers;
        if (d.driftIndex > 0) {
            const int64_t b = static_cast<int64_t>(s_.nGravity) + s_.nOffset + s_.nScale +
                              d.driftIndex - 1;
            for (int32_t j = 1; j <= d.driftDegree; ++j) expected[b + j - 1] = j;
        }
        driftPowers_->requireUnchanged(expected);
    }

    // ---- the model the harness keeps ------------------------------------
    void lock(int32_t code) { s_.state = relgrav::kErrorBase + code; }
    // Writes *expected only when an error is stored; otherwise the caller's value stays as it was.
    bool stored(int32_t* expected) const {
        if (s_.state > relgrav::kErrorBase) {
            *expected = s_.state - relgrav::kErrorBase;
            return true;
        }
        return false;
    }
    // The order of the tests is part of the promise: with several bad indices the first one
    // decides the code. An index of 0 passes in each group.
    int32_t validation(const Descriptor& d) const {
        if (d.gravityIndex < 0 || d.gravityIndex > s_.nGravity) return 16;
        if (d.offsetIndex < 0 || d.offsetIndex > s_.nOffset) return 17;
        if (d.scaleIndex < 0 || d.scaleIndex > s_.nScale) return 18;
        if (d.driftIndex < 0 || d.driftIndex > s_.nDrift) return 19;
        // The degree matters only with a drift index. All coefficients must fit in the group:
        // index 3 with degree 2 needs coefficient 4 and gives 21 when nDrift is 3. The sum is
        // 64-bit because the index may be near the int32_t limit.
        if (d.driftIndex != 0 && (d.driftDegree < 1 || d.driftDegree > 3 ||
                                  static_cast<int64_t>(d.driftIndex) + d.driftDegree - 1 > s_.nDrift))
            return 21;
        return 0;
    }
    // Highest unknown index in the observation row of a validated descriptor.
    int64_t rowTop(const Descriptor& d) const {
        // Later groups lie higher, so each one present overwrites the result of those before it.
        // With group sizes 5, 2 and 1, offset 1 gives 6, and drift index 1 of degree 3 gives 11. A
        // reading without any unknown gives 0.
        int64_t top = d.gravityIndex;
        if (d.offsetIndex > 0) top = static_cast<int64_t>(s_.nGravity) + d.offsetIndex;
        if (d.scaleIndex > 0) top = static_cast<int64_t>(s_.nGravity) + s_.nOffset + d.scaleIndex;
        if (d.driftIndex > 0)
            top = static_cast<int64_t>(s_.nGravity) + s_.nOffset + s_.nScale + d.driftIndex - 1 +
                  d.driftDegree;
        return top;
    }
    // Whether the model of a validated descriptor reads unknown i (1-based).
    bool readsUnknown(const Descriptor& d, int64_t i) const {
        const int64_t offsets = s_.nGravity, scales = offsets + s_.nOffset, drifts = scales + s_.nScale;
        if (d.gravityIndex > 0 && i == d.gravityIndex) return true;
        if (d.offsetIndex > 0 && i == offsets + d.offsetIndex) return true;
        if (d.scaleIndex > 0 && i == scales + d.scaleIndex) return true;
        // The drift coefficients are consecutive. With 8 unknowns before the drift group, index 1
        // and degree 3 cover 9, 10 and 11, the same top that rowTop() finds.
        return d.driftIndex > 0 && i >= drifts + d.driftIndex && i < drifts + d.driftIndex + d.driftDegree;
    }
    // The values of a validated descriptor that the model reads; `each` is
    // called with every one, and the scale correction is returned in *scale.
    template <class F>
    void modelValues(const Descriptor& d, F each, double* scale) const {
        // Shifted by one so that the 1-based indices can be used directly; x[0] must never be
        // read.
        const double* x = unknowns_->data() - 1;
        *scale = 0.0;
        each(d.reading);
        // Only one of the two is read. A NaN in fixedGravity therefore does not count when the
        // reading names a gravity unknown, just as time does not count without drift.
        each(d.gravityIndex == 0 ? d.fixedGravity : x[d.gravityIndex]);
        if (d.offsetIndex > 0) each(x[s_.nGravity + d.offsetIndex]);
        if (d.scaleIndex > 0) {
            *scale = x[s_.nGravity + s_.nOffset + d.scaleIndex];
            each(*scale);
        }
        if (d.driftIndex > 0) {
            each(d.time);
            const int64_t b = static_cast<int64_t>(s_.nGravity) + s_.nOffset + s_.nScale +
                              d.driftIndex - 1;
            for (int32_t j = 1; j <= d.driftDegree; ++j) each(x[b + j]);
        }
    }
    // The weight is tested here because modelValues() does not pass it on. Call this only for a
    // validated descriptor, since the indices are used to read the unknowns.
    bool finiteReading(const Descriptor& d) const {
        bool finite = std::isfinite(d.weight);
        double scale = 0.0;
        modelValues(d, [&](double v) { finite = finite && std::isfinite(v); }, &scale);
        return finite;
    }
    // NaN fails both kinds of comparison, so it is never realistic. Without a scale index the
    // correction is 0.0 and passes the last test.
    bool realisticReading(const Descriptor& d) const {
        bool small = std::fabs(d.weight) < 1e100;
        double scale = 0.0;
        modelValues(d, [&](double v) { small = small && std::fabs(v) < 1e100; }, &scale);
        return small && scale > -0.5;
    }

    // ---- the calls ------------------------------------------------------
    // A call made while an error is stored answers with that code and
    // changes nothing.
    void checkState() const {
        // Compares the library's own record with the shadow, so a wrong state is found even when
        // the returned codes were right.
        if (relgrav::adjustment.state != s_.state) {
            char text[96];
            std::snprintf(text, sizeof text, "adjustment state %d, expected %d",
                          relgrav::adjustment.state, s_.state);
            broken(text);
        }
    }
    void refusedAsStored(int32_t code, int32_t storedCode, const Snapshot& s) const {
        expectCode(code, storedCode);
        requireNothingChanged(s);
        const int32_t state = relgrav::adjustment.state;
        if (state != s_.state) broken("a call changed the stored error state");
    }

    // The previous call left the adjustment in the state the harness expects.
    void begin(const char* name) {
        // The check comes before the number and name change, so that a wrong state is reported
        // under the call that caused it.
        checkState();
        ++callNumber;
        currentCall = name;
    }

    void start() {
        // Of sixteen values, eight choose mode 0, six mode 1, one mode -1 and one an invalid mode
        // of 3 or a number from the input.
        const uint8_t pick = in_.u8() % 16;
        int32_t mode = pick < 8 ? 0 : pick < 14 ? 1 : (pick == 14 ? -1 : 3);
        // Setting bit 2 means the number is negative or at least 4, so it can never turn into one
        // of the valid modes 0 to 2.
        if (pick == 15 && in_.u8() % 2) mode = in_.i32() | 4;
        // A braced list is evaluated from left to right, so the four sizes take their bytes in a
        // fixed order, which function arguments would not guarantee.
        int32_t sizes[4] = {groupSize(12), groupSize(4), groupSize(4), groupSize(9)};
        const bool negative = sizes[0] < 0 || sizes[1] < 0 || sizes[2] < 0 || sizes[3] < 0;
        const int64_t n = negative ? 0 : static_cast<int64_t>(sizes[0]) + sizes[1] + sizes[2] + sizes[3];
        // Room for all unknowns and two datum rows, the most one TAVRES adds. For n = 4 that is a
        // triangle of order 6, or 21 elements.
        const int64_t full = (n + 2) * (n + 3) / 2;
        int32_t packedLength = 0;
        switch (in_.u8() % 8) {
            // This and the next case leave room for no datum row or for just one; the latter leads
            // to a TAVRES that fails at its second row when scale unknowns exist.
            case 4: packedLength = static_cast<int32_t>(n * (n + 1) / 2); break;
            case 5: packedLength = static_cast<int32_t>((n + 1) * (n + 2) / 2); break;
            case 6: packedLength = static_cast<int32_t>(in_.u8() % (full + 1)); break;
            case 7: {
                const int32_t special[] = {-1, 0, kIntMin, static_cast<int32_t>(full + 5)};
                packedLength = special[in_.u8() % 4];
                break;
            }
            default: packedLength = static_cast<int32_t>(full);
        }

        // An invalid mode is answered with 1 even while another error is stored, and replaces that
        // error. The arrays and the rest of the shadow stay as they were.
        if (mode < 0 || mode > 2) {
            begin("TAVINI invalid mode");
            const Snapshot s = snapshot();
            int32_t code = kUnsetInt;
            TAVINI(&mode, &sizes[0], &sizes[1], &sizes[2], &sizes[3], &packedLength,
                   driftPowers_->data(), unknowns_->data(), rhs_->data(), matrix_->data(), &code);
            checkGuards();
            expectCode(code, 1);
            requireNothingChanged(s);
            lock(1);
            return;
        }

        begin(mode == 0 ? "TAVINI mode 0" : "TAVINI mode 1");
        // The arrays get exactly the lengths announced to the library, so any access beyond them
        // lands in a guard. A negative size makes them empty.
        newArrays(n, packedLength);
        if (mode == 1) {
            for (int64_t i = 0; i < n; ++i) (*unknowns_)[i] = i < sizes[0] ? value() : 0.001 * (in_.u8() % 7);
        }
        const Snapshot s = snapshot();
        int32_t code = kUnsetInt;
        TAVINI(&mode, &sizes[0], &sizes[1], &sizes[2], &sizes[3], &packedLength,
               driftPowers_->data(), unknowns_->data(), rhs_->data(), matrix_->data(), &code);
        checkGuards();
        int32_t expected = 0;
        // The first negative size decides the code: sizes 3, -1, 0, -1 give 12.
        for (int k = 0; k < 4 && expected == 0; ++k)
            if (sizes[k] < 0) expected = 11 + k;
        expectCode(code, expected);
        // The arrays are already the new empty ones while s_ keeps its old sizes. That is harmless
        // because the stored error makes the later calls return before those sizes index an array;
        // only an accepted TAVINI in mode 0 or 1 ends this.
        if (expected != 0) {
            requireNothingChanged(s);
            lock(expected);
            return;
        }
        // Reset only after acceptance. The sizes and n must be set before restartKernel(), which
        // derives nUnknowns from n.
        s_ = Shadow{};
        s_.state = 1;
        s_.nGravity = sizes[0];
        s_.nOffset = sizes[1];
        s_.nScale = sizes[2];
        s_.nDrift = sizes[3];
        s_.n = n;
        restartKernel(packedLength, s);
        for (int64_t i = 0; i < n; ++i) {
            if (mode == 0 && !sameBits((*unknowns_)[i], i < s_.nGravity ? 9.7635 : 0.0))
                broken("mode 0 left an unknown without its default value");
            if ((*driftPowers_)[i] != 0) broken("driftPowers not cleared");
        }
        // In mode 1 the host supplies the starting values, so they must come through untouched,
        // NaN included.
        if (mode == 1) unknowns_->requireUnchanged(s.unknowns);
        current_.clear();
        last_.clear();
    }

    // Kernel side of a successful TAVINI: the cleared arrays and the counters.
    void restartKernel(int32_t packedLength, const Snapshot& s) {
        s_.packedLength = packedLength;
        s_.kernelRefused = packedLength < 0;
        // With n = 4 and packedLength 6, nMax and nUnknowns are both 3: three elements of rhs are
        // cleared and the fourth keeps its value.
        s_.nMax = packedLength < 0 ? 0 : largestOrder(packedLength);
        s_.nUnknowns = s_.n < s_.nMax ? s_.n : s_.nMax;
        s_.maxIndex = 0;
        s_.readings = 0;
        s_.constraints = 0;
        s_.realistic = true;
        // TAVINI itself still answers 0 for a negative length. The refusal appears later, as code
        // 15 at the first reading that gets that far.
        if (s_.kernelRefused) {
            rhs_->requireUnchanged(s.rhs);
            matrix_->requireUnchanged(s.matrix);
            return;
        }
        for (int64_t i = 0; i < s_.nUnknowns; ++i)
            if (!sameBits((*rhs_)[i], 0.0)) broken("rhs not cleared");
        rhs_->requireUnchanged(s.rhs, s_.nUnknowns);
        // The whole array is cleared, including elements beyond the largest triangle that fits.
        for (int64_t i = 0; i < matrix_->length(); ++i)
            if (!sameBits((*matrix_)[i], 0.0)) broken("normalMatrix not cleared");
    }

    void nextIteration() {
        begin("TAVINI mode 2");
        int32_t mode = 2;
        // Mode 2 keeps the sizes of the running adjustment, so arbitrary values here must have no
        // influence on the result.
        int32_t junk[4] = {in_.i32(), in_.i32(), in_.i32(), in_.i32()};
        // Usually the same normal matrix; sometimes a new one of another length.
        std::unique_ptr<Reals> fresh;
        int32_t packedLength = s_.packedLength;
        if (in_.u8() % 4 == 0) {
            const int64_t full = (s_.n + 2) * (s_.n + 3) / 2;
            packedLength = static_cast<int32_t>(in_.u8() % 2 ? full : in_.u8() % (full + 1));
            fresh = std::make_unique<Reals>("normalMatrix", packedLength, 1.5);
            // After the swap, matrix_ is the new array and fresh owns the old one, so a refused
            // call can swap back. The snapshot is taken afterwards and thus describes the array
            // that is really passed.
            fresh.swap(matrix_);
        }
        const Snapshot s = snapshot();
        int32_t code = kUnsetInt;
        TAVINI(&mode, &junk[0], &junk[1], &junk[2], &junk[3], &packedLength, driftPowers_->data(),
               unknowns_->data(), rhs_->data(), matrix_->data(), &code);
        checkGuards();
        int32_t expected = 0;
        if (stored(&expected)) {
            refusedAsStored(code, expected, s);
            if (fresh) fresh.swap(matrix_);  // the host keeps its old array
            return;
        }
        // A new iteration is accepted only directly after a solve; before that, mode 2 stores
        // error 2.
        if (s_.state != 4) expected = 2;
        expectCode(code, expected);
        if (expected != 0) {
            requireNothingChanged(s);
            if (fresh) fresh.swap(matrix_);  // the host keeps its old array
            if (s_.state <= relgrav::kErrorBase) lock(2);
            return;
        }
        s_.state = 1;
        restartKernel(packedLength, s);
        // The solved unknowns are the starting values of the next iteration, so a restart clears
        // the equations but not these.
        unknowns_->requireUnchanged(s.unknowns);
        driftPowers_->requireUnchanged(s.driftPowers);
        // The readings must be saved before current_ is cleared; replayLastIteration() feeds them
        // to the new iteration.
        last_ = current_;
        current_.clear();
    }

    void addReading(const Descriptor& d, bool fromBytes) {
        begin(fromBytes ? "TAVAVA" : "TAVAVA (network)");
        const Snapshot s = snapshot();
        int32_t code = kUnsetInt;
        TAVAVA(&d.gravityIndex, &d.offsetIndex, &d.scaleIndex, &d.driftIndex, &d.driftDegree,
               &d.fixedGravity, &d.time, &d.reading, &d.weight, driftPowers_->data(),
               unknowns_->data(), rhs_->data(), matrix_->data(), &code);
        checkGuards();
        int32_t expected = 0;
        if (stored(&expected)) return refusedAsStored(code, expected, s);
        if (s_.state != 1 && s_.state != 2) {
            // The tests follow the library's precedence: stored error, order of calls, indices,
            // weight and finite values, room. validation() must come before finiteReading(), which
            // uses the indices to read the unknowns.
            expected = 3;
        } else if ((expected = validation(d)) != 0) {
        } else if (!(d.weight >= 1e-20) || !finiteReading(d)) {
            // The negated comparison also catches a NaN weight, which would slip through weight <
            // 1e-20.
            expected = 9;
        } else if (s_.kernelRefused || rowTop(d) > s_.nUnknowns) {
            expected = 15;
        }
        expectCode(code, expected);
        if (expected == 0 || expected == 15) {
            // The model has run: only the reading's drift powers are new.
            requireDriftPowers(s, d);
            unknowns_->requireUnchanged(s.unknowns);
            if (expected == 15) {
                rhs_->requireUnchanged(s.rhs);
                matrix_->requireUnchanged(s.matrix);
                lock(15);
                return;
            }
            s_.state = 2;
            s_.readings += 1;
            if (rowTop(d) > s_.maxIndex) s_.maxIndex = rowTop(d);
            // Once false, this stays false until the next restart, because one extreme reading
            // affects the sums that all later ones are added to. The unknowns have not changed in
            // this call, so they can still be read here.
            s_.realistic = s_.realistic && realisticReading(d);
            current_.push_back(d);
            return;
        }
        requireNothingChanged(s);
        // Code 9 rejects just this reading and the adjustment goes on; the other codes are stored
        // and block it until TAVINI starts anew.
        if (expected != 9 && s_.state <= relgrav::kErrorBase) lock(expected);
    }

    // A burst of plausible readings: a meter visiting stations in a loop.
    void burst() {
        const int32_t stations = 2 + in_.u8() % 7;
        const int32_t count = 1 + in_.u8() % 24;
        // Some bytes are read only if the group has unknowns, so how the rest of the input is
        // decoded depends on the sizes chosen earlier.
        const int32_t meter = s_.nOffset > 0 ? 1 + in_.u8() % s_.nOffset : 0;
        const int32_t scale = s_.nScale > 0 && in_.u8() % 2 ? 1 + in_.u8() % s_.nScale : 0;
        int32_t degree = 1 + in_.u8() % 3;
        if (degree > s_.nDrift) degree = s_.nDrift;
        // The start is limited so that the last coefficient still fits: with 5 drift unknowns and
        // degree 2 it is 1 to 4. Without drift unknowns both are 0 and the degree is ignored.
        const int32_t drift = degree > 0 ? 1 + in_.u8() % (s_.nDrift - degree + 1) : 0;
        const uint8_t noise = in_.u8();
        const double w = in_.u8() % 4 == 0 ? weight() : 1.0;
        for (int32_t k = 0; k < count; ++k) {
            Descriptor d;
            // Steps of three mix the order in which stations are visited: seven stations come as
            // 0, 3, 6, 2, 5, 1, 4.
            const int32_t station = (k * 3) % stations;
            // A station beyond the gravity unknowns becomes one of known gravity, which ties the
            // network to a fixed level.
            d.gravityIndex = station < s_.nGravity ? station + 1 : 0;
            d.fixedGravity = 9.8 + 0.001 * station;
            d.offsetIndex = meter;
            d.scaleIndex = scale;
            d.driftIndex = drift;
            d.driftDegree = degree;
            d.time = 0.35 * k;
            // Adds a repeatable error of at most 16e-6. With noise 5 and k = 3, 20 % 17 leaves 3,
            // so the error is 3e-6.
            d.reading = 9.3 + 0.001 * station + 1e-6 * ((noise * (k + 1)) % 17);
            d.weight = w;
            addReading(d, false);
        }
    }

    void replayLastIteration() {
        const std::vector<Descriptor>& list = last_.empty() ? current_ : last_;
        // addReading() appends to current_, which may be the very list chosen above. Looping over
        // it directly would use iterators that the append can invalidate.
        const std::vector<Descriptor> copy = list;
        for (const Descriptor& d : copy) addReading(d, false);
    }

    void datum() {
        begin("TAVRES");
        int32_t m = 0;
        std::vector<int32_t> list;
        const uint8_t pick = in_.u8() % 8;
        // Six of eight picks give the usual datum over all gravity unknowns. Pick 6 gives a list
        // that may hold duplicates and indices out of range, and pick 7 a count of zero or less.
        if (pick < 6) {
            for (int32_t i = 1; i <= s_.nGravity; ++i) list.push_back(i);
            m = static_cast<int32_t>(list.size());
        } else if (pick == 6) {
            m = static_cast<int32_t>(in_.u8() % (s_.n + 3)) - 1;
            for (int32_t k = 0; k < m; ++k) list.push_back(index(static_cast<int32_t>(s_.n)));
        } else {
            const int32_t special[] = {-1, 0, kIntMin, -5};
            m = special[in_.u8() % 4];
        }
        Ints indexList("indexList", m, 0);
        // Bounded by the array and not by m, because a negative m gives an empty array and an
        // empty list.
        for (int64_t k = 0; k < indexList.length(); ++k) indexList[k] = list[k];
        Reals coefficients("coefficients", m, kUnsetReal);
        const std::vector<double> coefficientsBefore = coefficients.snapshot();
        const Snapshot s = snapshot();
        int32_t code = kUnsetInt;
        TAVRES(&m, unknowns_->data(), indexList.data(), coefficients.data(), matrix_->data(), &code);
        checkGuards();
        indexList.checkGuards();
        coefficients.checkGuards();
        int32_t expected = 0;
        bool matrixMayChange = false;
        // Row number, from 1, that the first new datum row would take. With maxIndex 4 and no
        // earlier datum row it is 5.
        const int64_t row = s_.maxIndex + s_.constraints + 1;
        bool badIndex = false;
        for (int32_t i : list)
            if (i < 1 || i > s_.maxIndex) badIndex = true;
        if (stored(&expected)) {
            coefficients.requireUnchanged(coefficientsBefore);
            return refusedAsStored(code, expected, s);
        }
        // The order matters here too: a missing first row is reported as 20 before a bad index is
        // reported as 15, while a missing second row is found only after the indices have passed.
        if (s_.state != 2) {
            expected = 3;
        } else if (m < 1) {
            expected = 15;
        } else if (row > s_.nMax) {
            expected = 20;
        } else if (badIndex) {
            expected = 15;
        } else if (s_.nScale > 0 && row + 1 > s_.nMax) {
            expected = 20;
            matrixMayChange = true;  // the level row stays
        } else {
            matrixMayChange = true;
        }
        expectCode(code, expected);
        unknowns_->requireUnchanged(s.unknowns);
        rhs_->requireUnchanged(s.rhs);
        driftPowers_->requireUnchanged(s.driftPowers);
        if (!matrixMayChange) matrix_->requireUnchanged(s.matrix);
        // Uses the state from before the call, so it must stand above the update below. Only a
        // call refused for its order promises untouched coefficients; later refusals may have
        // written some.
        if (s_.state > relgrav::kErrorBase || s_.state != 2) coefficients.requireUnchanged(coefficientsBefore);
        if (matrixMayChange) {
            // A border row lives in rows maxIndex+1.. of the triangle: nothing
            // of the normal block and nothing past the last row changes.
            const int64_t rows = row + (s_.nScale > 0 ? 1 : 0);
            // With maxIndex 4 and scale unknowns the rows are 5 and 6, so elements from 21 on must
            // be unchanged, and so must the first 10, which hold the normal block.
            matrix_->requireUnchanged(s.matrix, rows * (rows + 1) / 2);
            for (int64_t p = 0; p < s_.maxIndex * (s_.maxIndex + 1) / 2; ++p)
                if (!sameBits((*matrix_)[p], s.matrix[p])) broken("a datum row changed the normal block");
        }
        if (expected == 0) {
            s_.state = 3;
            s_.constraints += s_.nScale > 0 ? 2 : 1;
        } else if (s_.state <= relgrav::kErrorBase) {
            lock(expected);
        }
    }

    void solve() {
        begin("TAVLOE");
        // The work arrays get exactly the order of the bordered system, the result arrays only the
        // number of unknowns. Before the first reading all of them are empty.
        const int64_t order = s_.maxIndex + s_.constraints;
        Reals increments("increments", s_.maxIndex, kUnsetReal);
        Reals stdDevs("stdDevs", s_.maxIndex, kUnsetReal);
        Reals work("work", order, kUnsetReal);
        Ints pivotUsed("pivotUsed", order, kUnsetInt);
        const std::vector<double> incrementsBefore = increments.snapshot();
        const std::vector<double> stdDevsBefore = stdDevs.snapshot();
        const std::vector<double> workBefore = work.snapshot();
        const std::vector<int32_t> pivotsBefore = pivotUsed.snapshot();
        const Snapshot s = snapshot();
        int32_t unknownCount = kUnsetInt, constraintCount = kUnsetInt, readingCount = kUnsetInt;
        int32_t code = kUnsetInt, failStep = kUnsetInt;
        double sumWvv = kUnsetReal, sigma0 = kUnsetReal;
        TAVLOE(&unknownCount, &constraintCount, &readingCount, matrix_->data(), increments.data(),
               stdDevs.data(), unknowns_->data(), rhs_->data(), work.data(), pivotUsed.data(),
               driftPowers_->data(), &sumWvv, &sigma0, &code, &failStep);
        checkGuards();
        increments.checkGuards();
        stdDevs.checkGuards();
        work.checkGuards();
        pivotUsed.checkGuards();

        int32_t expected = 0;
        bool gated = true;  // refused before the kernel was asked
        if (stored(&expected)) {
            if (unknownCount != kUnsetInt || constraintCount != kUnsetInt ||
                readingCount != kUnsetInt || failStep != kUnsetInt || !sameBits(sumWvv, kUnsetReal) ||
                !sameBits(sigma0, kUnsetReal))
                broken("output written while an error is stored");
            increments.requireUnchanged(incrementsBefore);
            stdDevs.requireUnchanged(stdDevsBefore);
            work.requireUnchanged(workBefore);
            pivotUsed.requireUnchanged(pivotsBefore);
            return refusedAsStored(code, expected, s);
        }
        if (s_.state != 2 && s_.state != 3) {
            expected = 4;
        } else {
            // From here on the counts are written even if the solve is then refused, which the
            // check of the three counts relies on.
            gated = false;
            // At least as many readings as unknowns are needed, and fewer datum rows than
            // unknowns: two unknowns with the two rows of a scaled datum give 20.
            if (s_.readings < s_.maxIndex) expected = 5;
            else if (s_.maxIndex > 0 && s_.constraints >= s_.maxIndex) expected = 20;
        }
        // Code 6 is accepted only where nothing else was predicted; in place of 4, 5 or 20 it
        // still fails the comparison.
        if (!gated && expected == 0 && code == 6) expected = 6;  // numerical: not predicted
        expectCode(code, expected);

        rhs_->requireUnchanged(s.rhs);
        driftPowers_->requireUnchanged(s.driftPowers);
        if (gated) {
            if (unknownCount != kUnsetInt || constraintCount != kUnsetInt || readingCount != kUnsetInt)
                broken("counts written by a refused call");
        } else if (unknownCount != s_.maxIndex || constraintCount != s_.constraints ||
                   readingCount != s_.readings) {
            broken("counts differ from the readings and datum rows accepted");
        }
        if (expected != 6 && failStep != kUnsetInt) broken("failStep written without code 6");
        if (expected != 0) {
            if (!sameBits(sumWvv, kUnsetReal) || !sameBits(sigma0, kUnsetReal))
                broken("sumWvv or sigma0 written by a failed solve");
            unknowns_->requireUnchanged(s.unknowns);
            increments.requireUnchanged(incrementsBefore);
            stdDevs.requireUnchanged(stdDevsBefore);
            if (expected == 6) {
                if (failStep < 1 || failStep > order) broken("failStep outside the steps of the inversion");
                // A failed inversion may leave its own triangle half transformed, but nothing
                // beyond it. With the other codes no work has begun, so matrix and work arrays
                // must be intact.
                matrix_->requireUnchanged(s.matrix, order * (order + 1) / 2);
            } else {
                matrix_->requireUnchanged(s.matrix);
                work.requireUnchanged(workBefore);
                pivotUsed.requireUnchanged(pivotsBefore);
            }
            if (s_.state <= relgrav::kErrorBase) lock(expected);
            return;
        }
        // Success: only the solved leading part of the arrays is written.
        matrix_->requireUnchanged(s.matrix, order * (order + 1) / 2);
        // Unknowns above the highest one read by any accepted reading take no part in the solve
        // and keep their values.
        unknowns_->requireUnchanged(s.unknowns, s_.maxIndex);
        for (int64_t i = 0; i < s_.maxIndex; ++i)
            if (!sameValue((*unknowns_)[i], s.unknowns[i] + increments[i]))
                broken("an unknown is not its old value plus its increment");
        // A host's NaN or infinity in an unknown that no accepted reading reads
        // stays: the datum row (or nothing) determines its increment, and NaN
        // plus a number is NaN.
        if (s_.realistic) {
            for (int64_t i = 0; i < s_.maxIndex; ++i) {
                if (!std::isnan((*unknowns_)[i])) continue;
                // A value that was finite before must not become NaN. If it was not finite, a NaN
                // counts as a fault only when an accepted reading uses this unknown; i + 1
                // converts to the 1-based numbering.
                bool read = std::isfinite(s.unknowns[i]);
                for (const Descriptor& d : current_) read = read || readsUnknown(d, i + 1);
                if (read) broken("NaN in the unknowns after readings of realistic size");
            }
        }
        s_.state = 4;
    }

    void analyse() {
        begin("TAVANA");
        Descriptor d;
        const uint8_t pick = in_.u8();
        // Most picks analyse a reading that was really accepted, so the successful path is reached
        // often; picks with remainder 1 modulo 8 change its weight to test code 9.
        if (!current_.empty() && pick % 4 != 0) {
            d = current_[pick % current_.size()];
            if (pick % 8 == 1) d.weight = weight();
        } else {
            d = freshDescriptor();
        }
        double out[6] = {kUnsetReal, kUnsetReal, kUnsetReal, kUnsetReal, kUnsetReal, kUnsetReal};
        const Snapshot s = snapshot();
        int32_t code = kUnsetInt;
        TAVANA(&d.gravityIndex, &d.offsetIndex, &d.scaleIndex, &d.driftIndex, &d.driftDegree,
               &d.fixedGravity, &d.time, &d.reading, &d.weight, driftPowers_->data(),
               unknowns_->data(), matrix_->data(), &out[0], &out[1], &out[2], &out[3], &out[4],
               &out[5], &code);
        checkGuards();
        int32_t expected = 0;
        if (stored(&expected)) {
            for (double v : out)
                if (!sameBits(v, kUnsetReal)) broken("output written while an error is stored");
            return refusedAsStored(code, expected, s);
        }
        if (s_.state != 4) {
            expected = 8;
        } else if ((expected = validation(d)) != 0) {
        } else if (!(d.weight >= 1e-20)) {
            // Unlike TAVAVA, this call tests the weight alone: readings or unknowns that are not
            // finite, and an infinite weight, are not refused.
            expected = 9;
        } else if (rowTop(d) > s_.maxIndex) {
            expected = 15;
        }
        expectCode(code, expected);
        unknowns_->requireUnchanged(s.unknowns);
        rhs_->requireUnchanged(s.rhs);
        matrix_->requireUnchanged(s.matrix);
        if (expected == 0 || expected == 9 || expected == 15) {
            requireDriftPowers(s, d);
            if (expected != 0) {
                // Written as for a reading without cofactor: redundancy 1.
                const double w = d.weight, l = out[1];
                // The result is compared bit for bit, so the expression must keep its form and
                // order of operations, including the divisions by 1.0. A negative weight gives NaN
                // and a weight of -0.0 keeps its sign.
                const double normalized = w < 0.0 ? kNaN : (std::sqrt(w) * std::fabs(l)) / std::sqrt(1.0);
                const double error = -(l / 1.0);
                if (!sameBits(out[2], 1.0)) broken("refused analysis: redundancy is not 1");
                if (!sameValue(out[3], normalized)) broken("refused analysis: normalised residual");
                if (!sameValue(out[4], error)) broken("refused analysis: estimated error");
                // The product keeps the sign of zero: with out[1] = 2 the error is -2 and the
                // effect must be -0.0, not 0.0.
                if (!sameValue(out[5], 0.0 * error)) broken("refused analysis: gravity effect");
            }
            // Code 15 is stored, while code 9 leaves the adjustment in state 4, so another reading
            // can be analysed at once.
            if (expected == 15) lock(15);
            return;
        }
        driftPowers_->requireUnchanged(s.driftPowers);
        for (double v : out)
            if (!sameBits(v, kUnsetReal)) broken("output written by a refused analysis");
        if (s_.state <= relgrav::kErrorBase) lock(expected);
    }

    void model() {
        begin("TAVEDU");
        Descriptor d;
        const uint8_t pick = in_.u8();
        if (!current_.empty() && pick % 2) d = current_[pick % current_.size()];
        else d = freshDescriptor();
        // One element per unknown, filled with extreme values too, since the vector comes from the
        // host and must be left as it is.
        Reals vector("vector", s_.n, 0.0);
        for (int64_t i = 0; i < vector.length(); ++i) vector[i] = value();
        const std::vector<double> vectorBefore = vector.snapshot();
        const Snapshot s = snapshot();
        double result = kUnsetReal;
        int32_t code = kUnsetInt;
        TAVEDU(&d.gravityIndex, &d.offsetIndex, &d.scaleIndex, &d.driftIndex, &d.driftDegree,
               &d.fixedGravity, &d.time, unknowns_->data(), vector.data(), &result, &code);
        checkGuards();
        vector.checkGuards();
        int32_t expected = 0;
        if (stored(&expected)) {
            vector.requireUnchanged(vectorBefore);
            if (!sameBits(result, kUnsetReal)) broken("result written while an error is stored");
            return refusedAsStored(code, expected, s);
        }
        if (s_.state != 4) {
            expected = 7;
        } else {
            // TAVEDU takes no weight, so after the state only the indices can lead to a refusal
            // and code 9 cannot occur.
            expected = validation(d);
        }
        expectCode(code, expected);
        requireNothingChanged(s);
        vector.requireUnchanged(vectorBefore);
        if (expected != 0) {
            if (!sameBits(result, kUnsetReal)) broken("result written by a refused call");
            if (s_.state <= relgrav::kErrorBase) lock(expected);
        }
    }

    Bytes in_;
    Shadow s_;
    std::unique_ptr<Reals> unknowns_, rhs_, matrix_;
    std::unique_ptr<Ints> driftPowers_;
    // current_ holds the readings accepted since the last restart, last_ those of the iteration
    // before. Both are emptied by an accepted TAVINI in mode 0 or 1.
    std::vector<Descriptor> current_, last_;
};

}  // namespace

void runProgram(const uint8_t* data, size_t size) {
    // Every input starts from the library as it is when loaded.
    relgrav::adjustment = relgrav::AdjustmentRecord{};
    // Both records are globals that survive from one input to the next in the same process.
    // Without the reset a failure could depend on earlier inputs and not be reproducible from its
    // own bytes.
    relgrav::kernel = relgrav::KernelRecord{};
    callNumber = 0;
    currentCall = "";
    tracing = std::getenv("RELGRAV_FUZZ_TRACE") != nullptr;
    Program program(Bytes(data, size));
    program.run();
}

}  // namespace relgrav_fuzz
