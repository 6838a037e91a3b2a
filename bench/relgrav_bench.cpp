// Speed of the inversion and the solve for national-size networks, of adding
// and analysing readings, and of OpenBLAS's symmetric indefinite and Cholesky
// inverses on the same matrices (one thread, all cores, and a machine a
// quarter, half or all but one core occupied by the bench's own busy
// threads), so that every figure can be read as a ratio in one run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "lsq/l2invp_blocked.h"
#include "support.h"

#if defined(RELGRAV_BENCH_OPENBLAS)
extern "C" {
void openblas_set_num_threads(int);
void dsptrf_(const char*, const int*, double*, int*, int*, size_t);
void dsptri_(const char*, const int*, double*, const int*, double*, int*, size_t);
void dsytrf_(const char*, const int*, double*, const int*, int*, double*, const int*, int*, size_t);
void dsytri_(const char*, const int*, double*, const int*, const int*, double*, int*, size_t);
void dpotrf_(const char*, const int*, double*, const int*, int*, size_t);
void dpotri_(const char*, const int*, double*, const int*, int*, size_t);
}
#endif

namespace {

using namespace relgrav_test;

// A network whose solve has order m: with one fixed station (positive
// definite) or free with one datum row (bordered, indefinite).
struct Prepared {
    Network net;
    std::vector<int32_t> datum;
    int32_t order = 0;
    int32_t length = 0;
    std::vector<double> unknowns, rhs, matrix;  // state just before TAVLOE
    std::vector<int32_t> driftPowers;
    relgrav::AdjustmentRecord adjustment{};
    relgrav::KernelRecord kernel{};
};

Prepared prepare(int32_t m, bool bordered) {
    Prepared p;
    NetworkOptions o;
    o.meters = 1;
    o.driftDegree = 1;
    o.fixedStations = bordered ? 0 : 1;
    o.stations = bordered ? m - 3 : m - 1;
    o.loops = 3;
    o.noise = 1e-5;
    p.net = makeNetwork(o);
    if (bordered)
        for (int32_t i = 1; i <= p.net.nGravity; ++i) p.datum.push_back(i);
    const int32_t n = p.net.n();
    p.length = packedLengthFor(n);
    p.unknowns.assign(n, 0.0);
    for (int32_t i = 0; i < p.net.nGravity; ++i) p.unknowns[i] = 9.81;
    p.rhs.assign(n, 0.0);
    p.matrix.assign(p.length, 0.0);
    p.driftPowers.assign(n, 0);
    freshLibrary();
    int32_t mode = 1, code = 0;
    TAVINI(&mode, &p.net.nGravity, &p.net.nOffset, &p.net.nScale, &p.net.nDrift, &p.length,
           p.driftPowers.data(), p.unknowns.data(), p.rhs.data(), p.matrix.data(), &code);
    for (const Reading& r : p.net.readings)
        TAVAVA(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree,
               &r.fixedGravity, &r.time, &r.reading, &r.weight, p.driftPowers.data(),
               p.unknowns.data(), p.rhs.data(), p.matrix.data(), &code);
    if (bordered) {
        std::vector<double> coefficients(p.datum.size());
        int32_t count = static_cast<int32_t>(p.datum.size());
        TAVRES(&count, p.unknowns.data(), p.datum.data(), coefficients.data(), p.matrix.data(), &code);
    }
    p.adjustment = relgrav::adjustment;
    p.kernel = relgrav::kernel;
    p.order = relgrav::kernel.maxIndexUsed + relgrav::kernel.nConstraints;
    if (code != 0 || p.order != m) p.order = -1;
    return p;
}

const Prepared& prepared(int32_t m, bool bordered) {
    static std::map<std::pair<int32_t, bool>, Prepared> cache;
    auto key = std::make_pair(m, bordered);
    auto it = cache.find(key);
    if (it == cache.end()) {
        cache.clear();  // keep one network of the big ones at a time
        it = cache.emplace(key, prepare(m, bordered)).first;
    }
    return it->second;
}

// The cores this process may run on (taskset), which "all cores" means here.
int32_t coresAllowed() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

// Spinning threads, for the inversion on a loaded machine: `count` of them.
// Each stops when the benchmark ends, and by itself after at most
// limitSeconds, whatever happens to the benchmark.
class BusyLoad {
  public:
    BusyLoad(int32_t count, double limitSeconds) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(limitSeconds));
        for (int32_t i = 0; i < count; ++i)
            spinners_.emplace_back([this, deadline] {
                double x = 1.0;
                while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
                    for (int k = 0; k < 10000; ++k) x = x * 0.999999 + 1e-6;
                benchmark::DoNotOptimize(x);
            });
    }
    ~BusyLoad() {
        stop_.store(true);
        for (std::thread& t : spinners_) t.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> spinners_;
};

