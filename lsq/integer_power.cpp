// x^k by repeated multiplication, shared by the reading model and the
// conversion of drift coefficients between kernel and host units.
#include <cmath>
#include <cstdint>

#include "lsq.h"

namespace relgrav {

double integerPower(double x, int32_t k) {
    if (k <= 0) return 1.0;
    double product = x;
    for (int64_t factors = 1; factors < k; ++factors) {
        if (std::isnan(product)) return product;
        if (product == 0.0 || std::isinf(product) || std::fabs(x) == 1.0) {
            // Further factors change only the sign, and only when x < 0.
            const int64_t remaining = static_cast<int64_t>(k) - factors;
            if (std::signbit(x) && (remaining % 2 == 1)) product = -product;
            return product;
        }
        product = product * x;
    }
    return product;
}

}  // namespace relgrav
