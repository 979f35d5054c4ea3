/*
 * Tests run-down protection. Once a wait for run-down has begun, new acquires fail, while an
 * existing holder keeps its reference. The wait returns only after the last release, and the
 * object then stays run down until it is reinitialized. A wait with no holders returns at once.
 */
#include <ntddk.h>

#include <atomic>
#include <thread>

#include "kernel_test_util.h"

using namespace kernel_test;

namespace {

TEST(Rundown, WaitBlocksUntilTheHolderReleasesAndLeavesItRunDown)
{
    EX_RUNDOWN_REF ref;
    ExInitializeRundownProtection(&ref);
    ASSERT_TRUE(ExAcquireRundownProtection(&ref));

    std::atomic<bool> finished{false};
    std::thread waiter([&] {
        ExWaitForRundownProtectionRelease(&ref);
        finished = true;
    });
    // Once run-down has begun, nobody new gets in.
    ASSERT_TRUE(WaitFor([&] {
        // Polls until run-down is visible. An acquire that succeeds here is released at once so it
        // does not hold up the waiter.
        if (!ExAcquireRundownProtection(&ref))
            return true;
        ExReleaseRundownProtection(&ref);
        return false;
    }));
    EXPECT_FALSE(finished.load()); // we still hold it
    ExReleaseRundownProtection(&ref);
    waiter.join();
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(ExAcquireRundownProtection(&ref));

    ExReInitializeRundownProtection(&ref);
    ASSERT_TRUE(ExAcquireRundownProtection(&ref));
    ExReleaseRundownProtection(&ref);
}

TEST(Rundown, WaitWithoutHoldersReturnsAtOnce)
{
    EX_RUNDOWN_REF ref;
    ExInitializeRundownProtection(&ref);
    ExWaitForRundownProtectionRelease(&ref);
    EXPECT_FALSE(ExAcquireRundownProtection(&ref));
}

} // namespace
