// IRQL per thread and spin locks that raise it.
#include "kernel_private.h"

#include <thread>

namespace {
// Read on every lock and wait: initial-exec, so a read is one load, not a
// call into the dynamic linker.
__attribute__((tls_model("initial-exec"))) thread_local KIRQL CurrentIrql = PASSIVE_LEVEL;

// The lock word holds the owner's thread body address, whose low two bits are always clear, plus a
// held bit and a bit saying some waiter sleeps; zero means free.
constexpr ULONG_PTR LockedBit = 1;
constexpr ULONG_PTR SleepersBit = 2;
constexpr ULONG_PTR OwnerMask = ~ULONG_PTR(3);
constexpr int SpinsBeforeSleep = 200;

// The address of the calling thread's body, which no other live thread shares, marks which thread
// owns the lock.
ULONG_PTR Self()
{
    return reinterpret_cast<ULONG_PTR>(&standin::detail::CurrentThread().Body);
}

// A holder can be preempted here, unlike in a real kernel, so a waiter spins
// briefly and then sleeps instead of burning the processor the holder needs.
void AcquireLockWord(PKSPIN_LOCK SpinLock)
{
    std::atomic_ref<ULONG_PTR> word(*SpinLock);
    const ULONG_PTR self = Self();
    bool slept = false;
    int spins = 0;
    for (;;) {
        ULONG_PTR v = word.load(std::memory_order_relaxed);
        // The owner waiting on its own lock could never get it, so this is a bug check instead of
        // a hang.
        if ((v & OwnerMask) == self)
            STANDIN_BUGCHECK(SPIN_LOCK_ALREADY_OWNED, "spin lock acquired twice by one thread",
                             reinterpret_cast<ULONG_PTR>(SpinLock));
        if (v == 0) {
            // A thread that slept sets the sleepers bit as it takes the lock, because other
            // sleepers may still wait, and release clears the bit along with everything else.
            if (word.compare_exchange_weak(v, self | LockedBit | (slept ? SleepersBit : 0), std::memory_order_acquire))
                return;
            continue;
        }
        // About 200 short pauses come first, since a lock is usually free again quickly.
        if (++spins < SpinsBeforeSleep) {
            __builtin_ia32_pause();
            continue;
        }
        if (!(v & SleepersBit)) {
            // The sleepers bit must be set before sleeping, or the release would not notify; if
            // the word changed meanwhile, the loop starts over.
            if (!word.compare_exchange_weak(v, v | SleepersBit, std::memory_order_relaxed))
                continue;
            v |= SleepersBit;
        }
        // Returns once the word differs from v, and may also return spuriously; either way the
        // loop looks again.
        word.wait(v, std::memory_order_relaxed);
        slept = true;
    }
}

void ReleaseLockWord(PKSPIN_LOCK SpinLock)
{
    std::atomic_ref<ULONG_PTR> word(*SpinLock);
    ULONG_PTR v = word.load(std::memory_order_relaxed);
    if ((v & OwnerMask) != Self())
        STANDIN_BUGCHECK(SPIN_LOCK_NOT_OWNED, "spin lock released by a thread that does not hold it",
                         reinterpret_cast<ULONG_PTR>(SpinLock));
    // One exchange clears owner, held bit and sleepers bit together; waiters are woken only when
    // some declared they sleep.
    v = word.exchange(0, std::memory_order_release);
    if (v & SleepersBit)
        word.notify_all();
}

void RequireDispatch(const char* what)
{
    if (CurrentIrql < DISPATCH_LEVEL)
        STANDIN_BUGCHECK(IRQL_NOT_GREATER_OR_EQUAL, what, CurrentIrql);
}

} // namespace

KIRQL NTAPI KeGetCurrentIrql(VOID)
{
    return CurrentIrql;
}

VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    // Raising to a lower level is refused; the old level is saved for the matching KeLowerIrql.
    if (NewIrql < CurrentIrql)
        STANDIN_BUGCHECK(IRQL_NOT_GREATER_OR_EQUAL, "KeRaiseIrql to a lower IRQL", CurrentIrql, NewIrql);
    *OldIrql = CurrentIrql;
    CurrentIrql = NewIrql;
}

VOID NTAPI KeLowerIrql(KIRQL NewIrql)
{
    if (NewIrql > CurrentIrql)
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "KeLowerIrql to a higher IRQL", CurrentIrql, NewIrql);
    CurrentIrql = NewIrql;
}

KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    *SpinLock = 0;
}

KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    // Checked before raising: a caller above DISPATCH_LEVEL would otherwise be lowered when it
    // releases the lock.
    if (CurrentIrql > DISPATCH_LEVEL)
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "spin lock acquired above DISPATCH_LEVEL", CurrentIrql);
    KIRQL old = KeRaiseIrqlToDpcLevel();
    AcquireLockWord(SpinLock);
    return old;
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    RequireDispatch("KeReleaseSpinLock below DISPATCH_LEVEL");
    // Unlocks first and lowers IRQL after, the reverse of the acquire order.
    ReleaseLockWord(SpinLock);
    KeLowerIrql(NewIrql);
}

VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    RequireDispatch("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
    AcquireLockWord(SpinLock);
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    RequireDispatch("KeReleaseSpinLockFromDpcLevel below DISPATCH_LEVEL");
    ReleaseLockWord(SpinLock);
}

BOOLEAN NTAPI KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    RequireDispatch("KeTryToAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
    std::atomic_ref<ULONG_PTR> word(*SpinLock);
    ULONG_PTR expected = 0;
    // Never spins or sleeps; it fails whenever the word is nonzero, so a second try by the owner
    // returns FALSE instead of bug checking.
    return word.compare_exchange_strong(expected, Self() | LockedBit, std::memory_order_acquire) ? TRUE : FALSE;
}
