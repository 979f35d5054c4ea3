/*
 * Tests high-resolution executive timers. OnTick appends the interrupt time of each call to a
 * Ticks record under its lock, counts calls made at the wrong IRQL, and can stall on its first
 * call. BlockingTick holds the callback open until the test releases it. Under the manual clock
 * the tests check exact tick placement, one-shot timers, replacing a timer and cancelling it. With
 * the real clock they check that flush and delete wait for a running callback, and that a late
 * tick causes no burst.
 */
#include <ntddk.h>
#include <standin/kernel.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel_test_util.h"

using namespace kernel_test;

namespace {

struct Ticks {
    std::mutex Lock;
    std::vector<ULONG64> Times;
    std::atomic<int> WrongIrql{0};
    // Microseconds to stall in the first callback; zero means no stall.
    ULONG64 StallOnFirstUs = 0;

    // Takes the lock because callbacks append from another thread.
    size_t Count()
    {
        std::lock_guard guard(Lock);
        return Times.size();
    }
};

VOID OnTick(PEX_TIMER, PVOID context)
{
    auto* ticks = static_cast<Ticks*>(context);
    // Timer callbacks must run at DISPATCH_LEVEL. Any other level is counted rather than asserted,
    // since this runs off the test thread.
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        ++ticks->WrongIrql;
    size_t n;
    {
        std::lock_guard guard(ticks->Lock);
        ticks->Times.push_back(KeQueryInterruptTime());
        n = ticks->Times.size();
    }
    // Stalls outside the lock so the test can still call Count meanwhile.
    if (n == 1 && ticks->StallOnFirstUs)
        KeStallExecutionProcessor(ULONG(ticks->StallOnFirstUs));
}

using ManualTimers = ManualClock;

TEST_F(ManualTimers, PeriodicTimerDeliversOneTickPerGridPoint)
{
    Ticks ticks;
    // Baseline of timer pool blocks, to show that ExDeleteTimer frees the timer.
    const ULONG64 timersBefore = standin::pool::Usage(standin::pool::TimerTag).Blocks;
    PEX_TIMER timer = ExAllocateTimer(OnTick, &ticks, EX_TIMER_HIGH_RESOLUTION);
    ASSERT_NE(timer, nullptr);
    const ULONG64 start = KeQueryInterruptTime();
    // First due 1 ms from now, then every 1 ms. It returns FALSE because nothing was pending yet.
    EXPECT_FALSE(ExSetTimer(timer, -Ms, Ms, nullptr));

    standin::clock::Advance(1000 * Ms); // one second in one call
    ASSERT_EQ(ticks.Count(), 1000u);
    // Tick k lands at start + (k + 1) ms: tick 0 at start + 1 ms, tick 999 at start + 1000 ms.
    for (size_t k = 0; k < ticks.Times.size(); ++k)
        ASSERT_EQ(ticks.Times[k], start + (k + 1) * Ms) << "tick " << k;

    // Uneven steps: ticks land on the grid, never early.
    standin::clock::Advance(Ms / 2);
    // Half a millisecond is short of the next grid point at start + 1001 ms.
    EXPECT_EQ(ticks.Count(), 1000u);
    standin::clock::Advance(Ms / 2);
    EXPECT_EQ(ticks.Count(), 1001u);
    // The clock is now at start + 1001 ms. Adding 3 ms - 1 stops just before 1004, so it crosses
    // only 1002 and 1003: two ticks.
    standin::clock::Advance(3 * Ms - 1);
    EXPECT_EQ(ticks.Count(), 1003u);
    EXPECT_EQ(ticks.WrongIrql.load(), 0);

    // Returns TRUE because a period was still pending; no tick arrives after it.
    EXPECT_TRUE(ExDeleteTimer(timer, TRUE, TRUE, nullptr));
    standin::clock::Advance(10 * Ms);
    EXPECT_EQ(ticks.Count(), 1003u);
    EXPECT_EQ(standin::pool::Usage(standin::pool::TimerTag).Blocks, timersBefore);
}

TEST_F(ManualTimers, OneShotFiresOnceWhenDueAndCancelStopsIt)
{
    Ticks ticks;
    PEX_TIMER timer = ExAllocateTimer(OnTick, &ticks, EX_TIMER_HIGH_RESOLUTION);
    ASSERT_NE(timer, nullptr);
    ExSetTimer(timer, -5 * Ms, 0, nullptr);
    // One unit short of the 5 ms due time gives no tick; the next unit fires it.
    standin::clock::Advance(5 * Ms - 1);
    EXPECT_EQ(ticks.Count(), 0u);
    standin::clock::Advance(1);
    EXPECT_EQ(ticks.Count(), 1u);
    standin::clock::Advance(100 * Ms);
    EXPECT_EQ(ticks.Count(), 1u);
    EXPECT_FALSE(ExCancelTimer(timer, nullptr)); // nothing pending any more

    ExSetTimer(timer, -5 * Ms, Ms, nullptr);
    // Setting a timer that is still pending replaces it and reports TRUE, so the 5 ms deadline
    // never fires and the first tick comes at 2 ms.
    EXPECT_TRUE(ExSetTimer(timer, -2 * Ms, Ms, nullptr)); // replaces the pending one
    standin::clock::Advance(2 * Ms);
    EXPECT_EQ(ticks.Count(), 2u);
    EXPECT_TRUE(ExCancelTimer(timer, nullptr));
    standin::clock::Advance(10 * Ms);
    EXPECT_EQ(ticks.Count(), 2u);
    // The timer was cancelled above, so nothing is pending and delete reports FALSE.
    EXPECT_FALSE(ExDeleteTimer(timer, TRUE, TRUE, nullptr));
}

struct Blocking {
    std::atomic<bool> Entered{false};
    std::atomic<bool> Release{false};
};

VOID BlockingTick(PEX_TIMER, PVOID context)
{
    auto* b = static_cast<Blocking*>(context);
    b->Entered = true;
    // Spins so the callback stays running until the test releases it.
    while (!b->Release)
        std::this_thread::yield();
}

TEST(Timers, FlushAndDeleteWaitForARunningCallback)
{
    Blocking b;
    PEX_TIMER timer = ExAllocateTimer(BlockingTick, &b, EX_TIMER_HIGH_RESOLUTION);
    ASSERT_NE(timer, nullptr);
    // Due one time unit from now on the real clock, so it fires almost at once.
    ExSetTimer(timer, -1, 0, nullptr);
    ASSERT_TRUE(WaitFor([&] { return b.Entered.load(); }));

    std::atomic<bool> flushed{false}, deleted{false};
    std::thread flusher([&] {
        KeFlushQueuedDpcs();
        flushed = true;
    });
    std::thread deleter([&] {
        ExDeleteTimer(timer, TRUE, TRUE, nullptr);
        deleted = true;
    });
    // The callback cannot return before Release, so neither can they.
    EXPECT_FALSE(flushed.load());
    EXPECT_FALSE(deleted.load());
    b.Release = true;
    flusher.join();
    deleter.join();
    EXPECT_TRUE(flushed.load());
    EXPECT_TRUE(deleted.load());
}

// The real clock: ticks arrive, and a late tick fires once instead of
// catching up with a burst.
TEST(Timers, RealPeriodicTimerStaysOnItsGridAfterALateTick)
{
    Ticks ticks;
    ticks.StallOnFirstUs = 10'000; // the first callback holds the timer thread for 10 ms
    PEX_TIMER timer = ExAllocateTimer(OnTick, &ticks, EX_TIMER_HIGH_RESOLUTION);
    ASSERT_NE(timer, nullptr);
    const ULONG64 set = KeQueryInterruptTime();
    ExSetTimer(timer, -Ms, Ms, nullptr);
    ASSERT_TRUE(WaitFor([&] { return ticks.Count() >= 20; }));
    ExDeleteTimer(timer, TRUE, TRUE, nullptr);

    std::lock_guard guard(ticks.Lock);
    const ULONG64 first = set + Ms; // no later than the true first deadline
    for (size_t k = 1; k < ticks.Times.size(); ++k)
        ASSERT_GE(ticks.Times[k], ticks.Times[k - 1]);
    // Number of 1 ms grid points from the first deadline through the last tick. For example, a
    // last tick 30 ms after first gives 31.
    const ULONG64 gridPoints = (ticks.Times.back() - first) / Ms + 1;
    // Eight grid points fall inside the stall and are skipped, not replayed.
    EXPECT_LE(ticks.Times.size() + 7, gridPoints);
    EXPECT_EQ(ticks.WrongIrql.load(), 0);
}

} // namespace
