// System threads, thread objects and their references, priorities.
#include "kernel_private.h"

#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct _OBJECT_TYPE {
    const char* Name;
};

namespace {
_OBJECT_TYPE ThreadTypeObject{"Thread"};
POBJECT_TYPE ThreadTypePointer = &ThreadTypeObject;
} // namespace

POBJECT_TYPE* PsThreadType = &ThreadTypePointer;

namespace standin::detail {
namespace {

std::atomic<uintptr_t> NextThreadId{4};
std::atomic<ULONG64> LiveThreads{0};
std::atomic<NTSTATUS> ObjectReferenceFault{STATUS_SUCCESS};

// What PsTerminateSystemThread throws to end its thread; caught at the
// thread's top, so every frame between unwinds normally.
struct ThreadExit {
    NTSTATUS Status;
};

// The thread's object: the owning reference, and a plain pointer to it read
// on every lock and wait. That one is initial-exec, so that reading it is a
// single load rather than a call into the dynamic linker; the owner clears
// it when the thread's storage goes.
__attribute__((tls_model("initial-exec"))) thread_local ThreadObj* CurrentObject = nullptr;

// Set when the owner has gone with the thread's storage: an exit handler
// that still calls kernel code on this thread must not touch it again.
__attribute__((tls_model("initial-exec"))) thread_local bool OwnerGone = false;

struct CurrentOwner {
    std::shared_ptr<ThreadObj> Object;
    ~CurrentOwner()
    {
        CurrentObject = nullptr;
        OwnerGone = true;
    }
    void Set(std::shared_ptr<ThreadObj> Thread)
    {
        Object = std::move(Thread);
        CurrentObject = Object.get();
    }
};
thread_local CurrentOwner Current;

// Windows priorities 16..31 are the real-time class; they map onto the
// lower half of SCHED_FIFO, below the kernel's timer thread.
int FifoPriorityFor(KPRIORITY priority)
{
    return int(priority) - LOW_REALTIME_PRIORITY + 1;
}

} // namespace

ThreadObj::ThreadObj()
{
    Body.Header.Type = ThreadObject;
    Body.Header.Size = sizeof(_KTHREAD) / sizeof(LONG);
    Body.Header.SignalState = 0;
    Body.Owner = this;
    Id = reinterpret_cast<HANDLE>(NextThreadId.fetch_add(4));
}

void ThreadObj::ApplyPriorityLocked()
{
    if (!HasNative)
        return; // applied when the thread starts
    sched_param param{};
    if (Priority >= LOW_REALTIME_PRIORITY) {
        param.sched_priority = FifoPriorityFor(Priority);
        RealTime = pthread_setschedparam(Native, SCHED_FIFO, &param) == 0;
        if (RealTime) {
            Placed = PlaceRealTimeThread(Native, Placed);
            return;
        }
    }
    // Not allowed (or not asked for): normal scheduling, never a failure.
    param.sched_priority = 0;
    pthread_setschedparam(Native, SCHED_OTHER, &param);
    if (Placed)
        ReleaseThread(Native);
    Placed = false;
    RealTime = false;
}

static ThreadObj& AdoptCurrentThread();

ThreadObj& CurrentThread()
{
    if (CurrentObject != nullptr) [[likely]]
        return *CurrentObject;
    return AdoptCurrentThread();
}

// A thread the kernel did not start (the host's, a test's) gets its thread
// object on first use; out of line, so that the common path stays a load.
__attribute__((noinline)) static ThreadObj& AdoptCurrentThread()
{
    auto object = std::make_shared<ThreadObj>();
    {
        std::lock_guard guard(object->Lock);
        object->Native = pthread_self();
        object->HasNative = true;
    }
    if (OwnerGone) [[unlikely]] {
        // The thread is exiting: its object is kept for the rest of the
        // process (one per such thread), reachable, never a dangling owner.
        static std::mutex* LateLock = new std::mutex;
        static auto* Late = new std::vector<std::shared_ptr<ThreadObj>>;
        std::lock_guard guard(*LateLock);
        CurrentObject = object.get();
        Late->push_back(std::move(object));
        return *CurrentObject;
    }
    Current.Set(std::move(object));
    return *CurrentObject;
}

} // namespace standin::detail

using namespace standin::detail;

NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                    PVOID StartContext)
{
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(ObjectAttributes);
    UNREFERENCED_PARAMETER(ProcessHandle);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "PsCreateSystemThread above PASSIVE_LEVEL", KeGetCurrentIrql());
    if (ThreadHandle == nullptr || StartRoutine == nullptr)
        return STATUS_INVALID_PARAMETER;

    auto object = std::make_shared<ThreadObj>();
    object->System = true;
    HANDLE handle = standin::InsertHandle(object);
    LiveThreads.fetch_add(1);
    try {
        std::thread([object, StartRoutine, StartContext] {
            Current.Set(object);
            {
                std::lock_guard guard(object->Lock);
                object->Native = pthread_self();
                object->HasNative = true;
                object->ApplyPriorityLocked();
            }
            try {
                StartRoutine(StartContext);
            } catch (const ThreadExit&) {
            } catch (...) {
                STANDIN_BUGCHECK(SYSTEM_THREAD_EXCEPTION_NOT_HANDLED, "a system thread let an exception escape");
            }
            if (KeGetCurrentIrql() != PASSIVE_LEVEL)
                STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "a system thread ended above PASSIVE_LEVEL",
                                 KeGetCurrentIrql());
            LiveThreads.fetch_sub(1);
            SignalObject(&object->Body.Header);
            Current.Set(nullptr);
        }).detach();
    } catch (const std::system_error&) {
        LiveThreads.fetch_sub(1);
        standin::RemoveHandle(handle);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (ClientId) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(intptr_t(getpid()));
        ClientId->UniqueThread = object->Id;
    }
    *ThreadHandle = handle;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    if (!CurrentThread().System)
        STANDIN_BUGCHECK(INVALID_PROCESS_ATTACH_ATTEMPT, "PsTerminateSystemThread on a thread that is not a system thread");
    throw ThreadExit{ExitStatus};
}

HANDLE NTAPI PsGetCurrentThreadId(VOID)
{
    return CurrentThread().Id;
}

HANDLE NTAPI PsGetCurrentProcessId(VOID)
{
    return reinterpret_cast<HANDLE>(intptr_t(getpid()));
}

PKTHREAD NTAPI KeGetCurrentThread(VOID)
{
    return &CurrentThread().Body;
}

KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    if (Priority < LOW_PRIORITY || Priority > HIGH_PRIORITY)
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "KeSetPriorityThread with a priority out of range", ULONG_PTR(Priority));
    ThreadObj* t = FromKThread(Thread);
    std::lock_guard guard(t->Lock);
    const KPRIORITY old = t->Priority;
    t->Priority = Priority;
    t->ApplyPriorityLocked();
    return old;
}

KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread)
{
    ThreadObj* t = FromKThread(Thread);
    std::lock_guard guard(t->Lock);
    return t->Priority;
}

NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                         KPROCESSOR_MODE AccessMode, PVOID* Object,
                                         POBJECT_HANDLE_INFORMATION HandleInformation)
{
    UNREFERENCED_PARAMETER(AccessMode);
    if (Object == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    const NTSTATUS fault = ObjectReferenceFault.exchange(STATUS_SUCCESS);
    if (!NT_SUCCESS(fault))
        return fault;
    std::shared_ptr<ThreadObj> thread;
    if (Handle == NtCurrentThread()) {
        thread = CurrentThread().shared_from_this();
    } else {
        auto any = standin::LookupHandle(Handle);
        if (!any)
            return STATUS_INVALID_HANDLE;
        thread = std::dynamic_pointer_cast<ThreadObj>(any);
        if (!thread)
            return STATUS_OBJECT_TYPE_MISMATCH; // only thread objects can be referenced
    }
    if (ObjectType != nullptr && ObjectType != *PsThreadType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    ObfReferenceObject(&thread->Body);
    if (HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = DesiredAccess;
    }
    *Object = &thread->Body;
    return STATUS_SUCCESS;
}

namespace {

// Thread objects are the only objects a driver references by pointer here.
ThreadObj* ObjectAsThread(PVOID Object)
{
    auto* body = static_cast<_KTHREAD*>(Object);
    if (body == nullptr || body->Header.Type != ThreadObject)
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "not a referenced object", reinterpret_cast<ULONG_PTR>(Object));
    return body->Owner;
}

} // namespace

LONG_PTR FASTCALL ObfReferenceObject(PVOID Object)
{
    ThreadObj* t = ObjectAsThread(Object);
    std::lock_guard guard(t->Lock);
    if (t->ObReferences++ == 0)
        t->ObSelf = t->shared_from_this();
    return t->ObReferences;
}

LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object)
{
    ThreadObj* t = ObjectAsThread(Object);
    std::shared_ptr<ThreadObj> last; // dropped after the lock
    std::lock_guard guard(t->Lock);
    if (t->ObReferences <= 0)
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "object dereferenced more often than referenced",
                         reinterpret_cast<ULONG_PTR>(Object));
    const LONG_PTR left = --t->ObReferences;
    if (left == 0)
        last = std::move(t->ObSelf);
    return left;
}

NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "ZwClose above PASSIVE_LEVEL", KeGetCurrentIrql());
    return standin::RemoveHandle(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

namespace standin::kernel {

KPRIORITY ThreadPriority(PKTHREAD Thread)
{
    return KeQueryPriorityThread(Thread);
}

bool ThreadRealTime(PKTHREAD Thread)
{
    ThreadObj* t = FromKThread(Thread);
    std::lock_guard guard(t->Lock);
    return t->RealTime;
}

ULONG64 LiveSystemThreads()
{
    return LiveThreads.load();
}

void FailNextObjectReference(NTSTATUS Status)
{
    ObjectReferenceFault.store(Status);
}

} // namespace standin::kernel
