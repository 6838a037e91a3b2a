// Worker threads for the sweeps of the inversion (RELGRAV_THREADS builds).
// The workers are started on first use and kept; starting them allocates
// their stacks, once.  Each piece of a sweep is a fixed set of rows, and every
// element is updated by exactly one thread in its own step order, so the bits
// depend neither on the number of threads nor on which thread takes a piece.
//
// A sweep's pieces are handed out from one counter, so a thread that the
// system runs late simply takes fewer of them; what it can still cost is the
// wait for the piece it holds.  When that wait outgrows a piece, fewer
// threads take part in the next sweeps, and more again once the waits are
// short.  A pivot phase may be shared by a group of threads that meet between
// its steps.  When the group falls behind the pace the caller keeps alone (a
// member held up by other work), the caller takes the phase's remaining
// steps by itself, so a losing try costs little more than a phase alone; a
// group that lost is tried again half as large and after longer intervals,
// one that keeps winning twice as large, kept only while it also beats the
// pace of the smaller group; the first group is half the threads.  Each
// inversion starts afresh, so that a burst of other work during one does not
// slow the next.  Waiting threads spin briefly, then sleep.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "arithmetic_mode.h"
#include "l2invp_blocked.h"

namespace relgrav {
namespace inversion {

namespace {

void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A waiting thread spins for a while before it sleeps: waking a sleeping
// thread costs tens of microseconds, more on a virtual machine.
class Spin {
  public:
    Spin() : start_(std::chrono::steady_clock::now()) {}
    bool more() {
        relax();
        if ((++count_ & 63u) != 0) return true;
        return std::chrono::steady_clock::now() - start_ < std::chrono::microseconds(200);
    }

  private:
    std::chrono::steady_clock::time_point start_;
    uint32_t count_ = 0;
};

// The ticket of a job in one word: generation (bits 32..63), threads taking
// part (24..31), pieces to hand out (12..23; 0 for a part on each thread) and
// the next of them (0..11).
constexpr int32_t kPiecesPerThread = 8;
static_assert(kMostThreads * kPiecesPerThread < 4096, "pieces fit the ticket");
static_assert(kMostThreads < 256, "threads fit the ticket");

uint64_t makeTicket(uint32_t generation, int32_t threads, int32_t pieces) {
    return (uint64_t{generation} << 32) | (static_cast<uint64_t>(threads) << 24) |
           (static_cast<uint64_t>(pieces) << 12);
}
uint32_t generationOf(uint64_t t) { return static_cast<uint32_t>(t >> 32); }
int32_t threadsOf(uint64_t t) { return static_cast<int32_t>((t >> 24) & 0xFF); }
int32_t piecesOf(uint64_t t) { return static_cast<int32_t>((t >> 12) & 0xFFF); }
int32_t nextOf(uint64_t t) { return static_cast<int32_t>(t & 0xFFF); }

// A job of the workers: `pieces` calls task(context, piece, pieces).  Pieces
// are handed out to whichever thread comes first, or, for a job whose parts
// meet one another, one to each thread by its index.
struct Job {
    void (*task)(void*, int32_t, int32_t) = nullptr;
    void* context = nullptr;
    int32_t pieces = 0;
    bool oneEach = false;
};

class Pool {
  public:
    ~Pool() {
        stopping_.store(true);
        wake_.fetch_add(1);
        futexWake(wake_, INT_MAX);
        for (std::thread& t : workers_) t.join();
    }

    // Number of threads that may take part, the caller included.
    int32_t grow(int32_t wanted) {
        try {
            while (static_cast<int32_t>(workers_.size()) + 1 < wanted) {
                const int32_t index = static_cast<int32_t>(workers_.size()) + 1;
                const uint32_t seen = generation_;  // no sweep is running now
                workers_.emplace_back([this, index, seen] { serve(index, seen); });
            }
        } catch (...) {
            // No more threads to be had: run with those already started.
        }
        const int32_t have = static_cast<int32_t>(workers_.size()) + 1;
        return wanted < have ? wanted : have;
    }

    // Runs a job on `threads` threads, the caller's included; returns the
    // caller's time on its own pieces, their number, and its wait for the
    // others' last pieces.
    struct Timing {
        double working, waiting;
        int32_t taken;
    };

