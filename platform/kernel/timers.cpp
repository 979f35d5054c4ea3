// High-resolution timers. One timer thread runs every callback at
// DISPATCH_LEVEL. Deadlines are absolute: a periodic timer's expirations lie
// on the grid start + due + k * period, so lateness never accumulates; an
// expiration that is late fires once and the next one is the next grid
// point after the present.
#include "kernel_private.h"

#include <algorithm>
#include <condition_variable>
#include <new>
#include <sched.h>
#include <sys/prctl.h>
#include <thread>
#include <vector>

struct _EX_TIMER {
    PEXT_CALLBACK Callback = nullptr;
    PVOID Context = nullptr;
    ULONG Attributes = 0;
    bool Pending = false;
    ULONG64 Deadline = 0;
    ULONG64 Period = 0;
    bool Running = false;           // its callback is executing
    bool DeleteWhenIdle = false;    // deleted while running or pending
    EXT_DELETE_PARAMETERS DeleteParameters{};
};

namespace standin::detail {
namespace {

// The timer thread runs above every real-time priority a driver's thread
// maps to.
constexpr int TimerThreadFifoPriority = 60;

struct Timers {
    std::mutex Lock;
    std::atomic<uint32_t> Changed{0}; // wake word of the timer thread
    std::condition_variable Idle;    // a callback returned, or nothing is due
    ULONG IdleWaiters = 0;           // threads waiting on Idle; under Lock
    std::vector<_EX_TIMER*> All;
    ULONG64 CallbacksStarted = 0;
    ULONG64 CallbacksFinished = 0;
    bool ThreadStarted = false;
    std::thread::id ThreadId;
};

Timers& TheTimers()
{
    static auto* t = new Timers; // lives until the process ends
    return *t;
}

// Idle is told only when someone waits on it: the timer thread passes here
// twice a tick.
void NotifyIdleLocked(Timers& t)
{
    if (t.IdleWaiters != 0)
        t.Idle.notify_all();
}

template <class Pred>
void WaitIdleLocked(Timers& t, std::unique_lock<std::mutex>& guard, Pred Done)
{
    ++t.IdleWaiters;
    t.Idle.wait(guard, Done);
    --t.IdleWaiters;
}

_EX_TIMER* EarliestLocked(Timers& t)
{
    _EX_TIMER* earliest = nullptr;
    for (_EX_TIMER* timer : t.All)
        if (timer->Pending && (earliest == nullptr || timer->Deadline < earliest->Deadline))
            earliest = timer;
    return earliest;
}

void FreeTimer(Timers& t, std::unique_lock<std::mutex>& guard, _EX_TIMER* timer)
{
    std::erase(t.All, timer);
    const EXT_DELETE_PARAMETERS params = timer->DeleteParameters;
    timer->~_EX_TIMER();
    guard.unlock();
    KernelFree(timer, pool::TimerTag);
    if (params.DeleteCallback)
        params.DeleteCallback(params.DeleteContext);
    guard.lock();
}

void Fire(Timers& t, std::unique_lock<std::mutex>& guard, _EX_TIMER* timer, ULONG64 now)
{
    if (timer->Period != 0) {
        ULONG64 next = timer->Deadline + timer->Period;
        if (next <= now)
            next += ((now - next) / timer->Period + 1) * timer->Period;
        timer->Deadline = next;
    } else {
        timer->Pending = false;
    }
    timer->Running = true;
    ++t.CallbacksStarted;
    const PEXT_CALLBACK callback = timer->Callback;
    PVOID const context = timer->Context;
    guard.unlock();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    callback(timer, context);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "a timer callback returned at another IRQL", KeGetCurrentIrql());
    KeLowerIrql(old);
    guard.lock();
    timer->Running = false;
    ++t.CallbacksFinished;
    if (timer->DeleteWhenIdle && !timer->Pending)
        FreeTimer(t, guard, timer);
    NotifyIdleLocked(t);
}

void TimerThread()
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    sched_param param{};
    param.sched_priority = TimerThreadFifoPriority;
    // Where allowed; else normal scheduling, on any processor.
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0)
        PlaceTimerThread();

    auto& t = TheTimers();
    std::unique_lock guard(t.Lock);
    ULONG64 now = 0;
    bool readClock = true;
    for (;;) {
        _EX_TIMER* next = EarliestLocked(t);
        // Right after a callback the time read before it serves: a deadline
        // that passed meanwhile ends the sleep below at once, and the next
        // look reads the clock. The manual clock can move in a callback.
        if (readClock || clock::IsManual())
            now = clock::Now();
        readClock = true;
        if (next && next->Deadline <= now) {
            Fire(t, guard, next, now);
            readClock = false;
            continue;
        }
        NotifyIdleLocked(t);
        const bool sleepUntil = next != nullptr && !clock::IsManual();
        const ULONG64 until = sleepUntil ? next->Deadline : 0;
        // Read under the lock: whatever changes the timers after this bumps
        // the word, and the sleep returns at once.
        const uint32_t seen = t.Changed.load(std::memory_order_acquire);
        guard.unlock();
        SleepOnWord(t.Changed, seen, sleepUntil ? &until : nullptr);
        guard.lock();
    }
}

void StartThreadLocked(Timers& t)
{
    if (t.ThreadStarted)
        return;
    std::thread thread(TimerThread);
    t.ThreadId = thread.get_id();
    thread.detach();
    t.ThreadStarted = true;
}

bool Known(Timers& t, _EX_TIMER* timer)
{
    return std::find(t.All.begin(), t.All.end(), timer) != t.All.end();
}

