// Building the wire stream's AUDIO and END datagrams.
#include <ntddk.h>

#include "formats.h"
#include "wirestream.h"

// Takes refuses another datagram once the sequence reaches this value, so a stream's Sequence
// never wraps.
constexpr ULONG LastSequence = 0xFFFFFFFF;

void WireStream::Reset(USHORT FirstStreamId)
{
    // Zeroing also clears m_BaseIndex, the format, the frame total and the sequence.
    RtlZeroMemory(this, sizeof(*this));
    m_StreamId = FirstStreamId;
}

bool WireStream::Takes(const WireFormat& Format) const
{
    return IsOpen() && Format == m_Format && m_NextSequence != LastSequence;
}

ULONG WireStream::BuildAudio(const WireFormat& Format, LONGLONG ClockFrames, const UCHAR* Data, ULONG Frames,
                             UCHAR* Buffer, ULONG Capacity, ULONG* Built, bool* Opened)
{
    *Built = 0;
    *Opened = false;
    if (!Sendable(Format) || Frames == 0 || Capacity < TessAudioHeaderBytes)
        return 0;
    // An open stream in another format, or one at its last sequence, must be closed first; until
    // then nothing is built.
    if (IsOpen() && !Takes(Format))
        return 0;

    ULONG frameBytes = FrameBytes(Format);
    ULONG frames = FramesPerDatagram(Format);
    // Capacity can shorten a datagram: with 1200 bytes after the header and 8-byte frames, at most
    // 150 frames fit, even when the format allows more.
    if ((Capacity - TessAudioHeaderBytes) / frameBytes < frames)
        frames = (Capacity - TessAudioHeaderBytes) / frameBytes;
    if (Frames < frames)
        frames = Frames;
    if (frames == 0)
        return 0;

    // A stream opens only when it gets its first datagram, so an open stream always holds at least
    // one AUDIO.
    if (!IsOpen()) {
        m_Open = 1;
        m_Format = Format;
        m_TotalFrames = 0;
        m_NextSequence = 0;
        *Opened = true;
    }

    AudioHeader header;
    header.StreamId = m_StreamId;
    header.FrameIndex = m_TotalFrames;
    header.ClockFrames = ClockFrames;
    header.Sequence = m_NextSequence;
    header.Format = Format;
    WireEncodeAudioHeader(Buffer, Capacity, header);
    RtlCopyMemory(Buffer + TessAudioHeaderBytes, Data, frames * frameBytes);
    m_TotalFrames += frames;
    m_NextSequence++;
    *Built = frames;
    return TessAudioHeaderBytes + frames * frameBytes;
}

ULONG WireStream::Close(UCHAR* End, ULONG Capacity)
{
    if (!IsOpen())
        return 0;
    EndRecord record;
    record.StreamId = m_StreamId;
    record.TotalFrames = m_TotalFrames;
    // m_NextSequence is incremented after each AUDIO, so this is the sequence of the last one
    // sent.
    record.LastSequence = m_NextSequence - 1;
    ULONG size = WireEncodeEnd(End, Capacity, record);

    m_Open = 0;
    // The next stream gets the following id, wrapping from 65535 to 0.
    m_StreamId = static_cast<USHORT>(m_StreamId + 1);
    return size;
}
