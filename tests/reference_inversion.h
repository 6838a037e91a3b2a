// The inversion in its plain step order: every step walks the whole packed
// triangle.  Kept here as the yardstick the library's blocked inversion must
// match bit for bit.
#ifndef RELGRAV_TESTS_REFERENCE_INVERSION_H
#define RELGRAV_TESTS_REFERENCE_INVERSION_H

#include <cmath>
#include <cstdint>

namespace relgrav_test {

inline int64_t refPacked(int64_t r, int64_t c) { return r * (r - 1) / 2 + c; }
inline int64_t refSymmetric(int64_t i, int64_t j) { return i >= j ? refPacked(i, j) : refPacked(j, i); }

inline void referenceInversion(int32_t order, double* matrix, double* work, int32_t* pivotUsed,
                               int32_t* failFlag, int32_t* failStep) {
    const int64_t m = order;
    if (m <= 0) {
        *failFlag = 0;
        return;
    }
    double* a = matrix - 1;
    double* w = work - 1;
    int32_t* used = pivotUsed - 1;
    for (int64_t i = 1; i <= m; ++i) {
        used[i] = 0;
        for (int64_t j = 1; j <= i; ++j) a[refPacked(i, j)] = -a[refPacked(i, j)];
    }
    double product = 1.0;
    int32_t scaleCount = 0;
    for (int64_t s = 1; s <= m; ++s) {
        int64_t p = 0;
        double d = 0.0;
        for (int64_t j = 1; j <= m; ++j) {
            if (used[j] == 0 && std::fabs(a[refPacked(j, j)]) > std::fabs(d)) {
                p = j;
                d = a[refPacked(j, j)];
            }
        }
        if (p == 0) {
            *failFlag = 1;
            *failStep = static_cast<int32_t>(s);
            return;
        }
        used[p] = 1;
        for (int64_t j = 1; j <= m; ++j) w[j] = a[refSymmetric(j, p)];
        for (int64_t r = 1; r <= m; ++r) {
            if (r == p) continue;
            const double f = -(w[r] / d);
            for (int64_t c = r; c <= m; ++c) {
                if (c == p) continue;
                const int64_t pos = refPacked(c, r);
                a[pos] = f * w[c] + a[pos];
            }
            if (r < p) a[refPacked(p, r)] = f;
            else a[refPacked(r, p)] = -(a[refPacked(r, p)] / d);
        }
        a[refPacked(p, p)] = -(1.0 / d);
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

}  // namespace relgrav_test

#endif  // RELGRAV_TESTS_REFERENCE_INVERSION_H