void CheckTimer(Timers& t, _EX_TIMER* timer)
{
    if (!Known(t, timer))
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "not a timer, or one already deleted",
                         reinterpret_cast<ULONG_PTR>(timer));
}

bool NothingDueLocked(Timers& t)
{
    _EX_TIMER* next = EarliestLocked(t);
    if (next && next->Deadline <= clock::Now())
        return false;
    for (_EX_TIMER* timer : t.All)
        if (timer->Running)
            return false;
    return t.CallbacksStarted == t.CallbacksFinished;
}

} // namespace

bool EarliestTimerDeadline(ULONG64& Deadline)
{
    auto& t = TheTimers();
    std::lock_guard guard(t.Lock);
    _EX_TIMER* next = EarliestLocked(t);
    if (next)
        Deadline = next->Deadline;
    return next != nullptr;
}

void WakeTimerThread()
{
    auto& t = TheTimers();
    std::lock_guard guard(t.Lock);
    WakeWord(t.Changed, true);
}

void SettleTimers()
{
    auto& t = TheTimers();
    std::unique_lock guard(t.Lock);
    if (!t.ThreadStarted || std::this_thread::get_id() == t.ThreadId)
        return;
    WakeWord(t.Changed, true);
    WaitIdleLocked(t, guard, [&] { return NothingDueLocked(t); });
}

} // namespace standin::detail

using namespace standin::detail;

PEX_TIMER NTAPI ExAllocateTimer(PEXT_CALLBACK Callback, PVOID CallbackContext, ULONG Attributes)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "ExAllocateTimer above DISPATCH_LEVEL", KeGetCurrentIrql());
    if (Callback == nullptr)
        return nullptr;
    void* memory = KernelAllocate(sizeof(_EX_TIMER), standin::pool::TimerTag);
    if (memory == nullptr)
        return nullptr;
    // Every timer fires at its exact deadline; without
    // EX_TIMER_HIGH_RESOLUTION Windows would round to its clock tick.
    auto* timer = new (memory) _EX_TIMER;
    timer->Callback = Callback;
    timer->Context = CallbackContext;
    timer->Attributes = Attributes;
    auto& t = TheTimers();
    std::lock_guard guard(t.Lock);
    StartThreadLocked(t);
    t.All.push_back(timer);
    return timer;
}

BOOLEAN NTAPI ExSetTimer(PEX_TIMER Timer, LONGLONG DueTime, LONGLONG Period, PEXT_SET_PARAMETERS Parameters)
{
    UNREFERENCED_PARAMETER(Parameters);
    if (Period < 0)
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "ExSetTimer with a negative period", ULONG_PTR(Period));
    auto& t = TheTimers();
    std::lock_guard guard(t.Lock);
    CheckTimer(t, Timer);
    const ULONG64 now = standin::clock::Now();
    const BOOLEAN wasPending = Timer->Pending ? TRUE : FALSE;
    Timer->Deadline = DueTime < 0 ? now + ULONG64(-DueTime) : ULONG64(DueTime);
    Timer->Period = ULONG64(Period);
    Timer->Pending = true;
    Timer->DeleteWhenIdle = false;
    WakeWord(t.Changed, true);
    return wasPending;
}

BOOLEAN NTAPI ExCancelTimer(PEX_TIMER Timer, PEXT_CANCEL_PARAMETERS Parameters)
{
    UNREFERENCED_PARAMETER(Parameters);
    auto& t = TheTimers();
    std::lock_guard guard(t.Lock);
    CheckTimer(t, Timer);
    const BOOLEAN wasPending = Timer->Pending ? TRUE : FALSE;
    Timer->Pending = false;
    WakeWord(t.Changed, true);
    return wasPending;
}

BOOLEAN NTAPI ExDeleteTimer(PEX_TIMER Timer, BOOLEAN Cancel, BOOLEAN Wait, PEXT_DELETE_PARAMETERS Parameters)
{
    auto& t = TheTimers();
    std::unique_lock guard(t.Lock);
    CheckTimer(t, Timer);
    if (Wait && (KeGetCurrentIrql() > APC_LEVEL || std::this_thread::get_id() == t.ThreadId)) {
        guard.unlock();
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "ExDeleteTimer with Wait from a callback or above APC_LEVEL",
                         KeGetCurrentIrql());
    }
    if (Timer->Pending && !Cancel && Timer->Period != 0) {
        guard.unlock();
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "ExDeleteTimer without Cancel on a periodic timer that is set");
    }
    if (Parameters)
        Timer->DeleteParameters = *Parameters;
    BOOLEAN cancelled = FALSE;
    if (Cancel && Timer->Pending) {
        Timer->Pending = false;
        cancelled = TRUE;
    }
    if (Wait)
        WaitIdleLocked(t, guard, [&] { return !Timer->Running; });
    if (Timer->Running || Timer->Pending) {
        // Freed by the timer thread once its last expiration has run.
        Timer->DeleteWhenIdle = true;
    } else {
        FreeTimer(t, guard, Timer);
    }
    WakeWord(t.Changed, true);
    return cancelled;
}

VOID NTAPI KeFlushQueuedDpcs(VOID)
{
    if (KeGetCurrentIrql() > APC_LEVEL)
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "KeFlushQueuedDpcs above APC_LEVEL", KeGetCurrentIrql());
    auto& t = TheTimers();
    std::unique_lock guard(t.Lock);
    if (std::this_thread::get_id() == t.ThreadId)
        return;
    const ULONG64 started = t.CallbacksStarted;
    WaitIdleLocked(t, guard, [&] { return t.CallbacksFinished >= started; });
}
