#pragma once
// What the kernel's own source files share with each other.
#include <standin/kernel.h>
#include <standin/object.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <pthread.h>

namespace standin::detail {
struct ThreadObj;
}

// A thread as the dispatcher sees it: the header comes first so that a
// pointer to the thread is also a pointer to a waitable object.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    standin::detail::ThreadObj* Owner;
};

namespace standin::detail {

// --- failures ---------------------------------------------------------------
// Reports a broken rule that a checked kernel would assert on; returns when
// the installed handler lets it continue.
void Assertion(const char* Text, const char* File, ULONG Line);
[[noreturn]] void BugCheck(ULONG Code, const char* Text, const char* File, ULONG Line, ULONG_PTR P1 = 0,
                           ULONG_PTR P2 = 0, ULONG_PTR P3 = 0, ULONG_PTR P4 = 0);
#define STANDIN_BUGCHECK(code, text, ...) ::standin::detail::BugCheck((code), (text), __FILE__, __LINE__, ##__VA_ARGS__)

// --- threads ----------------------------------------------------------------
struct ThreadObj : KernelObject, std::enable_shared_from_this<ThreadObj> {
    ThreadObj();
    _KTHREAD Body{};
    HANDLE Id = nullptr;
    bool System = false;

    std::mutex Lock; // guards what follows
    KPRIORITY Priority = 8;
    bool RealTime = false;
    bool Placed = false; // kept on the real-time processor
    bool HasNative = false;
    pthread_t Native{};
    long ObReferences = 0;
    std::shared_ptr<ThreadObj> ObSelf; // held while ObReferences > 0

    // Bumped by whoever ends one of this thread's waits; the thread sleeps
    // on it (the dispatcher's own, not guarded by Lock).
    std::atomic<uint32_t> WakeWord{0};

    void ApplyPriorityLocked();
};

ThreadObj& CurrentThread();

// Keeps a thread that runs at a real-time policy on the real-time processor
// where one is set (true when it did); where none is, a thread kept there
// before (WasPlaced) gets the process's processors back.
bool PlaceRealTimeThread(pthread_t Thread, bool WasPlaced);
// Gives a thread that left the real-time policy the process's processors back.
void ReleaseThread(pthread_t Thread);
// Called by the timer thread once it runs at its real-time policy: it is kept
// on the real-time processor now and whenever the setting changes.
void PlaceTimerThread();
inline ThreadObj* FromKThread(PKTHREAD Thread) { return Thread->Owner; }

// --- wake words -----------------------------------------------------------------
// Sleeps while Word still reads Seen, until an absolute interrupt time
// (nullptr: no limit); may return early, so the caller looks again.
void SleepOnWord(std::atomic<uint32_t>& Word, uint32_t Seen, const ULONG64* Until);
// Changes Word and wakes one sleeper on it, or all of them.
void WakeWord(std::atomic<uint32_t>& Word, bool All);

// --- dispatcher ---------------------------------------------------------------
// Marks a dispatcher object signalled and releases its waiters (the thread
// object at its end).
void SignalObject(DISPATCHER_HEADER* Header);
// The clock moved or changed kind: timed waits look at it again.
void WakeTimedWaiters();

// --- time ---------------------------------------------------------------------
ULONG64 RealInterruptTime();

// --- timers -------------------------------------------------------------------
// Earliest pending timer deadline; false when no timer is pending.
bool EarliestTimerDeadline(ULONG64& Deadline);
// Wakes the timer thread to look at the clock again.
void WakeTimerThread();
// Waits until no timer is due at the current time and no callback runs.
void SettleTimers();

// --- pool -------------------------------------------------------------------
// The kernel's own allocations for a driver (IRPs, MDLs, timers): accounted
// and subject to fault injection like any other, but without the caller's
// IRQL rules for paged pool.
PVOID KernelAllocate(SIZE_T Bytes, ULONG Tag);
void KernelFree(PVOID P, ULONG Tag);

} // namespace standin::detail
