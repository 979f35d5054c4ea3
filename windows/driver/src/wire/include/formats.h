#pragma once
// Which formats travel on the wire, which bit of the receiver's FormatMap or
// DsdMap each one owns, and how formats are judged against those maps.
#include "wire.h"

constexpr ULONG RateTableSize = 8;
constexpr ULONG PcmWireChannels = 2;
constexpr ULONG WireFormatCode = 3;

int RateIndex(ULONG Rate);                               // 0..7 or -1
int WidthIndex(ULONG ValidBits, ULONG ContainerBits);    // 0..3 or -1
ULONG RateByIndex(ULONG Index);                          // 0 when Index > 7
bool Sendable(const WireFormat& Format);
ULONG PcmBit(const WireFormat& Format);                  // 0 when not sendable PCM
ULONG DsdBit(const WireFormat& Format);                  // 0 when not sendable DSD
bool IsDopCarrier(ULONG Rate);
bool IsDopOnly(ULONG Rate);
WireFormat DsdWireFormat(const WireFormat& Carrier);
ULONG FrameBytes(const WireFormat& Format);
ULONG FramesPerDatagram(const WireFormat& Format);

// The formats the wave filter offers Windows (OpenFormats).
struct FormatMaps {
    ULONG Valid;
    ULONG FormatMap;
    ULONG DsdMap;
};

struct PcmChoice {
    ULONG SampleRate;
    ULONG ContainerBits;
    ULONG ValidBits;
};

bool FormatAllowed(const FormatMaps& Snapshot, ULONG Rate, ULONG ContainerBits, ULONG ValidBits);
PcmChoice PreferredFormat(const FormatMaps& Snapshot);
// The sender's test before it sends: Caps is the last CAPS received, or null.
bool ReceiverPlays(const WireFormat& Format, const CapsRecord* Caps);
