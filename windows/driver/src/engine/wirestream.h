#pragma once
// The wire stream: AUDIO datagrams under one StreamId, closed by END. It owns
// what the receiver sees of the stream (StreamId, FrameIndex, Sequence) and
// builds the datagrams; sending them is the caller's. Sender thread only.
#include "wire.h"

class WireStream {
public:
    // Closed; the next stream opened gets FirstStreamId.
    void Reset(USHORT FirstStreamId);

    bool IsOpen() const { return m_Open != 0; }
    // The open stream's id, or the next one's while none is open.
    USHORT StreamId() const { return m_StreamId; }
    const WireFormat& Format() const { return m_Format; }
    ULONGLONG TotalFrames() const { return m_TotalFrames; }
    // Whether the open stream can carry one more datagram in Format.
    bool Takes(const WireFormat& Format) const;

    // Source frame index of the stream's first frame, which the stream's
    // ClockFrames count from; set while no stream is open.
    ULONGLONG BaseIndex() const { return m_BaseIndex; }
    void SetBaseIndex(ULONGLONG Index) { m_BaseIndex = Index; }

    // Builds one AUDIO of up to Frames frames of Format into Buffer, opening
    // a stream when none is open. Returns its size (0 = nothing built), the
    // frames it holds and whether it opened the stream.
    ULONG BuildAudio(const WireFormat& Format, LONGLONG ClockFrames, const UCHAR* Data, ULONG Frames, UCHAR* Buffer,
                     ULONG Capacity, ULONG* Built, bool* Opened);
    // Closes the open stream into its END datagram (TessEndBytes); returns
    // the size, 0 when no stream was open.
    ULONG Close(UCHAR* End, ULONG Capacity);

    ULONG m_Open;
    USHORT m_StreamId;
    WireFormat m_Format;
    ULONGLONG m_TotalFrames;  // the next FrameIndex
    ULONG m_NextSequence;
    ULONGLONG m_BaseIndex;
};
