// AVX-512 kernels of the blocked inversion.  This file alone is built for
// AVX-512F; the inversion calls it only when the processor reports it and the
// operating system saves the 512-bit registers.  Separate multiplies and adds
// (no FMA), so the bits are those of the baseline.  A vector of eight is one
// step of one panel chunk, a single aligned load with no shuffle; single
// units of four columns take 256-bit vectors.  Tiles of 16 rows (two panel
// chunks) by eight columns keep 16 sums in registers, and every factor loaded
// serves 16 rows: the factors of a one-thread pass come from the third-level
// cache, and 16 rows halve what each operation asks of it against eight.
// Rows short of four whole groups take tiles of eight rows by 24 columns.
#include "l2invp_kernels.h"
#include "l2invp_lanes512.h"

namespace relgrav {
namespace inversion {

const Kernels avx512Kernels = kernelsFor<Avx512Lanes, 6, 2, 2>();

}  // namespace inversion
}  // namespace relgrav
