// The largest order whose packed triangle fits into a host's array.
#include <cmath>
#include <cstdint>

#include "lsq.h"

namespace relgrav {

// Exact for every int32 length: 8 * length + 1 stays below 2^53.
int32_t packedCapacity(int32_t packedLength) {
    const double t = 8.0 * static_cast<double>(packedLength) + 1.0;
    const int64_t s = static_cast<int64_t>(std::sqrt(t));
    return static_cast<int32_t>((s - 1) / 2);
}

}  // namespace relgrav
