// The lock the sound threads share with threads of lower priority, in the
// situation it exists for: on one processor, a normal thread holds it, a
// real-time thread of middle priority keeps the processor busy, and a
// real-time thread of high priority (the play-out) wants the lock. A plain
// lock leaves the holder waiting behind the busy thread (the kernel gives
// normal threads at most a small share while real-time ones run, none where
// that share is turned off), so the high thread waits as long as the busy
// one runs; with priority inheritance the holder runs at the high thread's
// priority and hands the lock over at once.
#include "prioritymutex.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

bool pinToProcessor(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

bool becomeRealTime(int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The last processor allowed: the busy thread keeps it for a moment, and
// the first ones are where a machine's own measurements are often pinned.
int lastAllowedProcessor()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return -1;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET(cpu, &set))
            return cpu;
    return -1;
}

void waitFor(const std::atomic<bool> &flag)
{
    while (!flag.load())
        std::this_thread::yield();
}

} // namespace

TEST(PriorityInheritingMutex, TheHolderRunsAheadOfABusyThreadWhileTheSoundThreadWaits)
{
    bool mayBeRealTime = false;
    std::thread([&] { mayBeRealTime = becomeRealTime(1); }).join();
    if (!mayBeRealTime)
        GTEST_SKIP() << "this process may not run real-time threads";
    const int cpu = lastAllowedProcessor();
    ASSERT_GE(cpu, 0);

    PriorityInheritingMutex mutex;
    ASSERT_TRUE(mutex.inheritsPriority());

    std::atomic<bool> holderHasIt{false}, highHasIt{false};
    std::atomic<bool> highGotItWhileBusyRan{false};

    // The normal thread: the work it does under the lock takes 200 ms of
    // processor time, which it gets only at the high thread's priority.
    std::thread holder([&] {
        EXPECT_TRUE(pinToProcessor(cpu));
        std::lock_guard<PriorityInheritingMutex> lock(mutex);
        holderHasIt = true;
        const double start = threadCpuSeconds();
        while (threadCpuSeconds() - start < 0.2) {
        }
    });
    waitFor(holderHasIt);

    // The high thread waits for the busy one to run, then wants the lock.
    // It is real-time before it moves to the busy processor, where a normal
    // thread would wait as the holder does; and nobody else needs that
    // processor while the busy thread runs (it may be the only one allowed).
    std::mutex startMutex;
    std::condition_variable started;
    bool busyRuns = false;
    std::thread high([&] {
        EXPECT_TRUE(becomeRealTime(4));
        EXPECT_TRUE(pinToProcessor(cpu));
        {
            std::unique_lock<std::mutex> lock(startMutex);
            started.wait(lock, [&] { return busyRuns; });
        }
        std::lock_guard<PriorityInheritingMutex> lock(mutex);
        highHasIt = true;
    });

    // The busy thread stops once the high thread has the lock, or after
    // 3 s, which only a lock without inheritance lets it reach.
    std::thread busy([&] {
        EXPECT_TRUE(becomeRealTime(2));
        EXPECT_TRUE(pinToProcessor(cpu));
        {
            std::lock_guard<std::mutex> lock(startMutex);
            busyRuns = true;
        }
        started.notify_one();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!highHasIt.load() && std::chrono::steady_clock::now() < end) {
        }
        highGotItWhileBusyRan = highHasIt.load();
    });

    high.join();
    busy.join();
    holder.join();
    EXPECT_TRUE(highGotItWhileBusyRan) << "the holder waited behind the busy thread";
}
