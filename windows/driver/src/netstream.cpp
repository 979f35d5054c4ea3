// Streams and ring: the WaveRT stream's runs are queued here and their bytes
// pass through the AudioRing; the sender thread pumps the ring into AUDIO
// datagrams, repacking DoP as DSD, and closes each wire stream with END.
#include <ksmedia.h>

#include "netengine.h"
#include "trace.h"

// KeWaitForSingleObject counts this timeout in 100 ns units, and the negative sign makes it
// relative: 2,000,000 × 100 ns is the 200 ms that NetStreamBegin waits for a free queue slot.
constexpr LONGLONG NetQueueWait = -2000000; // 200 ms, relative
// Number of identical END datagrams that NetEndWireStream sends for each wire stream it closes.
constexpr ULONG NetEndRepeats = 3;

// ---------------------------------------------------------------------------
// The stream side
// ---------------------------------------------------------------------------

static void NetBuildStreamRecord(const WAVEFORMATEX* Format, StreamRecord* Record)
{
    // Zeroing leaves Ended, RingEnd, FinalPosition and Stream at zero, so a new record starts as a
    // run that has not ended yet.
    RtlZeroMemory(Record, sizeof(*Record));
    Record->Format.SampleRate = Format->nSamplesPerSec;
    Record->Format.FormatCode = WireFormatCode;
    Record->Format.Channels = static_cast<UCHAR>(Format->nChannels & 0xFF);
    Record->Format.ContainerBits = static_cast<UCHAR>(Format->wBitsPerSample & 0xFF);
    // ValidBits defaults to the container width; only the extensible branch below narrows it.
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
    // A stereo stream with 24 valid bits in a 24- or 32-bit container at a rate IsDopOnly accepts
    // may carry DoP, so it is kept even when Sendable(f) refuses it as plain PCM; the pump then
    // decides per chunk whether to repack it as DSD.
    bool dopOnlyCarrier = IsDopOnly(f.SampleRate) && f.Channels == 2 && f.ValidBits == 24 &&
                          (f.ContainerBits == 24 || f.ContainerBits == 32);
    // The pump cuts the ring into frames of the block align and the wire
    // into frames of the format: a format where they differ would send
    // corrupted frames, or none at all with a block align of 0.
    bool framed = Record->BlockAlign != 0 && Record->BlockAlign == FrameBytes(f);
    // For example, extensible float has pcm false and is marked unsendable, and so is PCM whose
    // block align differs from FrameBytes; NetPumpRing then only skips the read position over such
    // a run.
    Record->Sendable = (pcm && framed && (Sendable(f) || dopOnlyCarrier)) ? 1 : 0;
}

// Runs at PASSIVE_LEVEL because it may block for up to NetQueueWait. It returns without queueing
// anything when the engine is not running or when the queue stays full for the whole wait.
void NetStreamBegin(NetSender* Engine, INetStream* Stream, const WAVEFORMATEX* Format)
{
    PAGED_CODE();

    if (ReadAcquire(&Engine->m_Running) == 0)
        return;

    StreamRecord record;
    NetBuildStreamRecord(Format, &record);
    // The write position is taken before m_StreamAccepting is set below, so RingStart is the ring
    // byte where this run's first accepted write will land.
    record.RingStart = static_cast<ULONGLONG>(ReadAcquire64(&Engine->m_RingWrite));
    record.Stream = Stream;

    KIRQL irql;
    KeAcquireSpinLock(&Engine->m_StreamLock, &irql);
    // The spin lock is dropped before waiting because a wait cannot happen at the raised IRQL the
    // lock holds. The count is tested again after relocking because another begin may have taken
    // the freed slot. NetServeStreams sets the event whenever it removes a head record.
    while (Engine->m_StreamCount == NetStreamQueueSlots) {
        KeReleaseSpinLock(&Engine->m_StreamLock, irql);
        LARGE_INTEGER timeout;
        timeout.QuadPart = NetQueueWait;
        if (KeWaitForSingleObject(&Engine->m_QueueNotFullEvent, Executive, KernelMode, FALSE, &timeout) ==
            STATUS_TIMEOUT) {
            // On timeout the run gets no record, and this call does not set m_StreamAccepting.
            TraceNetStreamQueueFull();
            return;
        }
        KeAcquireSpinLock(&Engine->m_StreamLock, &irql);
    }
    // The tail slot is head plus count, wrapped: with 8 slots, head 6 and count 3, the new record
    // goes into slot 1.
    Engine->m_Streams[(Engine->m_StreamHead + Engine->m_StreamCount) % NetStreamQueueSlots] = record;
    Engine->m_StreamCount++;
    // The event is cleared only when the last slot fills, so the next begin blocks until the
    // sender frees one.
    if (Engine->m_StreamCount == NetStreamQueueSlots)
        KeClearEvent(&Engine->m_QueueNotFullEvent);
    KeReleaseSpinLock(&Engine->m_StreamLock, irql);

    // Set only after the record is queued, so NetRingWrite never puts bytes into the ring ahead of
    // a record whose RingStart covers them.
    Engine->m_StreamAccepting = 1;
    // Restarts the timer-gap statistics with this run's first write.
    WriteNoFence64(&Engine->m_LastWriteTime, 0);
    NetWake(Engine);

    TraceNetStreamBegin(record.Format.SampleRate, record.Format.ValidBits, record.Format.ContainerBits,
                        record.Sendable, static_cast<LONGLONG>(record.RingStart));
}

