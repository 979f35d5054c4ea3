#pragma once
// The datagrams exchanged with the receiver: one codec for the driver, the
// receiver and the fuzzers. Every multi-byte field is little-endian on the
// wire. Encoders return the bytes written (0 = nothing written); parsers
// return a ParseResult and fill their record only on ParseOk.
#include <ntdef.h>

#define TESS_VERSION 1

enum TessMessageType : UCHAR {
    TessAudio = 0x01,
    TessEnd = 0x02,
    TessHello = 0x03,
    TessFeedback = 0x81,
    TessCaps = 0x83,
    TessStatus = 0x84,
};

constexpr ULONG TessHeaderBytes = 8;
constexpr ULONG TessAudioHeaderBytes = 40;
constexpr ULONG TessEndBytes = 24;
constexpr ULONG TessHelloBytes = 64;
constexpr ULONG TessFeedbackBytes = 32;
constexpr ULONG TessCapsBytes = 64;
constexpr ULONG TessStatusBytes = 32;
constexpr ULONG TessMaxPayloadBytes = 1432;
constexpr ULONG TessMaxDatagramBytes = TessAudioHeaderBytes + TessMaxPayloadBytes; // 1472
constexpr ULONG TessNameBytes = 32;
// The port a receiver listens on unless it is told otherwise.
constexpr USHORT TessDefaultPort = 4020;
// The largest clock correction either side applies, in parts per billion.
constexpr LONG TessMaxTrimPpb = 500000;

enum ParseResult : int {
    ParseOk = 0,
    ParseTooShort = -1,
    ParseBadMagic = -2,
    ParseBadVersion = -3,
    ParseWrongType = -4,
    ParseWrongSize = -5,
    ParseBadField = -7,
};

// The 12-byte format descriptor carried in every AUDIO header.
struct WireFormat {
    ULONG SampleRate;
    ULONG FormatCode;
    UCHAR ContainerBits;
    UCHAR ValidBits;
    UCHAR Channels;
    UCHAR Kind; // 0 PCM, 1 DSD
};
static_assert(sizeof(WireFormat) == 12);

inline bool operator==(const WireFormat& a, const WireFormat& b)
{
    return a.SampleRate == b.SampleRate && a.FormatCode == b.FormatCode &&
           a.ContainerBits == b.ContainerBits && a.ValidBits == b.ValidBits &&
           a.Channels == b.Channels && a.Kind == b.Kind;
}

constexpr UCHAR WireKindPcm = 0;
constexpr UCHAR WireKindDsd = 1;

struct AudioHeader {
    USHORT StreamId;
    ULONGLONG FrameIndex;
    LONGLONG ClockFrames;
    ULONG Sequence;
    WireFormat Format;
};

struct EndRecord {
    USHORT StreamId;
    ULONGLONG TotalFrames;
    ULONG LastSequence;
};

struct HelloRecord {
    ULONG HelloCount;
    UCHAR SenderID[16];
    UCHAR NameLength;
    UCHAR SenderName[TessNameBytes];
};

struct FeedbackRecord {
    USHORT StreamId;
    ULONGLONG FeedbackWord;
    ULONG Sequence;
    LONG TrimPpb;
    ULONG LatencyNs;
};

// A parsed CAPS: what the engine holds as ReceiverCaps.
struct CapsRecord {
    ULONG CapsWord;
    UCHAR State;
    UCHAR CapsFlags;
    ULONG FormatMap;
    ULONG TargetLatencyNs;
    ULONG DsdMap;
    UCHAR NameLength;
    UCHAR DacName[TessNameBytes]; // bytes behind NameLength are zero
};

struct StatusRecord {
    USHORT StreamId;
    ULONG StatusWord;
    UCHAR StatusFlags;
    UCHAR DacContainerBits;
    ULONG ConcealedFrames;
    ULONG LatePackets;
    USHORT Realigns;
    USHORT Xruns;
};

// Receiver states carried in CAPS.
constexpr UCHAR ReceiverStateIdle = 0;
constexpr UCHAR ReceiverStatePlaying = 1;
constexpr UCHAR ReceiverStateOccupied = 2;
constexpr UCHAR ReceiverStateNoDac = 3;
constexpr UCHAR ReceiverStateAwaitingApproval = 4;

constexpr ULONG CapsDsdMapInvalidBits = 0xFFFFFF03;

// Sender to receiver.
ULONG WireWriteHeader(UCHAR* Buffer, ULONG Capacity, UCHAR Type, USHORT StreamId);
ULONG WireEncodeAudioHeader(UCHAR* Buffer, ULONG Capacity, const AudioHeader& Header);
ULONG WireEncodeEnd(UCHAR* Buffer, ULONG Capacity, const EndRecord& End);
ULONG WireEncodeHello(UCHAR* Buffer, ULONG Capacity, const HelloRecord& Hello);
// Receiver to sender (used by the receiver and by tests).
ULONG WireEncodeFeedback(UCHAR* Buffer, ULONG Capacity, const FeedbackRecord& Feedback);
ULONG WireEncodeCaps(UCHAR* Buffer, ULONG Capacity, const CapsRecord& Caps);
ULONG WireEncodeStatus(UCHAR* Buffer, ULONG Capacity, const StatusRecord& Status);

// Type byte (0..255) of a datagram with a valid header, or a negative ParseResult.
int WirePeekType(const UCHAR* Data, ULONG Length);

int WireParseFeedback(const UCHAR* Data, ULONG Length, FeedbackRecord* Out);
int WireParseCaps(const UCHAR* Data, ULONG Length, CapsRecord* Out);
int WireParseStatus(const UCHAR* Data, ULONG Length, StatusRecord* Out);
// The receiver's side. AUDIO is WrongSize unless it carries one or more whole
// frames of its format (and no more than fit in 1432 bytes); HELLO is
// BadField when NameLength exceeds 32.
int WireParseAudio(const UCHAR* Data, ULONG Length, AudioHeader* Out, const UCHAR** Payload, ULONG* PayloadBytes);
int WireParseEnd(const UCHAR* Data, ULONG Length, EndRecord* Out);
int WireParseHello(const UCHAR* Data, ULONG Length, HelloRecord* Out);
