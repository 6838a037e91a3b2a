// Worker threads for the sweep of the inversion (RELGRAV_THREADS builds).
// The workers are started on first use and kept; starting them allocates.
// Each part of a sweep is a fixed set of rows, and every element is updated
// by exactly one thread in its own step order, so the bits do not depend on
// the number of threads.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "l2invp_blocked.h"

namespace relgrav {
namespace inversion {

namespace {

constexpr int32_t kMostThreads = 64;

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
                const uint64_t seen = generation_;  // no sweep is running now
                workers_.emplace_back([this, index, seen] { serve(index, seen); });
            }
        } catch (...) {
            // No more threads to be had: run with those already started.
        }
        const int32_t have = static_cast<int32_t>(workers_.size()) + 1;
        return wanted < have ? wanted : have;
    }

    void run(int32_t parts, void (*task)(void*, int32_t, int32_t), void* context) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            task_ = task;
            context_ = context;
            parts_ = parts;
            pending_ = parts - 1;
            ++generation_;
        }
        wake_.notify_all();
        task(context, 0, parts);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return pending_ == 0; });
    }

  private:
    void serve(int32_t index, uint64_t seen) {
        for (;;) {
            void (*task)(void*, int32_t, int32_t) = nullptr;
            void* context = nullptr;
            int32_t parts = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
                if (index >= parts_) continue;
                task = task_;
                context = context_;
                parts = parts_;
            }
            task(context, index, parts);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--pending_ == 0) done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    uint64_t generation_ = 0;
    int32_t parts_ = 0;
    int32_t pending_ = 0;
    bool stopping_ = false;
    void (*task_)(void*, int32_t, int32_t) = nullptr;
    void* context_ = nullptr;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

}  // namespace

int32_t workerCount() {
    int32_t count = threadCount;
    if (count <= 0) count = static_cast<int32_t>(std::thread::hardware_concurrency());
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