// Accepting is cleared before the write position is read as RingEnd, so NetRingWrite refuses
// writes from this point on.
void NetStreamEnd(NetSender* Engine, INetStream* Stream, ULONGLONG FinalPosition)
{
    Engine->m_StreamAccepting = 0;

    bool found = false;
    KIRQL irql;
    KeAcquireSpinLock(&Engine->m_StreamLock, &irql);
    LONGLONG write = ReadAcquire64(&Engine->m_RingWrite);
    // The whole queue is scanned, and every record of this stream that has not ended is closed at
    // the same RingEnd.
    for (ULONG i = 0; i < Engine->m_StreamCount; ++i) {
        StreamRecord* record = &Engine->m_Streams[(Engine->m_StreamHead + i) % NetStreamQueueSlots];
        if (record->Stream == Stream && !record->Ended) {
            record->Ended = 1;
            record->RingEnd = static_cast<ULONGLONG>(write);
            record->FinalPosition = FinalPosition;
            // From here on the sender no longer calls into the stream.
            record->Stream = NULL;
            found = true;
        }
    }
    KeReleaseSpinLock(&Engine->m_StreamLock, irql);

    // The sender is woken only when a record changed; otherwise it has nothing new to drain.
    if (found)
        NetWake(Engine);
    TraceNetStreamEnd(found, static_cast<LONGLONG>(FinalPosition), write);
}

// Producer side of the ring. The rundown reference keeps the engine's ring from being torn down
// mid-copy. A NULL Data writes Length bytes of zeros instead of copying.
void NetRingWrite(NetSender* Engine, const void* Data, ULONG Length)
{
    if (!ExAcquireRundownProtection(&Engine->m_Rundown))
        return;
    if (!Engine->m_StreamAccepting || Length == 0) {
        ExReleaseRundownProtection(&Engine->m_Rundown);
        return;
    }

    LONGLONG now = static_cast<LONGLONG>(NetNow());
    LONGLONG last = ReadNoFence64(&Engine->m_LastWriteTime);
    // The first write of a run (last == 0) has no previous write to measure against, so it resets
    // the gap maximum and its over-count instead.
    if (last != 0) {
        NetAccountDuration(now - last, &Engine->m_TimerGapMaxUs, &Engine->m_TimerGapsOver);
    } else {
        WriteNoFence(&Engine->m_TimerGapMaxUs, 0);
        WriteNoFence(&Engine->m_TimerGapsOver, 0);
    }
    WriteNoFence64(&Engine->m_LastWriteTime, now);

    LONGLONG write = ReadNoFence64(&Engine->m_RingWrite);
    LONGLONG read = ReadAcquire64(&Engine->m_RingRead);
    // write - read is the number of bytes still unread. For example, with 900 of 1000 bytes in
    // use, a 200-byte write would overflow the ring, so it is dropped whole and its size is added
    // to the drop count.
    if (static_cast<ULONGLONG>(write - read) + Length > NetRingBytes) {
        // Never a partial write: the reader would lose frame alignment.
        InterlockedAdd64(&Engine->m_RingDroppedBytes, Length);
    } else {
        // The ring offset comes from the absolute byte position. In a 1000-byte ring, a 200-byte
        // write at position 1900 starts at offset 900, puts 100 bytes at the end and the other 100
        // at the front. When nothing wraps, the second copy has length 0.
        ULONG offset = static_cast<ULONG>(static_cast<ULONGLONG>(write) % NetRingBytes);
        ULONG first = NetRingBytes - offset;
        if (first > Length)
            first = Length;
        const UCHAR* bytes = static_cast<const UCHAR*>(Data);
        if (bytes != NULL) {
            RtlCopyMemory(Engine->m_Ring + offset, bytes, first);
            RtlCopyMemory(Engine->m_Ring, bytes + first, Length - first);
        } else {
            RtlZeroMemory(Engine->m_Ring + offset, first);
            RtlZeroMemory(Engine->m_Ring, Length - first);
        }
        // The bytes are in place before the reader can see them.
        WriteRelease64(&Engine->m_RingWrite, write + Length);
        // Only the first write since the sender last took the pending wake time stores one; the
        // compare-exchange from 0 keeps that earliest time. NetSenderPass later swaps it back to 0
        // and measures the wake delay from it.
        if (ReadNoFence64(&Engine->m_PendingWakeTime) == 0)
            InterlockedCompareExchange64(&Engine->m_PendingWakeTime, now, 0);
        NetWake(Engine);
    }

    ExReleaseRundownProtection(&Engine->m_Rundown);
}

