// Internal interface of the blocked inversion: the pending steps of a block
// and the kernels that apply them, one set per instruction set.
//
// A block of K exchange steps is held as two panels, W (column p_k as it was
// before step k) and F (the factors f_k = -(w_k / d_k)).  Both are stored in
// chunks of eight indices: the value for index i and step k sits at
// (i / 8) * 8 * stride + 8 * k + i % 8, so that the values of one chunk for
// successive steps are contiguous and the eight of one step are one aligned
// 512-bit vector (four of them, half a chunk, one aligned 256-bit vector).
// Indices from m up to the next multiple of eight are zero.
#ifndef RELGRAV_LSQ_L2INVP_BLOCKED_H
#define RELGRAV_LSQ_L2INVP_BLOCKED_H

#include <cstdint>

namespace relgrav {
namespace inversion {

// Indices per chunk of the panels.
constexpr int64_t kChunk = 8;

// Most steps of a block.
constexpr int32_t kLargestBlock = 96;

// Where index i's value for step 0 sits in a panel whose chunks lie chunkStep
// (kChunk * stride) apart; step k's is kChunk * k further.
inline int64_t panelAt(int64_t i, int64_t chunkStep) { return i / kChunk * chunkStep + i % kChunk; }

// The block's pivots in order of index (each with its step), so that a tile
// of the sweep finds those among its columns without a look at each column.
struct PivotsByIndex {
    int32_t index[kLargestBlock];
    int32_t step[kLargestBlock];
    int32_t count;
};

// Sorts the first `steps` pivots of a block into s (pivots below zero left out).
void sortPivots(PivotsByIndex& s, const int64_t* pivot, int32_t steps);

struct Panels {
    const double* f;
    const double* w;
    int64_t stride;        // steps room per chunk
    int32_t steps;         // K, the steps of this block
    const int64_t* pivot;  // 0-based pivot index of each step
    const double* pivotValue;  // d_k
    const double* stepOf;  // per index: the step whose pivot it is, or -1
    const PivotsByIndex* byIndex;  // the pivots of the steps, sorted
    int64_t passUnits;     // columns swept per pass over the rows, in units of four
};

// Columns (in units of four) swept per pass over the rows, rounded down to
// an even number of whole tiles, so that every pass starts a panel chunk.
// One thread sweeps rows of up to 4096 columns in one pass: each return to
// a row for the next pass costs more (its lines and page-table entries
// fetched afresh) than the factors of the longer pass cost from the
// third-level cache.  Threads sharing a sweep take passes of
// up to 256 columns, whose factors stay in each core's second-level cache:
// wide passes there were slower, the cores contending for the shared cache.
constexpr int64_t kOneThreadPassUnits = 1024;
constexpr int64_t kSharedPassUnits = 64;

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
    // Stores column p, up to date for step k, as step k's panel entries for
    // indices [iFirst, iLast) (multiples of four, zero from m on): wk and fk
    // point at step k's lanes of chunk 0, chunks chunkStep apart, w_k(i) =
    // v[i], f_k(i) = -(w_k(i) / d)
    // and the running diagonal takes f_k(i) * w_k(i) + diagonal[i].
    void (*factors)(const double* v, int64_t m, double d, double* wk, double* fk, int64_t chunkStep,
                    double* diagonal, int64_t iFirst, int64_t iLast);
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
// Most threads a sweep is shared by, the caller's included.
constexpr int32_t kMostThreads = 64;

// Sweeps the triangle with the block's steps on up to `threads` threads, the
// caller's included: the rows are cut into pieces of equal work, taken as the
// threads come free.  Returns when every piece is done.  When the last
// pieces keep the others waiting longer than a piece takes, as when other
// work holds some of the processors, fewer threads are tried, and kept only
// while their sweeps take less time per step.
void sweepShared(const Kernels& kernels, double* a, int64_t m, const Panels& panels, int32_t threads);
// Called as an inversion starts: what the last one learnt of the machine's
// load is not carried over, so that a burst of other work in one inversion
// does not slow the next.
void beginInversion();
// Runs a block's pivot phase, task(context, part, parts), on the caller
// alone or shared by a group of threads, part 0 on the caller; returns when
// all parts are done.  work (order times steps) scales the measured times: a
// group is kept only while it takes less time per unit of work than the
// caller alone, and is tried again, smaller and after longer intervals, when
// it did not; a group grown from a smaller one is kept only while its
// phases since then also take less time per unit of work, on average, than
// that one's did.  The parts meet between steps at meetAtStep.
void sharePivotPhase(void (*task)(void*, int32_t, int32_t), void* context, double work);
void meetAtStep(int32_t parts);
// Asked by part 0 of a shared pivot phase before each meeting, with the steps
// done of the block's `steps`: true when the group has fallen behind the pace
// of the caller alone (a thread held up by other work), so that the caller
// takes the remaining steps by itself.
bool pivotGroupBehind(int32_t stepsDone, int32_t steps);
// Threads of a shared sweep: the threadCount hook when set, else the default,
// at most kMostThreads.
int32_t workerCount();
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
// pivotGroup: in the threads build, 0 = the measured choice of who takes a
// pivot phase; n = every pivot phase from order 1000 on n threads (at most
// those of the sweep), so that tests meet the shared phase in every block.
extern int32_t pivotGroup;
// pivotHandover: in the threads build, n > 0 = a shared pivot phase hands its
// remaining steps to the caller once n of them are done, so that tests meet
// the handover; 0 = when the group falls behind.
extern int32_t pivotHandover;
// scratchLimit: doubles of the scratch area the blocks may use (0 = all), so
// that a small order meets the blocks that a large one has cut by the area.
extern int64_t scratchLimit;
// passLimit: units of four columns per pass over the rows for every sweep
// (0 = kOneThreadPassUnits, or kSharedPassUnits for a shared sweep), so that
// small orders meet the edges of the passes.
extern int64_t passLimit;
// The width of the passes of a sweep on one thread, or of one shared by threads.
int64_t passUnits(bool shared);
// Indices of a pivot column brought up to date at a time (a multiple of
// eight): the rows of the next segment are fetched meanwhile.
constexpr int64_t kPivotSegment = 512;
// segmentLimit: indices per segment of the pivot column (rounded down to a
// multiple of eight, at least eight; 0 = kPivotSegment), so that small orders
// meet the segments' edges.
extern int64_t segmentLimit;
// Indices per segment for a column part of `indices` indices.
int64_t pivotSegment(int64_t indices);

}  // namespace inversion
}  // namespace relgrav

#endif  // RELGRAV_LSQ_L2INVP_BLOCKED_H
