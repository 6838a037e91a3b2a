// L2MXVS: product of a packed symmetric matrix with a vector, and the scalar
// product of the vector with that product.
#include <cstdint>

#include "lsq.h"

namespace relgrav {

void L2MXVS(const int32_t* order, const double* matrix, const double* vector, double* product,
            double* dot) {
    const int64_t n = *order;
    *dot = 0.0;
    for (int64_t i = 1; i <= n; ++i) {
        double y = 0.0;
        const double* row = matrix + packedPosition(i, 1) - 1;
        for (int64_t j = 1; j <= i; ++j) y = row[j - 1] * vector[j - 1] + y;
        for (int64_t j = i + 1; j <= n; ++j) y = matrix[packedPosition(j, i) - 1] * vector[j - 1] + y;
        product[i - 1] = y;
        *dot = product[i - 1] * vector[i - 1] + *dot;
    }
}

}  // namespace relgrav