// ---------------------------------------------------------------------------
// The sender side
// ---------------------------------------------------------------------------

static LONGLONG NetFloorDiv(LONGLONG Value, LONGLONG Divisor)
{
    // Rounds toward minus infinity, unlike C++ division: -9 / 2 gives -4 with remainder -1, which
    // is corrected to -5. Callers pass a Divisor of 1 or 2.
    LONGLONG q = Value / Divisor;
    if ((Value % Divisor) != 0 && Value < 0)
        q--;
    return q;
}

// Runs once per head record; NetServeStreams clears m_RunSetUp when it removes the record. Besides
// choosing the DoP state and the DSD wire format, it resets the per-run counters that
// TraceNetStreamDone reports.
static void NetSetUpRun(NetSender* Engine, const StreamRecord* Record)
{
    DopReset(&Engine->m_Dop, Record->Format);
    Engine->m_DsdFormat = DsdWireFormat(Record->Format);
    ULONG frameBytes = FrameBytes(Record->Format);
    // A DoP-capable run is chunked at DopChunkFrames. A PCM run takes as many whole frames as fit
    // in one payload: with a 1200-byte payload and 8-byte frames, that is 150.
    if (Engine->m_Dop.DopCapable)
        Engine->m_ChunkLimit = DopChunkFrames;
    else
        Engine->m_ChunkLimit = frameBytes != 0 ? TessMaxPayloadBytes / frameBytes : 0;

    Engine->m_DsdFrames = 0;
    Engine->m_DsdSilenceFrames = 0;
    Engine->m_LeadingSilenceFrames = 0;
    Engine->m_UnsendableFrames = 0;
    WriteNoFence(&Engine->m_WakeDelayMaxUs, 0);
    WriteNoFence(&Engine->m_WakeDelaysOver, 0);
    WriteNoFence(&Engine->m_SlotWaitMaxUs, 0);
    WriteNoFence(&Engine->m_SlotWaitsOver, 0);
    Engine->m_RunSetUp = 1;
}

