// Rundown protection: holders count in steps of two; bit 0 marks that
// run-down has begun and no new holder is admitted.
#include "kernel_private.h"

#include <condition_variable>

namespace {

// Count holds twice the number of holders, plus this bit. For example, three holders during
// run-down give 7.
constexpr ULONG_PTR RundownActive = 1;
constexpr ULONG_PTR OneHolder = 2;

// One wait object serves every rundown reference, so notify_all wakes all waiters, and each
// rechecks its own count.
struct RundownWait {
    std::mutex Lock;
    std::condition_variable Released;
};

RundownWait& Waits()
{
    static auto* w = new RundownWait; // lives until the process ends
    return *w;
}

} // namespace

VOID FASTCALL ExInitializeRundownProtection(PEX_RUNDOWN_REF RunRef)
{
    std::atomic_ref<ULONG_PTR>(RunRef->Count).store(0);
}

VOID FASTCALL ExReInitializeRundownProtection(PEX_RUNDOWN_REF RunRef)
{
    std::atomic_ref<ULONG_PTR> count(RunRef->Count);
    // The reference is accepted only at exactly RundownActive, meaning run-down has begun and no
    // holder remains.
    if (count.load() != RundownActive)
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "ExReInitializeRundownProtection on a reference that was not run down",
                         count.load());
    count.store(0);
}

BOOLEAN FASTCALL ExAcquireRundownProtection(PEX_RUNDOWN_REF RunRef)
{
    std::atomic_ref<ULONG_PTR> count(RunRef->Count);
    ULONG_PTR v = count.load();
    // On failure, compare_exchange_weak reloads v, so the run-down bit is checked again on every
    // retry.
    do {
        if (v & RundownActive)
            return FALSE;
    } while (!count.compare_exchange_weak(v, v + OneHolder));
    return TRUE;
}

VOID FASTCALL ExReleaseRundownProtection(PEX_RUNDOWN_REF RunRef)
{
    std::atomic_ref<ULONG_PTR> count(RunRef->Count);
    if (count.load() < OneHolder)
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "rundown protection released more often than acquired");
    // A result of 1 means run-down has begun and this was the last holder.
    const ULONG_PTR left = count.fetch_sub(OneHolder) - OneHolder;
    if (left == RundownActive) {
        // The last holder is gone and someone waits for it.
        auto& w = Waits();
        // The notification is sent under the lock the waiter holds while it tests its condition. A
        // release that falls between that test and the sleep therefore cannot be missed.
        std::lock_guard guard(w.Lock);
        w.Released.notify_all();
    }
}

VOID FASTCALL ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF RunRef)
{
    if (KeGetCurrentIrql() > APC_LEVEL)
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "ExWaitForRundownProtectionRelease above APC_LEVEL",
                         KeGetCurrentIrql());
    std::atomic_ref<ULONG_PTR> count(RunRef->Count);
    // The bit is set before waiting, so new acquisitions already fail. With no holders, the wait
    // returns at once.
    count.fetch_or(RundownActive);
    auto& w = Waits();
    std::unique_lock guard(w.Lock);
    w.Released.wait(guard, [&] { return count.load() == RundownActive; });
}

VOID FASTCALL ExRundownCompleted(PEX_RUNDOWN_REF RunRef)
{
    std::atomic_ref<ULONG_PTR>(RunRef->Count).store(RundownActive);
}
