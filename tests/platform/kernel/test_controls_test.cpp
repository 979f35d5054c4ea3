// The kernel's test controls: a failed object reference, and seeing who
// waits on an object.
#include <ntddk.h>
#include <standin/kernel.h>

#include <atomic>
#include <thread>

#include "kernel_test_util.h"

using namespace kernel_test;

namespace {

TEST(TestControls, ObjectReferenceFailsOnceThenWorks)
{
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    // Arms a one-shot failure: only the next ObReferenceObjectByHandle returns this status.
    standin::kernel::FailNextObjectReference(STATUS_ACCESS_DENIED);
    // Pre-filled with a non-null value to show that a failed reference clears the output.
    PVOID thread = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(thread, nullptr);
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    // The reference taken above keeps the thread object usable after its handle is closed.
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The thread routine returns at once, so this wait ends when the thread exits.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    ObDereferenceObject(thread);
}

// Uses the ManualClock fixture, under which time moves only when the test calls
// standin::clock::Advance.
class WaitsOnTest : public ManualClock {};

TEST_F(WaitsOnTest, CountsWaitsUntilTheyReturn)
{
    KEVENT watched, other;
    KeInitializeEvent(&watched, NotificationEvent, FALSE);
    KeInitializeEvent(&other, NotificationEvent, FALSE);
    EXPECT_EQ(standin::kernel::WaitsOn(&watched), 0u);

    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] {
        PVOID objects[2] = {&other, &watched};
        LARGE_INTEGER timeout;
        // A negative value is a relative timeout, here 100 ms from the start of the wait.
        timeout.QuadPart = -100 * Ms;
        result = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
    });
    ASSERT_TRUE(WaitFor([&] { return standin::kernel::WaitsOn(&watched) == 1; }));
    // A wait on several objects is counted once on each of them.
    EXPECT_EQ(standin::kernel::WaitsOn(&other), 1u);

    // Short of the timeout the wait goes on; at it, it ends and is no longer counted.
    standin::clock::Advance(99 * Ms);
    EXPECT_EQ(standin::kernel::WaitsOn(&watched), 1u);
    // The last millisecond reaches the 100 ms timeout exactly, so the wait ends and the waiter can
    // be joined.
    standin::clock::Advance(1 * Ms);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);
    EXPECT_EQ(standin::kernel::WaitsOn(&watched), 0u);
}

} // namespace
