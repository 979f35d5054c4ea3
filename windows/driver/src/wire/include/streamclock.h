#pragma once
// Exact frames-versus-time arithmetic with a trim in parts per billion.
// No floating point: 128-bit intermediates built from 64-bit halves.
#include <ntdef.h>

struct Uint128 {
    ULONGLONG Low;
    ULONGLONG High;
};

struct StreamClock {
    ULONGLONG UnitsPerSecond;
    ULONG SampleRate;
    LONG TrimPpb;
    ULONGLONG ScaledRate;
    ULONGLONG Divisor;
    ULONGLONG AnchorTime;
    LONGLONG AnchorFrames;
    ULONGLONG Remainder;
};

int StreamClockStart(StreamClock* Clock, ULONGLONG UnitsPerSecond, ULONG SampleRate, LONG TrimPpb,
                     ULONGLONG AnchorTime, LONGLONG AnchorFrames); // 0, or -1 when refused
LONGLONG StreamClockPositionAt(const StreamClock* Clock, ULONGLONG Time);
void StreamClockRetrim(StreamClock* Clock, LONG TrimPpb, ULONGLONG Time);
ULONGLONG StreamClockElapsedFrames(const StreamClock* Clock, ULONGLONG Time, ULONGLONG* Remainder);

LONG ClampTrim(LONG TrimPpb);
Uint128 Mul128(ULONGLONG A, ULONGLONG B);
Uint128 Add128(Uint128 X, ULONGLONG A);
ULONGLONG Div128(Uint128 X, ULONGLONG D, ULONGLONG* Remainder);
// The same products and quotients from 64-bit digits alone, which Mul128 and
// Div128 use on processors without a 128-bit multiply and divide (and which
// the tests hold against them on every build).
Uint128 Mul128Digits(ULONGLONG A, ULONGLONG B);
ULONGLONG Div128Digits(Uint128 X, ULONGLONG D, ULONGLONG* Remainder);
ULONGLONG MulDiv1000(ULONGLONG A, ULONG B);
