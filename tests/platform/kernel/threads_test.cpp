/*
 * Tests system threads and references to objects by handle. ThreadMain runs on a created thread
 * and records what it saw in a shared ThreadRun: the IRQL, the previous priority, and whether its
 * locals were destroyed. It then waits for the Go event and terminates, and the main test reads
 * those fields only after waiting on the thread object. Other tests cover a wait-any satisfied by
 * a thread ending, setting the current thread's priority, and bad or mistyped handles.
 */
#include <ntddk.h>
#include <standin/kernel.h>
#include <standin/object.h>

#include <atomic>

#include "kernel_test_util.h"

using namespace kernel_test;

namespace {

// The fields are atomic because the thread writes them while the test may read them. Their
// starting values differ from anything the test expects, so "not yet written" is visible.
struct ThreadRun {
    KEVENT Go;
    std::atomic<KIRQL> Irql{0xFF};
    std::atomic<KPRIORITY> OldPriority{-1};
    std::atomic<bool> PastTerminate{false};
    std::atomic<bool> Unwound{false};
};

// Its destructor runs only if ThreadMain's frame is unwound. This lets the test see that
// PsTerminateSystemThread unwinds the stack.
struct MarkOnUnwind {
    std::atomic<bool>& Flag;
    ~MarkOnUnwind() { Flag = true; }
};

VOID ThreadMain(PVOID context)
{
    auto* run = static_cast<ThreadRun*>(context);
    run->Irql = KeGetCurrentIrql();
    // Returns the previous priority, which the test expects to be 8 for a new system thread.
    run->OldPriority = KeSetPriorityThread(KeGetCurrentThread(), 16);
    MarkOnUnwind mark{run->Unwound};
    KeWaitForSingleObject(&run->Go, Executive, KernelMode, FALSE, nullptr);
    PsTerminateSystemThread(STATUS_SUCCESS);
    run->PastTerminate = true; // never reached
}

TEST(Threads, SystemThreadRunsEndsAndIsWaitedFor)
{
    ThreadRun run;
    KeInitializeEvent(&run.Go, NotificationEvent, FALSE);
    const ULONG64 liveBefore = standin::kernel::LiveSystemThreads();
    // Baselines, so the end of the test can show that both the thread and its handle were cleaned
    // up.
    const size_t handlesBefore = standin::OpenHandleCount();

    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadMain, &run),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    // The reference keeps the thread, so the handle can be closed now. A second close of the same
    // handle fails.
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);

    // Still running: waiting on it with a zero timeout polls.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    // -1 means ThreadMain has not yet changed its priority.
    ASSERT_TRUE(WaitFor([&] { return run.OldPriority.load() != -1; }));
    EXPECT_EQ(standin::kernel::ThreadPriority(static_cast<PKTHREAD>(thread)), 16);

    // Lets ThreadMain go on to PsTerminateSystemThread.
    KeSetEvent(&run.Go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    ObDereferenceObject(thread);

    EXPECT_EQ(run.Irql.load(), PASSIVE_LEVEL);
    EXPECT_EQ(run.OldPriority.load(), 8);
    EXPECT_TRUE(run.Unwound.load());
    EXPECT_FALSE(run.PastTerminate.load());
    EXPECT_EQ(standin::kernel::LiveSystemThreads(), liveBefore);
    EXPECT_EQ(standin::OpenHandleCount(), handlesBefore);
}

TEST(Threads, WaitAnyOverEventAndThreadReportsTheThread)
{
    KEVENT idle;
    KeInitializeEvent(&idle, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    ZwClose(handle);
    PVOID objects[2] = {&idle, thread};
    // The event is never set and the thread ends at once, so the wait reports index 1, the
    // thread's slot.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_1);
    ObDereferenceObject(thread);
}

TEST(Threads, PriorityIsRecordedAndOldOneReturned)
{
    PKTHREAD self = KeGetCurrentThread();
    // Keeps the old priority so it can be restored, since later tests run on this same thread.
    const KPRIORITY original = KeSetPriorityThread(self, 10);
    EXPECT_EQ(KeSetPriorityThread(self, 12), 10);
    EXPECT_EQ(standin::kernel::ThreadPriority(self), 12);
    EXPECT_FALSE(standin::kernel::ThreadRealTime(self));
    KeSetPriorityThread(self, original);
}

TEST(Threads, ReferencingBadHandlesFails)
{
    PVOID object = reinterpret_cast<PVOID>(1);
    // A handle value that was never inserted. On failure the output must be set to null.
    EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x7ff0), 0, *PsThreadType, KernelMode, &object,
                                        nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(object, nullptr);

    // A kernel object of a type other than thread, used to exercise the type check.
    struct Other : standin::KernelObject {};
    HANDLE other = standin::InsertHandle(std::make_shared<Other>());
    EXPECT_EQ(ObReferenceObjectByHandle(other, 0, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ZwClose(other), STATUS_SUCCESS);
}

} // namespace
