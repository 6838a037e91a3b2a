// The arithmetic every routine of the library computes in: IEEE round to
// nearest, subnormal numbers kept (no flush-to-zero, no denormals-are-zero)
// and every floating-point exception masked, whatever the calling thread has
// set.  A host built with a fast-math startup file, or one that traps on
// exceptions, would otherwise change the bits of the results or take a signal
// from the library's own rounding.
//
// On entry the guard reads the SSE control and status register and writes it
// only when its control bits differ; on exit it puts the caller's control bits
// back.  The status flags are left as the arithmetic leaves them: the flags the
// caller had stay set, and those the library's operations raised are added,
// as for the caller's own arithmetic.  Doubles are computed in SSE2 on every
// x86 target this library builds for (32-bit included), so the x87 control
// word plays no part.
#ifndef RELGRAV_LSQ_ARITHMETIC_MODE_H
#define RELGRAV_LSQ_ARITHMETIC_MODE_H

#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <xmmintrin.h>
#define RELGRAV_SSE_CONTROL 1
#else
#include <cfenv>
#endif

namespace relgrav {

#if defined(RELGRAV_SSE_CONTROL)
class ArithmeticMode {
  public:
    // Bits 6 to 15: denormals-are-zero, the six exception masks, rounding
    // control and flush-to-zero; bits 0 to 5 are the status flags.
    static constexpr uint32_t kControlBits = 0xFFC0u;
    // Every exception masked, round to nearest, no flushing.
    static constexpr uint32_t kLibraryControl = 0x1F80u;

    ArithmeticMode() noexcept : callerControl_(_mm_getcsr() & kControlBits) {
        if (callerControl_ != kLibraryControl) _mm_setcsr((_mm_getcsr() & ~kControlBits) | kLibraryControl);
    }
    ~ArithmeticMode() {
        if (callerControl_ != kLibraryControl) _mm_setcsr((_mm_getcsr() & ~kControlBits) | callerControl_);
    }
    ArithmeticMode(const ArithmeticMode&) = delete;
    ArithmeticMode& operator=(const ArithmeticMode&) = delete;

  private:
    uint32_t callerControl_;
};
#else
// Without SSE control only the rounding direction is under the library's hand.
class ArithmeticMode {
  public:
    ArithmeticMode() noexcept : callerRounding_(std::fegetround()) {
        if (callerRounding_ != FE_TONEAREST) std::fesetround(FE_TONEAREST);
    }
    ~ArithmeticMode() {
        if (callerRounding_ != FE_TONEAREST) std::fesetround(callerRounding_);
    }
    ArithmeticMode(const ArithmeticMode&) = delete;
    ArithmeticMode& operator=(const ArithmeticMode&) = delete;

  private:
    int callerRounding_;
};
#endif

}  // namespace relgrav

#endif  // RELGRAV_LSQ_ARITHMETIC_MODE_H