constexpr double kLoadLimitSeconds = 300.0;

// Busy cores of the loads: a quarter, half, and all but one of those allowed.
int32_t busyCores(int32_t quarters) {
    const int32_t cores = coresAllowed();
    const int32_t busy = quarters >= 4 ? cores - 1 : cores * quarters / 4;
    return busy > 0 ? busy : 1;
}

#if defined(RELGRAV_BENCH_PEAKS)
// The register-only peak loops (peak256.cpp, peak512.cpp).
extern "C" {
double relgrav_bench_separate256(int64_t rounds);
double relgrav_bench_fused256(int64_t rounds);
double relgrav_bench_separate512(int64_t rounds);
double relgrav_bench_fused512(int64_t rounds);
}

// One of the four loops: its function, rounds of a timing, floating-point
// operations per round, and whether this processor runs it.
struct PeakLoop {
    double (*run)(int64_t);
    int64_t rounds;
    double flopsPerRound;
    const char* missing;
};

PeakLoop peakLoop(bool wide, bool fused) {
    // Vector operations of a round times lanes, twice for a fused one.
    if (wide) {
        const char* missing = relgrav::inversion::kernelsAvailable(3) ? nullptr : "no AVX-512";
        return fused ? PeakLoop{&relgrav_bench_fused512, 2500000, 24.0 * 8 * 2, missing}
                     : PeakLoop{&relgrav_bench_separate512, 5000000, 24.0 * 8, missing};
    }
    const char* missing = !relgrav::inversion::kernelsAvailable(2) ? "no AVX2"
                          : fused && !__builtin_cpu_supports("fma") ? "no FMA" : nullptr;
    return fused ? PeakLoop{&relgrav_bench_fused256, 5000000, 12.0 * 4 * 2, missing}
                 : PeakLoop{&relgrav_bench_separate256, 10000000, 14.0 * 4, missing};
}

