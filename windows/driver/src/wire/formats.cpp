// Formats on the wire and the receiver's capability bits.
#include "formats.h"

namespace {

// The position of each rate here is its rate index, and that index fixes every map bit: PcmBit
// uses rate * 4 + width and DsdBit uses the rate index alone. Reordering the rates moves every
// bit. Eight rates times four widths fill a ULONG exactly; 384000 (index 7) with {32, 32} (index
// 3) is bit 31.
const ULONG RateTable[RateTableSize] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};

// A width is a valid/container pair matched on both fields, so {24, 24} and {24, 32} are different
// widths with different bits.
struct Width {
    ULONG ValidBits;
    ULONG ContainerBits;
};

// The index here is the low two bits of each rate's group of four PCM bits, so there are at most
// four entries. PreferredFormat tries them from index 3 down.
const Width WidthTable[4] = {{16, 16}, {24, 24}, {24, 32}, {32, 32}};

// Rates are looked up only by IsDopCarrier. The first four are also in RateTable, so only 705600
// and 768000 count as DoP-only.
const ULONG DopCarrierRates[6] = {176400, 192000, 352800, 384000, 705600, 768000};

// DSD travels in 32-bit words per channel, from bit 2 (88200 words/s) up.
constexpr int FirstDsdRateIndex = 2;
constexpr UCHAR DsdContainerBits = 32;
constexpr UCHAR DopValidBits = 24;

constexpr ULONG DefaultRate = 48000;
constexpr ULONG DefaultContainerBits = 32;
constexpr ULONG DefaultValidBits = 24;

// Builds a PCM format with the fixed channel count and format code, so FormatAllowed can run
// caller-supplied widths through PcmBit.
WireFormat PcmFormat(ULONG rate, ULONG containerBits, ULONG validBits)
{
    WireFormat f;
    f.SampleRate = rate;
    f.FormatCode = WireFormatCode;
    // Widths beyond a byte cannot be in the width table; saturating keeps
    // them from wrapping onto a valid one.
    f.ContainerBits = static_cast<UCHAR>(containerBits > 0xFF ? 0xFF : containerBits);
    f.ValidBits = static_cast<UCHAR>(validBits > 0xFF ? 0xFF : validBits);
    f.Channels = PcmWireChannels;
    f.Kind = WireKindPcm;
    return f;
}

} // namespace

// Exact match only: 47999 gives -1.
int RateIndex(ULONG Rate)
{
    for (ULONG i = 0; i < RateTableSize; ++i) {
        if (RateTable[i] == Rate)
            return static_cast<int>(i);
    }
    return -1;
}

// (24, 32) gives 2, while the swapped pair (32, 24) gives -1.
int WidthIndex(ULONG ValidBits, ULONG ContainerBits)
{
    for (int i = 0; i < 4; ++i) {
        if (WidthTable[i].ValidBits == ValidBits && WidthTable[i].ContainerBits == ContainerBits)
            return i;
    }
    return -1;
}

// Inverse of RateIndex: RateByIndex(RateIndex(r)) == r for every table rate.
ULONG RateByIndex(ULONG Index)
{
    return Index < RateTableSize ? RateTable[Index] : 0;
}

// Shared gate for PcmBit, DsdBit and ReceiverPlays: the rate must be in the table, with two
// channels and the fixed format code.
bool Sendable(const WireFormat& Format)
{
    int rate = RateIndex(Format.SampleRate);
    if (rate < 0 || Format.Channels != PcmWireChannels || Format.FormatCode != WireFormatCode)
        return false;
    switch (Format.Kind) {
    case WireKindPcm:
        return WidthIndex(Format.ValidBits, Format.ContainerBits) >= 0;
    case WireKindDsd:
        // A rate index of at least 2 means 88200 and up, so DSD at 44100 or 48000 is refused. DSD
        // carries 32 in both bit fields.
        return rate >= FirstDsdRateIndex && Format.ContainerBits == DsdContainerBits &&
               Format.ValidBits == DsdContainerBits;
    // Any Kind other than PCM or DSD is never sendable.
    default:
        return false;
    }
}

// For example, 48000 (index 1) with {24, 32} (index 2) gives bit 1 * 4 + 2 = 6, which is 0x40. A
// zero result can never match a map.
ULONG PcmBit(const WireFormat& Format)
{
    if (!Sendable(Format) || Format.Kind != WireKindPcm)
        return 0;
    int rate = RateIndex(Format.SampleRate);
    int width = WidthIndex(Format.ValidBits, Format.ContainerBits);
    return 1u << (rate * 4 + width);
}

