// The AVX-512 sweep tile alone, on panels and rows of a chosen size, so that
// its rate can be read against the register-only peak apart from the rest of
// the sweep: with the factors of a few tiles (first-level cache), of a pass
// that stays in the second-level cache, or of a one-thread pass (third-level
// cache).  Built for AVX-512F with contraction off, as the library's kernels;
// called only when the processor has AVX-512.  The buffers come from the
// caller: this file, built for another instruction set, must hand the linker
// no shared inline code of the standard library.
#include <cstdint>

#include "lsq/l2invp_kernels.h"
#include "lsq/l2invp_lanes512.h"

namespace {
using relgrav::inversion::Avx512Lanes;
using relgrav::inversion::Event;
using relgrav::inversion::kChunk;
using relgrav::inversion::panelAt;

// Tiles of R rows by 4 * NC columns across `columns` columns of the rows,
// `repeats` times; one column event per tile when withEvent.  Returns the
// columns swept per repeat.
template <int R, int NC>
int64_t sweepTiles(double* const* rows, const double* f, const double* w, int64_t columns, int32_t steps,
                   int64_t repeats, bool withEvent, int rowMode, int64_t rowStride) {
    const int64_t chunkStep = kChunk * steps;
    const Event event{steps / 2, 3, false};
    int64_t swept = 0;
    double* here[R];
    for (int q = 0; q < R; ++q) here[q] = rows[q];
    for (int64_t r = 0; r < repeats; ++r) {
        swept = 0;
        for (int64_t c = 0; c + 4 * NC <= columns; c += 4 * NC, swept += 4 * NC) {
            if (rowMode == 2)
                for (int q = 0; q < R; ++q) {
                    for (int l = 0; l < 4 * NC; l += 8) __builtin_prefetch(here[q] + c + 4 * NC + l, 1);
                    __builtin_prefetch(here[q] + c + 8 * NC - 1, 1);
                }
            relgrav::inversion::tile<Avx512Lanes, R, NC>(here, rowMode == 1 ? 0 : c, f + panelAt(c, chunkStep),
                                                          chunkStep, w, w, steps, &event, withEvent ? 1 : 0);
        }
        // Rows from far memory: eight rows further down the buffer.
        if (rowMode == 2)
            for (int q = 0; q < R; ++q) here[q] = rows[q] + (r + 1) % 32 * 8 * rowStride;
    }
    return swept;
}
}  // namespace

// shape 0: 8 rows by 24 columns; 1: 4 by 48; 2: 6 by 32; 3: 8 by 16; 4: 16
// by 8 (the one-thread sweep's tile); 5: 12 by 16.  rows: 16 rows of at least
// `columns` elements; f: the factors of `columns` columns for `steps` steps in
// panel chunks; w: two panel chunks of rows.  Returns the multiplies and adds
// done.  rowMode 0: the rows along the columns; 1: the same first columns of
// the rows for every tile; 2: the next rows of 272 rowStride apart (eight
// further for every repeat), prefetched a tile ahead, as the sweep does.
extern "C" double relgrav_bench_tile512(int shape, double* const* rows, const double* f, const double* w,
                                        int64_t columns, int32_t steps, int64_t repeats, int withEvent,
                                        int rowMode, int64_t rowStride) {
    const bool e = withEvent != 0;
    int64_t swept = 0, rowCount = 8;
    switch (shape) {
        case 1: swept = sweepTiles<4, 12>(rows, f, w, columns, steps, repeats, e, rowMode, rowStride); rowCount = 4; break;
        case 2: swept = sweepTiles<6, 8>(rows, f, w, columns, steps, repeats, e, rowMode, rowStride); rowCount = 6; break;
        case 3: swept = sweepTiles<8, 4>(rows, f, w, columns, steps, repeats, e, rowMode, rowStride); break;
        case 4: swept = sweepTiles<16, 2>(rows, f, w, columns, steps, repeats, e, rowMode, rowStride); rowCount = 16; break;
        case 5: swept = sweepTiles<12, 4>(rows, f, w, columns, steps, repeats, e, rowMode, rowStride); rowCount = 12; break;
        default: swept = sweepTiles<8, 6>(rows, f, w, columns, steps, repeats, e, rowMode, rowStride); break;
    }
    return 2.0 * static_cast<double>(swept * rowCount * steps * repeats);
}
