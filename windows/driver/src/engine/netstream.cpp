// Streams and ring: the WaveRT stream's runs are queued here and their bytes
// pass through the AudioRing; the sender thread pumps the ring into AUDIO
// datagrams, repacking DoP as DSD, and closes each wire stream with END.
#include <ksmedia.h>

#include "netsender.h"
#include "trace.h"

// END is sent this many times when a wire stream closes.
constexpr ULONG NetEndRepeats = 3;

// ---------------------------------------------------------------------------
// The stream side
// ---------------------------------------------------------------------------

static void NetBuildStreamRecord(const WAVEFORMATEX* Format, StreamRecord* Record)
{
    // Defaults come from the base WAVEFORMATEX; the extensible branch below overrides ValidBits
    // with the valid-bits value.
    RtlZeroMemory(Record, sizeof(*Record));
    Record->Format.SampleRate = Format->nSamplesPerSec;
    Record->Format.FormatCode = WireFormatCode;
    Record->Format.Channels = static_cast<UCHAR>(Format->nChannels & 0xFF);
    Record->Format.ContainerBits = static_cast<UCHAR>(Format->wBitsPerSample & 0xFF);
    Record->Format.ValidBits = Record->Format.ContainerBits;
    Record->Format.Kind = WireKindPcm;
    Record->BlockAlign = Format->nBlockAlign;

    bool pcm = false;
    if (Format->wFormatTag == WAVE_FORMAT_PCM) {
        pcm = true;
    } else if (Format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && Format->cbSize >= 22) {
        const WAVEFORMATEXTENSIBLE* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(Format);
        Record->Format.ValidBits = static_cast<UCHAR>(extensible->Samples.wValidBitsPerSample & 0xFF);
        GUID subFormat;
        RtlCopyMemory(&subFormat, &extensible->SubFormat, sizeof(subFormat));
        pcm = IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_PCM);
    }

    const WireFormat& f = Record->Format;
    // A stereo format with 24 valid bits at a DoP-only rate is accepted even when Sendable rejects
    // it as PCM, because the pump can repack it as DSD.
    bool dopOnlyCarrier = IsDopOnly(f.SampleRate) && f.Channels == 2 && f.ValidBits == 24 &&
                          (f.ContainerBits == 24 || f.ContainerBits == 32);
    // The pump cuts the ring into frames of the block align and the wire
    // into frames of the format: a format where they differ would send
    // corrupted frames, or none at all with a block align of 0.
    bool framed = Record->BlockAlign != 0 && Record->BlockAlign == FrameBytes(f);
    // A record with Sendable at 0 still consumes the ring: PumpRing releases its bytes without
    // sending them.
    Record->Sendable = (pcm && framed && (Sendable(f) || dopOnlyCarrier)) ? 1 : 0;
}

void NetStreamBegin(NetSender* Engine, INetStream* Stream, const WAVEFORMATEX* Format)
{
    PAGED_CODE();

    // Begin does nothing when the engine is not running.
    if (ReadAcquire(&Engine->m_Running) == 0)
        return;

    StreamRecord record;
    NetBuildStreamRecord(Format, &record);
    // RingStart is the ring position where this run's bytes begin; PumpRing counts source frame
    // indices from it.
    record.RingStart = Engine->m_Ring.WritePosition();
    record.Stream = Stream;

    if (!Engine->m_Streams.Push(record)) {
        TraceNetStreamQueueFull();
        return;
    }

    // Writes are accepted only after the record is queued, so every byte in the ring belongs to a
    // queued run.
    Engine->m_StreamAccepting = 1;
    // Restarts the timer-gap statistics with this run's first write.
    WriteNoFence64(&Engine->m_LastWriteTime, 0);
    Engine->Wake();

    TraceNetStreamBegin(record.Format.SampleRate, record.Format.ValidBits, record.Format.ContainerBits,
                        record.Sendable, static_cast<LONGLONG>(record.RingStart));
}

