/*
 * Decimal text of doubles for the package's CSV tables.
 *
 * A table's float field is the value's shortest decimal text that reads back
 * to the same double, laid out as the interpreter's repr lays it out: fixed
 * notation for decimal exponents -4 to 15 ("0.0001", "978025.714", "123.0"),
 * otherwise one digit, the others after a point and a signed exponent of at
 * least two digits ("1e-05", "2.5e+16"); "inf" and "-inf" for the infinities
 * and an empty field for NaN (a station no reading controls).  The digits are
 * those of the shortest round trip, the nearest to the value where several
 * are as short: they are unique, so this text and repr agree to the byte.
 *
 * The interpreter converts about two million values a second; a national
 * network's covariance matrix alone has four million.  Here a value takes a
 * few tens of nanoseconds.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#  define SWEEPS_API __declspec(dllexport)
#else
#  define SWEEPS_API __attribute__((visibility("default")))
#endif

namespace {

// Longest field: a sign, 17 digits, a point and "e-308" (one more for
// the comma or newline after it).
constexpr int64_t longestField = 24;

char *writeField(double x, char *out)
{
    if (std::isnan(x))
        return out;
    if (std::isinf(x)) {
        if (x < 0)
            *out++ = '-';
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    // The shortest round trip in scientific form: [-]d[.ddd]e(+|-)XX[X].
    char sci[32];
    const std::to_chars_result r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    const char *p = sci;
    if (*p == '-')
        *out++ = *p++;
    char digits[20];
    int n = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.')
            digits[n++] = *p;
    ++p;
    const bool negative = *p++ == '-';
    int exponent = 0;
    for (; p < r.ptr; ++p)
        exponent = 10 * exponent + (*p - '0');
    if (negative)
        exponent = -exponent;

    if (exponent < -4 || exponent >= 16) {
        *out++ = digits[0];
        if (n > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, static_cast<size_t>(n - 1));
            out += n - 1;
        }
        *out++ = 'e';
        *out++ = negative ? '-' : '+';
        const int magnitude = negative ? -exponent : exponent;
        if (magnitude >= 100)
            *out++ = static_cast<char>('0' + magnitude / 100);
        *out++ = static_cast<char>('0' + magnitude / 10 % 10);
        *out++ = static_cast<char>('0' + magnitude % 10);
        return out;
    }
    if (exponent < 0) {                       // 0.000ddd
        *out++ = '0';
        *out++ = '.';
        for (int k = -1; k > exponent; --k)
            *out++ = '0';
        std::memcpy(out, digits, static_cast<size_t>(n));
        return out + n;
    }
    const int whole = exponent + 1;           // digits before the point
    if (n > whole) {
        std::memcpy(out, digits, static_cast<size_t>(whole));
        out += whole;
        *out++ = '.';
        std::memcpy(out, digits + whole, static_cast<size_t>(n - whole));
        return out + (n - whole);
    }
    std::memcpy(out, digits, static_cast<size_t>(n));
    out += n;
    for (int k = n; k < whole; ++k)
        *out++ = '0';
    *out++ = '.';
    *out++ = '0';
    return out;
}

}  // namespace

extern "C" {

// Room that count float fields need, a separator after each (-1 for a count
// whose room would not fit in 64 bits).
SWEEPS_API int64_t relgrav_float_field_room(int64_t count) noexcept
{
    if (count < 0 || count > INT64_MAX / (longestField + 1))
        return -1;
    return count * (longestField + 1);
}

// Kinds of a column of relgrav_csv_lines.
enum ColumnKind : int32_t {
    floatColumn = 0,     // values[r * stride]
    textColumn = 1,      // the r-th field of the column's texts
    indexedColumn = 2,   // the index[r * stride]-th field of the column's texts
};

// CSV lines of rows rows, a field of each of the columns columns a line,
// comma-separated, each line ended by a newline, into text[0 .. capacity-1].
// Column c is of kind kinds[c]:
//   float:   floats[c] points at its first value, strides[c] apart;
//   text:    texts[c] holds textLengths[c] bytes, each field followed by one
//            byte (a newline); field f runs from fieldStarts[c][f] to one
//            byte before fieldStarts[c][f + 1], and row r holds field r
//            (rows + 1 starts);
//   indexed: as text, with fieldCounts[c] fields (fieldCounts[c] + 1
//            starts), and row r holds field indices[c][r * strides[c]].
// A text field is written as it is: quoting is the caller's.  Returns the
// length written, or -1 when an argument is out of range (a kind, a field
// outside its texts, an index outside its fields) or the room left is less
// than a field may take (a text field's bytes and its separator, for a float
// the room relgrav_float_field_room gives one); text may then be partly
// written, never past capacity.
SWEEPS_API int64_t relgrav_csv_lines(
    int64_t rows, int32_t columns, const int32_t *kinds, const double *const *floats,
    const int64_t *strides, const char *const *texts, const int64_t *textLengths,
    const int64_t *const *fieldStarts, const int64_t *fieldCounts, const int32_t *const *indices,
    char *text, int64_t capacity) noexcept
{
    if (rows < 0 || columns < 1)
        return -1;
    char *out = text;
    const char *const limit = text + capacity;
    for (int64_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < columns; ++c) {
            if (kinds[c] == floatColumn) {
                if (limit - out < longestField + 1)
                    return -1;
                out = writeField(floats[c][r * strides[c]], out);
            } else {
                int64_t f = r;
                if (kinds[c] == indexedColumn) {
                    f = indices[c][r * strides[c]];
                    if (f < 0 || f >= fieldCounts[c])
                        return -1;
                } else if (kinds[c] != textColumn) {
                    return -1;
                }
                const int64_t begin = fieldStarts[c][f];
                const int64_t end = fieldStarts[c][f + 1] - 1;
                if (begin < 0 || end < begin || end >= textLengths[c] || limit - out < end - begin + 1)
                    return -1;
                std::memcpy(out, texts[c] + begin, static_cast<size_t>(end - begin));
                out += end - begin;
            }
            *out++ = c + 1 == columns ? '\n' : ',';
        }
    }
    return out - text;
}

}  // extern "C"
