// L2INVP: in-place inverse of a packed symmetric matrix by Gauss-Jordan
// exchange with diagonal pivoting (pivots of either sign, largest magnitude
// first), with a scaled running product of the pivots as singularity test.
//
// The steps are taken in blocks.  For each block the pivots are chosen first:
// the search needs only the diagonal, kept up to date step by step, and the
// pivot column, brought up to date by applying the block's earlier steps to
// it alone.  Then the triangle is swept once, every element taking its
// pending updates f_k(c) * w_k(r) + a(r, c) in step order; the rows and
// columns of the block's pivots are finished from the stored columns.  Every
// stored element thus receives the same rounded operations in the same order
// as when each step walks the whole triangle, with a fraction of the memory
// traffic.
#include <atomic>
#include <cmath>
#include <cstdint>

#include "l2invp_blocked.h"
#include "lsq.h"

namespace relgrav {

namespace inversion {
int32_t blockLimit = 0;
int32_t kernelChoice = 0;
int32_t threadCount = 0;
int32_t pivotGroup = 0;
int32_t pivotHandover = 0;
int64_t scratchLimit = 0;
int64_t passLimit = 0;
int64_t segmentLimit = 0;

int64_t pivotSegment(int64_t indices) {
    // Whole panel chunks, so that every segment starts a unit of four.
    int64_t wanted = segmentLimit > 0 ? segmentLimit / kChunk * kChunk : kPivotSegment;
    if (wanted < kChunk) wanted = kChunk;
    return wanted < indices ? wanted : (indices > 0 ? indices : 1);
}

int64_t passUnits(bool shared) {
    if (passLimit > 0) return passLimit;
    return shared ? kSharedPassUnits : kOneThreadPassUnits;
}

void sortPivots(PivotsByIndex& s, const int64_t* pivot, int32_t steps) {
    s.count = 0;
    for (int32_t k = 0; k < steps && k < kLargestBlock; ++k) {
        const int64_t i = pivot[k];
        if (i < 0) continue;
        int32_t at = s.count++;
        while (at > 0 && s.index[at - 1] > i) {
            s.index[at] = s.index[at - 1];
            s.step[at] = s.step[at - 1];
            --at;
        }
        s.index[at] = static_cast<int32_t>(i);
        s.step[at] = k;
    }
}

int64_t groupBoundary(int64_t groups, int32_t part, int32_t parts) {
    if (part >= parts) return groups;
    const double share = std::sqrt(static_cast<double>(part) / parts);
    const int64_t g = static_cast<int64_t>(share * static_cast<double>(groups));
    return g < groups ? g : groups;
}
}  // namespace inversion

namespace {

using inversion::Kernels;
using inversion::Panels;

using inversion::kLargestBlock;

// The one scratch area of the inversion: the stored columns and factors of a
// block and the running diagonal.  Static and zero at load, so it costs no
// memory until an inversion of matching size touches it.  Sized for blocks of
// 96 up to order 65535 (97 MiB); a 32-bit process, whose address space could
// not hold a matrix of that order anyway, has room for order 16384 (24 MiB).
constexpr int64_t kScratchOrder = sizeof(void*) >= 8 ? 65536 : 16384;
constexpr int64_t kScratchDoubles = 2 * kScratchOrder * kLargestBlock + 2 * kScratchOrder;
alignas(64) double scratch[kScratchDoubles];
inversion::PivotsByIndex pivotsByIndex;  // those of the block being swept

constexpr int32_t kSmallBlock = 32;
constexpr int32_t kSmallestBlock = 4;

int64_t rowStartOf(int64_t i) { return i * (i + 1) / 2; }  // 0-based packed row i

const Kernels& chooseKernels() { return inversion::selectKernels(); }

// Scaled running product of the pivots; true when the product test fails.
struct PivotProduct {
    double product = 1.0;
    int32_t scaleCount = 0;
    bool failsWith(double d) {
        if (std::fabs(product) > 1e40) {
            product = product * 1e-20;
            scaleCount = scaleCount + 1;
        }
        product = d * product;
        if (std::fabs(product) < 1e-19) {
            for (; scaleCount > 0; --scaleCount) product = product * 1e20;
            if (std::fabs(product) < 1e-19) return true;
        }
        return false;
    }
};

// Each step walks the whole triangle (1-based a, w and used); for orders whose
// block does not fit the scratch area.  The matrix is already negated.
void plainSteps(int64_t m, double* a, double* w, int32_t* used, int32_t* failFlag, int32_t* failStep) {
    PivotProduct product;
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
        if (product.failsWith(d)) {
            *failFlag = 1;
            *failStep = static_cast<int32_t>(s);
            return;
        }
    }
    *failFlag = 0;
}

struct Sweep {
    const Kernels* kernels;
    double* a;
    int64_t m;
    const Panels* panels;
};

void sweepAll(Sweep& s) {
#if defined(RELGRAV_THREADS)
    const int64_t elements = s.m * (s.m + 1) / 2;
    if (elements >= 65536 && inversion::workerCount() > 1) {
        inversion::sweepShared(*s.kernels, s.a, s.m, *s.panels, inversion::workerCount());
        return;
    }
#endif
    s.kernels->sweep(s.a, s.m, *s.panels, 0, (s.m + 3) / 4);
}

// Brings column p up to date for step k of the block (indices of this part
// only), stores it and its factors as step k's panel entries, and applies
// step k to the running diagonal.
struct PivotColumn {
    const Kernels* kernels;
    const double* matrix;
    int64_t m, padded, p;
    double d;
    int32_t k;
    const Panels* panels;
    double* fPanel;
    double* wPanel;
    double* column;
    double* diagonal;
};

// Indices [first, last) of the pivot column; first and last multiples of four.
// The elements below the pivot lie one per row, each on its own page: they
// are fetched far ahead, and the column is brought up to date in segments, so
// that the updates of one segment run while the rows of the next are on their
// way, and each segment's values are still in the first-level cache when its
// factors are taken.  Every index takes its own steps in step order, so the
// segments leave the bits as one pass would.
void pivotColumnRange(const PivotColumn& j, int64_t first, int64_t last) {
    const int64_t end = last < j.m ? last : j.m;
    const int64_t p = j.p;
    const int64_t rowP = rowStartOf(p);
    for (int64_t i = first; i < end && i <= p; ++i) j.column[i] = j.matrix[rowP + i];
    constexpr int64_t kAhead = 64;
    const int64_t below = first > p + 1 ? first : p + 1;
    int64_t ahead = below;
    int64_t aheadStart = rowStartOf(below);
    for (; ahead < end && ahead < below + kAhead; ++ahead) {
        __builtin_prefetch(j.matrix + aheadStart + p, 0);
        aheadStart += ahead + 1;
    }
    const int64_t segment = inversion::pivotSegment(last - first);
    int64_t start = rowStartOf(below);
    int64_t i = below;
    for (int64_t s = first; s < last; s += segment) {
        const int64_t sLast = last - s > segment ? s + segment : last;
        const int64_t sEnd = sLast < end ? sLast : end;
        for (; i < sEnd; ++i) {
            if (ahead < end) {
                __builtin_prefetch(j.matrix + aheadStart + p, 0);
                aheadStart += ahead + 1;
                ++ahead;
            }
            j.column[i] = j.matrix[start + p];
            start += i + 1;
        }
        j.kernels->column(j.column, j.m, p, *j.panels, 0, j.k, s, sEnd);
        j.kernels->factors(j.column, j.m, j.d, j.wPanel + inversion::kChunk * j.k,
                           j.fPanel + inversion::kChunk * j.k, inversion::kChunk * j.panels->stride, j.diagonal,
                           s, sLast);
    }
}

// The part's share of the indices, in whole chunks of four.
int64_t chunkBoundary(int64_t padded, int32_t part, int32_t parts) {
    return 4 * (padded / 4 * part / parts);
}

// A part's best pivot: the first index of the largest magnitude among the
// unused diagonal elements of [lo, hi); p = -1 when all of them are zero.
struct Candidate {
    int64_t p;
    double d;
};

// Eight lanes, each keeping the first index of its own largest magnitude, so
// that the comparisons of one lane need not wait for those of the others; the
// lowest index among the lanes that hold the overall largest is the first one
// in the range.  A NaN never compares larger, as in a scan one at a time.
Candidate searchRange(const double* diagonal, const int32_t* used, int64_t lo, int64_t hi) {
    constexpr int kLanes = 8;
    double best[kLanes];
    int64_t at[kLanes];
    for (int q = 0; q < kLanes; ++q) {
        best[q] = 0.0;
        at[q] = -1;
    }
    int64_t j = lo;
    for (; j + kLanes <= hi; j += kLanes) {
        for (int q = 0; q < kLanes; ++q) {
            const double x = std::fabs(diagonal[j + q]);
            if (used[j + q] == 0 && x > best[q]) {
                best[q] = x;
                at[q] = j + q;
            }
        }
    }
    for (int q = 0; j < hi; ++j, ++q) {
        const double x = std::fabs(diagonal[j]);
        if (used[j] == 0 && x > best[q]) {
            best[q] = x;
            at[q] = j;
        }
    }
    Candidate c{-1, 0.0};
    double top = 0.0;
    for (int q = 0; q < kLanes; ++q) {
        if (at[q] >= 0 && (best[q] > top || (best[q] == top && at[q] < c.p))) {
            top = best[q];
            c.p = at[q];
        }
    }
    if (c.p >= 0) c.d = diagonal[c.p];
    return c;
}

// The parts' candidates combined in part order give the pivot the search of
// the whole diagonal gives: the largest magnitude wins, among equal ones the
// lowest index.
Candidate combine(const Candidate* parts, int32_t count) {
    Candidate best{-1, 0.0};
    for (int32_t i = 0; i < count; ++i)
        if (parts[i].p >= 0 && std::fabs(parts[i].d) > std::fabs(best.d)) best = parts[i];
    return best;
}

#if defined(RELGRAV_THREADS)
constexpr int32_t kMostParts = inversion::kMostThreads;
#else
constexpr int32_t kMostParts = 1;
#endif


// One block of steps: what its pivot phase reads, and what it leaves for the
// sweep and the caller.
struct Block {
    const Kernels* kernels;
    double* matrix;
    int64_t m, padded, first;
    int32_t steps;
    Panels* panels;
    double* fPanel;
    double* wPanel;
    double* column;
    double* diagonal;
    int32_t* used;
    int64_t* pivots;
    double* pivotValues;
    double* stepOf;
    PivotProduct product;  // before the block; after it on return
    int32_t taken;
    int32_t failedAt;      // step number of a failure, 0 when none
    // Two sets, so that a part may post its candidate for the next step while
    // a slower one still reads those of this step.
    Candidate candidates[2][kMostParts];
    // Steps done when part 0 took the rest of a shared phase alone (set by
    // part 0 before that meeting; no handover while it holds kNever).
    static constexpr int32_t kNever = INT32_MAX;
    std::atomic<int32_t> handoverAt{kNever};
};

// All parts of a pivot phase meet here before each step's decision; part 0
// first says whether it takes the remaining steps alone.
inline void meet(Block& b, int32_t part, int32_t parts, int32_t stepsDone) {
#if defined(RELGRAV_THREADS)
    if (parts > 1) {
        if (part == 0 && inversion::pivotGroupBehind(stepsDone, b.steps))
            b.handoverAt.store(stepsDone, std::memory_order_relaxed);
        inversion::meetAtStep(parts);
    }
#else
    (void)b;
    (void)part;
    (void)parts;
    (void)stepsDone;
#endif
}
#if defined(RELGRAV_THREADS)
static_assert(kMostParts >= inversion::kMostThreads, "a candidate for every thread");
#endif

// The pivot phase of a block for one of its parts: each part keeps its share
// of the diagonal and of every pivot column, and all parts take each step's
// decision from the same candidates and pivot values, so all leave the phase
// at the same step.  With one part it is the plain search of the diagonal.
void pivotPhase(Block& b, int32_t part, int32_t parts) {
    int64_t lo = chunkBoundary(b.padded, part, parts);
    int64_t hi = chunkBoundary(b.padded, part + 1, parts);
    int64_t end = hi < b.m ? hi : b.m;
    // Later blocks find the diagonal where the last one left it: the running
    // diagonal took each unused element's updates in the sweep's order, so it
    // holds the stored bits without a read of one element per row.
    if (b.first == 1)
        for (int64_t i = lo; i < end; ++i) b.diagonal[i] = b.matrix[rowStartOf(i) + i];
    PivotProduct product = b.product;
    int32_t k = 0;
    int32_t failedAt = 0;
    b.candidates[0][part] = searchRange(b.diagonal, b.used, lo, end);
    meet(b, part, parts, k);
    for (;;) {
        const int32_t posted = parts;  // parts whose candidates this step has
        // Handed over: every part has finished the steps before this one and
        // posted its candidate for it; part 0 goes on over all indices, the
        // others leave without reading the candidates, which part 0 will
        // overwrite without a meeting.
        if (parts > 1 && k >= b.handoverAt.load(std::memory_order_relaxed)) {
            if (part != 0) return;
            parts = 1;
            lo = 0;
            hi = b.padded;
            end = b.m;
        }
        const Candidate c = combine(b.candidates[k & 1], posted);
        if (c.p < 0) {
            failedAt = static_cast<int32_t>(b.first + k);
            break;
        }
        if (c.p >= lo && c.p < end) b.used[c.p] = 1;
        if (part == 0) {
            b.pivots[k] = c.p;
            b.pivotValues[k] = c.d;
            b.stepOf[c.p] = k;
        }
        PivotColumn job{b.kernels, b.matrix, b.m, b.padded, c.p, c.d, k, b.panels,
                        b.fPanel, b.wPanel, b.column, b.diagonal};
        pivotColumnRange(job, lo, hi);
        ++k;
        if (product.failsWith(c.d)) {
            failedAt = static_cast<int32_t>(b.first + k - 1);
            break;
        }
        if (k == b.steps) break;
        b.candidates[k & 1][part] = searchRange(b.diagonal, b.used, lo, end);
        meet(b, part, parts, k);
    }
    if (part == 0) {
        b.taken = k;
        b.failedAt = failedAt;
        b.product = product;
        b.panels->steps = k;
    }
}

#if defined(RELGRAV_THREADS)
// Orders from which the pivot phase may be shared too: each step's pivot
// column and search are split over a few threads, which meet between steps.
constexpr int64_t kSharedPivotOrder = 1000;

void pivotPart(void* context, int32_t part, int32_t parts) {
    pivotPhase(*static_cast<Block*>(context), part, parts);
}
#endif

}  // namespace