void NetStreamEnd(NetSender* Engine, INetStream* Stream, ULONGLONG FinalPosition)
{
    // Writes stop being accepted before the end is recorded.
    Engine->m_StreamAccepting = 0;

    ULONGLONG write = 0;
    bool found = Engine->m_Streams.End(Stream, Engine->m_Ring, FinalPosition, &write);
    if (found)
        Engine->Wake();
    TraceNetStreamEnd(found, static_cast<LONGLONG>(FinalPosition), static_cast<LONGLONG>(write));
}

// Rundown protection keeps the engine from being torn down during the write and is released on
// every path.
void NetRingWrite(NetSender* Engine, const void* Data, ULONG Length)
{
    if (!ExAcquireRundownProtection(&Engine->m_Rundown))
        return;
    if (!Engine->m_StreamAccepting || Length == 0) {
        ExReleaseRundownProtection(&Engine->m_Rundown);
        return;
    }

    // A zero m_LastWriteTime marks a run's first write. That write resets the gap statistics
    // instead of measuring a gap from the previous run.
    LONGLONG now = static_cast<LONGLONG>(NetNow());
    LONGLONG last = ReadNoFence64(&Engine->m_LastWriteTime);
    if (last != 0)
        Engine->m_TimerGap.Account(now - last);
    else
        Engine->m_TimerGap.Reset();
    WriteNoFence64(&Engine->m_LastWriteTime, now);

    RingRegion region;
    // When Reserve fails nothing is copied, committed or woken for this write.
    if (Engine->m_Ring.Reserve(Length, &region)) {
        RingCopyIn(region, Data);
        Engine->m_Ring.Commit(Length);
        // m_PendingWakeTime keeps the time of the first write not yet served; the compare-exchange
        // sets it only from 0, so later writes do not move it forward.
        if (ReadNoFence64(&Engine->m_PendingWakeTime) == 0)
            InterlockedCompareExchange64(&Engine->m_PendingWakeTime, now, 0);
        Engine->Wake();
    }

    ExReleaseRundownProtection(&Engine->m_Rundown);
}

// ---------------------------------------------------------------------------
// The sender side
// ---------------------------------------------------------------------------

static LONGLONG NetFloorDiv(LONGLONG Value, LONGLONG Divisor)
{
    LONGLONG q = Value / Divisor;
    if ((Value % Divisor) != 0 && Value < 0)
        q--;
    return q;
}

void NetSender::SetUpRun(const StreamRecord* Record)
{
    DopReset(&m_Run.Dop, Record->Format);
    m_Run.DsdFormat = DsdWireFormat(Record->Format);
    // A DoP-capable run is read in DopChunkFrames chunks; any other run is read one datagram's
    // worth of frames at a time.
    m_Run.ChunkLimit = m_Run.Dop.DopCapable ? DopChunkFrames : FramesPerDatagram(Record->Format);
    m_Run.DsdFrames = 0;
    m_Run.DsdSilenceFrames = 0;
    m_Run.LeadingSilenceFrames = 0;
    m_Run.UnsendableFrames = 0;
    m_WakeDelay.Reset();
    m_Socket.SlotWait().Reset();
    m_Run.SetUp = 1;
}

