// The stream clock and its 128-bit arithmetic. The compiler's 128-bit type
// serves here as an independent oracle; the product never uses it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "streamclock.h"

namespace {

using u128 = unsigned __int128;

// Time in these tests is counted in 100-ns ticks, so one second is 10^7 units.
constexpr ULONGLONG Units = 10000000; // 100-ns units
constexpr ULONGLONG AllOnes = ~0ull;
// The largest LONGLONG, the ceiling at which positions saturate.
constexpr LONGLONG MaxFrames = 0x7FFFFFFFFFFFFFFFll;

// Joins the two halves into the compiler's 128-bit type so results can be compared against it.
u128 Wide(Uint128 x)
{
    return (u128(x.High) << 64) | x.Low;
}

// Starts a clock and records a test failure if StreamClockStart does not return 0. Unless
// overridden, the anchor is time 0 at frame 0 with 100-ns units.
StreamClock Started(ULONG rate, LONG trim, ULONGLONG anchorTime = 0, LONGLONG anchorFrames = 0,
                    ULONGLONG units = Units)
{
    StreamClock c;
    EXPECT_EQ(StreamClockStart(&c, units, rate, trim, anchorTime, anchorFrames), 0);
    return c;
}

TEST(StreamClock, ExactPositions)
{
    StreamClock c = Started(48000, 0);
    // Position is the anchor frame plus floor of elapsed units × rate × (10^9 + trim) over units ×
    // 10^9. So 10 000 ticks (1 ms) at 48k gives 48 frames, 208 ticks gives 0.9984 and 209 gives
    // 1.0032.
    EXPECT_EQ(StreamClockPositionAt(&c, 10000), 48);
    EXPECT_EQ(StreamClockPositionAt(&c, 10 * Units), 480000);
    EXPECT_EQ(StreamClockPositionAt(&c, 208), 0) << "0.998 frames floors to 0";
    EXPECT_EQ(StreamClockPositionAt(&c, 209), 1);

    StreamClock t = Started(48000, 100);
    // 100 ppb gives ScaledRate 48000 × (10^9 + 100). The divisor is 10^7 units × 10^9. Over 10^10
    // ticks that is 4.80000048×10^23 / 10^16.
    EXPECT_EQ(t.ScaledRate, 48000004800000ull);
    EXPECT_EQ(t.Divisor, 10000000000000000ull);
    EXPECT_EQ(StreamClockPositionAt(&t, 1000 * Units), 48000004); // 48 000 004.8 exactly

    // At -500 000 ppb, 44.1k runs at 44 077.95 frames/s. Two seconds after anchor time 5000 that
    // is 88 155.9, floored and added to the anchor frame -1000.
    StreamClock n = Started(44100, -500000, 5000, -1000);
    EXPECT_EQ(StreamClockPositionAt(&n, 5000 + 2 * Units), -1000 + 88155); // 88 155.9
}

TEST(StreamClock, TrimIsClamped)
{
    // ClampTrim limits trim to ±500 000 ppb, and StreamClockStart stores the clamped value, so
    // every overflowing or out-of-range input ends at one of the two limits.
    const std::pair<LONG, LONG> cases[] = {
        {600000, 500000}, {-700000, -500000}, {500000, 500000}, {-500000, -500000},
        {0, 0},           {INT32_MAX, 500000}, {INT32_MIN, -500000}, {-1, -1},
    };
    for (auto [in, out] : cases) {
        EXPECT_EQ(ClampTrim(in), out) << in;
        EXPECT_EQ(Started(48000, in).TrimPpb, out) << in;
    }
}

TEST(StreamClock, StartRefusesOutOfRangeArguments)
{
    struct Case {
        ULONGLONG Units;
        ULONG Rate;
        int Expected;
    };
    // Rates 1 to 768 000 and units from 10^6 to 10^10 are accepted. A refused start leaves every
    // byte of the clock as it was, which the 0x5A fill makes visible. An accepted start clears
    // Remainder.
    const Case cases[] = {
        {Units, 0, -1},          {Units, 768001, -1},          {999999, 48000, -1},
        {10000000001ull, 48000, -1}, {1000000, 768000, 0},     {10000000000ull, 1, 0},
    };
    for (const Case& k : cases) {
        StreamClock c;
        std::memset(&c, 0x5A, sizeof c);
        StreamClock before = c;
        EXPECT_EQ(StreamClockStart(&c, k.Units, k.Rate, 0, 1, 2), k.Expected) << k.Units << " " << k.Rate;
        if (k.Expected != 0)
            EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0) << "refused start changed the clock";
        else
            EXPECT_EQ(c.Remainder, 0u);
    }
}

