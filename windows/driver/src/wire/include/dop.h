#pragma once
// Telling DoP (DSD carried in 24-bit PCM) from PCM, and repacking it as the
// native DSD frames that AUDIO carries.
#include "wire.h"

enum DopDecision : int {
    DopWait = 0,
    DopSendPcm = 1,
    DopSendDop = 2,
    DopDsdSilence = 3,
    DopSkipLeading = 4,
    DopUnsendable = 5,
};

constexpr ULONG DopChunkFrames = 358;           // one full DSD datagram after conversion
constexpr ULONG DsdFrameBytes = 8;
constexpr UCHAR DsdIdleByte = 0x69;

struct DopDetector {
    WireFormat Format;
    UCHAR ContainerBits;
    ULONG DopCapable;
    ULONG DopOnly;
    ULONG Decided;
    ULONG IsDop;
    ULONG LastWasDsd;
    ULONG LeadingSilenceBudget;
    UCHAR PendingHalf[4]; // channel 0's two bytes, then channel 1's
    ULONG PendingPresent;
    UCHAR IdleBuffer[DopChunkFrames * DsdFrameBytes];
};

void DopReset(DopDetector* Detector, const WireFormat& Format);
// Decision for the first *Count (<= Frames) frames of Chunk.
DopDecision DopClassify(DopDetector* Detector, const UCHAR* Chunk, ULONG Frames, bool DsdOk, bool Ended, ULONG* Count);
// DSD frames written to Out (room in DSD frames); 0 when the room is too small.
ULONG DopConvert(DopDetector* Detector, const UCHAR* Chunk, ULONG Frames, UCHAR* Out, ULONG RoomFrames);
ULONG DopConvertIdle(DopDetector* Detector, ULONG Frames, UCHAR* Out, ULONG RoomFrames);
