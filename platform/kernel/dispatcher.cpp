// Events and waits. One lock guards every dispatcher object's state; each
// waiting thread has its own condition variable, and a set satisfies
// waiters at the moment of the set, as the kernel does: a synchronization
// event releases exactly one waiter and resets, a notification event
// releases them all and stays set.
#include "kernel_private.h"

#include <chrono>
#include <condition_variable>
#include <list>

namespace standin::detail {
namespace {

struct Waiter {
    std::condition_variable Wake;
    PVOID* Objects = nullptr;
    ULONG Count = 0;
    LONG Satisfied = -1; // index of the object that released the wait
};

struct Dispatcher {
    std::mutex Lock;
    std::list<Waiter*> Waiters; // in the order the waits began
};

Dispatcher& TheDispatcher()
{
    static auto* d = new Dispatcher; // lives until the process ends
    return *d;
}

DISPATCHER_HEADER* HeaderOf(PVOID object)
{
    return static_cast<DISPATCHER_HEADER*>(object);
}

void CheckObject(PVOID object)
{
    if (object == nullptr)
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "waiting on a NULL object");
    const UCHAR type = HeaderOf(object)->Type;
    if (type != EventNotificationObject && type != EventSynchronizationObject && type != ThreadObject)
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "waiting on something that is not a dispatcher object",
                         reinterpret_cast<ULONG_PTR>(object), type);
}

// Consumes the signal of a satisfied wait.
void SatisfyLocked(DISPATCHER_HEADER* h)
{
    if (h->Type == EventSynchronizationObject)
        h->SignalState = 0;
}

// Releases the waiters that a newly signalled object satisfies.
void ReleaseWaitersLocked(Dispatcher& d, DISPATCHER_HEADER* h)
{
    for (Waiter* w : d.Waiters) {
        if (h->SignalState == 0)
            return;
        if (w->Satisfied >= 0)
            continue;
        for (ULONG i = 0; i < w->Count; ++i) {
            if (HeaderOf(w->Objects[i]) == h) {
                w->Satisfied = LONG(i);
                SatisfyLocked(h);
                w->Wake.notify_one();
                break;
            }
        }
    }
}

// The interrupt time at which a timeout expires; false for no timeout.
bool DeadlineOf(PLARGE_INTEGER timeout, ULONG64& deadline)
{
    if (timeout == nullptr)
        return false;
    if (timeout->QuadPart < 0)
        deadline = clock::Now() + ULONG64(-timeout->QuadPart);
    else
        deadline = ULONG64(timeout->QuadPart);
    return true;
}

NTSTATUS Wait(ULONG count, PVOID* objects, PLARGE_INTEGER timeout)
{
    const KIRQL irql = KeGetCurrentIrql();
    const bool poll = timeout != nullptr && timeout->QuadPart == 0;
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !poll))
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "waiting at DISPATCH_LEVEL or above without a zero timeout", irql);
    for (ULONG i = 0; i < count; ++i)
        CheckObject(objects[i]);

    auto& d = TheDispatcher();
    std::unique_lock guard(d.Lock);
    for (ULONG i = 0; i < count; ++i) {
        DISPATCHER_HEADER* h = HeaderOf(objects[i]);
        if (h->SignalState != 0) {
            SatisfyLocked(h);
            return STATUS_WAIT_0 + NTSTATUS(i);
        }
    }
    ULONG64 deadline = 0;
    const bool timed = DeadlineOf(timeout, deadline);
    if (poll || (timed && clock::Now() >= deadline))
        return STATUS_TIMEOUT;

    Waiter self;
    self.Objects = objects;
    self.Count = count;
    auto where = d.Waiters.insert(d.Waiters.end(), &self);
    NTSTATUS result = STATUS_TIMEOUT;
    for (;;) {
        if (self.Satisfied >= 0) {
            result = STATUS_WAIT_0 + self.Satisfied;
            break;
        }
        if (!timed) {
            self.Wake.wait(guard);
            continue;
        }
        if (clock::Now() >= deadline)
            break;
        if (clock::IsManual()) {
            // The manual clock wakes every waiter when it moves.
            self.Wake.wait(guard);
        } else {
            const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(deadline * 100)};
            self.Wake.wait_until(guard, until);
        }
    }
    d.Waiters.erase(where);
    return result;
}

} // namespace

void SignalObject(DISPATCHER_HEADER* Header)
{
    auto& d = TheDispatcher();
    std::lock_guard guard(d.Lock);
    Header->SignalState = 1;
    ReleaseWaitersLocked(d, Header);
}

void WakeTimedWaiters()
{
    auto& d = TheDispatcher();
    std::lock_guard guard(d.Lock);
    for (Waiter* w : d.Waiters)
        w->Wake.notify_one();
}

} // namespace standin::detail

using namespace standin::detail;

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    Event->Header.Signalling = 0;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Reserved1 = 0;
    Event->Header.SignalState = State ? 1 : 0;
}

LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "KeSetEvent above DISPATCH_LEVEL", KeGetCurrentIrql());
    auto& d = TheDispatcher();
    std::lock_guard guard(d.Lock);
    const LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    ReleaseWaitersLocked(d, &Event->Header);
    return previous;
}

LONG NTAPI KeResetEvent(PRKEVENT Event)
{
    auto& d = TheDispatcher();
    std::lock_guard guard(d.Lock);
    const LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID NTAPI KeClearEvent(PRKEVENT Event)
{
    KeResetEvent(Event);
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event)
{
    auto& d = TheDispatcher();
    std::lock_guard guard(d.Lock);
    return Event->Header.SignalState;
}

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                     BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    PVOID objects[1] = {Object};
    return Wait(1, objects, Timeout);
}

NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                        KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                        PKWAIT_BLOCK WaitBlockArray)
{
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    const ULONG limit = WaitBlockArray ? MAXIMUM_WAIT_OBJECTS : THREAD_WAIT_OBJECTS;
    if (Count == 0 || Count > limit)
        STANDIN_BUGCHECK(MAXIMUM_WAIT_OBJECTS_EXCEEDED, "KeWaitForMultipleObjects with too many objects", Count);
    if (WaitType != WaitAny)
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "only WaitAny waits are supported", ULONG_PTR(WaitType));
    return Wait(Count, Object, Timeout);
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    if (KeGetCurrentIrql() > APC_LEVEL)
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "KeDelayExecutionThread above APC_LEVEL", KeGetCurrentIrql());
    if (Interval == nullptr)
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "KeDelayExecutionThread without an interval");
    // A wait on nothing that can only end by its timeout.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    PVOID objects[1] = {&never};
    if (Interval->QuadPart == 0)
        return STATUS_SUCCESS;
    Wait(1, objects, Interval);
    return STATUS_SUCCESS;
}