    Timing run(const Job& job, int32_t threads) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        job_ = job;
        done_.store(0, std::memory_order_relaxed);
        generation_ = generation_ + 1;
        ticket_.store(makeTicket(generation_, threads, job.oneEach ? 0 : job.pieces));
        wake_.store(generation_);
        if (sleepers_.load() > 0) futexWake(wake_, INT_MAX);
        int32_t taken = 1;
        if (job.oneEach) {
            job.task(job.context, 0, job.pieces);
            finish(static_cast<uint32_t>(job.pieces));
        } else {
            taken = takePieces(generation_);
        }
        const Clock::time_point free = Clock::now();
        const uint32_t pieces = static_cast<uint32_t>(job.pieces);
        for (Spin spin; done_.load(std::memory_order_acquire) != pieces;) {
            if (spin.more()) continue;
            callerSleeping_.store(true);
            const uint32_t done = done_.load();
            if (done != pieces) futexWait(done_, done);
            callerSleeping_.store(false);
        }
        const Clock::time_point end = Clock::now();
        return {std::chrono::duration<double>(free - start).count(),
                std::chrono::duration<double>(end - free).count(), taken};
    }

  private:
    // Takes pieces of sweep `generation` until none is left; returns how many.
    int32_t takePieces(uint32_t generation) {
        int32_t taken = 0;
        uint64_t t = ticket_.load(std::memory_order_acquire);
        while (generationOf(t) == generation && nextOf(t) < piecesOf(t)) {
            if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire))
                continue;
            // The piece is ours, so the job stays as it is until we report
            // the piece done.
            const Job& job = job_;
            job.task(job.context, nextOf(t), job.pieces);
            ++taken;
            finish(static_cast<uint32_t>(job.pieces));
            t = ticket_.load(std::memory_order_acquire);
        }
        return taken;
    }

    void finish(uint32_t pieces) {
        if (done_.fetch_add(1) + 1 == pieces && callerSleeping_.load()) futexWake(done_, 1);
    }

    void serve(int32_t index, uint32_t seen) {
        while (!stopping_.load(std::memory_order_relaxed)) {
            uint64_t t = ticket_.load(std::memory_order_acquire);
            for (Spin spin; generationOf(t) == seen && spin.more();) t = ticket_.load(std::memory_order_acquire);
            if (generationOf(t) == seen) {
                const uint32_t word = wake_.load();
                sleepers_.fetch_add(1);
                if (generationOf(ticket_.load()) == seen && !stopping_.load()) futexWait(wake_, word);
                sleepers_.fetch_sub(1);
                continue;
            }
            seen = generationOf(t);
            if (index < threadsOf(t)) {
                const ArithmeticMode arithmetic;
                if (piecesOf(t) == 0) {  // a part for each thread: ours is pending
                    job_.task(job_.context, index, job_.pieces);
                    finish(static_cast<uint32_t>(job_.pieces));
                } else {
                    takePieces(seen);
                }
            }
        }
    }

    std::vector<std::thread> workers_;
    Job job_;
    uint32_t generation_ = 0;  // the caller's alone
    alignas(64) std::atomic<uint64_t> ticket_{0};
    alignas(64) std::atomic<uint32_t> done_{0};
    std::atomic<bool> callerSleeping_{false};
    alignas(64) std::atomic<uint32_t> wake_{0};
    std::atomic<int32_t> sleepers_{0};
    std::atomic<bool> stopping_{false};
};

// The pool lives in static storage and is built on first use.  A fork()ed
// child has the parent's memory but none of its threads: it drops the pool
// without touching it (its mutex and condition variable may hold the state of
// threads that are gone) and builds a new one when it next needs workers.
alignas(Pool) unsigned char poolStorage[sizeof(Pool)];
Pool* current = nullptr;

void endPool() {
    if (current != nullptr) current->~Pool();
    current = nullptr;
}

void dropPoolInChild() { current = nullptr; }

Pool& pool() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, &dropPoolInChild);
        std::atexit(&endPool);
        return true;
    }();
    (void)registered;
    if (current == nullptr) current = new (poolStorage) Pool;
    return *current;
}

// RELGRAV_NUM_THREADS: a whole number from 1 up, else ignored.
int32_t threadsFromEnvironment() {
    const char* text = std::getenv("RELGRAV_NUM_THREADS");
    if (text == nullptr || *text == '\0') return 0;
    int64_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        value = value * 10 + (*c - '0');
        if (value > kMostThreads) value = kMostThreads;
    }
    return static_cast<int32_t>(value);
}

