// L2INVP: in-place inverse of a packed symmetric matrix by Gauss-Jordan
// exchange with diagonal pivoting (pivots of either sign, largest magnitude
// first), with a scaled running product of the pivots as singularity test.
#include <cmath>
#include <cstdint>

#include "lsq.h"

namespace relgrav {

void L2INVP(const int32_t* order, double* matrix, double* work, int32_t* pivotUsed,
            int32_t* failFlag, int32_t* failStep) {
    const int64_t m = *order;
    if (m <= 0) {
        *failFlag = 0;
        return;
    }
    double* a = matrix - 1;  // 1-based packed positions
    double* w = work - 1;
    int32_t* used = pivotUsed - 1;
    for (int64_t i = 1; i <= m; ++i) {
        used[i] = 0;
        for (int64_t j = 1; j <= i; ++j) a[packedPosition(i, j)] = -a[packedPosition(i, j)];
    }
    double product = 1.0;
    int32_t scaleCount = 0;
    for (int64_t s = 1; s <= m; ++s) {
        int64_t p = 0;
        double d = 0.0;
        for (int64_t j = 1; j <= m; ++j) {
            if (used[j] == 0 && std::fabs(a[diagonalPosition(j)]) > std::fabs(d)) {
                p = j;
                d = a[diagonalPosition(j)];
            }
        }
        if (p == 0) {
            *failFlag = 1;
            *failStep = static_cast<int32_t>(s);
            return;
        }
        used[p] = 1;
        for (int64_t j = 1; j <= m; ++j) w[j] = a[symmetricPosition(j, p)];
        for (int64_t r = 1; r <= m; ++r) {
            if (r == p) continue;
            const double f = -(w[r] / d);
            for (int64_t c = r; c <= m; ++c) {
                if (c == p) continue;
                const int64_t pos = packedPosition(c, r);
                a[pos] = f * w[c] + a[pos];
            }
            if (r < p) a[packedPosition(p, r)] = f;
            else a[packedPosition(r, p)] = -(a[packedPosition(r, p)] / d);
        }
        a[diagonalPosition(p)] = -(1.0 / d);
        if (std::fabs(product) > 1e40) {
            product = product * 1e-20;
            scaleCount = scaleCount + 1;
        }
        product = d * product;
        if (std::fabs(product) < 1e-19) {
            for (; scaleCount > 0; --scaleCount) product = product * 1e20;
            if (std::fabs(product) < 1e-19) {
                *failFlag = 1;
                *failStep = static_cast<int32_t>(s);
                return;
            }
        }
    }
    *failFlag = 0;
}

}  // namespace relgrav
