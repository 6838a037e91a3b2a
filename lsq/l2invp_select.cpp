// Which kernels of the inversion this processor runs.  Built for the baseline
// instruction set, like every file but the kernels it chooses between.
#include <cstdint>

#include "l2invp_blocked.h"

#if defined(RELGRAV_WIDE_KERNELS) || defined(RELGRAV_AVX512_KERNELS)
#include <cpuid.h>
#endif

namespace relgrav {
namespace inversion {

#if defined(RELGRAV_WIDE_KERNELS) || defined(RELGRAV_AVX512_KERNELS)
namespace {

enum : uint32_t { kAvx2 = 1, kAvx512 = 2 };

// The instruction set alone is not enough: the operating system must also
// save the wider registers on a context switch, which XCR0 shows (bits 1 and 2
// for the 128- and 256-bit state, bits 5 to 7 for the 512-bit state and the
// mask registers).
uint32_t processorLevels() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return 0;
    const bool osxsave = ((c >> 27) & 1u) != 0;
    const bool avx = ((c >> 28) & 1u) != 0;
    if (!osxsave || !avx) return 0;
    unsigned xcr0 = 0, xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0u));
    if ((xcr0 & 0x06u) != 0x06u) return 0;
    if (__get_cpuid_max(0, nullptr) < 7) return 0;
    __cpuid_count(7, 0, a, b, c, d);
    uint32_t found = 0;
    if (((b >> 5) & 1u) != 0) found |= kAvx2;
    if (((b >> 16) & 1u) != 0 && (xcr0 & 0xE6u) == 0xE6u) found |= kAvx512;
    return found;
}

uint32_t levels() {
    static const uint32_t found = processorLevels();
    return found;
}

}  // namespace
#endif

bool kernelsAvailable(int32_t choice) {
#if defined(RELGRAV_WIDE_KERNELS)
    if (choice == 2) return (levels() & kAvx2) != 0;
#endif
#if defined(RELGRAV_AVX512_KERNELS)
    if (choice == 3) return (levels() & kAvx512) != 0;
#endif
    return choice == 1;
}

const Kernels& selectKernels() {
#if defined(RELGRAV_AVX512_KERNELS)
    if ((kernelChoice == 0 || kernelChoice == 3) && kernelsAvailable(3)) return avx512Kernels;
#endif
#if defined(RELGRAV_WIDE_KERNELS)
    if ((kernelChoice == 0 || kernelChoice == 2) && kernelsAvailable(2)) return wideKernels;
#endif
    return baselineKernels;
}

}  // namespace inversion
}  // namespace relgrav