// The processors this process may run on, which a container or taskset may
// hold to fewer than the machine has.
int32_t usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    return static_cast<int32_t>(std::thread::hardware_concurrency());
}

// How many threads the next sweep uses.  When the caller waits at the end of
// a sweep longer than two pieces take (threads held up by other work), the
// next sweeps try a quarter fewer threads, and keep them only if they take
// less time per step, on average, than the sweeps of the larger count did;
// otherwise the larger count comes back and the next try waits for twice as
// many such waits.  (On a machine time-shared with other work every thread
// is held up now and then, and fewer threads only get less of the machine.)
// One more thread after a few sweeps without such a wait.  Each sweep of an
// inversion passes over the whole triangle, so its time per step measures
// the threads' pace.  One inversion runs at a time.
struct SweepShare {
    int32_t asked = 0;
    int32_t threads = 0;
    int32_t calm = 0;
    int32_t tried = 0;     // the count a try of fewer came from, 0: no try
    double before = 0.0;   // that count's mean time per step
    int32_t patience = 1;  // long waits that start the next try
    int32_t waits = 0;     // long waits since the last try
    double sum = 0.0;      // time per step of the sweeps at this count
    int32_t sweeps = 0;    // and their number
};
SweepShare sweeping;
constexpr int32_t kCalmSweeps = 4;
constexpr int32_t kMostSweepPatience = 64;
constexpr int32_t kTrialSweeps = 2;

// Who takes the next pivot phase: `current` threads (1: the caller alone).
// `alone` is the caller's time per unit of work when it last ran a phase by
// itself.  A group that loses is halved at once; only a group of two that
// loses leaves the phases to the caller, and a try of `group` threads comes
// after `patience` phases alone.  A group that keeps winning tries twice its
// size, below the smallest size that has lost (`ceiling`, for the rest of the
// inversion); `fallback` is the size it grew from, taken again if the larger
// one loses.  The larger group must beat the smaller one's pace too
// (`fallbackPace`, the mean time per unit of work of the wins that made it
// grow), not only the caller's: each member's share of a pivot column is one
// row read from memory per index, and the meetings between steps cost the
// more the more threads must come, so past some size a larger group is
// slower, though still faster than the caller alone.  It is judged on the
// mean of all its phases since it grew, at every phase: judged on its first
// phase only, a group of 14 that won it by chance took 56 ms a block for the
// rest of an inversion at order 32000, where 7 threads had taken 13.
// `paceSum` and `paceCount` sum the current group's winning phases.
struct PivotShare {
    int32_t asked = 0;
    int32_t group = 0;
    int32_t current = 1;
    int32_t calm = 0;
    int32_t patience = 1;
    int32_t wins = 0;
    int32_t fallback = 0;
    int32_t ceiling = 0;
    double alone = 0.0;
    double fallbackPace = 0.0;
    double paceSum = 0.0;
    int32_t paceCount = 0;
};
PivotShare pivoting;
constexpr int32_t kMostPatience = 64;

// The first group an inversion tries: half the threads (from four), which
// grows only while each larger group beats the pace of the one before.  A
// group of every thread meets at each step only when all of them run, and
// on a machine with other work one of them is nearly always held up: at
// order 32000 on 15 loaded cores such phases took 41 to 49 ms a block
// against 12 ms for 14 threads, both faster than the caller alone (83 ms),
// so that nothing had made the group smaller.
int32_t firstPivotGroup(int32_t threads) { return threads >= 4 ? threads / 2 : threads; }
constexpr int32_t kWinsToGrow = 4;

// The shared pivot phase under way: when its first step ended and how long
// the caller alone would take for it (0: no measure, never handed over
// unless a test asks); read and written by the caller only.
struct RunningPhase {
    std::chrono::steady_clock::time_point start;
    double budget = 0.0;
    bool handedOver = false;
};
RunningPhase running;
// Steps of grace before a group counts as behind.
constexpr int32_t kHandoverGrace = 8;

