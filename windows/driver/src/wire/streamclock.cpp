// Exact frames-versus-time arithmetic. Every result is the floor of the exact
// rational value; a retrim carries the division's remainder so no fraction of
// a frame is ever dropped. The 128-bit steps use the processor's own
// multiply and divide where the compiler offers them (x64), and 64-bit
// digit arithmetic everywhere else.
#include "streamclock.h"
#include "wire.h"

#if defined(_MSC_VER) && defined(_M_X64)
#include <intrin.h>
#define STREAMCLOCK_X64_MSVC 1
#elif (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define STREAMCLOCK_X64_GNU 1
#endif

namespace {

constexpr ULONGLONG NanoPerUnit = 1000000000ull;
constexpr ULONGLONG MinUnitsPerSecond = 1000000ull;
constexpr ULONGLONG MaxUnitsPerSecond = 10000000000ull;
constexpr ULONG MaxSampleRate = 768000;
constexpr ULONGLONG AllOnes = ~0ull;
constexpr ULONGLONG MaxFrames = 0x7FFFFFFFFFFFFFFFull;
constexpr ULONGLONG Low32 = 0xFFFFFFFFull;

ULONGLONG ScaledRate(ULONG sampleRate, LONG trimPpb)
{
    // 1e9 + trim is positive for every clamped trim.
    return static_cast<ULONGLONG>(sampleRate) * static_cast<ULONGLONG>(static_cast<LONGLONG>(NanoPerUnit) + trimPpb);
}

// base + e, held at the largest position instead of overflowing.
LONGLONG AddFrames(LONGLONG base, ULONGLONG e)
{
    ULONGLONG headroom = MaxFrames - static_cast<ULONGLONG>(base > 0 ? base : 0);
    if (e > headroom)
        return static_cast<LONGLONG>(MaxFrames);
    // Two's-complement addition; the check above keeps the sum in range.
    return static_cast<LONGLONG>(static_cast<ULONGLONG>(base) + e);
}

} // namespace

LONG ClampTrim(LONG TrimPpb)
{
    if (TrimPpb > TessMaxTrimPpb)
        return TessMaxTrimPpb;
    if (TrimPpb < -TessMaxTrimPpb)
        return -TessMaxTrimPpb;
    return TrimPpb;
}

Uint128 Mul128(ULONGLONG A, ULONGLONG B)
{
#if defined(STREAMCLOCK_X64_MSVC)
    Uint128 r;
    r.Low = _umul128(A, B, &r.High);
    return r;
#elif defined(STREAMCLOCK_X64_GNU)
    const unsigned __int128 p = static_cast<unsigned __int128>(A) * B;
    Uint128 r;
    r.Low = static_cast<ULONGLONG>(p);
    r.High = static_cast<ULONGLONG>(p >> 64);
    return r;
#else
    return Mul128Digits(A, B);
#endif
}

Uint128 Mul128Digits(ULONGLONG A, ULONGLONG B)
{
    ULONGLONG aH = A >> 32, aL = A & Low32;
    ULONGLONG bH = B >> 32, bL = B & Low32;
    ULONGLONG ll = aL * bL;
    ULONGLONG lh = aL * bH;
    ULONGLONG hl = aH * bL;
    ULONGLONG middle = (ll >> 32) + (lh & Low32) + (hl & Low32);
    Uint128 r;
    r.High = aH * bH + (lh >> 32) + (hl >> 32) + (middle >> 32);
    r.Low = (middle << 32) | (ll & Low32);
    return r;
}

Uint128 Add128(Uint128 X, ULONGLONG A)
{
    Uint128 r;
    r.Low = X.Low + A;
    r.High = r.Low < A ? X.High + 1 : X.High;
    return r;
}

ULONGLONG Div128(Uint128 X, ULONGLONG D, ULONGLONG* Remainder)
{
#if defined(STREAMCLOCK_X64_MSVC) || defined(STREAMCLOCK_X64_GNU)
    if (D == 0 || X.High >= D) {
        if (Remainder != nullptr)
            *Remainder = 0;
        return AllOnes;
    }
    // X.High < D: the quotient fits in 64 bits, so the divide cannot fault.
    ULONGLONG q, r;
#if defined(STREAMCLOCK_X64_MSVC)
    q = _udiv128(X.High, X.Low, D, &r);
#else
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(X.Low), "d"(X.High), "rm"(D) : "cc");
#endif
    if (Remainder != nullptr)
        *Remainder = r;
    return q;
#else
    return Div128Digits(X, D, Remainder);
#endif
}