// Builds one AUDIO of up to Frames frames into Buffer; returns its size
// (0 = nothing built) and the frames it holds.
static ULONG NetBuildAudio(NetSender* Engine, const WireFormat& Format, LONGLONG ClockFrames, const UCHAR* Data,
                           ULONG Frames, UCHAR* Buffer, ULONG Capacity, ULONG* Built)
{
    // This builds only the datagram and never sends it. It refuses when the open wire stream has
    // another format or has used its last sequence number; NetSendDatagram closes such a stream
    // first.
    ExchangeState* x = &Engine->m_Exchange;
    *Built = 0;
    if (!Sendable(Format) || Frames == 0 || Capacity < TessAudioHeaderBytes)
        return 0;
    if (x->StreamOpen && (!(Format == x->StreamFormat) || x->NextSequence == 0xFFFFFFFF))
        return 0;

    ULONG frameBytes = FrameBytes(Format);
    // Frames are capped by the payload limit, then by the room left in Buffer after the header,
    // then by the count requested.
    ULONG frames = TessMaxPayloadBytes / frameBytes;
    if ((Capacity - TessAudioHeaderBytes) / frameBytes < frames)
        frames = (Capacity - TessAudioHeaderBytes) / frameBytes;
    if (Frames < frames)
        frames = Frames;
    if (frames == 0)
        return 0;

    // The first datagram of a wire stream opens it: FrameIndex and Sequence both start again at 0,
    // and the stream's earlier reports are forgotten.
    if (!x->StreamOpen) {
        x->StreamOpen = 1;
        x->StreamFormat = Format;
        x->TotalFrames = 0;
        x->NextSequence = 0;
        NetForgetStreamReports(Engine);
    }

    AudioHeader header;
    header.StreamId = x->StreamId;
    // FrameIndex is the number of frames this wire stream sent before this datagram.
    header.FrameIndex = x->TotalFrames;
    header.ClockFrames = ClockFrames;
    header.Sequence = x->NextSequence;
    header.Format = Format;
    WireEncodeAudioHeader(Buffer, Capacity, header);
    RtlCopyMemory(Buffer + TessAudioHeaderBytes, Data, frames * frameBytes);
    x->TotalFrames += frames;
    x->NextSequence++;
    *Built = frames;
    return TessAudioHeaderBytes + frames * frameBytes;
}

// One datagram of up to Frames frames; returns the frames it took (0 = not
// accepted).
static ULONG NetSendDatagram(NetSender* Engine, StreamRecord* Record, const WireFormat& Format, ULONG Divisor,
                             ULONGLONG SourceIndex, const UCHAR* Data, ULONG Frames)
{
    // A format change or an exhausted sequence ends the open wire stream here, so NetBuildAudio
    // then opens a new one. The first frame of a new wire stream sets m_BaseIndex, and ClockFrames
    // is measured from it.
    ExchangeState* x = &Engine->m_Exchange;
    if (x->StreamOpen && (!(Format == x->StreamFormat) || x->NextSequence == 0xFFFFFFFF))
        NetEndWireStream(Engine);
    if (!x->StreamOpen) {
        Engine->m_WireFormat = Format;
        Engine->m_BaseIndex = SourceIndex;
    }

    SendSlot* slot = NetTakeSlot(Engine);
    // With no free slot, the datagram is still built into m_Spare so that the frame and sequence
    // counters advance. It is then counted as dropped, and the receiver sees a gap in the
    // sequence.
    UCHAR* buffer = slot != NULL ? slot->m_Buffer : Engine->m_Spare;

    ULONGLONG position;
    KIRQL irql;
    KeAcquireSpinLock(&Engine->m_StreamLock, &irql);
    // Read under the stream lock because NetStreamEnd clears Stream under that same lock. After
    // the end, the recorded FinalPosition stands in for the live position.
    position = Record->Stream != NULL ? Record->Stream->FramesSinceBegin() : Record->FinalPosition;
    KeReleaseSpinLock(&Engine->m_StreamLock, irql);
    // For example, position 1001, m_BaseIndex 1010 and Divisor 2 give floor(-9 / 2) = -5, where
    // truncating division would give -4.
    LONGLONG clockFrames =
        NetFloorDiv(static_cast<LONGLONG>(position - Engine->m_BaseIndex), static_cast<LONGLONG>(Divisor));

    ULONG built = 0;
    ULONG size = NetBuildAudio(Engine, Format, clockFrames, Data, Frames, buffer, NetSlotBufferBytes, &built);
    if (size == 0) {
        if (slot != NULL)
            NetGiveSlotBack(Engine, slot);
        return 0;
    }
    if (slot != NULL)
        NetSend(Engine, slot, size);
    else
        Engine->m_SendsDropped++;
    return built;
}

// Sends Frames frames of Format; PCM is cut into as many datagrams as it
// needs, DSD (at most one datagram's worth) goes in one. Returns whether
// everything was accepted.
static bool NetSendFrames(NetSender* Engine, StreamRecord* Record, const WireFormat& Format, ULONG Divisor,
                          ULONGLONG SourceIndex, const UCHAR* Data, ULONG Frames)
{
    // Stops at the first refused datagram. Frames sent before the refusal stay sent, and the
    // remainder is not retried.
    ULONG frameBytes = FrameBytes(Format);
    ULONG done = 0;
    while (done < Frames) {
        ULONG built = NetSendDatagram(Engine, Record, Format, Divisor, SourceIndex + done,
                                      Data + static_cast<SIZE_T>(done) * frameBytes, Frames - done);
        if (built == 0)
            return false;
        done += built;
    }
    return true;
}

