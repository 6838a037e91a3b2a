// The library in a process's life: a fork()ed child adjusts as its parent
// did, and the threads build sizes its pool to what the process may use.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "host.h"
#include "lsq/l2invp_blocked.h"
#include "support.h"

namespace {

using namespace relgrav_test;

// Exit status of a child, or -1 when it has not finished within the limit
// (it is then killed): a hang fails the test instead of stalling the run.
int waitForChild(pid_t child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Order about 520: the inversion's sweep runs on the workers.
Network largeNetwork() {
    NetworkOptions o;
    o.stations = 500;
    o.meters = 3;
    o.driftDegree = 2;
    o.scale = true;
    o.noise = 1e-5;
    return makeNetwork(o);
}

bool sameAdjusted(const Adjusted& a, const Adjusted& b) {
    return a.code == b.code && sameBits(a.unknowns, b.unknowns) && sameBits(a.stdDevs, b.stdDevs) &&
           sameBits(a.matrix, b.matrix) && sameBits(a.sumWvv, b.sumWvv);
}

class Process : public ::testing::Test {
  protected:
    void SetUp() override { relgrav::inversion::threadCount = 4; }
    void TearDown() override { relgrav::inversion::threadCount = 0; }
};

TEST_F(Process, ForkedChildSolvesAgainWithTheSameBits) {
    const Network net = largeNetwork();
    freshLibrary();
    const Adjusted parent = adjust(net, {}, startNear(net), 2);
    ASSERT_EQ(parent.code, RELGRAV_OK);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        freshLibrary();
        const Adjusted again = adjust(net, {}, startNear(net), 2);
        _exit(sameAdjusted(parent, again) ? 0 : 1);
    }
    EXPECT_EQ(waitForChild(child, std::chrono::seconds(60)), 0)
        << "the child hung (-1), differed (1) or died (100 + signal)";
    // The parent's workers are still there.
    freshLibrary();
    EXPECT_TRUE(sameAdjusted(parent, adjust(net, {}, startNear(net), 2)));
}

#if defined(RELGRAV_THREADS)
// Runs check in a child, so that the parent's environment and affinity stay.
int inChild(bool (*check)()) {
    const pid_t child = fork();
    if (child == 0) _exit(check() ? 0 : 1);
    return waitForChild(child, std::chrono::seconds(30));
}

TEST(ThreadCount, FollowsTheProcessorsTheProcessMayUse) {
    EXPECT_EQ(inChild([] {
                  unsetenv("RELGRAV_NUM_THREADS");
                  cpu_set_t set;
                  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
                  int first = 0;
                  while (!CPU_ISSET(first, &set)) ++first;
                  CPU_ZERO(&set);
                  CPU_SET(first, &set);
                  if (sched_setaffinity(0, sizeof set, &set) != 0) return false;
                  return relgrav::inversion::defaultWorkerCount() == 1;
              }),
              0);
}

TEST(ThreadCount, EnvironmentVariableOverrides) {
    struct Case {
        const char* value;
        int32_t threads;  // 0: the processors the process may use
    };
    const Case cases[] = {{"1", 1}, {"3", 3}, {"64", 64}, {"1000", 64}, {"0", 0}, {"-2", 0}, {"four", 0}, {"", 0}};
    unsetenv("RELGRAV_NUM_THREADS");
    const int32_t usable = relgrav::inversion::defaultWorkerCount();
    for (const Case& c : cases) {
        setenv("RELGRAV_NUM_THREADS", c.value, 1);
        EXPECT_EQ(relgrav::inversion::defaultWorkerCount(), c.threads ? c.threads : usable) << c.value;
    }
    unsetenv("RELGRAV_NUM_THREADS");
}
#endif

}  // namespace
#endif
