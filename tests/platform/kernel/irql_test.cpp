/*
 * Tests IRQL tracking and the kernel's checks. Spin locks must raise to DISPATCH_LEVEL, restore
 * the saved level and exclude other threads, and waiting or reacquiring while holding one must
 * stop the kernel. It also checks that PAGED_CODE and ASSERT report file and line, and that
 * KeBugCheckEx stops even when a failure handler returns.
 */
#include <ntddk.h>
#include <standin/kernel.h>

#include <thread>

#include "kernel_test_util.h"

using namespace kernel_test;

namespace {

TEST(Irql, SpinLocksRaiseToDispatchAndRestore)
{
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL oldA;
    KeAcquireSpinLock(&a, &oldA);
    EXPECT_EQ(oldA, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The inner acquire starts at DISPATCH_LEVEL and saves that level. Releasing b keeps the level
    // raised until a is released with its saved PASSIVE_LEVEL.
    const KIRQL oldB = KeAcquireSpinLockRaiseToDpc(&b);
    EXPECT_EQ(oldB, DISPATCH_LEVEL);
    KeReleaseSpinLock(&b, oldB);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&a, oldA);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Irql, SpinLockExcludesOtherThreads)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0; // deliberately not atomic: the lock must protect it
    constexpr int rounds = 50000;
    auto work = [&] {
        for (int i = 0; i < rounds; ++i) {
            // Three threads, the two started plus this one, add rounds each. A lost update would
            // leave counter below 150000.
            const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
            counter = counter + 1;
            KeReleaseSpinLock(&lock, old);
        }
    };
    std::thread t1(work), t2(work);
    work();
    t1.join();
    t2.join();
    EXPECT_EQ(counter, 3L * rounds);
}

TEST(IrqlDeathTest, WaitingWhileHoldingASpinLockIsCaught)
{
    UseThreadsafeDeathTests();
    // Holding the spin lock keeps the thread at DISPATCH_LEVEL, where a wait with a nonzero
    // timeout must stop with a message naming that level.
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KEVENT e;
            KeInitializeSpinLock(&lock);
            KeInitializeEvent(&e, NotificationEvent, FALSE);
            const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
            LARGE_INTEGER timeout;
            timeout.QuadPart = -10 * Ms;
            KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout);
            KeReleaseSpinLock(&lock, old);
        },
        "STOP: 0x0000000A.*DISPATCH_LEVEL");
}

TEST(IrqlDeathTest, ReacquiringAHeldSpinLockIsCaught)
{
    UseThreadsafeDeathTests();
    // Acquiring again, at DPC level, a lock this thread already holds must stop instead of
    // spinning.
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KeAcquireSpinLockRaiseToDpc(&lock);
            KeAcquireSpinLockAtDpcLevel(&lock);
        },
        "STOP: 0x0000000F");
}

TEST(IrqlDeathTest, PagedCodeAboveApcLevelIsCaughtWithFileAndLine)
{
    UseThreadsafeDeathTests();
    // PAGED_CODE at DISPATCH_LEVEL must fail as an assertion whose message gives this file and a
    // line number.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            PAGED_CODE();
        },
        "Assertion failed: PAGED_CODE.*\n.*irql_test.cpp, line [0-9]+");
}

TEST(Irql, AssertReportsExpressionFileAndLine)
{
    std::vector<standin::kernel::Failure> seen;
    // A recording handler lets the failed ASSERT return instead of stopping. The previous handler
    // is restored before any gtest ASSERT could leave the test early.
    auto previous = standin::kernel::SetFailureHandler([&](const standin::kernel::Failure& f) { seen.push_back(f); });
    const int one = 1;
    // Taken one below its own line so it matches the failing ASSERT; the passing ASSERT after it
    // must record nothing.
    const ULONG line = __LINE__ + 1;
    ASSERT(one == 2);
    ASSERT(one == 1);
    standin::kernel::SetFailureHandler(std::move(previous));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Type, standin::kernel::Failure::Kind::Assertion);
    EXPECT_EQ(seen[0].Text, "one == 2");
    EXPECT_NE(seen[0].File.find("irql_test.cpp"), std::string::npos);
    EXPECT_EQ(seen[0].Line, line);
}

TEST(IrqlDeathTest, BugCheckStopsEvenWhenAHandlerReturns)
{
    UseThreadsafeDeathTests();
    // The handler returns, yet the bug check must still stop, printing its code and all four
    // parameters in hex.
    EXPECT_DEATH(
        {
            standin::kernel::SetFailureHandler([](const standin::kernel::Failure&) {});
            KeBugCheckEx(0xDEAD, 1, 2, 3, 4);
        },
        "STOP: 0x0000DEAD \\(0x1, 0x2, 0x3, 0x4\\)");
}

} // namespace