static void NetCopyFromRing(NetSender* Engine, ULONGLONG Position, UCHAR* Out, ULONG Length)
{
    // Reads across the wrap point in the same way NetRingWrite writes across it.
    ULONG offset = static_cast<ULONG>(Position % NetRingBytes);
    ULONG first = NetRingBytes - offset;
    if (first > Length)
        first = Length;
    RtlCopyMemory(Out, Engine->m_Ring + offset, first);
    RtlCopyMemory(Out + first, Engine->m_Ring, Length - first);
}

static void NetPumpRing(NetSender* Engine, StreamRecord* Record, LONGLONG Target, bool Ended)
{
    // An unsendable run is discarded by moving the read position straight to Target.
    if (!Record->Sendable) {
        WriteRelease64(&Engine->m_RingRead, Target);
        return;
    }

    const LONGLONG blockAlign = Record->BlockAlign;
    for (;;) {
        LONGLONG read = ReadNoFence64(&Engine->m_RingRead);
        // Only whole frames are taken. A remainder smaller than one block align waits for more
        // bytes, or is skipped by NetServeStreams once the run has ended.
        if (Target - read < blockAlign)
            break;
        // For example, 1000 unread bytes with an 8-byte block align give 125 frames, which are
        // then capped at m_ChunkLimit.
        LONGLONG available = (Target - read) / blockAlign;
        ULONG n = available < static_cast<LONGLONG>(Engine->m_ChunkLimit) ? static_cast<ULONG>(available)
                                                                           : Engine->m_ChunkLimit;
        ASSERT(static_cast<ULONGLONG>(n) * Record->BlockAlign <= sizeof(Engine->m_Chunk));
        NetCopyFromRing(Engine, static_cast<ULONGLONG>(read), Engine->m_Chunk, n * Record->BlockAlign);
        // Frame number within this run, counted from the record's RingStart.
        ULONGLONG sourceIndex = static_cast<ULONGLONG>(
            (read - static_cast<LONGLONG>(Record->RingStart)) / blockAlign);

        const ExchangeState* x = &Engine->m_Exchange;
        // DSD is allowed only when the run is DoP-capable and ReceiverPlays accepts the DSD
        // format. Without valid capabilities it gets NULL.
        bool dsdOk = Engine->m_Dop.DopCapable && ReceiverPlays(Engine->m_DsdFormat, x->CapsValid ? &x->Caps : NULL);

        ULONG count = 0;
        // DopClassify settles how many of the n frames one decision covers. DopWait leaves the
        // read position where it is, so the same bytes are classified again on a later pass.
        DopDecision decision = DopClassify(&Engine->m_Dop, Engine->m_Chunk, n, dsdOk, Ended, &count);
        if (decision == DopWait)
            break;
        ASSERT(count > 0 && count <= n);
        // Repeats the assertion so that builds without ASSERT also stop instead of moving the read
        // position wrongly.
        if (count == 0 || count > n)
            break;
        // The chunk is copied out: its ring bytes can be reused at once.
        WriteRelease64(&Engine->m_RingRead, read + static_cast<LONGLONG>(count) * blockAlign);

        switch (decision) {
        case DopSendPcm:
            // The result is ignored: the read position has already passed these frames, so any a
            // datagram refused are not sent again.
            NetSendFrames(Engine, Record, Record->Format, 1, sourceIndex, Engine->m_Chunk, count);
            break;
        case DopSendDop: {
            ULONG t = DopConvert(&Engine->m_Dop, Engine->m_Chunk, count, Engine->m_DsdOut, NetDsdOutFrames);
            // The DSD counters grow only when every converted frame was accepted.
            if (t > 0 && NetSendFrames(Engine, Record, Engine->m_DsdFormat, 2, sourceIndex, Engine->m_DsdOut, t))
                Engine->m_DsdFrames += t;
            break;
        }
        case DopDsdSilence: {
            ULONG t = DopConvertIdle(&Engine->m_Dop, count, Engine->m_DsdOut, NetDsdOutFrames);
            if (t > 0 && NetSendFrames(Engine, Record, Engine->m_DsdFormat, 2, sourceIndex, Engine->m_DsdOut, t))
                Engine->m_DsdSilenceFrames += t;
            break;
        }
        case DopSkipLeading:
            Engine->m_LeadingSilenceFrames += count;
            break;
        case DopUnsendable:
            // Frames the receiver cannot play close the wire stream and are only counted.
            NetEndWireStream(Engine);
            Engine->m_UnsendableFrames += count;
            break;
        default:
            break;
        }
    }
}

