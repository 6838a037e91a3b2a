// AVX2 kernels of the blocked inversion.  This file alone is built for AVX2;
// the inversion calls it only when the processor reports AVX2.  Separate
// multiplies and adds (no FMA), so the bits are those of the baseline.
#include "l2invp_kernels.h"
#include "l2invp_lanes256.h"

namespace relgrav {
namespace inversion {

const Kernels wideKernels = kernelsFor<Lanes256, 2>();

}  // namespace inversion
}  // namespace relgrav