void L2INVP(const int32_t* order, double* matrix, double* work, int32_t* pivotUsed,
            int32_t* failFlag, int32_t* failStep) {
    const int64_t m = *order;
    if (m <= 0) {
        *failFlag = 0;
        return;
    }
    for (int64_t i = 0; i < m; ++i) pivotUsed[i] = 0;
    const int64_t stored = m * (m + 1) / 2;
    for (int64_t i = 0; i < stored; ++i) matrix[i] = -matrix[i];

    const int64_t padded = (m + inversion::kChunk - 1) / inversion::kChunk * inversion::kChunk;  // whole chunks
    // Larger blocks save passes over the triangle but cost m * K * K for the
    // pivot columns; while the triangle sits in cache, passes are cheap.
    const int64_t area = inversion::scratchLimit > 0 && inversion::scratchLimit < kScratchDoubles
                             ? inversion::scratchLimit
                             : kScratchDoubles;
    const int64_t fit = (area - 2 * padded) / (2 * padded);
    const int64_t wanted = m < 1500 ? kSmallBlock : kLargestBlock;
    int64_t blockSize = fit < wanted ? fit : wanted;
    if (inversion::blockLimit > 0 && inversion::blockLimit < blockSize) blockSize = inversion::blockLimit;
    const int64_t smallest = inversion::blockLimit > 1 ? 2 : kSmallestBlock;
    if (blockSize < smallest) {
        plainSteps(m, matrix - 1, work - 1, pivotUsed - 1, failFlag, failStep);
        return;
    }

    const Kernels& kernels = chooseKernels();
    double* fPanel = scratch;
    double* wPanel = scratch + padded * blockSize;
    double* diagonal = scratch + 2 * padded * blockSize;
    double* stepOf = diagonal + padded;
    for (int64_t i = 0; i < padded; ++i) stepOf[i] = -1.0;
    int64_t pivots[kLargestBlock];
    double pivotValues[kLargestBlock];
    Panels panels{fPanel, wPanel, blockSize, 0, pivots, pivotValues, stepOf, &pivotsByIndex,
                  inversion::passUnits(false)};
    PivotProduct product;
    double* column = work;  // the pivot column being brought up to date

#if defined(RELGRAV_THREADS)
    inversion::beginInversion();
#endif
    for (int64_t first = 1; first <= m;) {
        const int64_t steps = m - first + 1 < blockSize ? m - first + 1 : blockSize;
        Block block{&kernels, matrix, m, padded, first, static_cast<int32_t>(steps), &panels, fPanel,
                    wPanel, column, diagonal, pivotUsed, pivots, pivotValues, stepOf, product, 0, 0, {}};
#if defined(RELGRAV_THREADS)
        if (m >= kSharedPivotOrder && inversion::workerCount() > 1)
            inversion::sharePivotPhase(&pivotPart, &block, static_cast<double>(m) * static_cast<double>(steps));
        else
            pivotPhase(block, 0, 1);
#else
        pivotPhase(block, 0, 1);
#endif
        if (block.taken > 0) {
            inversion::sortPivots(pivotsByIndex, pivots, block.taken);
            Sweep sweep{&kernels, matrix, m, &panels};
            sweepAll(sweep);
        }
        product = block.product;
        for (int32_t k = 0; k < block.taken; ++k) stepOf[pivots[k]] = -1.0;
        if (block.failedAt != 0) {
            *failFlag = 1;
            *failStep = block.failedAt;
            return;
        }
        first += block.taken;
    }
    *failFlag = 0;
}

}  // namespace relgrav