// One bit per rate: DSD at 176400 (index 4) gives 0x10. Sendable keeps bits 0 and 1 from ever
// being returned.
ULONG DsdBit(const WireFormat& Format)
{
    if (!Sendable(Format) || Format.Kind != WireKindDsd)
        return 0;
    return 1u << RateIndex(Format.SampleRate);
}

bool IsDopCarrier(ULONG Rate)
{
    for (ULONG r : DopCarrierRates) {
        if (r == Rate)
            return true;
    }
    return false;
}

bool IsDopOnly(ULONG Rate)
{
    return IsDopCarrier(Rate) && RateIndex(Rate) < 0;
}

// Halves the carrier rate without checking it: 768000 gives 384000 (DSD bit 7), and 705600 gives
// 352800 (bit 6). DsdBit still applies Sendable to the result.
WireFormat DsdWireFormat(const WireFormat& Carrier)
{
    WireFormat f;
    f.SampleRate = Carrier.SampleRate / 2;
    f.FormatCode = WireFormatCode;
    f.ContainerBits = DsdContainerBits;
    f.ValidBits = DsdContainerBits;
    f.Channels = PcmWireChannels;
    f.Kind = WireKindDsd;
    return f;
}

// 32-bit stereo gives 8 bytes and 24-bit stereo gives 6; a container under 8 bits gives 0.
ULONG FrameBytes(const WireFormat& Format)
{
    return static_cast<ULONG>(Format.ContainerBits / 8) * Format.Channels;
}

// 8-byte frames give 1432 / 8 = 179 frames and 6-byte frames give 238. A zero frame size returns 0
// instead of dividing by zero.
ULONG FramesPerDatagram(const WireFormat& Format)
{
    ULONG frameBytes = FrameBytes(Format);
    return frameBytes == 0 ? 0 : TessMaxPayloadBytes / frameBytes;
}

// DoP-only rates are judged by the DSD they would carry against DsdMap; all other rates are judged
// by their PCM bit against FormatMap.
bool FormatAllowed(const FormatMaps& Snapshot, ULONG Rate, ULONG ContainerBits, ULONG ValidBits)
{
    WireFormat pcm = PcmFormat(Rate, ContainerBits, ValidBits);
    if (IsDopOnly(Rate)) {
        // A DoP-only carrier is worth offering only when the receiver takes
        // the DSD it carries.
        if (ValidBits != DopValidBits || (ContainerBits != 24 && ContainerBits != 32) || !Snapshot.Valid)
            return false;
        // For example, 705600 with 24 valid bits becomes DSD at 352800, which needs bit 0x40 in
        // DsdMap.
        return (DsdBit(DsdWireFormat(pcm)) & Snapshot.DsdMap) != 0;
    }
    ULONG bit = PcmBit(pcm);
    if (bit == 0)
        return false;
    // With no valid snapshot, every sendable PCM format is allowed, but DoP-only rates were
    // already refused above.
    if (!Snapshot.Valid)
        return true;
    return (Snapshot.FormatMap & bit) != 0;
}

PcmChoice PreferredFormat(const FormatMaps& Snapshot)
{
    static const PcmChoice First[] = {{48000, 32, 24}, {44100, 32, 24}};
    for (const PcmChoice& c : First) {
        if (FormatAllowed(Snapshot, c.SampleRate, c.ContainerBits, c.ValidBits))
            return c;
    }
    // Then the widest width at the lowest rate the receiver plays.
    static const int WidthOrder[] = {3, 2, 1, 0};
    // RateTable ascends, so the lowest rate wins. DoP-only rates are never tried here because they
    // are not in the table.
    for (ULONG rate : RateTable) {
        for (int w : WidthOrder) {
            if (FormatAllowed(Snapshot, rate, WidthTable[w].ContainerBits, WidthTable[w].ValidBits))
                return {rate, WidthTable[w].ContainerBits, WidthTable[w].ValidBits};
        }
    }
    // Reached when no table format is allowed; this choice is returned without being checked
    // against the snapshot.
    return {DefaultRate, DefaultContainerBits, DefaultValidBits};
}

// PCM is assumed playable when no CAPS has arrived, but DSD is playable only when CAPS lists its
// rate bit.
bool ReceiverPlays(const WireFormat& Format, const CapsRecord* Caps)
{
    if (!Sendable(Format))
        return false;
    if (Format.Kind == WireKindPcm)
        return Caps == nullptr || (Caps->FormatMap & PcmBit(Format)) != 0;
    return Caps != nullptr && (Caps->DsdMap & DsdBit(Format)) != 0;
}
