// The inversion in its plain step order: every step walks the whole packed
// triangle.  Kept here as the yardstick the library's blocked inversion must
// match bit for bit, with the test matrices and the comparison that the
// inversion tests share.
#ifndef RELGRAV_TESTS_REFERENCE_INVERSION_H
#define RELGRAV_TESTS_REFERENCE_INVERSION_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lsq/lsq.h"

namespace relgrav_test {

inline int64_t refPacked(int64_t r, int64_t c) { return r * (r - 1) / 2 + c; }
inline int64_t refSymmetric(int64_t i, int64_t j) { return i >= j ? refPacked(i, j) : refPacked(j, i); }

// pivotOrder, when given, receives the pivot index of every step taken.
inline void referenceInversion(int32_t order, double* matrix, double* work, int32_t* pivotUsed,
                               int32_t* failFlag, int32_t* failStep,
                               std::vector<int64_t>* pivotOrder = nullptr) {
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
        if (pivotOrder) pivotOrder->push_back(p);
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

enum class Kind { Definite, Bordered, NoPivotMidway, ProductMidway, Tied };

inline const char* name(Kind k) {
    switch (k) {
        case Kind::Definite: return "definite";
        case Kind::Bordered: return "bordered";
        case Kind::NoPivotMidway: return "no-pivot";
        case Kind::ProductMidway: return "product";
        case Kind::Tied: return "tied";
    }
    return "?";
}

// Packed matrices (1-based positions r(r-1)/2 + c stored from index 0).
inline std::vector<double> makeMatrix(Kind kind, int32_t m, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> a(static_cast<size_t>(m) * (m + 1) / 2, 0.0);
    auto at = [&](int64_t r, int64_t c) -> double& { return a[refPacked(r, c) - 1]; };
    switch (kind) {
        case Kind::Definite:
            // Diagonally dominant with a spread of diagonal sizes, so the
            // pivots come in no simple order.
            for (int64_t r = 1; r <= m; ++r) {
                for (int64_t c = 1; c < r; ++c) at(r, c) = u(rng);
                at(r, r) = m + 2.0 + m * std::fabs(u(rng));
            }
            break;
        case Kind::Bordered: {
            // Normal equations of height differences in a free network (one
            // datum defect per part), bordered by one constraint row per part
            // with its zero diagonal.
            const int32_t borders = m >= 8 ? 2 : 1;
            const int32_t n = m - borders;
            std::uniform_int_distribution<int32_t> pick(1, n > 0 ? n : 1);
            auto part = [&](int64_t i) { return borders == 2 && i > n / 2 ? 1 : 0; };
            auto observe = [&](int64_t i, int64_t j, double w) {
                if (i == j) return;
                if (i < j) std::swap(i, j);
                at(i, i) += w;
                at(j, j) += w;
                at(i, j) -= w;
            };
            for (int64_t i = 1; i < n; ++i)
                if (part(i) == part(i + 1)) observe(i + 1, i, 1.0 + std::fabs(u(rng)));
            for (int64_t e = 0; e < 3 * n; ++e) {
                int64_t i = pick(rng), j = pick(rng);
                if (part(i) == part(j)) observe(i, j, 0.5 + std::fabs(u(rng)));
            }
            for (int32_t b = 0; b < borders; ++b)
                for (int64_t i = 1; i <= n; ++i)
                    if (part(i) == b) at(n + 1 + b, i) = 1.0 + 0.25 * u(rng);
            break;
        }
        case Kind::NoPivotMidway:
            // Every second index has an empty row and column: after the
            // others are used up no diagonal element is left.
            for (int64_t r = 1; r <= m; r += 2) {
                for (int64_t c = 1; c < r; c += 2) at(r, c) = u(rng);
                at(r, r) = m + 2.0 + std::fabs(u(rng));
            }
            break;
        case Kind::ProductMidway: {
            // Two huge pivots push the running product through its scaling,
            // then pivots below one bring it under the threshold about
            // half-way.
            const int64_t half = (m + 1) / 2;
            const double small = std::pow(10.0, -(19.5 + (m >= 2 ? 50.0 : 0.0)) / half);
            for (int64_t r = 1; r <= m; ++r) {
                for (int64_t c = 1; c < r; ++c) at(r, c) = 1e-3 * small * u(rng) / m;
                at(r, r) = small * (1.0 + 0.01 * u(rng));
            }
            if (m >= 2) {
                at(1, 1) = 1e25;
                at(m, m) = -1e25;
            }
            break;
        }
        case Kind::Tied:
            // Diagonal elements of equal magnitude and either sign, coupled in
            // pairs: every search meets ties, also across the parts of a
            // search shared by threads, and must take the first index.
            for (int64_t r = 1; r <= m; ++r) {
                at(r, r) = r % 3 == 0 ? -2.0 : 2.0;
                if (r % 2 == 0) at(r, r - 1) = 1.0;
            }
            break;
    }
    return a;
}

struct Outcome {
    std::vector<double> matrix;
    std::vector<int32_t> used;
    int32_t flag = -1, step = -1;
};

inline Outcome reference(const std::vector<double>& a, int32_t m) {
    Outcome o{a, std::vector<int32_t>(m, -7)};
    std::vector<double> work(m);
    relgrav_test::referenceInversion(m, o.matrix.data(), work.data(), o.used.data(), &o.flag, &o.step);
    return o;
}

inline Outcome library(const std::vector<double>& a, int32_t m) {
    Outcome o{a, std::vector<int32_t>(m, -7)};
    std::vector<double> work(m);
    relgrav::L2INVP(&m, o.matrix.data(), work.data(), o.used.data(), &o.flag, &o.step);
    return o;
}

inline void expectSame(const Outcome& want, const Outcome& got, const std::string& where) {
    EXPECT_EQ(want.flag, got.flag) << where;
    EXPECT_EQ(want.step, got.step) << where;
    EXPECT_EQ(want.used, got.used) << where;
    ASSERT_EQ(want.matrix.size(), got.matrix.size());
    if (std::memcmp(want.matrix.data(), got.matrix.data(), want.matrix.size() * sizeof(double)) != 0) {
        size_t first = 0;
        while (std::memcmp(&want.matrix[first], &got.matrix[first], sizeof(double)) == 0) ++first;
        ADD_FAILURE() << where << ": first differing position " << first << ": " << want.matrix[first]
                      << " against " << got.matrix[first];
    }
}

}  // namespace relgrav_test

#endif  // RELGRAV_TESTS_REFERENCE_INVERSION_H
