// Events, mutexes and waits. One lock guards every dispatcher object's
// state; each waiting thread sleeps on its own wake word, and a set
// satisfies waiters at the moment of the set, as the kernel does: a
// synchronization event releases exactly one waiter and resets, a
// notification event releases them all and stays set, a mutex goes to one
// waiter, which then owns it.
#include "kernel_private.h"

#include <new>

namespace standin::detail {
namespace {

struct Waiter {
    ThreadObj* Thread = nullptr; // the waiting thread, whose wake word a set bumps
    PVOID* Objects = nullptr;
    ULONG Count = 0;
    LONG Satisfied = -1; // index of the object that released the wait
    Waiter* Prev = nullptr;
    Waiter* Next = nullptr;
};

// The waits in the order they began, linked through the waiters themselves
// (which live on their threads' stacks), so that a wait allocates nothing.
class WaiterList {
public:
    void PushBack(Waiter* W)
    {
        W->Prev = m_Last;
        W->Next = nullptr;
        (m_Last ? m_Last->Next : m_First) = W;
        m_Last = W;
    }
    void Remove(Waiter* W)
    {
        (W->Prev ? W->Prev->Next : m_First) = W->Next;
        (W->Next ? W->Next->Prev : m_Last) = W->Prev;
    }
    template <class F>
    void ForEach(F Action) const
    {
        for (Waiter* w = m_First; w != nullptr; w = w->Next)
            if (!Action(w))
                return;
    }

private:
    Waiter* m_First = nullptr;
    Waiter* m_Last = nullptr;
};

struct Dispatcher {
    std::mutex Lock;
    WaiterList Waiters;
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
    if (type != EventNotificationObject && type != EventSynchronizationObject && type != MutantObject &&
        type != ThreadObject)
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "waiting on something that is not a dispatcher object",
                         reinterpret_cast<ULONG_PTR>(object), type);
}

void WakeThread(ThreadObj& Thread)
{
    WakeWord(Thread.WakeWord, false);
}

// The threads a set released, woken once the dispatcher lock is dropped, so
// that a woken waiter does not run straight into the lock its waker still
// holds. Each is held by reference until then: a waiter whose timeout ran
// out at the same moment may already be gone. Declare it before the lock.
class PendingWakes {
public:
    PendingWakes() = default;
    PendingWakes(const PendingWakes&) = delete;
    PendingWakes& operator=(const PendingWakes&) = delete;
    ~PendingWakes()
    {
        for (size_t i = 0; i < m_Count; ++i) {
            WakeThread(*Held(i));
            std::destroy_at(&Held(i));
        }
    }
    // Called with the dispatcher lock held; past the inline room the thread
    // is woken at once, which is only slower.
    void Add(ThreadObj& Thread)
    {
        if (m_Count < Room)
            new (&m_Room[m_Count++]) std::shared_ptr<ThreadObj>(Thread.shared_from_this());
        else
            WakeThread(Thread);
    }

private:
    using Held_t = std::shared_ptr<ThreadObj>;
    Held_t& Held(size_t i) { return *std::launder(reinterpret_cast<Held_t*>(&m_Room[i])); }