TEST(StreamClock, NoTimeBeforeTheAnchor)
{
    StreamClock c = Started(96000, 300, 1000000, -77);
    // At or before the anchor time the position is the anchor frame, with no negative elapsed
    // time. StreamClockElapsedFrames returns 0 and overwrites the caller's remainder with 0.
    EXPECT_EQ(StreamClockPositionAt(&c, 0), -77);
    EXPECT_EQ(StreamClockPositionAt(&c, 1000000), -77);
    ULONGLONG rem = 99;
    EXPECT_EQ(StreamClockElapsedFrames(&c, 999999, &rem), 0u);
    EXPECT_EQ(rem, 0u);
}

TEST(StreamClock, PositionSaturates)
{
    StreamClock c = Started(48000, 0, 0, MaxFrames - 10);
    // 2000 ticks at 48k is 9.6 frames, so 9 whole frames bring the position to MaxFrames - 1. A
    // full second would pass the limit and is pinned at MaxFrames.
    EXPECT_EQ(StreamClockPositionAt(&c, 2000), MaxFrames - 1);
    EXPECT_EQ(StreamClockPositionAt(&c, Units), MaxFrames);

    // 2^64 units at 1 MHz and the fastest rate: more frames than a LONGLONG holds.
    StreamClock f = Started(768000, 500000, 0, -5, 1000000);
    // About 1.84×10^13 seconds at 768k × 1.0005 is roughly 1.4×10^19 frames, above the 9.2×10^18 a
    // LONGLONG holds. The result saturates instead of wrapping.
    EXPECT_EQ(StreamClockPositionAt(&f, AllOnes), MaxFrames);

    // Retrim re-anchors at the saturated position, so the stored anchor frame is clamped as well.
    StreamClockRetrim(&c, 10, Units);
    EXPECT_EQ(c.AnchorFrames, MaxFrames);
}

TEST(StreamClock, RetrimAtTheAnchorChangesTheRateOnly)
{
    StreamClock c = Started(48000, 0, 500, 10);
    // At the anchor time, only the trim changes, and 700 000 is clamped to 500 000. One second
    // later the position is 48 000 × 1.0005 = 48 024.
    StreamClockRetrim(&c, 700000, 500);
    EXPECT_EQ(c.AnchorTime, 500u);
    EXPECT_EQ(c.AnchorFrames, 10);
    EXPECT_EQ(c.Remainder, 0u);
    EXPECT_EQ(c.TrimPpb, 500000);
    EXPECT_EQ(StreamClockPositionAt(&c, 500 + Units), 10 + 48024);
    StreamClockRetrim(&c, 0, 100); // earlier than the anchor: rate only
    EXPECT_EQ(c.AnchorTime, 500u);
    EXPECT_EQ(StreamClockPositionAt(&c, 500 + Units), 10 + 48000);
}

TEST(StreamClock, RetrimKeepsThePositionContinuous)
{
    StreamClock c = Started(44100, 0);
    // 12 345 677 ticks at 44.1k is about 54 444.44 frames. The whole frames move into AnchorFrames
    // and the fraction into Remainder, so the position neither jumps nor steps back.
    const ULONGLONG t = 12345677;
    LONGLONG before = StreamClockPositionAt(&c, t);
    StreamClockRetrim(&c, -250000, t);
    EXPECT_EQ(c.AnchorTime, t);
    EXPECT_EQ(StreamClockPositionAt(&c, t), before);
    EXPECT_NE(c.Remainder, 0u) << "the fraction of a frame is carried";
    EXPECT_GE(StreamClockPositionAt(&c, t + 1), before);
}

