// The one kernel record of the process.
#include "lsq.h"

namespace relgrav {

KernelRecord kernel = {};

}  // namespace relgrav