    static constexpr size_t Room = 8;
    // Raw room, filled only as threads are added: most sets release no one,
    // and they should not pay for building and destroying eight references.
    struct alignas(Held_t) Slot {
        unsigned char Bytes[sizeof(Held_t)];
    };
    Slot m_Room[Room];
    size_t m_Count = 0;
};

PKMUTANT MutantOf(DISPATCHER_HEADER* h)
{
    return CONTAINING_RECORD(h, KMUTANT, Header);
}

// Whether a wait by Thread on the object would be satisfied now: a mutex
// its owner waits for again is.
bool SignalledForLocked(DISPATCHER_HEADER* h, ThreadObj& Thread)
{
    if (h->Type == MutantObject)
        return h->SignalState > 0 || MutantOf(h)->OwnerThread == &Thread.Body;
    return h->SignalState != 0;
}

// Consumes the signal of a wait satisfied for Thread.
void SatisfyLocked(DISPATCHER_HEADER* h, ThreadObj& Thread)
{
    if (h->Type == EventSynchronizationObject) {
        h->SignalState = 0;
    } else if (h->Type == MutantObject) {
        h->SignalState -= 1;
        MutantOf(h)->OwnerThread = &Thread.Body;
    }
}

// Releases the waiters that a newly signalled object satisfies.
void ReleaseWaitersLocked(Dispatcher& d, DISPATCHER_HEADER* h, PendingWakes& wakes)
{
    d.Waiters.ForEach([&](Waiter* w) {
        if (h->SignalState <= 0)
            return false;
        if (w->Satisfied >= 0)
            return true;
        for (ULONG i = 0; i < w->Count; ++i) {
            if (HeaderOf(w->Objects[i]) == h) {
                w->Satisfied = LONG(i);
                SatisfyLocked(h, *w->Thread);
                wakes.Add(*w->Thread);
                break;
            }
        }
        return true;
    });
}

// The interrupt time at which a timeout expires, given the time now; false
// for no timeout.
bool DeadlineOf(PLARGE_INTEGER timeout, ULONG64 now, ULONG64& deadline)
{
    if (timeout == nullptr)
        return false;
    if (timeout->QuadPart < 0)
        deadline = now + ULONG64(-timeout->QuadPart);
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
    ThreadObj& thread = CurrentThread();
    std::unique_lock guard(d.Lock);
    for (ULONG i = 0; i < count; ++i) {
        DISPATCHER_HEADER* h = HeaderOf(objects[i]);
        if (SignalledForLocked(h, thread)) {
            SatisfyLocked(h, thread);
            return STATUS_WAIT_0 + NTSTATUS(i);
        }
    }
    if (poll)
        return STATUS_TIMEOUT;
    // One reading of the clock serves the deadline and the first look at it.
    ULONG64 now = timeout != nullptr ? clock::Now() : 0;
    ULONG64 deadline = 0;
    const bool timed = DeadlineOf(timeout, now, deadline);
    if (timed && now >= deadline)
        return STATUS_TIMEOUT;

    Waiter self;
    self.Thread = &thread;
    self.Objects = objects;
    self.Count = count;
    d.Waiters.PushBack(&self);
    NTSTATUS result = STATUS_TIMEOUT;
    for (;;) {
        if (self.Satisfied >= 0) {
            result = STATUS_WAIT_0 + self.Satisfied;
            break;
        }
        if (timed && now >= deadline)
            break;
        // Read under the lock: a set that satisfies this wait after the
        // unlock bumps the word, and the sleep then returns at once.
        const uint32_t seen = self.Thread->WakeWord.load(std::memory_order_acquire);
        // The manual clock wakes every waiter when it moves.
        const bool sleepUntil = timed && !clock::IsManual();
        guard.unlock();
        SleepOnWord(self.Thread->WakeWord, seen, sleepUntil ? &deadline : nullptr);
        guard.lock();
        if (timed)
            now = clock::Now();
    }
    d.Waiters.Remove(&self);
    return result;
}

} // namespace

void SignalObject(DISPATCHER_HEADER* Header)
{
    auto& d = TheDispatcher();
    PendingWakes wakes;
    std::lock_guard guard(d.Lock);
    Header->SignalState = 1;
    ReleaseWaitersLocked(d, Header, wakes);
}

void WakeTimedWaiters()
{
    auto& d = TheDispatcher();
    std::lock_guard guard(d.Lock);
    // A registered waiter is inside its wait, so its thread object lives.
    d.Waiters.ForEach([](Waiter* w) {
        WakeThread(*w->Thread);
        return true;
    });
}

} // namespace standin::detail

namespace standin::kernel {

size_t WaitsOn(PVOID Object)
{
    auto& d = detail::TheDispatcher();
    std::lock_guard guard(d.Lock);
    size_t count = 0;
    d.Waiters.ForEach([&](const detail::Waiter* w) {
        if (w->Satisfied >= 0)
            return true;
        for (ULONG i = 0; i < w->Count; ++i) {
            if (w->Objects[i] == Object) {
                ++count;
                break;
            }
        }
        return true;
    });
    return count;
}

} // namespace standin::kernel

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
    PendingWakes wakes;
    std::lock_guard guard(d.Lock);
    const LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    ReleaseWaitersLocked(d, &Event->Header, wakes);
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

VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    UNREFERENCED_PARAMETER(Level);
    Mutex->Header.Type = MutantObject;
    Mutex->Header.Signalling = 0;
    Mutex->Header.Size = sizeof(KMUTANT) / sizeof(LONG);
    Mutex->Header.Reserved1 = 0;
    Mutex->Header.SignalState = 1;
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Wait);
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "KeReleaseMutex above DISPATCH_LEVEL", KeGetCurrentIrql());
    if (Mutex->Header.Type != MutantObject)
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "KeReleaseMutex on something that is not a mutex",
                         reinterpret_cast<ULONG_PTR>(Mutex));
    auto& d = TheDispatcher();
    PendingWakes wakes;
    std::lock_guard guard(d.Lock);
    if (Mutex->OwnerThread != KeGetCurrentThread() || Mutex->Header.SignalState > 0)
        STANDIN_BUGCHECK(THREAD_NOT_MUTEX_OWNER, "KeReleaseMutex by a thread that does not own the mutex",
                         reinterpret_cast<ULONG_PTR>(Mutex->OwnerThread),
                         reinterpret_cast<ULONG_PTR>(KeGetCurrentThread()));
    const LONG previous = Mutex->Header.SignalState;
    Mutex->Header.SignalState += 1;
    if (Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        ReleaseWaitersLocked(d, &Mutex->Header, wakes);
    }
    return previous;
}

LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex)
{
    auto& d = TheDispatcher();
    std::lock_guard guard(d.Lock);
    return Mutex->Header.SignalState;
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