// One datagram of up to Frames frames; returns the frames it took (0 = not
// accepted).
ULONG NetSender::SendDatagram(StreamRecord* Record, const WireFormat& Format, ULONG Divisor, ULONGLONG SourceIndex,
                              const UCHAR* Data, ULONG Frames)
{
    // A datagram the open wire stream cannot take ends that stream first, so the next stream
    // starts with this datagram's format.
    if (m_Wire.IsOpen() && !m_Wire.Takes(Format))
        EndWireStream();
    // A new wire stream takes the first source frame of this datagram as its base index.
    if (!m_Wire.IsOpen())
        m_Wire.SetBaseIndex(SourceIndex);

    SendSlot* slot = m_Socket.TakeSlot();
    // Without a slot the datagram is still built, into m_Run.Spare, so the wire stream advances as
    // if it had been sent; it is then counted as dropped.
    UCHAR* buffer = slot != NULL ? slot->m_Buffer : m_Run.Spare;

    ULONGLONG position = m_Streams.Position(Record);
    // Divisor is 1 for PCM and 2 for DSD. Example: position 100, base 104 and divisor 2 give
    // NetFloorDiv(-4, 2) = -2.
    LONGLONG clockFrames =
        NetFloorDiv(static_cast<LONGLONG>(position - m_Wire.BaseIndex()), static_cast<LONGLONG>(Divisor));

    ULONG built = 0;
    bool opened = false;
    ULONG size = m_Wire.BuildAudio(Format, clockFrames, Data, Frames, buffer, NetSlotBufferBytes, &built, &opened);
    // Reports from the receiver about earlier wire streams are discarded when a new one opens.
    if (opened)
        m_Exchange.ForgetStreamReports();
    // A datagram that could not be built returns the slot and reports 0, which stops SendFrames.
    if (size == 0) {
        if (slot != NULL)
            m_Socket.GiveSlotBack(slot);
        return 0;
    }
    if (slot != NULL)
        m_Socket.Send(slot, size);
    else
        m_Socket.CountDropped();
    return built;
}

// Sends Frames frames of Format; PCM is cut into as many datagrams as it
// needs, DSD (at most one datagram's worth) goes in one. Returns whether
// everything was accepted.
bool NetSender::SendFrames(StreamRecord* Record, const WireFormat& Format, ULONG Divisor, ULONGLONG SourceIndex,
                           const UCHAR* Data, ULONG Frames)
{
    ULONG frameBytes = FrameBytes(Format);
    ULONG done = 0;
    // Each datagram takes what it can, and the data pointer and source index advance by the frames
    // done. Example: 1000 frames at 250 per datagram take four calls.
    while (done < Frames) {
        ULONG built = SendDatagram(Record, Format, Divisor, SourceIndex + done,
                                   Data + static_cast<SIZE_T>(done) * frameBytes, Frames - done);
        if (built == 0)
            return false;
        done += built;
    }
    return true;
}

void NetSender::PumpRing(StreamRecord* Record, ULONGLONG Target, bool Ended)
{
    // An unsendable run is released up to Target without building anything.
    if (!Record->Sendable) {
        m_Ring.Release(Target);
        return;
    }

    const LONGLONG blockAlign = Record->BlockAlign;
    for (;;) {
        ULONGLONG read = m_Ring.ReadPosition();
        // The loop stops when less than one whole frame is pending. Example: block align 8 and 30
        // pending bytes give 3 frames, and 6 bytes wait for the next call.
        LONGLONG pending = static_cast<LONGLONG>(Target - read);
        if (pending < blockAlign)
            break;
        LONGLONG available = pending / blockAlign;
        ULONG n = available < static_cast<LONGLONG>(m_Run.ChunkLimit) ? static_cast<ULONG>(available)
                                                                      : m_Run.ChunkLimit;
        ASSERT(static_cast<ULONGLONG>(n) * Record->BlockAlign <= sizeof(m_Run.Chunk));
        RingCopyOut(m_Ring.Read(read, n * Record->BlockAlign), m_Run.Chunk);
        // sourceIndex is the chunk's first frame counted from the start of the run.
        ULONGLONG sourceIndex = (read - Record->RingStart) / static_cast<ULONGLONG>(blockAlign);

        // DSD is sent only when the run is DoP-capable and the receiver's caps play the DSD
        // format; with no caps, NULL is passed.
        const ExchangeState& x = m_Exchange.State();
        bool dsdOk = m_Run.Dop.DopCapable && ReceiverPlays(m_Run.DsdFormat, x.CapsValid ? &x.Caps : NULL);

        ULONG count = 0;
        DopDecision decision = DopClassify(&m_Run.Dop, m_Run.Chunk, n, dsdOk, Ended, &count);
        // On DopWait nothing is released, so the same bytes are read again on the next pass.
        if (decision == DopWait)
            break;
        ASSERT(count > 0 && count <= n);
        // The check repeats the ASSERT for builds where ASSERT compiles to nothing.
        if (count == 0 || count > n)
            break;
        // The chunk is copied out: its ring bytes can be reused at once.
        m_Ring.Release(read + static_cast<ULONGLONG>(count) * Record->BlockAlign);

        switch (decision) {
        case DopSendPcm:
            // PCM uses divisor 1 and its own format; the DSD cases use the DSD wire format with
            // divisor 2.
            SendFrames(Record, Record->Format, 1, sourceIndex, m_Run.Chunk, count);
            break;
        case DopSendDop: {
            ULONG t = DopConvert(&m_Run.Dop, m_Run.Chunk, count, m_Run.DsdOut, NetDsdOutFrames);
            if (t > 0 && SendFrames(Record, m_Run.DsdFormat, 2, sourceIndex, m_Run.DsdOut, t))
                m_Run.DsdFrames += t;
            break;
        }
        case DopDsdSilence: {
            ULONG t = DopConvertIdle(&m_Run.Dop, count, m_Run.DsdOut, NetDsdOutFrames);
            if (t > 0 && SendFrames(Record, m_Run.DsdFormat, 2, sourceIndex, m_Run.DsdOut, t))
                m_Run.DsdSilenceFrames += t;
            break;
        }
        case DopSkipLeading:
            m_Run.LeadingSilenceFrames += count;
            break;
        // The open wire stream is ended, so the receiver is not left waiting while these frames
        // are skipped.
        case DopUnsendable:
            EndWireStream();
            m_Run.UnsendableFrames += count;
            break;
        default:
            break;
        }
    }
}

