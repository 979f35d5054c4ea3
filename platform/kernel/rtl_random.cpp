// The kernel's pseudo-random numbers: a linear congruential generator modulo
// 2^31 - 1, so the same seed always gives the same sequence.
#include <ntrtl.h>

ULONG NTAPI RtlRandomEx(PULONG Seed)
{
    constexpr uint64_t kMultiplier = 0x7FFFFFED;
    constexpr uint64_t kIncrement = 0x7FFFFFC3;
    constexpr uint64_t kModulus = MAXLONG;
    ULONG next = static_cast<ULONG>((uint64_t{*Seed} * kMultiplier + kIncrement) % kModulus);
    *Seed = next;
    return next;
}
