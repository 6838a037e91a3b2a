// Internal interface of the blocked inversion: the pending steps of a block
// and the kernels that apply them, one set per instruction set.
//
// A block of K exchange steps is held as two panels, W (column p_k as it was
// before step k) and F (the factors f_k = -(w_k / d_k)).  Both are stored in
// chunks of four indices: the value for index i and step k sits at
// (i / 4) * 4 * stride + 4 * k + i % 4, so that the values of one chunk for
// successive steps are contiguous.  Indices from m up to the next multiple of
// four are zero.
#ifndef RELGRAV_LSQ_L2INVP_BLOCKED_H
#define RELGRAV_LSQ_L2INVP_BLOCKED_H

#include <cstdint>

namespace relgrav {
namespace inversion {

struct Panels {
    const double* f;
    const double* w;
    int64_t stride;        // steps room per chunk
    int32_t steps;         // K, the steps of this block
    const int64_t* pivot;  // 0-based pivot index of each step
    const double* pivotValue;  // d_k
    const double* stepOf;  // per index: the step whose pivot it is, or -1
};

struct Kernels {
    // Applies the block's steps to every element of rows 4*gFirst .. 4*gLast-1
    // (0-based, clipped to m): f_k(c) * w_k(r) + a(r, c) in step order, and
    // at its own step an element of the pivot's row or column becomes the
    // factor f_k of its other index, the pivot element -(1 / d_k).
    void (*sweep)(double* a, int64_t m, const Panels& panels, int64_t gFirst, int64_t gLast);
    // Applies steps lo..hi-1 to v[iFirst..iLast-1] (iFirst a multiple of
    // four), part of column p of the matrix held contiguously: element (i, p)
    // gets the update of its orientation, and the element in the row of step
    // l's pivot becomes f_l(p) at step l.
    void (*column)(double* v, int64_t m, int64_t p, const Panels& panels, int32_t lo, int32_t hi,
                   int64_t iFirst, int64_t iLast);
};

extern const Kernels baselineKernels;
#if defined(RELGRAV_WIDE_KERNELS)
extern const Kernels wideKernels;
#endif
#if defined(RELGRAV_AVX512_KERNELS)
extern const Kernels avx512Kernels;
#endif

// The kernels that kernelChoice and the processor call for.
const Kernels& selectKernels();
// Whether the kernels of a choice (1, 2 or 3) are built and the processor
// runs them.
bool kernelsAvailable(int32_t choice);

// Rows of a sweep are handed out in groups of four: the first group of part
// `part` of `parts`, split so that each part gets about the same number of
// elements (groups for part >= parts).
int64_t groupBoundary(int64_t groups, int32_t part, int32_t parts);

#if defined(RELGRAV_THREADS)
// Most threads a sweep or a pivot phase is shared by, the caller's included.
constexpr int32_t kMostThreads = 64;

// Runs task(context, part, parts) for part = 0..parts-1 on the workers and
// the calling thread; returns when all are done.  parts may come down to the
// number of threads the process could start.
void runParallel(int32_t parts, void (*task)(void*, int32_t, int32_t), void* context);
// Threads of a shared sweep: the threadCount hook when set, else the default,
// at most kMostThreads.
int32_t workerCount();
// The parts of a shared pivot phase meet here between its steps: returns
// when all `parts` have come.  One inversion runs at a time, so there is one
// meeting point.
void meetAtStep(int32_t parts);
// After the last meeting of a block's pivot phase, each of its parts calls
// this: rows are swept in pieces of equal work, taken as the parts come free.
void sweepInPieces(const Kernels& kernels, double* a, int64_t m, const Panels& panels, int32_t parts);
// RELGRAV_NUM_THREADS when it holds a whole number from 1 up, else the number
// of processors the process may run on.
int32_t defaultWorkerCount();
#endif

// Test and benchmark hooks; none of them is visible outside the library.
// blockLimit: largest block (0 = as large as the scratch area allows, 1 = the
// plain one-step sweep).  kernelChoice: 0 = the widest the processor has,
// 1 = baseline, 2 = AVX2, 3 = AVX-512 (each when the processor has it, else
// baseline).  threadCount: threads of the sweep in the threads build (0 = the
// default of defaultWorkerCount); ignored otherwise.
extern int32_t blockLimit;
extern int32_t kernelChoice;
extern int32_t threadCount;
// scratchLimit: doubles of the scratch area the blocks may use (0 = all), so
// that a small order meets the blocks that a large one has cut by the area.
extern int64_t scratchLimit;

}  // namespace inversion
}  // namespace relgrav

#endif  // RELGRAV_LSQ_L2INVP_BLOCKED_H