// Returns true while the head run is still being written, and false when no run is queued. Ended
// runs are finished and popped within the loop.
bool NetSender::ServeStreams()
{
    for (;;) {
        bool ended = false;
        ULONGLONG ringEnd = 0;
        StreamRecord* record = m_Streams.Head(&ended, &ringEnd);
        if (record == NULL)
            return false;

        if (!m_Run.SetUp)
            SetUpRun(record);

        // An ended run is pumped up to its final ring position; a live one is pumped up to
        // whatever has been written so far.
        ULONGLONG target = ended ? ringEnd : m_Ring.WritePosition();
        PumpRing(record, target, ended);
        if (!ended)
            return true;

        // A partial frame left at the end is skipped.
        m_Ring.Release(ringEnd);
        // Every finished run closes its wire stream, so the next run starts a new one.
        EndWireStream();

        // Clearing SetUp makes the next head run go through SetUpRun again.
        m_Streams.PopHead();
        m_Run.SetUp = 0;

        const DatagramSocket& s = m_Socket;
        TraceNetStreamDone(m_Wire.StreamId(), static_cast<LONGLONG>(ringEnd), m_Run.DsdFrames,
                           m_Run.DsdSilenceFrames, m_Run.LeadingSilenceFrames, m_Run.UnsendableFrames,
                           static_cast<LONGLONG>(m_Ring.DroppedBytes()), s.SendsDropped(), s.SendsFailed(),
                           m_TimerGap.Max(), m_TimerGap.Count(), m_WakeDelay.Max(), m_WakeDelay.Count(),
                           s.m_SlotWait.Max(), s.m_SlotWait.Count());

        // Windows hears of new formats only between runs.
        DeliverFormatsChange();
    }
}

// Close is called even when no stream is open; END is sent, and reports are forgotten, only for a
// stream that was open.
void NetSender::EndWireStream()
{
    UCHAR end[TessEndBytes];
    bool wasOpen = m_Wire.IsOpen();
    // A size of 0 from Close means no END is sent.
    ULONG size = m_Wire.Close(end, sizeof(end));
    if (!wasOpen)
        return;
    m_Exchange.ForgetStreamReports();

    // END may be lost like any datagram; three copies make that unlikely.
    for (ULONG i = 0; i < NetEndRepeats && size != 0; ++i)
        m_Socket.SendControl(end, size);
}

// The pending formats are delivered only when the stream queue is empty, that is, between runs.
void NetSender::DeliverFormatsChange()
{
    m_Streams.WhenEmpty([this] { m_Formats.DeliverPendingAtDpcLevel(); });
}
