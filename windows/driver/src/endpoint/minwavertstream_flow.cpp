// The moving half of the render stream: the 1 ms tick that advances the
// position with the stream clock and hands the bytes passed over to the
// sender engine, the WaveRT packet queue, and the position the sender engine
// asks for. Everything here may run at DISPATCH_LEVEL and works under the
// stream's spin lock.
#include "minwavertstream.h"

#include "netengine.h"
#include "trace.h"

#define TS_SOURCE_PATH "windows\\driver\\src\\minwavertstream"

constexpr ULONGLONG NoPacket = ~0ULL;

void CMiniportWaveRTStream::ResetPacketState()
{
    m_bPacketModeUsed = false;
    m_ulQueueHead = 0;
    m_ulQueueCount = 0;
    m_bHasData = false;
    m_ullCurrentPacket = NoPacket;
    m_ullDataBytes = 0;
    m_ullSilenceBytes = 0;
    m_ulSilencedPackets = 0;
}

void CMiniportWaveRTStream::FreePacketQueue()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_PositionSpinLock, &irql);
    BYTE* queue = m_pPacketQueue;
    m_pPacketQueue = NULL;
    ResetPacketState();
    KeReleaseSpinLock(&m_PositionSpinLock, irql);

    if (queue != NULL)
        ExFreePoolWithTag(queue, MINWAVERTSTREAM_POOLTAG);
}

VOID CMiniportWaveRTStream::TimerNotifyRT(PEX_TIMER Timer, PVOID Context)
{
    UNREFERENCED_PARAMETER(Timer);
    if (Context == NULL)
        return;
    CMiniportWaveRTStream* stream = static_cast<CMiniportWaveRTStream*>(Context);

    KeAcquireSpinLockAtDpcLevel(&stream->m_PositionSpinLock);
    stream->AdvancePosition();
    if (stream->m_KsState == KSSTATE_RUN && stream->m_ulBytesPerNotification > 0) {
        // A tick that passes several periods signals once.
        const LONGLONG periods = LONGLONG(stream->m_ullLinearPosition / stream->m_ulBytesPerNotification);
        if (periods > stream->m_llPacketCounter) {
            stream->m_llPacketCounter = periods;
            stream->SignalNotificationEvents();
        }
    }
    KeReleaseSpinLockFromDpcLevel(&stream->m_PositionSpinLock);
}

void CMiniportWaveRTStream::SignalNotificationEvents()
{
    ULONG signalled = 0;
    for (PLIST_ENTRY link = m_NotificationList.Flink; link != &m_NotificationList; link = link->Flink) {
        KeSetEvent(CONTAINING_RECORD(link, NotificationListEntry, ListEntry)->NotificationEvent, 0, FALSE);
        signalled++;
    }
    TraceNotify(signalled, m_ullLinearPositionQpc, m_ullLinearPosition, m_llPacketCounter, m_lTrimPpb);
}

void CMiniportWaveRTStream::AdvancePosition()
{
    if (!m_bClockRunning)
        return;

    ULONG64 qpc = 0;
    const ULONGLONG now = KeQueryInterruptTimePrecise(&qpc);

    // The receiver's clock corrections steer the pace from here on.
    const LONG trim = NetTrimPpb(NetEngine());
    if (trim != m_lTrimPpb) {
        StreamClockRetrim(&m_Clock, trim, now);
        m_lTrimPpb = trim;
    }

    const LONGLONG frames = StreamClockPositionAt(&m_Clock, now);
    const ULONGLONG target = ULONGLONG(frames) * m_pWfEx->nBlockAlign;
    const ULONG advance = target > m_ullLinearPosition ? ULONG(target - m_ullLinearPosition) : 0;

    m_ullLinearPositionQpc = qpc;
    if (m_pDmaBuffer != NULL && m_ulDmaBufferSize > 0)
        DeliverBytes(advance);
    m_ullLinearPosition += advance;
}

void CMiniportWaveRTStream::DeliverBytes(ULONG ByteCount)
{
    ULONGLONG position = m_ullLinearPosition;
    ULONG offset = ULONG(position % m_ulDmaBufferSize);
    const bool notificationBuffer = m_ulBytesPerNotification > 0 && m_pPacketQueue != NULL;

    while (ByteCount > 0) {
        // A chunk never wraps the cyclic buffer...
        ULONG chunk = ByteCount < m_ulDmaBufferSize - offset ? ByteCount : m_ulDmaBufferSize - offset;
        const BYTE* source = m_pDmaBuffer + offset;

        if (notificationBuffer) {
            // ...nor crosses a notification period.
            const ULONG inPeriod = ULONG(position % m_ulBytesPerNotification);
            const ULONG periodLeft = m_ulBytesPerNotification - inPeriod;
            if (chunk > periodLeft)
                chunk = periodLeft;
            const ULONGLONG period = position / m_ulBytesPerNotification;
            if (period != m_ullCurrentPacket)
                StartPacket(period);
            // Once a packet has been queued, periods come from the queue or
            // are silence.
            if (m_bPacketModeUsed)
                source = m_bHasData ? m_pPacketQueue + m_ulQueueHead * m_ulBytesPerNotification + inPeriod : NULL;
        }

        if (source != NULL)
            m_ullDataBytes += chunk;
        else
            m_ullSilenceBytes += chunk;
        NetRingWrite(NetEngine(), source, chunk);

        offset = (offset + chunk) % m_ulDmaBufferSize;
        position += chunk;
        ByteCount -= chunk;
    }
}

