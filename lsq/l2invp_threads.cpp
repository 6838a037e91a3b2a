// Worker threads for the sweep of the inversion (RELGRAV_THREADS builds).
// The workers are started on first use and kept; starting them allocates
// their stacks, once.  Each part of a sweep is a fixed set of rows, and every
// element is updated by exactly one thread in its own step order, so the bits
// do not depend on the number of threads.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "arithmetic_mode.h"
#include "l2invp_blocked.h"

namespace relgrav {
namespace inversion {

namespace {

class Pool {
  public:
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    // Number of workers that run, the caller included.
    int32_t grow(int32_t wanted) {
        try {
            while (static_cast<int32_t>(workers_.size()) + 1 < wanted) {
                const int32_t index = static_cast<int32_t>(workers_.size()) + 1;
                const uint64_t seen = generation_.load();  // no sweep is running now
                workers_.emplace_back([this, index, seen] { serve(index, seen); });
            }
        } catch (...) {
            // No more threads to be had: run with those already started.
        }
        const int32_t have = static_cast<int32_t>(workers_.size()) + 1;
        return wanted < have ? wanted : have;
    }

    void run(int32_t parts, void (*task)(void*, int32_t, int32_t), void* context) {
        task_ = task;
        context_ = context;
        parts_ = parts;
        pending_.store(static_cast<int32_t>(workers_.size()));  // every worker reports, used or not
        generation_.fetch_add(1);
        if (sleepers_.load() > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            wake_.notify_all();
        }
        task(context, 0, parts);
        // The parts are of equal size: the others finish about now.
        for (uint32_t spins = 0; pending_.load() != 0; ++spins)
            if (spins > 1000) std::this_thread::yield();
    }

  private:
    // The next sweep often follows within microseconds, so a worker spins a
    // little before it sleeps.
    void serve(int32_t index, uint64_t seen) {
        for (;;) {
            uint64_t now = generation_.load();
            for (uint32_t spins = 0; now == seen && spins < 20000; ++spins) now = generation_.load();
            if (now == seen) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleepers_.fetch_add(1);
                wake_.wait(lock, [&] { return stopping_ || generation_.load() != seen; });
                sleepers_.fetch_sub(1);
                if (stopping_) return;
                now = generation_.load();
            }
            seen = now;
            if (index < parts_) {
                const ArithmeticMode arithmetic;
                task_(context_, index, parts_);
            }
            pending_.fetch_sub(1);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::thread> workers_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<int32_t> pending_{0};
    std::atomic<int32_t> sleepers_{0};
    bool stopping_ = false;
    int32_t parts_ = 0;
    void (*task_)(void*, int32_t, int32_t) = nullptr;
    void* context_ = nullptr;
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

// The steps of a pivot phase follow each other within microseconds, so the
// parts spin; the last to arrive also rewinds the sweep's pieces.
class StepBarrier {
  public:
    void wait(int32_t parts) {
        const uint32_t phase = phase_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) == parts - 1) {
            arrived_.store(0, std::memory_order_relaxed);
            nextPiece.store(0, std::memory_order_relaxed);
            phase_.store(phase + 1, std::memory_order_release);
            return;
        }
        for (uint32_t spins = 0; phase_.load(std::memory_order_acquire) == phase; ++spins) {
            if (spins > 4000) std::this_thread::yield();  // the machine is busy: let the late part run
#if defined(__x86_64__) || defined(__i386__)
            else __builtin_ia32_pause();
#endif
        }
    }

    alignas(64) std::atomic<int32_t> nextPiece{0};

  private:
    alignas(64) std::atomic<int32_t> arrived_{0};
    alignas(64) std::atomic<uint32_t> phase_{0};
};

StepBarrier stepBarrier;

constexpr int32_t kPiecesPerPart = 4;

}  // namespace

void meetAtStep(int32_t parts) { stepBarrier.wait(parts); }

void sweepInPieces(const Kernels& kernels, double* a, int64_t m, const Panels& panels, int32_t parts) {
    // Rows that sit in a shared cache go faster than the rest, so the pieces
    // are taken as the parts come free, the long rows first.
    const int64_t groups = (m + 3) / 4;
    if (parts == 1) return kernels.sweep(a, m, panels, 0, groups);  // no meeting rewound the pieces
    const int32_t pieces = kPiecesPerPart * parts;
    for (;;) {
        const int32_t piece = stepBarrier.nextPiece.fetch_add(1, std::memory_order_relaxed);
        if (piece >= pieces) break;
        const int32_t at = pieces - 1 - piece;
        kernels.sweep(a, m, panels, groupBoundary(groups, at, pieces), groupBoundary(groups, at + 1, pieces));
    }
}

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

void runParallel(int32_t parts, void (*task)(void*, int32_t, int32_t), void* context) {
    if (parts > 1) {
        try {
            Pool& p = pool();
            parts = p.grow(parts);
            if (parts > 1) {
                p.run(parts, task, context);
                return;
            }
        } catch (...) {
            // Threads unavailable: the caller's thread does the whole sweep.
        }
    }
    task(context, 0, 1);
}

}  // namespace inversion
}  // namespace relgrav
