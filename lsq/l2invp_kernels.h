// Kernels of the blocked inversion, written once over a lane type and
// instantiated per instruction set.  Each lane holds one matrix element, and
// every element receives f * w + a (a product, then a sum: no fused
// multiply-add) once per step in step order, so every lane width gives the
// same bits as the plain step order.
//
// Everything here has internal linkage: a translation unit built for a wider
// instruction set must not hand the linker a shared inline definition that a
// baseline caller could end up using.  For the same reason no standard
// library header is included.
#ifndef RELGRAV_LSQ_L2INVP_KERNELS_H
#define RELGRAV_LSQ_L2INVP_KERNELS_H

#include <cstdint>

#include "l2invp_blocked.h"

namespace relgrav {
namespace inversion {
namespace {

struct ScalarLanes {
    typedef double T;
    enum { n = 1 };
    static T load(const double* p) { return *p; }
    static void store(double* p, T v) { *p = v; }
    static T splat(double x) { return x; }
    static T mul(T a, T b) { return a * b; }
    static T add(T a, T b) { return a + b; }
    // v with lane `lane` replaced by x; v unchanged when lane is not one of its lanes.
    static T withLane(T v, int lane, double x) { return lane == 0 ? x : v; }
};

// The sweep and the column updates go in units of four columns (a tile's
// columns, a run of a column's indices: whole units, the first one of a run
// of several starting a panel chunk).  A lane type wider than a unit (eight
// lanes, a whole panel chunk) brings a narrower type, Half, for single units.
template <class L, bool Wide = (L::n > 4)>
struct NarrowOf {
    typedef L type;
};
template <class L>
struct NarrowOf<L, true> {
    typedef typename L::Half type;
};

// Units of four per vector.
template <class L>
struct Shape {
    enum { units = L::n > 4 ? L::n / 4 : 1 };
};

// Panel offset of lane x of a run of units whose first one starts a chunk
// (or of a single unit, x < 4): x / 8 chunks on, x % 8 lanes in.
inline int64_t laneAt(int x, int64_t chunkStep) { return x / kChunk * chunkStep + x % kChunk; }

inline int64_t smaller(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t larger(int64_t a, int64_t b) { return a > b ? a : b; }
inline int64_t rowStart(int64_t r) { return r * (r + 1) / 2; }  // 0-based packed row r

// A step whose pivot lies in a tile's rows or columns: at that step the
// elements of the pivot's row take the factors of their columns, those of the
// pivot's column the factors of their rows.
struct Event {
    int32_t step;
    int32_t lane;  // row of the tile (row event) or column of the tile
    bool row;
};

// Adds e to the `count` events, kept in step order; returns the new count.
inline int insertByStep(Event* events, int count, Event e) {
    int at = count++;
    while (at > 0 && events[at - 1].step > e.step) {
        events[at] = events[at - 1];
        --at;
    }
    events[at] = e;
    return count;
}

// First pivot at or after index i.
inline int32_t firstPivotFrom(const PivotsByIndex& s, int64_t i) {
    int32_t lo = 0, hi = s.count;
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (s.index[mid] < i) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// The events of the columns [first, first + n) of a tile added, in step
// order, to the `count` already in events; `from` is the first pivot at or
// after `first`, and is left at the first one after the tile.
inline int columnEvents(Event* events, int count, const PivotsByIndex& s, int32_t& from, int64_t first, int n) {
    for (; from < s.count && s.index[from] < first + n; ++from)
        count = insertByStep(events, count, Event{s.step[from], static_cast<int32_t>(s.index[from] - first), false});
    return count;
}

// The rows' factors that the pivot columns in [first, last) will take at
// their steps lie apart from the panel entries the steps read: fetch them as
// the rows start, before their tiles need them.
inline void fetchRowFactors(const double* fr, const PivotsByIndex& s, int64_t first, int64_t last) {
    for (int32_t i = firstPivotFrom(s, first); i < s.count && s.index[i] < last; ++i)
        __builtin_prefetch(fr + kChunk * s.step[i]);
}

// The events of the rows [first, first + n) of a tile, in step order.
inline int eventsOfRows(Event* events, const double* stepOf, int64_t first, int n) {
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const double k = stepOf[first + i];
        if (k >= 0.0) count = insertByStep(events, count, Event{static_cast<int32_t>(k), i, true});
    }
    return count;
}

// R rows (from the first lane of a panel chunk) by NC units of four
// columns: rows[q] + col is the first element of row q; w[laneAt(q) + 8k] is
// w_k of row q, fr[laneAt(q) + 8k] its factor f_k; f points at the factors
// of column col for step 0, col starting a panel chunk when NC > 1, so that
// f + laneAt(x) + 8k are those of column col + x.  Each factor vector is one
// load.
template <class L, int R, int NC>
inline void tile(double* const* rows, int64_t col, const double* f, int64_t chunkStep, const double* w,
                 const double* fr, int32_t steps, const Event* events, int eventCount) {
    static_assert(NC % Shape<L>::units == 0, "a tile holds whole vectors");
    constexpr int NV = 4 * NC / L::n;
    constexpr int64_t S = kChunk;
    typename L::T acc[R][NV];
#pragma GCC unroll 16
    for (int q = 0; q < R; ++q)
#pragma GCC unroll 16
        for (int e = 0; e < NV; ++e) acc[q][e] = L::load(rows[q] + col + e * L::n);
    int32_t k = 0;
    for (int ev = 0;; ++ev) {
        const int32_t stop = ev < eventCount ? events[ev].step + 1 : steps;
#pragma GCC unroll 2
        for (; k < stop; ++k) {
            typename L::T fv[NV];
#pragma GCC unroll 16
            for (int e = 0; e < NV; ++e) fv[e] = L::load(f + laneAt(e * L::n, chunkStep) + S * k);
#pragma GCC unroll 16
            for (int q = 0; q < R; ++q) {
                const typename L::T wq = L::splat(w[laneAt(q, chunkStep) + S * k]);
#pragma GCC unroll 16
                for (int e = 0; e < NV; ++e) acc[q][e] = L::add(L::mul(fv[e], wq), acc[q][e]);
            }
        }
        if (ev >= eventCount) break;
        const Event& e = events[ev];
        const int32_t at = e.step;
        if (e.row) {
            for (int q = 0; q < R; ++q)
                if (q == e.lane)
                    for (int v = 0; v < NV; ++v) acc[q][v] = L::load(f + laneAt(v * L::n, chunkStep) + S * at);
        } else {
            // Every vector of the row is offered the factor; only the one
            // holding the column takes it, so the sums stay in registers.
#pragma GCC unroll 16
            for (int q = 0; q < R; ++q) {
                const double x = fr[laneAt(q, chunkStep) + S * at];
#pragma GCC unroll 16
                for (int v = 0; v < NV; ++v) acc[q][v] = L::withLane(acc[q][v], e.lane - v * L::n, x);
            }
        }
    }
#pragma GCC unroll 16
    for (int q = 0; q < R; ++q)
#pragma GCC unroll 16
        for (int e = 0; e < NV; ++e) L::store(rows[q] + col + e * L::n, acc[q][e]);
}

// The triangle of a row group's own elements (j <= q < n, n up to four):
// rows[q] + r0 is the first of row q's, wg + q and fg + q point at row q's
// lanes for step 0.  Its events are those of its rows, in step order, since
// its columns are the same indices.  All its sums run side by side between
// the events (one after the other, each waited a step's add latency).  At
// the step of the pivot in row t, the pivot element becomes -(1 / d_k), the
// rest of row t the factors of their columns and the rest of column t the
// factors of their rows.
inline void diagonalTriangle(double* const* rows, int64_t r0, int n, const double* wg, const double* fg,
                             const Panels& P, const Event* events, int eventCount) {
    constexpr int64_t S = kChunk;
    double x[4][4] = {};
    for (int q = 0; q < n; ++q)
        for (int j = 0; j <= q; ++j) x[q][j] = rows[q][r0 + j];
    int32_t k = 0;
    for (int ev = 0;; ++ev) {
        const int32_t stop = ev < eventCount ? events[ev].step : P.steps;
        for (; k < stop; ++k)
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q)
#pragma GCC unroll 4
                for (int j = 0; j <= q; ++j)
                    if (q < n) x[q][j] = fg[j + S * k] * wg[q + S * k] + x[q][j];
        if (ev >= eventCount) break;
        const int t = events[ev].lane;
        for (int q = 0; q < n; ++q)
            for (int j = 0; j <= q; ++j) {
                if (q == t && j == t) x[q][j] = -(1.0 / P.pivotValue[k]);
                else if (q == t) x[q][j] = fg[j + S * k];
                else if (j == t) x[q][j] = fg[q + S * k];
                else x[q][j] = fg[j + S * k] * wg[q + S * k] + x[q][j];
            }
        ++k;
    }
    for (int q = 0; q < n; ++q)
        for (int j = 0; j <= q; ++j) rows[q][r0 + j] = x[q][j];
}

// Units [cFirst, full) of row group g (cFirst even), then, when the pass
// holds its diagonal unit, the triangle of the group's own elements.
template <class L, int NC>
void groupRows(double* a, int64_t m, const Panels& P, const PivotsByIndex& sorted, int64_t g, int64_t cFirst,
               int64_t full, bool diagonal) {
    typedef typename NarrowOf<L>::type N;
    constexpr int CV = Shape<L>::units;
    const int64_t chunkStep = kChunk * P.stride;
    const int32_t K = P.steps;
    const int64_t r0 = 4 * g;
    const double* wg = P.w + panelAt(r0, chunkStep);
    const double* fg = P.f + panelAt(r0, chunkStep);
    const int rowsHere = static_cast<int>(smaller(4, m - r0));
    double* rows[4];
    for (int q = 0; q < 4; ++q) rows[q] = a + rowStart(r0 + (q < rowsHere ? q : 0));
    Event rowEvents[4];
    const int rowEventCount = eventsOfRows(rowEvents, P.stepOf, r0, rowsHere);
    Event events[4 + 4 * NC];
    fetchRowFactors(fg, sorted, 4 * cFirst, 4 * full);
    int32_t from = firstPivotFrom(sorted, 4 * cFirst);
    if (rowsHere == 4) {
        int64_t c = cFirst;
        for (; c + NC <= full; c += NC) {
            // The rows of the next tile are on their way while this one computes.
            for (int q = 0; q < 4; ++q) {
                for (int l = 0; l < 4 * NC; l += 8) __builtin_prefetch(rows[q] + 4 * (c + NC) + l, 1);
                __builtin_prefetch(rows[q] + 4 * (c + 2 * NC) - 1, 1);
            }
            for (int i = 0; i < rowEventCount; ++i) events[i] = rowEvents[i];
            const int n = columnEvents(events, rowEventCount, sorted, from, 4 * c, 4 * NC);
            tile<L, 4, NC>(rows, 4 * c, P.f + panelAt(4 * c, chunkStep), chunkStep, wg, fg, K, events, n);
        }
        for (; c + CV <= full; c += CV) {
            for (int i = 0; i < rowEventCount; ++i) events[i] = rowEvents[i];
            const int n = columnEvents(events, rowEventCount, sorted, from, 4 * c, 4 * CV);
            tile<L, 4, CV>(rows, 4 * c, P.f + panelAt(4 * c, chunkStep), chunkStep, wg, fg, K, events, n);
        }
        for (; c < full; ++c) {
            for (int i = 0; i < rowEventCount; ++i) events[i] = rowEvents[i];
            const int n = columnEvents(events, rowEventCount, sorted, from, 4 * c, 4);
            tile<N, 4, 1>(rows, 4 * c, P.f + panelAt(4 * c, chunkStep), chunkStep, wg, fg, K, events, n);
        }
    } else {
        for (int q = 0; q < rowsHere; ++q) {
            Event own[1];
            const int ownCount = eventsOfRows(own, P.stepOf, r0 + q, 1);
            from = firstPivotFrom(sorted, 4 * cFirst);
            for (int64_t c = cFirst; c < full; ++c) {
                for (int i = 0; i < ownCount; ++i) events[i] = own[i];
                const int n = columnEvents(events, ownCount, sorted, from, 4 * c, 4);
                tile<N, 1, 1>(rows + q, 4 * c, P.f + panelAt(4 * c, chunkStep), chunkStep, wg + q, fg + q, K,
                              events, n);
            }
        }
    }
    if (diagonal) diagonalTriangle(rows, r0, rowsHere, wg, fg, P, rowEvents, rowEventCount);
}

// G whole row groups from g (g a multiple of G / 2: their rows start a panel
// chunk) over the units [c0, end) left of all their diagonals, c0 even, in
// tiles of 4G rows: each factor loaded serves all 4G rows.
template <class L, int NC, int G>
void rowsTogether(double* a, const Panels& P, const PivotsByIndex& sorted, int64_t g, int64_t c0, int64_t end) {
    constexpr int R = 4 * G;
    const int64_t chunkStep = kChunk * P.stride;
    const int64_t r0 = 4 * g;
    double* rows[R];
    for (int q = 0; q < R; ++q) rows[q] = a + rowStart(r0 + q);
    Event rowEvents[R];
    const int rowEventCount = eventsOfRows(rowEvents, P.stepOf, r0, R);
    Event events[R + 4 * NC];
    for (int q = 0; q < R; q += kChunk) fetchRowFactors(P.f + panelAt(r0 + q, chunkStep), sorted, 4 * c0, 4 * end);
    int32_t from = firstPivotFrom(sorted, 4 * c0);
    for (int64_t c = c0; c + NC <= end; c += NC) {
        for (int q = 0; q < R; ++q) {
            for (int l = 0; l < 4 * NC; l += 8) __builtin_prefetch(rows[q] + 4 * (c + NC) + l, 1);
            __builtin_prefetch(rows[q] + 4 * (c + 2 * NC) - 1, 1);
        }
        for (int i = 0; i < rowEventCount; ++i) events[i] = rowEvents[i];
        const int n = columnEvents(events, rowEventCount, sorted, from, 4 * c, 4 * NC);
        tile<L, R, NC>(rows, 4 * c, P.f + panelAt(4 * c, chunkStep), chunkStep, P.w + panelAt(r0, chunkStep),
                       P.f + panelAt(r0, chunkStep), P.steps, events, n);
    }
}

// Whether the G row groups from g are whole, start a panel chunk and lie
// within [., gLast), with at least a tile of TileUnits left of the first
// diagonal (full, in units).
template <int G, int TileUnits>
inline bool groupsWhole(int64_t m, int64_t g, int64_t gLast, int64_t c0, int64_t full) {
    return g % G == 0 && g + G - 1 < gLast && 4 * g + 4 * G <= m && full - c0 >= TileUnits;
}

// The G row groups from g over the pass [c0, c1): together in tiles of
// TileUnits up to the first group's diagonal, then each group its own
// remaining units and, when the pass holds it, its diagonal.
template <class L, int NC, int TileUnits, int G>
void groupsTogether(double* a, int64_t m, const Panels& P, const PivotsByIndex& sorted, int64_t g, int64_t c0,
                    int64_t c1) {
    const int64_t full = smaller(c1, g);
    const int64_t end = c0 + (full - c0) / TileUnits * TileUnits;
    rowsTogether<L, TileUnits, G>(a, P, sorted, g, c0, end);
    for (int64_t h = g; h < g + G; ++h) groupRows<L, NC>(a, m, P, sorted, h, end, smaller(c1, h), h < c1);
}

// Pairs: 1 = one row group per tile, 2 = two where both are whole and share
// a panel chunk.  QuadUnits > 0: four row groups (two panel chunks) per
// tile, tiles of QuadUnits units, where all four are whole.
template <class L, int NC, int Pairs, int QuadUnits = 0>
void sweepRows(double* a, int64_t m, const Panels& P, int64_t gFirst, int64_t gLast) {
    static_assert(NC == 1 || NC % 2 == 0, "tiles of several units start panel chunks");
    static_assert(QuadUnits % 2 == 0, "tiles of several units start panel chunks");
    // Whole tiles, an even number of units.
    const int64_t passChunks = larger(2 * NC, P.passUnits / (2 * NC) * (2 * NC));
    gLast = smaller(gLast, (m + 3) / 4);
    const PivotsByIndex& sorted = *P.byIndex;
    for (int64_t c0 = 0; c0 < gLast; c0 += passChunks) {
        const int64_t c1 = c0 + passChunks;
        for (int64_t g = larger(gFirst, c0); g < gLast; ++g) {
            const int64_t full = smaller(c1, g);  // chunks [c0, full) lie left of the diagonal
            if constexpr (QuadUnits > 0) {
                if (groupsWhole<4, QuadUnits>(m, g, gLast, c0, full)) {
                    groupsTogether<L, NC, QuadUnits, 4>(a, m, P, sorted, g, c0, c1);
                    g += 3;
                    continue;
                }
            }
            if (Pairs == 2 && groupsWhole<2, NC>(m, g, gLast, c0, full)) {
                groupsTogether<L, NC, NC, 2>(a, m, P, sorted, g, c0, c1);
                ++g;
                continue;
            }
            groupRows<L, NC>(a, m, P, sorted, g, c0, full, g >= c0 && g < c1);
        }
    }
}

// Units c .. c+NC-1 of column p (c even when NC > 1), all on one side of
// the diagonal: Upper means indices i <= p (element (p, i), update f(i) *
// w(p)), otherwise i > p (element (i, p), update f(p) * w(i)).
template <class L, int NC, bool Upper>
inline void columnChunks(double* v, int64_t c, int64_t p, const Panels& P, int32_t lo, int32_t hi) {
    static_assert(NC % Shape<L>::units == 0, "a run holds whole vectors");
    constexpr int NV = 4 * NC / L::n;
    constexpr int64_t S = kChunk;
    const int64_t chunkStep = kChunk * P.stride;
    const double* fp = P.f + panelAt(p, chunkStep);
    const double* wp = P.w + panelAt(p, chunkStep);
    const double* panel = (Upper ? P.f : P.w) + panelAt(4 * c, chunkStep);
    const int64_t i0 = 4 * c;
    typename L::T x[NV];
#pragma GCC unroll 16
    for (int e = 0; e < NV; ++e) x[e] = L::load(v + i0 + e * L::n);
    for (int32_t l = lo; l < hi; ++l) {
        if (Upper) {
            const typename L::T s = L::splat(wp[S * l]);
#pragma GCC unroll 16
            for (int e = 0; e < NV; ++e)
                x[e] = L::add(L::mul(L::load(panel + laneAt(e * L::n, chunkStep) + S * l), s), x[e]);
        } else {
            const typename L::T s = L::splat(fp[S * l]);
#pragma GCC unroll 16
            for (int e = 0; e < NV; ++e)
                x[e] = L::add(L::mul(s, L::load(panel + laneAt(e * L::n, chunkStep) + S * l)), x[e]);
        }
        const uint64_t at = static_cast<uint64_t>(P.pivot[l] - i0);
        if (at < static_cast<uint64_t>(4 * NC)) {
            double held[4 * NC];
#pragma GCC unroll 16
            for (int e = 0; e < NV; ++e) L::store(held + e * L::n, x[e]);
            held[at] = fp[S * l];
#pragma GCC unroll 16
            for (int e = 0; e < NV; ++e) x[e] = L::load(held + e * L::n);
        }
    }
#pragma GCC unroll 16
    for (int e = 0; e < NV; ++e) L::store(v + i0 + e * L::n, x[e]);
}

inline void columnElement(double* v, int64_t i, int64_t p, const Panels& P, int32_t lo, int32_t hi) {
    constexpr int64_t S = kChunk;
    const int64_t chunkStep = kChunk * P.stride;
    const double* fp = P.f + panelAt(p, chunkStep);
    const double* wp = P.w + panelAt(p, chunkStep);
    const double* fi = P.f + panelAt(i, chunkStep);
    const double* wi = P.w + panelAt(i, chunkStep);
    double x = v[i];
    for (int32_t l = lo; l < hi; ++l) {
        if (i <= p) x = fi[S * l] * wp[S * l] + x;
        else x = fp[S * l] * wi[S * l] + x;
        if (P.pivot[l] == i) x = fp[S * l];
    }
    v[i] = x;
}

template <class L, bool Upper>
inline void columnRun(double* v, int64_t cFirst, int64_t cLast, int64_t p, const Panels& P, int32_t lo,
                      int32_t hi) {
    typedef typename NarrowOf<L>::type N;
    // Eight vectors in flight: each one's sums form a chain over the steps.
    constexpr int Run = 8 * Shape<L>::units;
    int64_t c = cFirst;
    if (c < cLast && c % 2 != 0) columnChunks<N, 1, Upper>(v, c++, p, P, lo, hi);  // to a chunk's start
    for (; c + Run <= cLast; c += Run) columnChunks<L, Run, Upper>(v, c, p, P, lo, hi);
    for (; c + 8 <= cLast; c += 8) columnChunks<L, 8, Upper>(v, c, p, P, lo, hi);
    for (; c + 2 <= cLast; c += 2) columnChunks<L, 2, Upper>(v, c, p, P, lo, hi);
    for (; c < cLast; ++c) columnChunks<N, 1, Upper>(v, c, p, P, lo, hi);
}

template <class L>
void columnSteps(double* v, int64_t m, int64_t p, const Panels& P, int32_t lo, int32_t hi, int64_t iFirst,
                 int64_t iLast) {
    if (lo >= hi || iFirst >= iLast) return;
    const int64_t pc = p / 4;                                 // the unit holding the diagonal
    const int64_t cFirst = iFirst / 4;                        // iFirst is a multiple of four
    const int64_t cLast = smaller(iLast, m - m % 4) / 4;     // units wholly inside the matrix and range
    columnRun<L, true>(v, cFirst, smaller(pc, cLast), p, P, lo, hi);
    for (int64_t i = larger(4 * pc, iFirst); i < smaller(4 * pc + 4, iLast); ++i)
        columnElement(v, i, p, P, lo, hi);
    columnRun<L, false>(v, larger(pc + 1, cFirst), cLast, p, P, lo, hi);
    for (int64_t i = larger(4 * cLast, larger(4 * pc + 4, iFirst)); i < iLast; ++i)
        columnElement(v, i, p, P, lo, hi);
}

// Plain element code, four indices at a time: the compiler turns them into
// one vector of the file's instruction set (divide, multiply, add, each
// rounded as written).
inline void factorsOf(const double* __restrict__ v, int64_t m, double d, double* __restrict__ wk,
                      double* __restrict__ fk, int64_t chunkStep, double* __restrict__ diagonal, int64_t iFirst,
                      int64_t iLast) {
    const int64_t whole = smaller(iLast, m - m % 4);
    int64_t i = iFirst;
    for (; i < whole; i += 4) {
        double* __restrict__ wc = wk + panelAt(i, chunkStep);  // i % 8 is 0 or 4
        double* __restrict__ fc = fk + panelAt(i, chunkStep);
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            const double wi = v[i + q];
            const double f = -(wi / d);
            wc[q] = wi;
            fc[q] = f;
            diagonal[i + q] = f * wi + diagonal[i + q];
        }
    }
    for (; i < iLast; ++i) {
        const int64_t at = panelAt(i, chunkStep);
        const double wi = i < m ? v[i] : 0.0;
        const double f = -(wi / d);
        wk[at] = wi;
        fk[at] = f;
        diagonal[i] = f * wi + diagonal[i];
    }
}

template <class L, int NC, int Pairs = 1, int QuadUnits = 0>
constexpr Kernels kernelsFor() {
    return Kernels{&sweepRows<L, NC, Pairs, QuadUnits>, &columnSteps<L>, &factorsOf};
}

}  // namespace
}  // namespace inversion
}  // namespace relgrav

#endif  // RELGRAV_LSQ_L2INVP_KERNELS_H