void CMiniportWaveRTStream::StartPacket(ULONGLONG PeriodIndex)
{
    if (m_bHasData) {
        // The period that just ended was the queue head.
        m_ulQueueHead = (m_ulQueueHead + 1) % PacketQueueSlots;
        m_ulQueueCount--;
        m_bHasData = false;
    }
    m_ullCurrentPacket = PeriodIndex;

    if (m_ulQueueCount > 0) {
        m_bHasData = true;
    } else if (m_bPacketModeUsed) {
        // An underrun: this period is played as silence.
        m_ulSilencedPackets++;
        TraceSilenceFill(m_ullLinearPositionQpc, LONGLONG(PeriodIndex));
        m_pMiniport->WriteAdapterEvent(eMINIPORT_GLITCH_REPORT, m_ullLinearPosition, 0, 1, 0);
    }

    TracePacketStart(m_ullLinearPositionQpc, LONGLONG(PeriodIndex), m_ulQueueCount, m_bHasData);
}

// ---------------------------------------------------------------------------
// IMiniportWaveRTOutputStream
// ---------------------------------------------------------------------------

NTSTATUS CMiniportWaveRTStream::SetWritePacket(ULONG PacketNumber, DWORD Flags, ULONG EosPacketLength)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_PositionSpinLock, &irql);
    if (m_ulNotificationsPerBuffer == 0) {
        KeReleaseSpinLock(&m_PositionSpinLock, irql);
        return STATUS_NOT_SUPPORTED;
    }
    if ((Flags & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) != 0) {
        // There is no way to play a partial last packet.
        KeReleaseSpinLock(&m_PositionSpinLock, irql);
        return STATUS_INVALID_PARAMETER;
    }

    if (m_KsState == KSSTATE_RUN)
        AdvancePosition();

    // Which packet was expected is only reported: any number is taken.
    const ULONG expectedPacket = ULONG(m_llPacketCounter) + 1;
    const LONG delta = LONG(PacketNumber - expectedPacket);
    const ULONG offset = (PacketNumber % m_ulNotificationsPerBuffer) * m_ulBytesPerNotification;

    // The copy is taken now, so the audio engine may reuse that part of the
    // cyclic buffer at once.
    bool queued = false;
    if (m_pPacketQueue != NULL && m_pDmaBuffer != NULL && m_ulQueueCount < PacketQueueSlots) {
        const ULONG slot = (m_ulQueueHead + m_ulQueueCount) % PacketQueueSlots;
        RtlCopyMemory(m_pPacketQueue + slot * m_ulBytesPerNotification, m_pDmaBuffer + offset,
                      m_ulBytesPerNotification);
        m_ulQueueCount++;
        m_bPacketModeUsed = true;
        queued = true;
    }
    const ULONG queueCount = m_ulQueueCount;
    const ULONGLONG linear = m_ullLinearPosition;
    const KSSTATE state = m_KsState;
    KeReleaseSpinLock(&m_PositionSpinLock, irql);

    if (TraceEnabled())
        TraceWritePacket(ULONGLONG(KeQueryPerformanceCounter(NULL).QuadPart), PacketNumber, expectedPacket, delta,
                         Flags, EosPacketLength, ULONG(state), linear, queueCount);

    if (queued)
        return STATUS_SUCCESS;
    TraceQueueFull(PacketNumber);
    return STATUS_DATA_OVERRUN;
}

NTSTATUS CMiniportWaveRTStream::GetPacketCount(ULONG* PacketCount)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_PositionSpinLock, &irql);
    if (m_ulNotificationsPerBuffer == 0) {
        KeReleaseSpinLock(&m_PositionSpinLock, irql);
        return STATUS_NOT_SUPPORTED;
    }
    if (m_KsState == KSSTATE_RUN)
        AdvancePosition();
    // The period playing as of this call, not as of the last tick: the audio
    // engine reads it after announcing to learn whether it was too late.
    const ULONG count = m_ulBytesPerNotification > 0 ? ULONG(m_ullLinearPosition / m_ulBytesPerNotification)
                                                     : ULONG(m_llPacketCounter);
    const KSSTATE state = m_KsState;
    KeReleaseSpinLock(&m_PositionSpinLock, irql);

    *PacketCount = count;
    TracePacketCount(count, ULONG(state));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// INetStream
// ---------------------------------------------------------------------------

ULONGLONG CMiniportWaveRTStream::FramesSinceBegin()
{
    // The engine holds its stream-queue lock: already at DISPATCH_LEVEL.
    KeAcquireSpinLockAtDpcLevel(&m_PositionSpinLock);
    ULONGLONG frames = m_ullStartFrames;
    if (m_bClockRunning) {
        ULONG64 qpc = 0;
        frames = ULONGLONG(StreamClockPositionAt(&m_Clock, KeQueryInterruptTimePrecise(&qpc)));
    }
    const ULONGLONG framesAtBegin = m_ullFramesAtBegin;
    KeReleaseSpinLockFromDpcLevel(&m_PositionSpinLock);
    return frames - framesAtBegin;
}
