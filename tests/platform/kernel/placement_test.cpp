/*
 * Tests the setting that pins real-time threads to one processor. RunRealTimeThread raises a new
 * thread to priority 16 and records whether it got the real-time policy and its affinity. It then
 * restores the old priority and records the affinity again. The tests compare these sets with the
 * process affinity and skip where real-time is not granted, and PlacementOff puts the setting back
 * to NoProcessor when a test ends.
 */
#include <ntddk.h>
#include <standin/kernel.h>

#include <pthread.h>
#include <sched.h>
#include <thread>

#include <gtest/gtest.h>

namespace {

// A thread's processors while it runs at real-time priority 16, and after it
// went back to normal priority.
struct Placement {
    bool RealTime = false;
    cpu_set_t AtRealTime;
    cpu_set_t AfterNormal;
};

Placement RunRealTimeThread()
{
    Placement p;
    std::thread([&p] {
        PKTHREAD self = KeGetCurrentThread();
        const KPRIORITY old = KeSetPriorityThread(self, 16);
        p.RealTime = standin::kernel::ThreadRealTime(self);
        pthread_getaffinity_np(pthread_self(), sizeof p.AtRealTime, &p.AtRealTime);
        KeSetPriorityThread(self, old);
        pthread_getaffinity_np(pthread_self(), sizeof p.AfterNormal, &p.AfterNormal);
    }).join();
    return p;
}

cpu_set_t ProcessProcessors()
{
    cpu_set_t all;
    EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    return all;
}

struct PlacementOff {
    ~PlacementOff() { standin::kernel::SetRealTimeProcessor(standin::kernel::NoProcessor); }
};

TEST(Placement, ByDefaultRealTimeThreadsStayWhereTheSchedulerPutsThem)
{
    EXPECT_EQ(standin::kernel::RealTimeProcessor(), standin::kernel::NoProcessor);
    const Placement p = RunRealTimeThread();
    if (!p.RealTime)
        GTEST_SKIP() << "this machine does not grant the real-time policy";
    const cpu_set_t all = ProcessProcessors();
    EXPECT_TRUE(CPU_EQUAL(&p.AtRealTime, &all));
}

TEST(Placement, TheSettingKeepsRealTimeThreadsOnItsProcessor)
{
    const cpu_set_t all = ProcessProcessors();
    int last = -1, outside = -1;
    // last ends as the highest processor in the process set, and outside as the highest slot not
    // in it, or -1 if every slot is allowed.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        (CPU_ISSET(cpu, &all) ? last : outside) = cpu;
    ASSERT_GE(last, 0);

    PlacementOff off;
    // Processors this process may not run on are refused and change nothing.
    for (int bad : {-2, outside, int(CPU_SETSIZE)}) {
        // -1 means there is no outside processor, so that probe is skipped; -2 and CPU_SETSIZE are
        // out of range either way.
        if (bad == -1)
            continue;
        EXPECT_FALSE(standin::kernel::SetRealTimeProcessor(bad)) << bad;
        EXPECT_EQ(standin::kernel::RealTimeProcessor(), standin::kernel::NoProcessor) << bad;
    }
    ASSERT_TRUE(standin::kernel::SetRealTimeProcessor(last));
    EXPECT_EQ(standin::kernel::RealTimeProcessor(), last);

    const Placement p = RunRealTimeThread();
    if (!p.RealTime)
        GTEST_SKIP() << "this machine does not grant the real-time policy";
    EXPECT_EQ(CPU_COUNT(&p.AtRealTime), 1);
    EXPECT_TRUE(CPU_ISSET(last, &p.AtRealTime));
    // Back at normal priority the thread must have the whole process set again, not keep the pin.
    EXPECT_TRUE(CPU_EQUAL(&p.AfterNormal, &all));

    // Turned off, a new real-time thread is left alone again.
    ASSERT_TRUE(standin::kernel::SetRealTimeProcessor(standin::kernel::NoProcessor));
    const Placement q = RunRealTimeThread();
    EXPECT_TRUE(CPU_EQUAL(&q.AtRealTime, &all));
}

} // namespace