ULONGLONG Div128Digits(Uint128 X, ULONGLONG D, ULONGLONG* Remainder)
{
    if (D == 0 || X.High >= D) {
        if (Remainder != nullptr)
            *Remainder = 0;
        return AllOnes;
    }
    // Long division in base 2^32: two quotient digits, each estimated from
    // the divisor's top digit. The stream clock divides on every tick and
    // every datagram, so this runs in a few 64-bit divisions rather than a
    // step per bit. Shifting the divisor until its top bit is set makes each
    // estimate at most two too large, and the corrections below fix that.
    // Products stay below 2^64: a first estimate is at most 2^32 + 1.
    const ULONGLONG b = 1ull << 32;
    int s = 0;
    for (int step = 32; step > 0; step /= 2) {
        if ((D << s) >> (64 - step) == 0)
            s += step;
    }
    const ULONGLONG v = D << s;
    const ULONGLONG vn1 = v >> 32;
    const ULONGLONG vn0 = v & Low32;
    // X shifted alike; X.High < D keeps the top part below v.
    const ULONGLONG un32 = s == 0 ? X.High : (X.High << s) | (X.Low >> (64 - s));
    const ULONGLONG un10 = X.Low << s;
    const ULONGLONG un1 = un10 >> 32;
    const ULONGLONG un0 = un10 & Low32;

    ULONGLONG q1 = un32 / vn1;
    ULONGLONG rhat = un32 - q1 * vn1;
    while (q1 >= b || q1 * vn0 > b * rhat + un1) {
        q1--;
        rhat += vn1;
        if (rhat >= b)
            break;
    }
    // The partial remainder is below v, so arithmetic modulo 2^64 is exact.
    const ULONGLONG un21 = un32 * b + un1 - q1 * v;
    ULONGLONG q0 = un21 / vn1;
    rhat = un21 - q0 * vn1;
    while (q0 >= b || q0 * vn0 > b * rhat + un0) {
        q0--;
        rhat += vn1;
        if (rhat >= b)
            break;
    }
    if (Remainder != nullptr)
        *Remainder = (un21 * b + un0 - q0 * v) >> s;
    return q1 * b + q0;
}

ULONGLONG MulDiv1000(ULONGLONG A, ULONG B)
{
    return Div128(Mul128(A, B), 1000, nullptr);
}

int StreamClockStart(StreamClock* Clock, ULONGLONG UnitsPerSecond, ULONG SampleRate, LONG TrimPpb,
                     ULONGLONG AnchorTime, LONGLONG AnchorFrames)
{
    if (UnitsPerSecond < MinUnitsPerSecond || UnitsPerSecond > MaxUnitsPerSecond || SampleRate == 0 ||
        SampleRate > MaxSampleRate)
        return -1;
    Clock->UnitsPerSecond = UnitsPerSecond;
    Clock->SampleRate = SampleRate;
    Clock->TrimPpb = ClampTrim(TrimPpb);
    Clock->ScaledRate = ScaledRate(SampleRate, Clock->TrimPpb);
    Clock->Divisor = UnitsPerSecond * NanoPerUnit;
    Clock->AnchorTime = AnchorTime;
    Clock->AnchorFrames = AnchorFrames;
    Clock->Remainder = 0;
    return 0;
}

ULONGLONG StreamClockElapsedFrames(const StreamClock* Clock, ULONGLONG Time, ULONGLONG* Remainder)
{
    if (Time <= Clock->AnchorTime) {
        if (Remainder != nullptr)
            *Remainder = Clock->Remainder;
        return 0;
    }
    Uint128 p = Mul128(Time - Clock->AnchorTime, Clock->ScaledRate);
    Uint128 s = Add128(p, Clock->Remainder);
    return Div128(s, Clock->Divisor, Remainder);
}

LONGLONG StreamClockPositionAt(const StreamClock* Clock, ULONGLONG Time)
{
    if (Time <= Clock->AnchorTime)
        return Clock->AnchorFrames;
    ULONGLONG e = StreamClockElapsedFrames(Clock, Time, nullptr);
    return AddFrames(Clock->AnchorFrames, e);
}

void StreamClockRetrim(StreamClock* Clock, LONG TrimPpb, ULONGLONG Time)
{
    // The old trim governs everything before Time; re-anchor there with the
    // fraction of a frame carried over.
    if (Clock->AnchorTime < Time) {
        ULONGLONG remainder = 0;
        ULONGLONG e = StreamClockElapsedFrames(Clock, Time, &remainder);
        Clock->AnchorFrames = AddFrames(Clock->AnchorFrames, e);
        Clock->Remainder = remainder;
        Clock->AnchorTime = Time;
    }
    Clock->TrimPpb = ClampTrim(TrimPpb);
    Clock->ScaledRate = ScaledRate(Clock->SampleRate, Clock->TrimPpb);
}