// The pivot phase's meeting between steps: the parts spin for a while, then
// sleep until the last one comes.
class StepBarrier {
  public:
    void wait(int32_t parts) {
        const uint32_t phase = phase_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) == parts - 1) {
            arrived_.store(0, std::memory_order_relaxed);
            phase_.store(phase + 1);
            if (sleepers_.load() > 0) futexWake(phase_, INT_MAX);
            return;
        }
        for (Spin spin; phase_.load(std::memory_order_acquire) == phase;) {
            if (spin.more()) continue;
            sleepers_.fetch_add(1);
            if (phase_.load() == phase) futexWait(phase_, phase);
            sleepers_.fetch_sub(1);
        }
    }

  private:
    alignas(64) std::atomic<int32_t> arrived_{0};
    alignas(64) std::atomic<uint32_t> phase_{0};
    std::atomic<int32_t> sleepers_{0};
};

StepBarrier stepBarrier;

struct SweepJob {
    const Kernels* kernels;
    double* a;
    int64_t m;
    const Panels* panels;
};

void sweepPiece(void* context, int32_t piece, int32_t pieces) {
    const SweepJob& s = *static_cast<const SweepJob*>(context);
    const int64_t groups = (s.m + 3) / 4;
    const int32_t at = pieces - 1 - piece;  // the long rows first
    s.kernels->sweep(s.a, s.m, *s.panels, groupBoundary(groups, at, pieces), groupBoundary(groups, at + 1, pieces));
}

// The pool grown to `wanted` threads, or nullptr when one thread must do.
Pool* poolFor(int32_t& wanted) {
    if (wanted <= 1) return nullptr;
    try {
        Pool& p = pool();
        wanted = p.grow(wanted);
        return wanted > 1 ? &p : nullptr;
    } catch (...) {
        wanted = 1;  // threads unavailable: the caller does the whole job
        return nullptr;
    }
}

// The count for the sweep after one of `use` threads that took `perStep`
// seconds per step, the caller having waited long for the last pieces or not.
void adaptSweepThreads(int32_t use, double perStep, bool longWait) {
    SweepShare& s = sweeping;
    s.sum += perStep;
    ++s.sweeps;
    if (s.tried > 0) {  // these sweeps try fewer threads
        if (s.sweeps < kTrialSweeps) return;
        if (s.sum / s.sweeps >= s.before) {
            s.threads = s.tried;
            s.patience = s.patience < kMostSweepPatience ? 2 * s.patience : s.patience;
        } else {
            s.patience = 1;
        }
        s.tried = 0;
        s.waits = 0;
        s.calm = 0;
        s.sum = 0.0;
        s.sweeps = 0;
        return;
    }
    if (longWait) {
        s.calm = 0;
        if (++s.waits >= s.patience && use > 1) {
            const int32_t fewer = use - (use / 4 > 1 ? use / 4 : 1);
            s.tried = use;
            s.before = s.sum / s.sweeps;
            s.threads = fewer > 1 ? fewer : 1;
            s.waits = 0;
            s.sum = 0.0;
            s.sweeps = 0;
        }
    } else if (++s.calm >= kCalmSweeps && s.threads < s.asked) {
        s.threads = s.threads + 1;
        s.calm = 0;
        s.sum = 0.0;
        s.sweeps = 0;
    }
}

}  // namespace

void sweepShared(const Kernels& kernels, double* a, int64_t m, const Panels& panels, int32_t threads) {
    using Clock = std::chrono::steady_clock;
    if (threads != sweeping.asked) sweeping = SweepShare{threads, threads, 0, 0, 0.0, 1, 0, 0.0, 0};
    const double steps = panels.steps > 0 ? panels.steps : 1;
    int32_t use = sweeping.threads;
    Pool* p = poolFor(use);
    if (p == nullptr) {
        const Clock::time_point start = Clock::now();
        kernels.sweep(a, m, panels, 0, (m + 3) / 4);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        adaptSweepThreads(1, took / steps, false);
        return;
    }
    Panels shared = panels;
    shared.passUnits = passUnits(true);
    SweepJob sweep{&kernels, a, m, &shared};
    Job job;
    job.task = &sweepPiece;
    job.context = &sweep;
    job.pieces = kPiecesPerThread * use;
    const Pool::Timing t = p->run(job, use);
    // A piece's time when all threads are busy: the wait at the end should
    // not exceed it by much.
    const double piece = (t.working + t.waiting) * use / job.pieces;
    adaptSweepThreads(use, (t.working + t.waiting) / steps, t.waiting > 2.0 * piece);
}

void beginInversion() {
    const int32_t threads = workerCount();
    sweeping = SweepShare{threads, threads, 0, 0, 0.0, 1, 0, 0.0, 0};
    pivoting = PivotShare{threads, firstPivotGroup(threads), 1, 0, 1, 0, 0, threads + 1, 0.0, 0.0, 0.0, 0};
}

