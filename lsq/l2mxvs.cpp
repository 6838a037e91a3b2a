// L2MXVS: product of a packed symmetric matrix with a vector, and the scalar
// product of the vector with that product.
//
// Each y(i) is the row part a(i, 1..i) x(1..i), then the column part
// a(i+1..n, i) x(i+1..n), summed in that order.  Read column by column, the
// lower triangle packed by rows puts every term of a column part on another
// row (and page): at order 8000 that is 32 million scattered loads.  So the
// triangle is read once, row by row: row i gives y(i) its row part and each
// earlier y(j) its next column term, a(i, j) x(i).  Every y(j) still takes
// its terms in the same order (its own row first, then the rows below it in
// turn), so the bits are those of the column-by-column sums.
#include <cstdint>

#include "lsq.h"

namespace relgrav {
namespace {

bool overlap(const double* p, int64_t pLength, const double* q, int64_t qLength) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(q);
    return a < b + static_cast<uintptr_t>(qLength) * sizeof(double) &&
           b < a + static_cast<uintptr_t>(pLength) * sizeof(double);
}

// The sums column by column, for a product that shares storage with an input:
// each y(i) is written only once it is complete.
void columnByColumn(int64_t n, const double* matrix, const double* vector, double* product, double* dot) {
    for (int64_t i = 1; i <= n; ++i) {
        double y = 0.0;
        const double* row = matrix + packedPosition(i, 1) - 1;
        for (int64_t j = 1; j <= i; ++j) y = row[j - 1] * vector[j - 1] + y;
        for (int64_t j = i + 1; j <= n; ++j) y = matrix[packedPosition(j, i) - 1] * vector[j - 1] + y;
        product[i - 1] = y;
        *dot = product[i - 1] * vector[i - 1] + *dot;
    }
}

void rowByRow(int64_t n, const double* __restrict__ matrix, const double* __restrict__ vector,
              double* __restrict__ product, double* dot) {
    for (int64_t i = 0; i < n; ++i) {
        const double* __restrict__ row = matrix + i * (i + 1) / 2;
        double y = 0.0;
        for (int64_t j = 0; j <= i; ++j) y = row[j] * vector[j] + y;
        const double xi = vector[i];
        for (int64_t j = 0; j < i; ++j) product[j] = row[j] * xi + product[j];
        product[i] = y;
    }
    for (int64_t i = 0; i < n; ++i) *dot = product[i] * vector[i] + *dot;
}

}  // namespace

void L2MXVS(const int32_t* order, const double* matrix, const double* vector, double* product,
            double* dot) {
    const int64_t n = *order;
    *dot = 0.0;
    if (n <= 0) return;
    const int64_t stored = n * (n + 1) / 2;
    if (overlap(product, n, vector, n) || overlap(product, n, matrix, stored) || overlap(dot, 1, product, n) ||
        overlap(dot, 1, vector, n) || overlap(dot, 1, matrix, stored))
        return columnByColumn(n, matrix, vector, product, dot);
    rowByRow(n, matrix, vector, product, dot);
}

}  // namespace relgrav
