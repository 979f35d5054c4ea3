#pragma once
// Time as the engine reads it, and the duration statistics it keeps.
#include <ntddk.h>

constexpr ULONGLONG NetTicksPerSecond = 10000000; // interrupt time, 100 ns units

inline ULONGLONG NetNow() { return KeQueryInterruptTimePrecise(NULL); }

// A maximum in microseconds and a count of durations over 5 ms. Any context
// may account into it; plain atomics, no lock.
struct DurationStatistic {
    volatile LONG MaxUs;
    volatile LONG Over;

    // Duration in 100 ns units.
    void Account(LONGLONG Duration)
    {
        // A duration whose end was read before its start (another processor
        // stored the start) is no delay at all, not a huge one.
        if (Duration < 0)
            Duration = 0;
        LONGLONG us = Duration / 10;
        if (us > MAXLONG)
            us = MAXLONG;
        if (us > ReadNoFence(&MaxUs))
            WriteNoFence(&MaxUs, static_cast<LONG>(us));
        if (us > 5000)
            InterlockedIncrement(&Over);
    }

    void Reset()
    {
        WriteNoFence(&MaxUs, 0);
        WriteNoFence(&Over, 0);
    }

    LONG Max() const { return ReadNoFence(&MaxUs); }
    LONG Count() const { return ReadNoFence(&Over); }
};