void sharePivotPhase(void (*task)(void*, int32_t, int32_t), void* context, double work) {
    using Clock = std::chrono::steady_clock;
    const int32_t threads = workerCount();
    Job job;
    job.task = task;
    job.context = context;
    job.oneEach = true;
    if (pivotGroup > 0) {
        int32_t use = pivotGroup < threads ? pivotGroup : threads;
        Pool* p = poolFor(use);
        if (p == nullptr) return task(context, 0, 1);
        running = RunningPhase{Clock::now(), 0.0, false};
        job.pieces = use;
        p->run(job, use);
        return;
    }
    PivotShare& s = pivoting;
    if (threads != s.asked)
        s = PivotShare{threads, firstPivotGroup(threads), 1, 0, 1, 0, 0, threads + 1, 0.0, 0.0, 0.0, 0};
    int32_t use = s.current;
    // While other work holds some of the processors, a group takes at most
    // half the threads the sweeps still use, which are running.
    const int32_t cap = sweeping.asked == threads && sweeping.threads < threads ? sweeping.threads / 2 : threads;
    if (use > cap) use = cap;
    Pool* p = use > 1 ? poolFor(use) : nullptr;
    const Clock::time_point start = Clock::now();
    if (p == nullptr) {
        task(context, 0, 1);
        s.alone = std::chrono::duration<double>(Clock::now() - start).count() / work;
        if (s.group > 1 && ++s.calm >= s.patience) {
            s.current = s.group;
            s.calm = 0;
        }
        return;
    }
    running = RunningPhase{start, s.alone * work, false};
    job.pieces = use;
    p->run(job, use);
    const double shared = std::chrono::duration<double>(Clock::now() - start).count() / work;
    const bool grown = s.fallback > 1;
    const double pace = (s.paceSum + shared) / (s.paceCount + 1);
    if (running.handedOver || shared >= s.alone || (grown && pace >= s.fallbackPace)) {
        s.wins = 0;
        s.paceSum = 0.0;
        s.paceCount = 0;
        if (use < s.ceiling) s.ceiling = use;
        if (s.fallback > 1) {  // the larger group lost: back to the one that won
            s.current = s.group = s.fallback;
            s.fallback = 0;
        } else if (use > 2) {
            s.current = s.group = use / 2 > 2 ? use / 2 : 2;
        } else {
            s.current = 1;
            s.group = 2;
            s.patience = s.patience < kMostPatience ? 2 * s.patience : s.patience;
            s.calm = 0;
        }
    } else {
        s.patience = 1;
        s.paceSum += shared;
        ++s.paceCount;
        const int32_t larger = 2 * use < threads ? 2 * use : threads;
        const int32_t next = larger < s.ceiling ? larger : s.ceiling - 1;
        if (++s.wins >= kWinsToGrow && next > use) {
            s.fallback = use;
            s.fallbackPace = s.paceSum / s.paceCount;
            s.current = s.group = next;
            s.wins = 0;
            s.paceSum = 0.0;
            s.paceCount = 0;
        }
    }
}

bool pivotGroupBehind(int32_t stepsDone, int32_t steps) {
    if (pivotHandover > 0) {
        if (stepsDone >= pivotHandover) running.handedOver = true;
        return running.handedOver;
    }
    if (running.budget <= 0.0 || steps <= 0) return false;
    // The pace is taken from the end of the first step: the first meeting
    // waits for the group's threads to wake, which a phase alone does not.
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (stepsDone <= 1) {
        running.start = now;
        return false;
    }
    const double elapsed = std::chrono::duration<double>(now - running.start).count();
    if (elapsed > running.budget * (stepsDone - 1 + kHandoverGrace) / steps) running.handedOver = true;
    return running.handedOver;
}

void meetAtStep(int32_t parts) { stepBarrier.wait(parts); }

int32_t defaultWorkerCount() {
    const int32_t chosen = threadsFromEnvironment();
    return chosen > 0 ? chosen : usableProcessors();
}

int32_t workerCount() {
    static const int32_t byDefault = defaultWorkerCount();
    int32_t count = threadCount > 0 ? threadCount : byDefault;
    if (count < 1) count = 1;
    return count < kMostThreads ? count : kMostThreads;
}

}  // namespace inversion
}  // namespace relgrav