// Retrim after retrim gives the floor of the exact sum of every piece: no
// fraction of a frame is lost at any re-anchoring.
TEST(StreamClock, RetrimSequenceEqualsOneExactComputation)
{
    // A fixed seed keeps every run on the same inputs.
    std::mt19937_64 rng(20240611);
    const ULONG rates[] = {44100, 48000, 176400, 384000, 768000, 1};
    for (int round = 0; round < 200; ++round) {
        ULONG rate = rates[round % 6];
        // The unit size cycles through 10^7, 10^6 and 10^10 across rounds, and rate 1 stresses the
        // smallest case.
        ULONGLONG units = (round % 3 == 0) ? Units : (round % 3 == 1 ? 1000000 : 10000000000ull);
        LONG trim = LONG(rng() % 1000001) - 500000;
        ULONGLONG t = rng() % 1000000000;
        const LONGLONG anchor0 = LONGLONG(rng() % 2000) - 1000;
        StreamClock c = Started(rate, trim, t, anchor0, units);
        // The exact numerator, as the clock's 128-bit arithmetic should keep it, in the compiler's
        // own 128-bit type.
        u128 exact = 0; // sum of elapsed time × scaled rate over the pieces
        const u128 divisor = u128(units) * 1000000000u;
        for (int step = 0; step < 300; ++step) {
            // Every tenth step jumps up to 10^11 ticks, while the others move under 10^5, mixing
            // big and tiny pieces.
            ULONGLONG dt = rng() % (step % 10 == 0 ? 100000000000ull : 100000);
            exact += u128(dt) * (u128(rate) * u128(1000000000 + trim));
            t += dt;
            trim = LONG(rng() % 1400001) - 700000;
            StreamClockRetrim(&c, trim, t);
            // StreamClockRetrim clamps the requested trim, so the test clamps its copy the same
            // way. The next piece then accumulates at the rate the clock really uses.
            trim = ClampTrim(trim);
            // Whole frames must equal the exact quotient and Remainder the exact modulus after
            // every re-anchoring, so a frame fraction dropped anywhere fails the test at once.
            ASSERT_EQ(c.AnchorFrames, anchor0 + LONGLONG(exact / divisor)) << round << "/" << step;
            ASSERT_EQ(c.Remainder, ULONGLONG(exact % divisor));
        }
        // A last stretch without a retrim checks that StreamClockPositionAt adds the carried
        // Remainder before it floors.
        ULONGLONG dt = rng() % 1000000000;
        exact += u128(dt) * (u128(rate) * u128(1000000000 + trim));
        EXPECT_EQ(StreamClockPositionAt(&c, t + dt), anchor0 + LONGLONG(exact / divisor));
    }
}

// Both forms of each operation: the one the clock uses on this processor and
// the digit form other processors use.
struct Arith128Forms {
    // Each entry pairs a multiply and a divide, so one loop runs the same checks over the native
    // form and the digit form.
    const char* Name;
    Uint128 (*Mul)(ULONGLONG, ULONGLONG);
    ULONGLONG (*Div)(Uint128, ULONGLONG, ULONGLONG*);
};
const Arith128Forms Forms128[] = {{"native", Mul128, Div128}, {"digits", Mul128Digits, Div128Digits}};

