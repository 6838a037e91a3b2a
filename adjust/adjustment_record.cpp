// The one adjustment record of the process.
#include "adjust.h"

namespace relgrav {

AdjustmentRecord adjustment = {};

}  // namespace relgrav
