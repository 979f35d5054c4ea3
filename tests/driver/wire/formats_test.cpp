// Which formats travel, their capability bits, and how formats are judged
// against the receiver's maps.
#include <gtest/gtest.h>

#include <set>

#include "formats.h"

namespace {

// Builds a stereo WireFormat of kind WireKindPcm with format code 3. The argument order is rate,
// container bits, then valid bits, the opposite of WidthIndex's order.
WireFormat Pcm(ULONG rate, UCHAR container, UCHAR valid)
{
    return {rate, 3, container, valid, 2, WireKindPcm};
}

// Builds a stereo DSD format carried in 32-bit containers with all 32 bits valid. The rate given
// is the one DsdBit maps to a bit.
WireFormat Dsd(ULONG rate)
{
    return {rate, 3, 32, 32, 2, WireKindDsd};
}

TEST(Formats, BitsOfFormats)
{
    // A format has at most one capability bit. A PCM format has no DSD bit and the reverse, and an
    // unsendable format expects zero in both columns.
    struct Case {
        const char* What;
        WireFormat Format;
        bool Sendable;
        ULONG PcmBit;
        ULONG DsdBit;
    };
    // The expected bit is the rate index times four plus the width index, as the next test checks.
    // So 48k 24/24 is 1×4+1 = 5, 96k 24 in 32 is 3×4+2 = 14, and 384k 32/32 is 7×4+3 = 31. A DSD
    // bit is the rate index alone: 88.2k is bit 2 and 384k is bit 7. DSD at 44.1k and 48k has no
    // bit and is unsendable.
    const Case cases[] = {
        {"44.1k 16/16", Pcm(44100, 16, 16), true, 1u << 0, 0},
        {"384k 32/32", Pcm(384000, 32, 32), true, 1u << 31, 0},
        {"96k 24 in 32", Pcm(96000, 32, 24), true, 1u << 14, 0},
        {"48k 24/24", Pcm(48000, 24, 24), true, 1u << 5, 0},
        {"48k 24 in 32", Pcm(48000, 32, 24), true, 1u << 6, 0},
        {"48k 20 in 24", Pcm(48000, 24, 20), false, 0, 0},
        {"48k 16 in 32", Pcm(48000, 32, 16), false, 0, 0},
        {"mono", {48000, 3, 16, 16, 1, 0}, false, 0, 0},
        {"six channels", {48000, 3, 16, 16, 6, 0}, false, 0, 0},
        {"format code 1", {48000, 1, 16, 16, 2, 0}, false, 0, 0},
        {"kind 2", {48000, 3, 16, 16, 2, 2}, false, 0, 0},
        {"PCM at 705.6k", Pcm(705600, 32, 24), false, 0, 0},
        {"PCM at 32k", Pcm(32000, 16, 16), false, 0, 0},
        {"DSD at 44.1k", Dsd(44100), false, 0, 0},
        {"DSD at 48k", Dsd(48000), false, 0, 0},
        {"DSD at 88.2k", Dsd(88200), true, 0, 1u << 2},
        {"DSD at 384k", Dsd(384000), true, 0, 1u << 7},
        {"DSD at 768k", Dsd(768000), false, 0, 0},
        {"DSD 24 in 32", {96000, 3, 32, 24, 2, 1}, false, 0, 0},
        {"DSD mono", {96000, 3, 32, 32, 1, 1}, false, 0, 0},
    };
    // Sendable, PcmBit and DsdBit are each checked on every row, and the case name is streamed so
    // a failure says which row broke.
    for (const Case& c : cases) {
        EXPECT_EQ(Sendable(c.Format), c.Sendable) << c.What;
        EXPECT_EQ(PcmBit(c.Format), c.PcmBit) << c.What;
        EXPECT_EQ(DsdBit(c.Format), c.DsdBit) << c.What;
    }
}

TEST(Formats, EveryPcmFormatOwnsItsOwnBit)
{
    // The order of this table defines the width index: 16/16 is 0, 24/24 is 1, 24 in 32 is 2 and
    // 32/32 is 3. Each pair lists the container first.
    const std::pair<UCHAR, UCHAR> widths[] = {{16, 16}, {24, 24}, {32, 24}, {32, 32}};
    std::set<ULONG> bits;
    // Eight rates times four widths give 32 distinct bits, which fill a ULONG exactly, so the set
    // must end with 32 members.
    for (ULONG r = 0; r < 8; ++r) {
        for (int w = 0; w < 4; ++w) {
            WireFormat f = Pcm(RateByIndex(r), widths[w].first, widths[w].second);
            EXPECT_EQ(RateIndex(f.SampleRate), int(r));
            EXPECT_EQ(WidthIndex(f.ValidBits, f.ContainerBits), w);
            EXPECT_EQ(PcmBit(f), 1u << (r * 4 + w));
            bits.insert(PcmBit(f));
        }
    }
    EXPECT_EQ(bits.size(), 32u);
    // Out-of-range lookups report rather than wrap. Rate index 8 gives rate 0, rate 0 gives index
    // -1, and WidthIndex takes valid bits before container bits, so the pair (32, 24) is refused.
    EXPECT_EQ(RateByIndex(8), 0u);
    EXPECT_EQ(RateIndex(0), -1);
    EXPECT_EQ(WidthIndex(32, 24), -1) << "valid bits come first";
}

TEST(Formats, CarriersAndDsdWireFormat)
{
    // Rates from 176.4k to 384k both carry DSD and stand as PCM rates of their own. 705.6k and
    // 768k are carriers only, which is why PCM at 705.6k was unsendable above.
    for (ULONG r : {176400u, 192000u, 352800u, 384000u})
        EXPECT_TRUE(IsDopCarrier(r) && !IsDopOnly(r)) << r;
    for (ULONG r : {705600u, 768000u})
        EXPECT_TRUE(IsDopCarrier(r) && IsDopOnly(r)) << r;
    for (ULONG r : {44100u, 48000u, 88200u, 96000u, 1536000u, 0u})
        EXPECT_FALSE(IsDopCarrier(r) || IsDopOnly(r)) << r;

    // DsdWireFormat halves the carrier rate whatever the carrier's container: 352.8k becomes DSD
    // at 176.4k (bit 4), 705.6k becomes 352.8k (bit 6) and 768k becomes 384k (bit 7).
    WireFormat d = DsdWireFormat(Pcm(352800, 32, 24));
    EXPECT_TRUE(d == Dsd(176400));
    EXPECT_EQ(DsdBit(d), 1u << 4);
    EXPECT_EQ(DsdBit(DsdWireFormat(Pcm(705600, 24, 24))), 1u << 6);
    EXPECT_EQ(DsdBit(DsdWireFormat(Pcm(768000, 24, 24))), 1u << 7);
}

TEST(Formats, FrameBytesAndFramesPerDatagram)
{
    // These counts are the most whole frames under one payload cap. 358 four-byte frames make 1432
    // bytes, 238 six-byte frames make 1428, and 179 eight-byte frames make 1432, the same size for
    // DSD's 32-bit stereo.
    EXPECT_EQ(FramesPerDatagram(Pcm(48000, 16, 16)), 358u);
    EXPECT_EQ(FramesPerDatagram(Pcm(44100, 24, 24)), 238u);
    EXPECT_EQ(FramesPerDatagram(Pcm(44100, 32, 24)), 179u);
    EXPECT_EQ(FramesPerDatagram(Dsd(88200)), 179u);
    EXPECT_EQ(FrameBytes(Pcm(44100, 24, 24)), 6u);
    // A zero container gives zero frame bytes, and FramesPerDatagram returns 0 instead of dividing
    // by it.
    WireFormat none = Pcm(48000, 0, 0);
    EXPECT_EQ(FrameBytes(none), 0u);
    EXPECT_EQ(FramesPerDatagram(none), 0u);
}

TEST(Formats, FormatAllowed)
{
    // The first field of FormatMaps marks whether a snapshot exists, followed by the PCM map and
    // then the DSD map. With no snapshot, sendability alone decides.
    const FormatMaps none{0, 0, 0};
    const FormatMaps dsd64x{1, 1u << 6, 1u << 6};          // 48k 24 in 32; DSD at 352.8k words/s
    // Here the PCM map holds only bit 2 (44.1k 24 in 32), and the DSD map holds every DSD bit that
    // CAPS accepts.
    const FormatMaps only441{1, 1u << 2, 0xFC};
    struct Case {
        const char* What;
        FormatMaps Snapshot;
        ULONG Rate, Container, Valid;
        bool Allowed;
    };
    // A carrier-only rate passes only when its DSD bit is set and the valid bits are 24, in a 24
    // or a 32 container. A rate that is also a PCM rate, such as 176.4k, is looked up in the PCM
    // map even when its DSD bit is present.
    const Case cases[] = {
        {"no snapshot: 192k 32/32", none, 192000, 32, 32, true},
        {"no snapshot: 44.1k 16/16", none, 44100, 16, 16, true},
        {"no snapshot: 705.6k 24 in 32", none, 705600, 32, 24, false},
        {"no snapshot: 48k 20 in 24", none, 48000, 24, 20, false},
        {"no snapshot: 32k", none, 32000, 16, 16, false},
        {"DSD bit 6: 705.6k 24 in 32", dsd64x, 705600, 32, 24, true},
        {"DSD bit 6: 705.6k 24/24", dsd64x, 705600, 24, 24, true},
        {"DSD bit 6: 705.6k 32/32", dsd64x, 705600, 32, 32, false},
        {"DSD bit 6: 705.6k 16/16", dsd64x, 705600, 16, 16, false},
        {"DSD bit 6: 768k 24 in 32", dsd64x, 768000, 32, 24, false},
        {"DSD bit 6: 48k 24 in 32 in the map", dsd64x, 48000, 32, 24, true},
        {"DSD bit 6: 48k 16/16 not in the map", dsd64x, 48000, 16, 16, false},
        {"44.1k only: 176.4k carrier judged as PCM", only441, 176400, 32, 24, false},
        {"44.1k only: 44.1k 24 in 32", only441, 44100, 32, 24, true},
        {"44.1k only: 768k, bit 7 set", only441, 768000, 24, 24, true},
        {"container beyond a byte does not wrap", none, 48000, 24 + 256, 24, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatAllowed(c.Snapshot, c.Rate, c.Container, c.Valid), c.Allowed) << c.What;
}

TEST(Formats, PreferredFormat)
{
    struct Case {
        const char* What;
        FormatMaps Snapshot;
        PcmChoice Expected;
    };
    // In the case "widest width", bits 8 and 11 are 88.2k 16/16 and 32/32, and bit 29 is 384k
    // 24/24. The lowest rate wins, then its best width.
    const Case cases[] = {
        {"no snapshot", {0, 0, 0}, {48000, 32, 24}},
        {"only 44.1k 24 in 32", {1, 1u << 2, 0}, {44100, 32, 24}},
        {"only 192k 16/16", {1, 1u << 20, 0}, {192000, 16, 16}},
        {"only 44.1k 16/16", {1, 1u << 0, 0}, {44100, 16, 16}},
        {"48k 24 in 32 beats everything", {1, 0xFFFFFFFF, 0}, {48000, 32, 24}},
        {"44.1k 24 in 32 beats 44.1k 32/32", {1, (1u << 2) | (1u << 3), 0}, {44100, 32, 24}},
        {"widest width at the lowest rate", {1, (1u << 8) | (1u << 11) | (1u << 29), 0}, {88200, 32, 32}},
        {"24/24 before 16/16", {1, (1u << 12) | (1u << 13), 0}, {96000, 24, 24}},
        {"nothing PCM: the default", {1, 0, 0xFC}, {48000, 32, 24}},
    };
    for (const Case& c : cases) {
        PcmChoice p = PreferredFormat(c.Snapshot);
        EXPECT_EQ(p.SampleRate, c.Expected.SampleRate) << c.What;
        EXPECT_EQ(p.ContainerBits, c.Expected.ContainerBits) << c.What;
        EXPECT_EQ(p.ValidBits, c.Expected.ValidBits) << c.What;
    }
}

TEST(Formats, ReceiverPlays)
{
    // Value-initialised, so both maps are zero: the CAPS arrived but lists nothing.
    CapsRecord empty{};
    CapsRecord some{};
    some.FormatMap = 1u << 5; // 48k 24/24
    some.DsdMap = 1u << 2;    // DSD64
    struct Case {
        const char* What;
        WireFormat Format;
        const CapsRecord* Caps;
        bool Plays;
    };
    // With no CAPS yet, a sendable PCM format plays but DSD never does. Once CAPS has arrived, the
    // format's own bit must be set in FormatMap or DsdMap. DSD at 96k has bit 3, which is absent
    // here.
    const Case cases[] = {
        {"PCM, no CAPS yet", Pcm(44100, 16, 16), nullptr, true},
        {"unsendable PCM, no CAPS", Pcm(705600, 32, 24), nullptr, false},
        {"DSD, no CAPS yet", Dsd(88200), nullptr, false},
        {"PCM after a CAPS with an empty map", Pcm(48000, 24, 24), &empty, false},
        {"PCM in the map", Pcm(48000, 24, 24), &some, true},
        {"PCM not in the map", Pcm(48000, 32, 24), &some, false},
        {"DSD in the map", Dsd(88200), &some, true},
        {"DSD not in the map", Dsd(96000), &some, false},
        {"unsendable DSD", Dsd(48000), &some, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReceiverPlays(c.Format, c.Caps), c.Plays) << c.What;
}

} // namespace