TEST(Arith128, MatchesTheCompilerOnRandomInputs)
{
    for (const Arith128Forms& form : Forms128) {
        SCOPED_TRACE(form.Name);
        std::mt19937_64 rng(7);
        // Mixes full-width values, shifted values, values near all ones and values near zero.
        // These reach carries, zero divisors and quotients that only just fit.
        auto pick = [&]() -> ULONGLONG {
            switch (rng() % 4) {
            case 0: return rng();
            case 1: return rng() >> (rng() % 64);
            case 2: return AllOnes - (rng() % 3);
            default: return rng() % 3;
            }
        };
        for (int i = 0; i < 200000; ++i) {
            ULONGLONG a = pick(), b = pick();
            Uint128 p = form.Mul(a, b);
            ASSERT_EQ(Wide(p), u128(a) * b) << a << " * " << b;

            ULONGLONG add = pick();
            ASSERT_EQ(Wide(Add128(p, add)), u128(a) * b + add) << a << " * " << b << " + " << add;

            ULONGLONG d = pick();
            Uint128 x = p;
            ULONGLONG rem = 12345;
            ULONGLONG q = form.Div(x, d, &rem);
            // A zero divisor, or a high half not below the divisor (whose quotient would need more
            // than 64 bits), yields all ones with remainder 0 instead of a quotient.
            if (d == 0 || x.High >= d) {
                ASSERT_EQ(q, AllOnes);
                ASSERT_EQ(rem, 0u);
            } else {
                ASSERT_EQ(q, ULONGLONG(Wide(x) / d)) << a << " * " << b << " / " << d;
                ASSERT_EQ(rem, ULONGLONG(Wide(x) % d));
            }

            ULONG m = ULONG(pick());
            u128 md = u128(a) * m / 1000;
            // MulDiv1000 is floor(a × m / 1000) and saturates at all ones when that exceeds 64
            // bits.
            ASSERT_EQ(MulDiv1000(a, m), md >> 64 ? AllOnes : ULONGLONG(md)) << a << " * " << m;
        }
    }
}

TEST(Arith128, DivisionEdgeValues)
{
    struct Case {
        Uint128 X;
        ULONGLONG D;
        ULONGLONG Quotient;
        ULONGLONG Remainder;
    };
    // Uint128 braces list the low half first, so {0, 7} is 7×2^64. Its high half equals the
    // divisor 7, so the division is refused.
    const Case cases[] = {
        {{5, 0}, 0, AllOnes, 0},
        {{0, 7}, 7, AllOnes, 0},                                   // high half equal to the divisor
        {{0, AllOnes}, 3, AllOnes, 0},
        {{AllOnes, AllOnes - 1}, AllOnes, AllOnes, AllOnes - 1},   // the largest quotient that fits
        {{AllOnes, 6}, 7, AllOnes, 6},
        {{0, 1ull << 63}, (1ull << 63) + 1, AllOnes - 1, 2},       // top bit of r set mid-division
        {{123, 0}, 1, 123, 0},
        {{0, 0}, AllOnes, 0, 0},
        {{AllOnes, 0}, AllOnes, 1, 0},
    };
    for (const Case& c : cases) {
        for (const Arith128Forms& form : Forms128) {
            ULONGLONG rem = 99;
            EXPECT_EQ(form.Div(c.X, c.D, &rem), c.Quotient)
                << form.Name << " " << c.X.High << ":" << c.X.Low << " / " << c.D;
            EXPECT_EQ(rem, c.Remainder) << form.Name << " " << c.X.High << ":" << c.X.Low << " / " << c.D;
        }
        // Checks the table itself where the quotient fits: quotient × divisor + remainder must
        // rebuild the dividend.
        if (c.D != 0 && c.X.High < c.D) {
            u128 x = Wide(c.X);
            EXPECT_EQ(u128(c.Quotient) * c.D + c.Remainder, x) << "case table is wrong";
        }
    }
    // A null remainder pointer is accepted on the refusing path.
    EXPECT_EQ(Div128({5, 0}, 0, nullptr), AllOnes);
    EXPECT_EQ(Div128Digits({5, 0}, 0, nullptr), AllOnes);
}

TEST(Arith128, MulDiv1000)
{
    // 10^7 × 3000 / 1000 = 3×10^7, and 3 × 333 / 1000 = 0.999 floors to 0. All ones × 1000 / 1000
    // fits, while × 1001 exceeds 64 bits and saturates.
    EXPECT_EQ(MulDiv1000(10000000, 3000), 30000000u);
    EXPECT_EQ(MulDiv1000(3, 333), 0u);
    EXPECT_EQ(MulDiv1000(AllOnes, 1000), AllOnes);
    EXPECT_EQ(MulDiv1000(AllOnes, 1001), AllOnes) << "does not fit";
    EXPECT_EQ(MulDiv1000(AllOnes, 999), ULONGLONG(u128(AllOnes) * 999 / 1000));
}

} // namespace
