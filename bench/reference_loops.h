#pragma once
// The 1 ms yardsticks of the streaming benchmark, and the time helpers they
// share. BareTimerLoop is nothing but a thread waking on absolute 1 ms
// deadlines and recording how late each wake-up is: what this machine's own
// timer does in the same seconds as the loop it runs beside. The loops that
// send are in sender_loops.h; this header needs no socket header.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {

inline uint64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

inline uint64_t ThreadCpuNs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

inline uint64_t ProcessCpuNs()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

inline void SleepUntilNs(uint64_t deadline)
{
    timespec ts;
    ts.tv_sec = time_t(deadline / 1'000'000'000ull);
    ts.tv_nsec = long(deadline % 1'000'000'000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

// Asks for the real-time policy a timer thread may use; false where the
// machine does not allow it (the loop then runs at normal priority).
inline bool TryRealTime(int priority)
{
    sched_param p{};
    p.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

constexpr uint64_t PeriodNs = 1'000'000;

// Next deadline on the 1 ms grid after a wake-up at now: a late tick fires
// once, and the next one stays on the grid.
inline uint64_t NextOnGrid(uint64_t deadline, uint64_t now)
{
    deadline += PeriodNs;
    if (deadline <= now)
        deadline += ((now - deadline) / PeriodNs + 1) * PeriodNs;
    return deadline;
}

struct TimerLoopStats {
    uint64_t Wakeups = 0;
    uint64_t MaxLateNs = 0;
    uint64_t LateOver1Ms = 0;
    uint64_t LateOver5Ms = 0;
    uint64_t CpuNs = 0;
    bool RealTime = false;
};

// Keeps the calling thread on one processor; -1 leaves it free.
inline void PinToProcessor(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

class BareTimerLoop {
public:
    // processor >= 0 keeps the loop there, so that it sees the stalls of the
    // same processor's timer as the threads it is compared with.
    explicit BareTimerLoop(int realTimePriority = 0, int processor = -1)
        : m_Priority(realTimePriority), m_Processor(processor)
    {
    }
    ~BareTimerLoop() { Stop(); }

    // firstDeadlineNs (CLOCK_MONOTONIC) places the loop's 1 ms grid; 0 starts
    // it a period from now.
    void Start(uint64_t firstDeadlineNs = 0)
    {
        m_Stop = false;
        m_Thread = std::thread([this, firstDeadlineNs] { Run(firstDeadlineNs); });
    }
    TimerLoopStats Stop()
    {
        if (m_Thread.joinable()) {
            m_Stop = true;
            m_Thread.join();
        }
        return m_Stats;
    }
    // The loop's thread id once it has started (0 before).
    int ThreadId() const { return m_ThreadId.load(); }

private:
    void Run(uint64_t firstDeadlineNs)
    {
        m_ThreadId = int(syscall(SYS_gettid));
        TimerLoopStats s;
        PinToProcessor(m_Processor);
        s.RealTime = m_Priority > 0 && TryRealTime(m_Priority);
        const uint64_t cpu0 = ThreadCpuNs();
        uint64_t deadline = firstDeadlineNs != 0 ? firstDeadlineNs : MonotonicNs() + PeriodNs;
        while (!m_Stop.load(std::memory_order_relaxed)) {
            SleepUntilNs(deadline);
            const uint64_t now = MonotonicNs();
            const uint64_t late = now - deadline;
            ++s.Wakeups;
            s.MaxLateNs = std::max(s.MaxLateNs, late);
            s.LateOver1Ms += late > 1'000'000;
            s.LateOver5Ms += late > 5'000'000;
            deadline = NextOnGrid(deadline, now);
        }
        s.CpuNs = ThreadCpuNs() - cpu0;
        m_Stats = s;
    }

    int m_Priority;
    int m_Processor;
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_ThreadId{0};
    std::thread m_Thread;
    TimerLoopStats m_Stats;
};

} // namespace bench
