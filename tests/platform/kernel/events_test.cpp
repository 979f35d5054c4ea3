/*
 * Exercises the kernel event, wait and clock calls: synchronization events that reset themselves,
 * notification events that stay set, wait-any index reporting, timeouts, and a zero-timeout poll
 * at raised IRQL. Waiters run on std::thread while the test thread sets the event, and join orders
 * the assertions after the wait. The ManualClock fixture switches to a manually advanced clock in
 * SetUp and back in TearDown. Timeout tests therefore move time with standin::clock::Advance
 * instead of sleeping.
 */
#include <ntddk.h>
#include <standin/kernel.h>

#include <atomic>
#include <thread>

#include "kernel_test_util.h"

using namespace kernel_test;

namespace {

// A zero timeout turns the wait into a non-blocking check. It gives STATUS_WAIT_0 if the object is
// signalled, consuming the signal of a synchronization event, and STATUS_TIMEOUT otherwise.
NTSTATUS Poll(PVOID object)
{
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

TEST(Events, SynchronizationEventCollapsesManySetsIntoOneWake)
{
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    // KeSetEvent returns the previous state, so the first set reports 0 and the later ones 1.
    // Three sets leave one signal, which the first poll consumes and the second finds gone.
    EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(Poll(&e), STATUS_WAIT_0);
    EXPECT_EQ(Poll(&e), STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&e), 0);
}

TEST(Events, SynchronizationEventSetForAWaiterIsConsumedByIt)
{
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    std::atomic<NTSTATUS> result{-1};
    // A null timeout waits without limit. Whether or not the thread is blocked yet when the set
    // comes, it must get the signal and leave the event reset.
    std::thread waiter([&] { result = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr); });
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&e), 0);
}

TEST(Events, NotificationEventReleasesEveryWaiterAndStaysSet)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // Each waiter counts itself only on STATUS_WAIT_0, and one set must release all three.
            if (KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr) == STATUS_WAIT_0)
                ++released;
        });
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    for (auto& w : waiters)
        w.join();
    EXPECT_EQ(released.load(), 3);
    // A notification event stays signalled after releasing its waiters, so a poll still succeeds
    // and KeResetEvent returns the previous state 1.
    EXPECT_EQ(KeReadStateEvent(&e), 1);
    EXPECT_EQ(Poll(&e), STATUS_WAIT_0);
    EXPECT_EQ(KeResetEvent(&e), 1);
    EXPECT_EQ(Poll(&e), STATUS_TIMEOUT);
}

TEST(Events, WaitAnyReportsWhichObject)
{
    struct Case {
        std::vector<int> signalled;
        NTSTATUS expected;
    };
    // Each case sets the listed events before a zero-timeout wait-any. The expected status is
    // STATUS_WAIT_0 plus an event index, so {2, 1} gives STATUS_WAIT_1; with none set it is
    // STATUS_TIMEOUT.
    const Case cases[] = {
        {{0}, STATUS_WAIT_0},
        {{1}, STATUS_WAIT_1},
        {{2}, STATUS_WAIT_2},
        {{2, 1}, STATUS_WAIT_1}, // the lowest index wins
        {{}, STATUS_TIMEOUT},
    };
    for (const auto& c : cases) {
        // Fresh events each case, so a signal left from one case cannot satisfy the next.
        KEVENT events[3];
        PVOID objects[3];
        for (int i = 0; i < 3; ++i) {
            KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
            objects[i] = &events[i];
        }
        for (int i : c.signalled)
            KeSetEvent(&events[i], IO_NO_INCREMENT, FALSE);
        LARGE_INTEGER zero{};
        EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
                  c.expected);
    }
}

TEST(Events, WaitAnyIsReleasedByTheObjectSetWhileWaiting)
{
    KEVENT stop, wake;
    KeInitializeEvent(&stop, NotificationEvent, FALSE);
    KeInitializeEvent(&wake, SynchronizationEvent, FALSE);
    PVOID objects[2] = {&stop, &wake};
    std::atomic<NTSTATUS> result{-1};
    std::thread waiter([&] {
        result = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    // Only wake is set, so the wait must report index 1. Because wake is a synchronization event,
    // the wait consumes it.
    KeSetEvent(&wake, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_WAIT_1);
    EXPECT_EQ(KeReadStateEvent(&wake), 0);
}

using ManualClockWaits = ManualClock;

TEST_F(ManualClockWaits, TimeoutFiresExactlyWhenTheClockPassesIt)
{
    KEVENT never;
    KeInitializeEvent(&never, SynchronizationEvent, FALSE);
    const ULONG64 start = KeQueryInterruptTime();
    // Absolute deadline: the result does not depend on when the wait begins.
    LARGE_INTEGER deadline;
    // A positive QuadPart is an absolute interrupt time, here start + 100000 units with Ms =
    // 10000.
    deadline.QuadPart = LONGLONG(start + 10 * Ms);
    std::thread mover([] {
        // One unit short of the deadline must not end the wait. Only the last unit reaches it, so
        // woke equals the deadline exactly.
        standin::clock::Advance(10 * Ms - 1);
        standin::clock::Advance(1);
    });
    const NTSTATUS status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &deadline);
    const ULONG64 woke = KeQueryInterruptTime();
    mover.join();
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_EQ(woke, start + 10 * Ms); // not a unit earlier
}

TEST_F(ManualClockWaits, RelativeTimeoutFollowsTheManualClock)
{
    KEVENT never;
    KeInitializeEvent(&never, SynchronizationEvent, FALSE);
    const ULONG64 start = KeQueryInterruptTime();
    std::atomic<bool> done{false};
    std::thread mover([&] {
        // Keeps advancing until the wait returns, because a relative timeout counts from whenever
        // the wait actually began.
        while (!done)
            standin::clock::Advance(Ms);
    });
    LARGE_INTEGER timeout;
    // A negative QuadPart is relative: 5 ms measured on the manual clock.
    timeout.QuadPart = -5 * Ms;
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_GE(KeQueryInterruptTime(), start + 5 * Ms);
    done = true;
    mover.join();
}

TEST_F(ManualClockWaits, ClockAndPerformanceCounterMoveTogether)
{
    ULONG64 qpc = 0;
    const ULONG64 t0 = KeQueryInterruptTimePrecise(&qpc);
    // Under the manual clock the performance counter reads the interrupt time at 10 MHz, one tick
    // per 100 ns unit, so advancing 12345 moves both by 12345.
    EXPECT_EQ(qpc, t0);
    standin::clock::Advance(12345);
    LARGE_INTEGER freq;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&freq);
    EXPECT_EQ(freq.QuadPart, 10'000'000);
    EXPECT_EQ(ULONG64(counter.QuadPart), t0 + 12345);
    EXPECT_EQ(KeQueryInterruptTimePrecise(&qpc), t0 + 12345);
}

TEST(Events, ZeroTimeoutPollIsAllowedAtDispatchLevel)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    KIRQL old;
    // At DISPATCH_LEVEL a zero-timeout poll must still succeed on an event created signalled.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(Poll(&e), STATUS_WAIT_0);
    KeLowerIrql(old);
}

} // namespace