// One core's rate.
void Peak(benchmark::State& state, bool wide, bool fused) {
    const PeakLoop loop = peakLoop(wide, fused);
    if (loop.missing) return state.SkipWithError(loop.missing);
    for (auto _ : state) {
        int64_t r = loop.rounds;
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(loop.run(r));
    }
    state.counters["Gflop"] = benchmark::Counter(loop.rounds * loop.flopsPerRound * 1e-9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// All allowed cores at once, each running the same loop: what the processor
// gives when every core works (a shared or power-limited machine gives each
// core less than it gives one alone).  The rate is the sum of the threads'
// own rates, each over its own time, so that a thread started late does not
// count as a slow one.
void PeakAllCores(benchmark::State& state, bool wide, bool fused) {
    const PeakLoop loop = peakLoop(wide, fused);
    if (loop.missing) return state.SkipWithError(loop.missing);
    const int32_t cores = coresAllowed();
    const double flopsPerThread = loop.rounds * loop.flopsPerRound;
    double rates = 0.0;
    for (auto _ : state) {
        std::atomic<int32_t> ready{0};
        std::vector<double> seconds(static_cast<size_t>(cores), 0.0);
        auto run = [&ready, &seconds, &loop, cores](int32_t index) {
            ready.fetch_add(1);
            while (ready.load() < cores) {
            }
            const auto start = std::chrono::steady_clock::now();
            int64_t r = loop.rounds;
            benchmark::DoNotOptimize(r);
            benchmark::DoNotOptimize(loop.run(r));
            seconds[static_cast<size_t>(index)] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        std::vector<std::thread> others;
        for (int32_t i = 1; i < cores; ++i) others.emplace_back(run, i);
        run(0);
        for (std::thread& t : others) t.join();
        for (double t : seconds) rates += flopsPerThread / t;
    }
    state.counters["Gflop"] = rates * 1e-9 / static_cast<double>(state.iterations());
}

// The one-core peaks beside a one-thread inversion, so that its share of them
// is read against the core it ran on in the same seconds (the machine is
// shared, and a core's rate changes from minute to minute): the best of a few
// short runs of each separate multiply-and-add loop, before and after the
// timing, as the counters peak256 and peak512 (GFLOP/s).
class PeaksBeside {
  public:
    void sample() {
        for (int i = 0; i < 3; ++i) {
            best256_ = larger(best256_, rate(false));
            best512_ = larger(best512_, rate(true));
        }
    }
    void report(benchmark::State& state) const {
        if (best256_ > 0.0) state.counters["peak256"] = best256_;
        if (best512_ > 0.0) state.counters["peak512"] = best512_;
    }

  private:
    static double larger(double a, double b) { return a > b ? a : b; }
    static double rate(bool wide) {
        const PeakLoop loop = peakLoop(wide, false);
        if (loop.missing) return 0.0;
        const int64_t rounds = loop.rounds / 4;  // a few milliseconds
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(loop.run(rounds));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return rounds * loop.flopsPerRound * 1e-9 / seconds;
    }
    double best256_ = 0.0, best512_ = 0.0;
};
#else
class PeaksBeside {
  public:
    void sample() {}
    void report(benchmark::State&) const {}
};
#endif

void flops(benchmark::State& state, int32_t m) {
    const double n = m;
    state.counters["Gflop"] = benchmark::Counter(n * n * n * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Memory bandwidth, for reading the sweep's rate against: 2 GiB of doubles
// (far beyond the caches), cut into equal slices, one per thread, each
// passed over in place (x + 1, what a sweep does to the triangle: every line
// read and written back) or copied into a second array of the same size (a
// STREAM-like copy).  Bytes counted: 16 per element and pass, a read and a
// write.  The arrays are touched once before the first timing: on a virtual
// machine the first touch of fresh memory costs more than the passes.
// Arguments: 0 in place, 1 copy; threads (0: all allowed cores).
void Bandwidth(benchmark::State& state) {
    const bool copy = state.range(0) != 0;
    const int32_t threads = state.range(1) > 0 ? static_cast<int32_t>(state.range(1)) : coresAllowed();
    constexpr size_t kElements = size_t{1} << 28;
    static std::vector<double> from, to;
    if (from.size() != kElements) from.assign(kElements, 1.0);
    if (copy && to.size() != kElements) to.assign(kElements, 0.0);
    const size_t slice = kElements / static_cast<size_t>(threads);
    constexpr int kPasses = 4;
    for (auto _ : state) {
        std::atomic<int32_t> ready{0};
        auto run = [&ready, threads, slice, copy](int32_t index) {
            ready.fetch_add(1);
            while (ready.load() < threads) {
            }
            double* x = from.data() + slice * static_cast<size_t>(index);
            double* y = copy ? to.data() + slice * static_cast<size_t>(index) : nullptr;
            for (int pass = 0; pass < kPasses; ++pass) {
                if (copy) std::memcpy(y, x, slice * sizeof(double));
                else
                    for (size_t i = 0; i < slice; ++i) x[i] = x[i] + 1.0;
                benchmark::ClobberMemory();
            }
        };
        std::vector<std::thread> others;
        for (int32_t i = 1; i < threads; ++i) others.emplace_back(run, i);
        run(0);
        for (std::thread& t : others) t.join();
    }
    state.counters["GB"] = benchmark::Counter(16.0 * kPasses * static_cast<double>(slice * threads) * 1e-9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

// threads 0: all allowed cores; busy: cores kept busy by a BusyLoad meanwhile.
void Inversion(benchmark::State& state, bool bordered, int32_t threads, int32_t busy = 0) {
    const int32_t m = static_cast<int32_t>(state.range(0));
    const Prepared& p = prepared(m, bordered);
    if (p.order != m) return state.SkipWithError("network of that order not built");
    relgrav::inversion::threadCount = threads > 0 ? threads : coresAllowed();
    PeaksBeside peaks;
    const bool alone = threads == 1 && busy == 0;
    if (alone) peaks.sample();
    std::unique_ptr<BusyLoad> load(busy > 0 ? new BusyLoad(busy, kLoadLimitSeconds) : nullptr);
    const size_t stored = static_cast<size_t>(m) * (m + 1) / 2;
    std::vector<double> a(stored), work(m);
    std::vector<int32_t> used(m);
    int32_t flag = 0, step = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(a.data(), p.matrix.data(), stored * sizeof(double));
        state.ResumeTiming();
        relgrav::L2INVP(&m, a.data(), work.data(), used.data(), &flag, &step);
        benchmark::DoNotOptimize(a.data());
    }
    load.reset();
    relgrav::inversion::threadCount = 0;
    if (alone) {
        peaks.sample();
        peaks.report(state);
    }
    if (flag != 0) state.SkipWithError("inversion failed");
    flops(state, m);
}

void Tavloe(benchmark::State& state, bool bordered) {
    const int32_t m = static_cast<int32_t>(state.range(0));
    const Prepared& p = prepared(m, bordered);
    if (p.order != m) return state.SkipWithError("network of that order not built");
    relgrav::inversion::threadCount = 1;
    const int32_t n = p.net.n();
    std::vector<double> a(p.length), unknowns(n), increments(n), stdDevs(n), work(n + 2);
    std::vector<int32_t> used(n + 2);
    int32_t unknownCount = 0, constraintCount = 0, readingCount = 0, code = 0, failStep = 0;
    double sumWvv = 0.0, sigma0 = 0.0;
    PeaksBeside peaks;
    peaks.sample();
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(a.data(), p.matrix.data(), p.matrix.size() * sizeof(double));
        unknowns = p.unknowns;
        relgrav::adjustment = p.adjustment;
        relgrav::kernel = p.kernel;
        state.ResumeTiming();
        TAVLOE(&unknownCount, &constraintCount, &readingCount, a.data(), increments.data(), stdDevs.data(),
               unknowns.data(), p.rhs.data(), work.data(), used.data(), p.driftPowers.data(), &sumWvv,
               &sigma0, &code, &failStep);
    }
    relgrav::inversion::threadCount = 0;
    peaks.sample();
    peaks.report(state);
    if (code != 0) state.SkipWithError("solve failed");
    flops(state, m);
}

#if defined(RELGRAV_BENCH_OPENBLAS)
// Packed storage of the lower triangle by rows is the upper triangle by
// columns, so the packed peer takes the array as it is.
void PackedPeer(benchmark::State& state, bool bordered) {
    const int32_t m = static_cast<int32_t>(state.range(0));
    const Prepared& p = prepared(m, bordered);
    if (p.order != m) return state.SkipWithError("network of that order not built");
    openblas_set_num_threads(1);
    const size_t stored = static_cast<size_t>(m) * (m + 1) / 2;
    std::vector<double> a(stored), work(m);
    std::vector<int> pivots(m);
    int info = 0;
    const int order = m;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(a.data(), p.matrix.data(), stored * sizeof(double));
        state.ResumeTiming();
        dsptrf_("U", &order, a.data(), pivots.data(), &info, 1);
        dsptri_("U", &order, a.data(), pivots.data(), work.data(), &info, 1);
    }
    if (info != 0) state.SkipWithError("peer failed");
    flops(state, m);
}

// The lower triangle of A in full column-major storage (as "U" of the
// transpose, which is A itself).
std::vector<double> fullMatrix(const Prepared& p, size_t n) {
    std::vector<double> full(n * n);
    for (size_t c = 0; c < n; ++c)
        for (size_t r = 0; r <= c; ++r) full[c * n + r] = p.matrix[c * (c + 1) / 2 + r];
    return full;
}

// dsytrf + dsytri (symmetric indefinite, full storage), or with cholesky
// dpotrf + dpotri (definite only), on threads (0: all allowed cores).
void FullPeer(benchmark::State& state, bool bordered, int32_t threads, bool cholesky = false,
              bool loaded = false) {
    const int32_t m = static_cast<int32_t>(state.range(0));
    const Prepared& p = prepared(m, bordered);
    if (p.order != m) return state.SkipWithError("network of that order not built");
    openblas_set_num_threads(threads > 0 ? threads : coresAllowed());
    const size_t n = static_cast<size_t>(m);
    const std::vector<double> full = fullMatrix(p, n);
    std::vector<double> a(n * n);
    std::vector<int> pivots(m);
    int info = 0, lwork = -1;
    const int order = m;
    double query = 0.0;
    if (!cholesky) dsytrf_("U", &order, a.data(), &order, pivots.data(), &query, &lwork, &info, 1);
    lwork = static_cast<int>(query);
    std::vector<double> work(lwork > m ? lwork : m);
    std::unique_ptr<BusyLoad> load(loaded ? new BusyLoad(busyCores(2), kLoadLimitSeconds) : nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(a.data(), full.data(), n * n * sizeof(double));
        state.ResumeTiming();
        if (cholesky) {
            dpotrf_("U", &order, a.data(), &order, &info, 1);
            if (info == 0) dpotri_("U", &order, a.data(), &order, &info, 1);
        } else {
            dsytrf_("U", &order, a.data(), &order, pivots.data(), work.data(), &lwork, &info, 1);
            dsytri_("U", &order, a.data(), &order, pivots.data(), work.data(), &info, 1);
        }
    }
    load.reset();
    openblas_set_num_threads(1);
    if (info != 0) state.SkipWithError("peer failed");
    flops(state, m);
}
#endif

// The sweep of one block alone, on one thread: a triangle of order m taking
// 96 steps of made-up panels, swept again and again; with pivots = 0 none of
// the steps has its pivot in the triangle, with 1 the 96 pivots are spread
// over it, as in an inversion (their rows and columns take the factors at
// their steps).  Order 512 (1 MiB) stays in the core's second-level cache,
// 4000 (64 MB) streams from memory as in the inversion, so the pair tells the
// sweep's arithmetic from its memory traffic.  The third argument sets the
// pass width in units of four columns (0: the sweep's own).
void SweepAlone(benchmark::State& state) {
    const int64_t m = state.range(0);
    const bool withPivots = state.range(1) != 0;
    const int64_t pass = state.range(2);  // units of four columns per pass, 0: the sweep's own
    const int32_t steps = 96;
    const int64_t padded = (m + relgrav::inversion::kChunk - 1) / relgrav::inversion::kChunk *
                           relgrav::inversion::kChunk;
    const size_t panel = static_cast<size_t>(padded) * steps;
    std::vector<double> storage(2 * panel + 16), a(static_cast<size_t>(m * (m + 1) / 2), 1.0);
    double* f = storage.data();
    while (reinterpret_cast<uintptr_t>(f) % 64 != 0) ++f;  // panels start 64-byte aligned
    double* w = f + panel;
    for (size_t i = 0; i < panel; ++i) {
        f[i] = 1e-6 * static_cast<double>(i % 7 + 1);
        w[i] = 1e-6 * static_cast<double>(i % 5 + 1);
    }
    std::vector<double> stepOf(static_cast<size_t>(padded), -1.0), pivotValues(steps, 1.0);
    std::vector<int64_t> pivots(steps, -1);
    if (withPivots)
        for (int32_t k = 0; k < steps; ++k) {
            pivots[k] = k * (m / steps) + k % 3;  // distinct for m >= 3 * steps
            stepOf[static_cast<size_t>(pivots[k])] = k;
        }
    relgrav::inversion::PivotsByIndex sorted;
    relgrav::inversion::sortPivots(sorted, pivots.data(), steps);
    const relgrav::inversion::Panels P{f, w, steps, steps, pivots.data(), pivotValues.data(), stepOf.data(),
                                       &sorted, pass > 0 ? pass : relgrav::inversion::passUnits(false)};
    const relgrav::inversion::Kernels& kernels = relgrav::inversion::selectKernels();
    for (auto _ : state) {
        kernels.sweep(a.data(), m, P, 0, (m + 3) / 4);
        benchmark::DoNotOptimize(a.data());
    }
    const double n = static_cast<double>(m);
    state.counters["Gflop"] = benchmark::Counter(n * (n + 1) / 2 * steps * 2 * 1e-9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
    PeaksBeside peaks;
    peaks.sample();
    peaks.report(state);
}

#if defined(RELGRAV_BENCH_PEAKS)
extern "C" double relgrav_bench_tile512(int shape, double* const* rows, const double* f, const double* w,
                                        int64_t columns, int32_t steps, int64_t repeats, int withEvent,
                                        int rowMode, int64_t rowStride);

// The AVX-512 sweep tile alone (bench/tile512.cpp): shape (0: 8 rows by 24
// columns; 1: 4 by 48; 2: 6 by 32; 3: 8 by 16; 4: 16 by 8, the sweep's; 5: 12
// by 16), the columns
// whose factors it reads (48: first-level cache; 480: second; 4032: third,
// as a one-thread pass), and whether each tile meets one pivot column.  The
// same rows every time (first-level cache), 96 steps; the peak beside it.
void TileAlone(benchmark::State& state) {
    if (!relgrav::inversion::kernelsAvailable(3)) return state.SkipWithError("no AVX-512");
    const int shape = static_cast<int>(state.range(0));
    const int64_t columns = state.range(1);
    const int withEvent = static_cast<int>(state.range(2));
    const int rowMode = static_cast<int>(state.range(3));
    const int32_t steps = 96;
    const int64_t chunk = relgrav::inversion::kChunk;
    const size_t panel = static_cast<size_t>((columns + chunk - 1) / chunk * chunk) * steps;
    const int64_t rowStride = columns + 8;
    std::vector<double> storage(panel + 2 * chunk * steps + 16),
        rowData(static_cast<size_t>((rowMode == 2 ? 272 : 16) * rowStride + 64), 1.0);
    double* f = storage.data();
    while (reinterpret_cast<uintptr_t>(f) % 64 != 0) ++f;
    double* w = f + panel;
    for (size_t i = 0; i < panel + 2 * chunk * steps; ++i) f[i] = 1e-6 * static_cast<double>(i % 7 + 1);
    double* rows[16];
    for (int q = 0; q < 16; ++q) rows[q] = rowData.data() + q * rowStride;
    // About ten million operations a call.
    const int64_t repeats = 1 + 10000000 / (2 * 8 * columns * steps);
    // Each call alternates with a run of the peak loop of about as many
    // operations, so that the share is read against the core's rate of the
    // same milliseconds (the rate of a core of this shared machine changes
    // from second to second).
    const PeakLoop peak = peakLoop(true, false);
    double flops = 0.0, tileSeconds = 0.0, peakFlops = 0.0, peakSeconds = 0.0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        flops += relgrav_bench_tile512(shape, rows, f, w, columns, steps, repeats, withEvent, rowMode, rowStride);
        auto end = std::chrono::steady_clock::now();
        tileSeconds += std::chrono::duration<double>(end - start).count();
        const int64_t rounds = static_cast<int64_t>(1e7 / peak.flopsPerRound);
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(peak.run(rounds));
        end = std::chrono::steady_clock::now();
        peakSeconds += std::chrono::duration<double>(end - start).count();
        peakFlops += static_cast<double>(rounds) * peak.flopsPerRound;
    }
    benchmark::DoNotOptimize(rowData.data());
    state.counters["Gflop"] = flops * 1e-9 / tileSeconds;
    state.counters["peak512"] = peakFlops * 1e-9 / peakSeconds;
    state.counters["ofPeak"] = (flops / tileSeconds) / (peakFlops / peakSeconds);
}
#endif

// Readings per second through TAVAVA, the normal equations cleared between
// passes (not timed).
void Readings(benchmark::State& state) {
    const int32_t unknownsWanted = static_cast<int32_t>(state.range(0));
    NetworkOptions o;
    o.meters = unknownsWanted >= 1000 ? 10 : 2;
    o.driftDegree = 2;
    o.scale = true;
    o.fixedStations = 1;
    o.stations = unknownsWanted - o.meters * 4 + 1;
    o.loops = 20;
    o.noise = 1e-5;
    Network net = makeNetwork(o);
    const int32_t n = net.n();
    int32_t length = packedLengthFor(n), code = 0, mode = 1;
    std::vector<double> unknowns(net.truth), rhs(n), matrix(length);
    std::vector<int32_t> driftPowers(n);
    freshLibrary();
    for (auto _ : state) {
        state.PauseTiming();
        mode = 1;
        relgrav::adjustment = relgrav::AdjustmentRecord{};
        relgrav::kernel = relgrav::KernelRecord{};
        TAVINI(&mode, &net.nGravity, &net.nOffset, &net.nScale, &net.nDrift, &length, driftPowers.data(),
               unknowns.data(), rhs.data(), matrix.data(), &code);
        state.ResumeTiming();
        for (const Reading& r : net.readings)
            TAVAVA(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree,
                   &r.fixedGravity, &r.time, &r.reading, &r.weight, driftPowers.data(), unknowns.data(),
                   rhs.data(), matrix.data(), &code);
    }
    if (code != 0) state.SkipWithError("reading refused");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(net.readings.size()));
    state.counters["unknowns"] = n;
}

// TAVANA per reading after a solve.
void Analysis(benchmark::State& state) {
    NetworkOptions o;
    o.meters = 2;
    o.driftDegree = 2;
    o.scale = true;
    o.stations = static_cast<int>(state.range(0));
    o.loops = 4;
    o.noise = 1e-5;
    Network net = makeNetwork(o);
    freshLibrary();
    Adjusted a = adjust(net, {}, {}, 1);
    if (a.code != 0) return state.SkipWithError("solve failed");
    double driftSum, misclosure, redundancy, normalized, estimated, effect;
    int32_t code = 0;
    size_t next = 0;
    for (auto _ : state) {
        const Reading& r = net.readings[next];
        next = next + 1 == net.readings.size() ? 0 : next + 1;
        TAVANA(&r.gravityIndex, &r.offsetIndex, &r.scaleIndex, &r.driftIndex, &r.driftDegree, &r.fixedGravity,
               &r.time, &r.reading, &r.weight, a.driftPowers.data(), a.unknowns.data(), a.matrix.data(),
               &driftSum, &misclosure, &redundancy, &normalized, &estimated, &effect, &code);
        benchmark::DoNotOptimize(redundancy);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The processor as the machine names it, and its AVX-512 flags.
void describeProcessor() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model, wide;
    while (std::getline(cpuinfo, line) && (model.empty() || wide.empty())) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
        if (key == "model name" && model.empty()) model = value;
        if (key == "flags" && wide.empty()) {
            std::istringstream flags(value);
            for (std::string f; flags >> f;)
                if (f.compare(0, 6, "avx512") == 0) wide += (wide.empty() ? "" : " ") + f;
            if (wide.empty()) wide = "none";
        }
    }
    if (!model.empty()) benchmark::AddCustomContext("processor", model);
    if (!wide.empty()) benchmark::AddCustomContext("avx512", wide);
    benchmark::AddCustomContext("cores_allowed", std::to_string(coresAllowed()));
    // The kernels this run's inversions use, whose peak their share is read against.
    const int32_t asked = relgrav::inversion::kernelChoice;
    const char* kernels = (asked == 0 || asked == 3) && relgrav::inversion::kernelsAvailable(3)   ? "AVX-512"
                          : (asked == 0 || asked == 2) && relgrav::inversion::kernelsAvailable(2) ? "AVX2"
                                                                                                  : "baseline";
    benchmark::AddCustomContext("kernels", kernels);
}

void registerAll() {
    const std::vector<int64_t> orders = {250, 500, 1000, 2000, 4000, 8000};
    auto shape = [](benchmark::internal::Benchmark* b, int64_t m) {
        b->Arg(m)->Unit(benchmark::kMillisecond)->UseRealTime();
        if (m >= 2000) b->Iterations(1);
    };
    auto add = [&](const std::string& name, const std::string& matrix, int64_t m,
                   std::function<void(benchmark::State&)> run) {
        shape(benchmark::RegisterBenchmark((name + "/" + matrix).c_str(), run), m);
    };
    for (bool bordered : {false, true}) {
        const std::string matrix = bordered ? "bordered" : "definite";
        for (int64_t m : orders) {
            add("Inversion", matrix, m, [bordered](benchmark::State& s) { Inversion(s, bordered, 1); });
#if defined(RELGRAV_THREADS)
            if (m >= 1000)
                add("InversionAllCores", matrix, m, [bordered](benchmark::State& s) { Inversion(s, bordered, 0); });
            // Under each load, all cores against one thread.
            if (m >= 4000) {
                for (int32_t quarters : {1, 2, 4}) {
                    const std::string load = quarters == 1 ? "Quarter" : quarters == 2 ? "" : "AllButOne";
                    const int32_t busy = busyCores(quarters);
                    add("InversionLoaded" + load, matrix, m,
                        [bordered, busy](benchmark::State& s) { Inversion(s, bordered, 0, busy); });
                    add("InversionOneLoaded" + load, matrix, m,
                        [bordered, busy](benchmark::State& s) { Inversion(s, bordered, 1, busy); });
                }
            }
#endif
            add("Tavloe", matrix, m, [bordered](benchmark::State& s) { Tavloe(s, bordered); });
#if defined(RELGRAV_BENCH_OPENBLAS)
            add("Dsptrf+Dsptri", matrix, m, [bordered](benchmark::State& s) { PackedPeer(s, bordered); });
            add("Dsytrf+Dsytri", matrix, m, [bordered](benchmark::State& s) { FullPeer(s, bordered, 1); });
            if (!bordered)
                add("Dpotrf+Dpotri", matrix, m, [](benchmark::State& s) { FullPeer(s, false, 1, true); });
#if defined(RELGRAV_THREADS)
            if (m >= 1000)
                add("Dsytrf+DsytriAllCores", matrix, m, [bordered](benchmark::State& s) { FullPeer(s, bordered, 0); });
            if (m >= 1000 && !bordered)
                add("Dpotrf+DpotriAllCores", matrix, m, [](benchmark::State& s) { FullPeer(s, false, 0, true); });
            if (m == 4000)  // at 8000 it takes minutes
                add("Dsytrf+DsytriLoaded", matrix, m,
                    [bordered](benchmark::State& s) { FullPeer(s, bordered, 0, false, true); });
#endif
#endif
        }
    }
    // National scale, bordered (one datum row): one thread in the default
    // build, all cores in the threads build (32000 only there), with the peer
    // on all cores at 16000; there also the definite matrix against the
    // Cholesky peer on all cores, and one thread of the threads build.
    for (int64_t m : {16000, 24000, 32000}) {
#if defined(RELGRAV_THREADS)
        add("InversionAllCores", "bordered", m, [](benchmark::State& s) { Inversion(s, true, 0); });
#if defined(RELGRAV_BENCH_OPENBLAS)
        if (m == 16000)
            add("Dsytrf+DsytriAllCores", "bordered", m, [](benchmark::State& s) { FullPeer(s, true, 0); });
        if (m == 16000)
            add("Dpotrf+DpotriAllCores", "definite", m, [](benchmark::State& s) { FullPeer(s, false, 0, true); });
#endif
        if (m == 16000) {
            add("InversionAllCores", "definite", m, [](benchmark::State& s) { Inversion(s, false, 0); });
            add("Inversion", "definite", m, [](benchmark::State& s) { Inversion(s, false, 1); });
        }
#else
        if (m <= 24000) add("Inversion", "bordered", m, [](benchmark::State& s) { Inversion(s, true, 1); });
#endif
    }
    // One thread at a further order, by hand: RELGRAV_BENCH_ORDER=m.
    if (const char* order = std::getenv("RELGRAV_BENCH_ORDER")) {
        const int64_t m = std::atoll(order);
        if (m > 0) add("Inversion", "bordered", m, [](benchmark::State& s) { Inversion(s, true, 1); });
    }
#if defined(RELGRAV_BENCH_PEAKS)
    // MulAddPeak, FusedPeak, MulAddPeak512, ..., FusedPeak512AllCores.
    for (bool wide : {false, true})
        for (bool fused : {false, true})
            for (bool all : {false, true}) {
                const std::string name = std::string(fused ? "FusedPeak" : "MulAddPeak") + (wide ? "512" : "") +
                                         (all ? "AllCores" : "");
                benchmark::RegisterBenchmark(name.c_str(), [wide, fused, all](benchmark::State& s) {
                    if (all) PeakAllCores(s, wide, fused);
                    else Peak(s, wide, fused);
                })->UseRealTime();
            }
#endif
    // The pivot column in segments (the second argument: indices per
    // segment, 0 the library's own) against one pass, for interleaved runs
    // with --benchmark_enable_random_interleaving.
    for (int64_t m : {4000, 8000})
        for (int64_t segment : {int64_t{0}, int64_t{1} << 40})
            benchmark::RegisterBenchmark("PivotSegments/definite",
                                         [segment](benchmark::State& s) {
                                             relgrav::inversion::segmentLimit = segment;
                                             Inversion(s, false, 1);
                                             relgrav::inversion::segmentLimit = 0;
                                         })
                ->Args({m, segment})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(1);
    benchmark::RegisterBenchmark("SweepAlone", SweepAlone)
        ->Args({512, 0, 0})
        ->Args({4000, 0, 0})
        ->Args({512, 1, 0})
        ->Args({4000, 1, 0})
        ->Args({4000, 1, 256})
        ->Args({4000, 1, 128})
        ->Args({4000, 1, 64})
        ->UseRealTime();
#if defined(RELGRAV_BENCH_PEAKS)
    for (int64_t shape : {0, 1, 2, 3, 4, 5})
        for (int64_t columns : {48, 480, 4032})
            for (int64_t event : {0, 1})
                for (int64_t rowMode : {0, 1, 2})
                    benchmark::RegisterBenchmark("TileAlone", TileAlone)
                        ->Args({shape, columns, event, rowMode})
                        ->UseRealTime();
#endif
    benchmark::RegisterBenchmark("Bandwidth", Bandwidth)
        ->Args({0, 0})
        ->Args({1, 0})
        ->Args({0, 1})
        ->Args({1, 1})
        ->UseRealTime();
    benchmark::RegisterBenchmark("Tavava", Readings)->Arg(100)->Arg(5000);
    benchmark::RegisterBenchmark("Tavana", Analysis)->Arg(100)->Arg(1000);
}

}  // namespace

int main(int argc, char** argv) {
    // For trying block sizes by hand: RELGRAV_BENCH_BLOCK=K caps the block.
    if (const char* block = std::getenv("RELGRAV_BENCH_BLOCK")) relgrav::inversion::blockLimit = std::atoi(block);
    // RELGRAV_BENCH_PASS=n sweeps rows in passes of n units of four columns.
    if (const char* pass = std::getenv("RELGRAV_BENCH_PASS")) relgrav::inversion::passLimit = std::atoll(pass);
    // RELGRAV_BENCH_KERNEL=1, 2 or 3 asks for the baseline, AVX2 or AVX-512 kernels.
    if (const char* kernel = std::getenv("RELGRAV_BENCH_KERNEL")) relgrav::inversion::kernelChoice = std::atoi(kernel);
#if defined(RELGRAV_THREADS)
    // RELGRAV_BENCH_PIVOT_GROUP=n shares every pivot phase among n threads.
    if (const char* group = std::getenv("RELGRAV_BENCH_PIVOT_GROUP"))
        relgrav::inversion::pivotGroup = std::atoi(group);
#endif
    describeProcessor();
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
