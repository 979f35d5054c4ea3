// Interrupt time and the performance counter: CLOCK_MONOTONIC in 100 ns
// units, or a manual clock that only tests move.
#include "kernel_private.h"

#include <ctime>

namespace standin {
namespace {

constexpr ULONG64 PerformanceFrequency = 10'000'000;
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr ULONG64 EpochDifference = 116'444'736'000'000'000ULL;

std::atomic<bool> Manual{false};
std::atomic<ULONG64> ManualNow{0};

// Advance is serialized: two tests' threads stepping one clock at once
// would interleave deadlines.
std::mutex& AdvanceLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

ULONG64 ReadClock(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return ULONG64(ts.tv_sec) * 10'000'000ULL + ULONG64(ts.tv_nsec) / 100;
}

} // namespace

namespace detail {
ULONG64 RealInterruptTime()
{
    return ReadClock(CLOCK_MONOTONIC);
}
} // namespace detail

namespace clock {

void UseManual()
{
    std::lock_guard guard(AdvanceLock());
    if (Manual.load())
        return;
    ManualNow.store(detail::RealInterruptTime());
    Manual.store(true);
    detail::WakeTimedWaiters();
    detail::WakeTimerThread();
}

void UseReal()
{
    std::lock_guard guard(AdvanceLock());
    Manual.store(false);
    detail::WakeTimedWaiters();
    detail::WakeTimerThread();
}

bool IsManual()
{
    return Manual.load();
}

ULONG64 Now()
{
    return Manual.load() ? ManualNow.load() : detail::RealInterruptTime();
}

void Advance(ULONG64 Units)
{
    std::lock_guard guard(AdvanceLock());
    if (!Manual.load()) {
        detail::Assertion("clock::Advance needs the manual clock", __FILE__, __LINE__);
        return;
    }
    const ULONG64 target = ManualNow.load() + Units;
    detail::SettleTimers();
    // Stop at every deadline on the way so that each expiration sees its own
    // time and a periodic timer fires once per grid point.
    ULONG64 deadline = 0;
    while (detail::EarliestTimerDeadline(deadline) && deadline <= target) {
        if (deadline > ManualNow.load()) {
            ManualNow.store(deadline);
            detail::WakeTimedWaiters();
        }
        detail::WakeTimerThread();
        detail::SettleTimers();
    }
    ManualNow.store(target);
    detail::WakeTimedWaiters();
    detail::WakeTimerThread();
    detail::SettleTimers();
}

void Settle()
{
    detail::SettleTimers();
}

} // namespace clock
} // namespace standin

ULONGLONG NTAPI KeQueryInterruptTime(VOID)
{
    return standin::clock::Now();
}

ULONGLONG NTAPI KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp)
{
    // Both counters run from one clock at the same rate, so one reading
    // gives both.
    const ULONG64 now = standin::clock::Now();
    if (QpcTimeStamp)
        *QpcTimeStamp = now;
    return now;
}

LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency)
        PerformanceFrequency->QuadPart = LONGLONG(standin::PerformanceFrequency);
    LARGE_INTEGER value;
    value.QuadPart = LONGLONG(standin::clock::Now());
    return value;
}

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = LONGLONG(standin::ReadClock(CLOCK_REALTIME) + standin::EpochDifference);
}

VOID NTAPI KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime)
{
    KeQuerySystemTime(CurrentTime);
}

VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds)
{
    // A stall busy-waits on the real clock, as the processor would.
    const ULONG64 end = standin::detail::RealInterruptTime() + ULONG64(MicroSeconds) * 10;
    while (standin::detail::RealInterruptTime() < end)
        __builtin_ia32_pause();
}