// Returns true while the head run is still live, and false once the queue is empty. Each ended run
// is drained up to its RingEnd and removed, and the loop then moves on to the next record in the
// same call.
bool NetServeStreams(NetSender* Engine)
{
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&Engine->m_StreamLock, &irql);
        if (Engine->m_StreamCount == 0) {
            KeReleaseSpinLock(&Engine->m_StreamLock, irql);
            return false;
        }
        // Only this thread removes the head record, so it stays put; its
        // ended flag and ring end are taken together under the lock.
        StreamRecord* record = &Engine->m_Streams[Engine->m_StreamHead];
        bool ended = record->Ended != 0;
        LONGLONG ringEnd = static_cast<LONGLONG>(record->RingEnd);
        KeReleaseSpinLock(&Engine->m_StreamLock, irql);

        if (!Engine->m_RunSetUp)
            NetSetUpRun(Engine, record);

        // An ended run is pumped only up to its RingEnd, so the bytes of the run queued after it
        // are left in the ring.
        LONGLONG target = ended ? ringEnd : ReadAcquire64(&Engine->m_RingWrite);
        NetPumpRing(Engine, record, target, ended);
        if (!ended)
            return true;

        // A partial frame left at the end is skipped.
        WriteRelease64(&Engine->m_RingRead, ringEnd);
        // Each run closes its wire stream, so the next run starts under a new StreamId.
        NetEndWireStream(Engine);

        KeAcquireSpinLock(&Engine->m_StreamLock, &irql);
        Engine->m_StreamHead = (Engine->m_StreamHead + 1) % NetStreamQueueSlots;
        Engine->m_StreamCount--;
        // Frees a slot for a NetStreamBegin that is waiting on the full queue.
        KeSetEvent(&Engine->m_QueueNotFullEvent, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLock(&Engine->m_StreamLock, irql);
        // The next head record is set up afresh on the next loop.
        Engine->m_RunSetUp = 0;

        TraceNetStreamDone(Engine->m_Exchange.StreamId, ringEnd, Engine->m_DsdFrames, Engine->m_DsdSilenceFrames,
                           Engine->m_LeadingSilenceFrames, Engine->m_UnsendableFrames,
                           ReadNoFence64(&Engine->m_RingDroppedBytes), Engine->m_SendsDropped,
                           ReadNoFence(&Engine->m_SendsFailed), ReadNoFence(&Engine->m_TimerGapMaxUs),
                           ReadNoFence(&Engine->m_TimerGapsOver), ReadNoFence(&Engine->m_WakeDelayMaxUs),
                           ReadNoFence(&Engine->m_WakeDelaysOver), ReadNoFence(&Engine->m_SlotWaitMaxUs),
                           ReadNoFence(&Engine->m_SlotWaitsOver));

        // Windows hears of new formats only between runs.
        NetDeliverFormatsChange(Engine);
    }
}

// Does nothing when no wire stream is open. A stream opens only while a datagram is built, so
// NextSequence is at least 1 here, and LastSequence is the sequence of the last datagram built.
void NetEndWireStream(NetSender* Engine)
{
    ExchangeState* x = &Engine->m_Exchange;
    if (!x->StreamOpen)
        return;

    UCHAR end[TessEndBytes];
    EndRecord record;
    record.StreamId = x->StreamId;
    record.TotalFrames = x->TotalFrames;
    record.LastSequence = x->NextSequence - 1;
    ULONG size = WireEncodeEnd(end, sizeof(end), record);

    x->StreamOpen = 0;
    // The USHORT cast wraps the id, so 65535 is followed by 0.
    x->StreamId = static_cast<USHORT>(x->StreamId + 1);
    NetForgetStreamReports(Engine);

    // END may be lost like any datagram; three copies make that unlikely.
    for (ULONG i = 0; i < NetEndRepeats && size != 0; ++i)
        NetSendControl(Engine, end, size);
}
