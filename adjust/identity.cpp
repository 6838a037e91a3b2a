// The library's release and the inversion kernels built into it, as text kept
// in the file and never exported: a host reads them from the file itself
// (the Python package does, before it trusts a library it found) without
// calling into the library.  The text starts with a NUL so that it is found
// as a whole string and never as the tail of another one.
#include "relgrav/relgrav.h"

#define RELGRAV_TEXT_OF(value) #value
#define RELGRAV_TEXT(value) RELGRAV_TEXT_OF(value)

#if defined(RELGRAV_WIDE_KERNELS) && defined(RELGRAV_AVX512_KERNELS)
#define RELGRAV_KERNEL_NAMES "baseline,avx2,avx512"
#elif defined(RELGRAV_WIDE_KERNELS)
#define RELGRAV_KERNEL_NAMES "baseline,avx2"
#else
#define RELGRAV_KERNEL_NAMES "baseline"
#endif

namespace {

// Kept although nothing refers to it: the file is the place it is read from.
#if defined(__GNUC__)
__attribute__((used))
#endif
const char identity[] = "\0relgrav-library-identity version=" RELGRAV_VERSION_STRING
                        " abi=" RELGRAV_TEXT(RELGRAV_ABI_VERSION) " kernels=" RELGRAV_KERNEL_NAMES;

}  // namespace
