// The render stream of the wave filter: its creation and destruction, the
// cyclic buffer, notification events, KS states and position queries. The
// timer tick, the delivery of bytes to the sender engine and the WaveRT
// packet interface live in minwavertstream_flow.cpp.
#include "minwavertstream.h"

#include "codeseg.h"
#include "kshelper.h"
#include "netengine.h"
#include "trace.h"

#define TS_SOURCE_PATH "windows\\driver\\src\\minwavertstream"

// Interrupt time runs in 100 ns units.
constexpr ULONGLONG StreamClockUnitsPerSecond = 10000000;
// The timer: first tick 1 ms after RUN (relative due time), then every 1 ms.
constexpr LONGLONG StreamTimerDueTime = -10000;
constexpr LONGLONG StreamTimerPeriod = 10000;
// The cyclic buffer must lie below 4 GiB.
constexpr LONGLONG StreamBufferHighestAddress = 0xFFFFFFFF;

// This operator is noexcept, so a failed allocation yields NULL rather than throwing.
// ExAllocatePool2 zeroes the memory unless POOL_FLAG_UNINITIALIZED is passed, and the destructor's
// NULL and false checks rely on that zeroed state.
void* CMiniportWaveRTStream::operator new(size_t Size, POOL_FLAGS PoolFlags, ULONG Tag) noexcept
{
    return ExAllocatePool2(PoolFlags, Size, Tag);
}

void CMiniportWaveRTStream::operator delete(void* Memory)
{
    if (Memory != NULL)
        ExFreePool(Memory);
}

// The constructor sets nothing, so every member keeps the zero the pool gave it until Init runs.
CMiniportWaveRTStream::CMiniportWaveRTStream(PUNKNOWN UnknownOuter) : CUnknown(UnknownOuter) {}

PAGED_CODE_SEG
CMiniportWaveRTStream::~CMiniportWaveRTStream()
{
    PAGED_CODE();

    // The tick uses the miniport (glitch reports) and everything freed below:
    // it is stopped for good before any of them goes.
    if (m_pNotificationTimer != NULL) {
        // With cancel and wait both TRUE, ExDeleteTimer cancels the timer and waits for any
        // callback already running. KeFlushQueuedDpcs then drains any DPC still queued.
        ExDeleteTimer(m_pNotificationTimer, TRUE, TRUE, NULL);
        m_pNotificationTimer = NULL;
    }
    KeFlushQueuedDpcs();

    if (m_pMiniport != NULL) {
        // StreamClosed is called only if StreamCreated succeeded in Init. The stream's own
        // reference on the miniport is dropped after that.
        if (m_bRegistered) {
            m_pMiniport->StreamClosed(m_ulPin, this);
            m_bRegistered = false;
        }
        m_pMiniport->Release();
        m_pMiniport = NULL;
    }

    if (m_bSenderStreamOpen) {
        // This reports the frames played since the last RUN. For example, 96000 linear bytes at 8
        // bytes per frame is 12000 frames; if that run began at frame 4000, 8000 frames are
        // reported.
        NetStreamEnd(NetEngine(), this, m_ullLinearPosition / m_pWfEx->nBlockAlign - m_ullFramesAtBegin);
        m_bSenderStreamOpen = false;
    }

    FreePacketQueue();
    if (m_pWfEx != NULL) {
        ExFreePoolWithTag(m_pWfEx, MINWAVERTSTREAM_POOLTAG);
        m_pWfEx = NULL;
    }

    // Events still registered when the pin goes away.
    if (m_NotificationList.Flink != NULL) {
        while (!IsListEmpty(&m_NotificationList)) {
            PLIST_ENTRY link = RemoveHeadList(&m_NotificationList);
            ExFreePoolWithTag(CONTAINING_RECORD(link, NotificationListEntry, ListEntry), MINWAVERTSTREAM_POOLTAG);
        }
    }

    TsPrint("[CMiniportWaveRTStream::~CMiniportWaveRTStream]");
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRTStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object)
{
    PAGED_CODE();
    TS_ASSERT(Object != NULL);

    // IUnknown and both base stream interfaces resolve to the notification interface pointer; the
    // output-stream interface gets its own. Exactly one reference is added on success.
    if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IMiniportWaveRTStream) ||
        IsEqualGUID(Iid, IID_IMiniportWaveRTStreamNotification)) {
        *Object = PVOID(PMINIPORTWAVERTSTREAMNOTIFICATION(this));
    } else if (IsEqualGUID(Iid, IID_IMiniportWaveRTOutputStream)) {
        *Object = PVOID(PMINIPORTWAVERTOUTPUTSTREAM(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRTStream::Init(CMiniportWaveRT* Miniport, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                     PKSDATAFORMAT DataFormat)
{
    PAGED_CODE();

    // The list, the lock and the packet state come first, so the destructor finds a valid list
    // even when a later step of Init fails.
    InitializeListHead(&m_NotificationList);
    KeInitializeSpinLock(&m_PositionSpinLock);
    ResetPacketState();
    m_pPortStream = PortStream;

    // The timer calls TimerNotifyRT with this stream as its context. High resolution allows the 1
    // ms period.
    m_pNotificationTimer = ExAllocateTimer(&CMiniportWaveRTStream::TimerNotifyRT, this, EX_TIMER_HIGH_RESOLUTION);
    if (m_pNotificationTimer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;

    PWAVEFORMATEX waveFormat = WaveFormatOf(DataFormat);
    if (waveFormat == NULL)
        return STATUS_UNSUCCESSFUL;

    // On every early return, the destructor later frees whatever was already taken, such as the
    // timer.
    if (Miniport == NULL)
        return STATUS_INVALID_PARAMETER;
    m_pMiniport = Miniport;
    m_pMiniport->AddRef();
    m_ulPin = Pin;

    // The wave format, cbSize included, must lie inside the bytes the data
    // format says it has; nothing past them is read.
    const ULONGLONG formatOffset = ULONGLONG(PUCHAR(waveFormat) - PUCHAR(DataFormat));
    const ULONGLONG formatBytes = DataFormat->FormatSize;
    // This check comes first so that reading cbSize on the next line stays within FormatSize.
    if (formatBytes < formatOffset + sizeof(WAVEFORMATEX))
        return STATUS_INVALID_PARAMETER;
    // cbSize is a USHORT, so this sum is at most 18 + 65535 and cannot overflow.
    const ULONG copyBytes = sizeof(WAVEFORMATEX) + waveFormat->cbSize;
    if (copyBytes > formatBytes - formatOffset)
        return STATUS_INVALID_PARAMETER;

    // The copy is non-paged because nBlockAlign and nSamplesPerSec are read while the spin lock is
    // held.
    m_pWfEx = static_cast<PWAVEFORMATEX>(ExAllocatePool2(POOL_FLAG_NON_PAGED, copyBytes, MINWAVERTSTREAM_POOLTAG));
    if (m_pWfEx == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(m_pWfEx, waveFormat, copyBytes);

    if (TraceEnabled()) {
        LARGE_INTEGER frequency;
        KeQueryPerformanceCounter(&frequency);
        TraceFormat(m_pWfEx->nSamplesPerSec, m_pWfEx->wBitsPerSample, m_pWfEx->nChannels, m_pWfEx->nBlockAlign,
                    m_pWfEx->nAvgBytesPerSec, frequency.QuadPart);
    }

    // m_bRegistered is set only on success, so the destructor calls StreamClosed only for a stream
    // the miniport accepted.
    NTSTATUS status = m_pMiniport->StreamCreated(m_ulPin, this);
    if (NT_SUCCESS(status))
        m_bRegistered = true;
    return status;
}

// ---------------------------------------------------------------------------
// IMiniportWaveRTStream
// ---------------------------------------------------------------------------

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRTStream::SetFormat(PKSDATAFORMAT DataFormat)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(DataFormat);
    // The format is fixed for the stream's life.
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS CMiniportWaveRTStream::SetState(KSSTATE State)
{
    // The new state is stored only at the end, so each case compares against the state being left.
    const KSSTATE oldState = m_KsState;
    if (TraceEnabled()) {
        LARGE_INTEGER now = KeQueryPerformanceCounter(NULL);
        KIRQL irql;
        KeAcquireSpinLock(&m_PositionSpinLock, &irql);
        const ULONGLONG linear = m_ullLinearPosition;
        KeReleaseSpinLock(&m_PositionSpinLock, irql);
        TraceSetState(ULONGLONG(now.QuadPart), oldState, State, linear);
    }

    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    switch (State) {
    case KSSTATE_STOP:
        KeAcquireSpinLock(&m_PositionSpinLock, &irql);
        // The summary is traced only if the stream moved at all.
        if (m_ullLinearPosition > 0)
            TraceStreamSummary(m_ullLinearPosition, m_ullDataBytes, m_ullSilenceBytes, m_ulSilencedPackets,
                               m_llPacketCounter);
        m_llPacketCounter = 0;
        // STOP returns everything to frame 0, so the next RUN starts fresh and takes a new target
        // latency.
        m_ullLinearPosition = 0;
        m_ullStartFrames = 0;
        m_bClockRunning = false;
        ResetPacketState();
        KeReleaseSpinLock(&m_PositionSpinLock, irql);
        break;

    case KSSTATE_PAUSE: {
        // Going to PAUSE from STOP or ACQUIRE changes nothing here; only leaving RUN does.
        if (oldState != KSSTATE_RUN)
            break;
        // After this no tick runs: the last advance below is the run's last.
        ExCancelTimer(m_pNotificationTimer, NULL);
        // The flush waits out a tick that was already queued, so nothing moves the position after
        // the final advance.
        KeFlushQueuedDpcs();

        KeAcquireSpinLock(&m_PositionSpinLock, &irql);
        if (m_bClockRunning) {
            // The position is brought up to now. m_ullStartFrames then keeps the frame where a
            // later RUN resumes.
            AdvancePosition();
            m_ullStartFrames = m_ullLinearPosition / m_pWfEx->nBlockAlign;
            m_bClockRunning = false;
        }
        // For example, a run resumed at frame 4000 and paused at frame 12000 reports 8000 frames
        // to the sender.
        const ULONGLONG framesPlayed = m_ullStartFrames - m_ullFramesAtBegin;
        KeReleaseSpinLock(&m_PositionSpinLock, irql);

        // The sender stream is ended after the lock is released.
        if (m_bSenderStreamOpen) {
            NetStreamEnd(NetEngine(), this, framesPlayed);
            m_bSenderStreamOpen = false;
        }
        break;
    }

    case KSSTATE_RUN: {
        ULONG64 qpc = 0;
        KeAcquireSpinLock(&m_PositionSpinLock, &irql);
        // The time is read under the lock, so the clock's start and the QPC stamp describe the
        // same moment.
        const ULONGLONG now = KeQueryInterruptTimePrecise(&qpc);
        m_lTrimPpb = NetTrimPpb(NetEngine());
        // If StreamClockStart fails, RUN is refused. The state stays unchanged and the timer is
        // not armed.
        if (StreamClockStart(&m_Clock, StreamClockUnitsPerSecond, m_pWfEx->nSamplesPerSec, m_lTrimPpb, now,
                             LONGLONG(m_ullStartFrames)) != 0) {
            KeReleaseSpinLock(&m_PositionSpinLock, irql);
            return STATUS_INVALID_DEVICE_STATE;
        }
        m_bClockRunning = true;
        m_ullLinearPositionQpc = qpc;
        // This marks the frame the run starts from, which PAUSE and the destructor subtract to
        // count frames played.
        m_ullFramesAtBegin = m_ullStartFrames;
        // Only a start from frame 0 takes a new target latency. A resumed run keeps the old one,
        // so the presentation position does not jump.
        if (m_ullStartFrames == 0)
            m_ulTargetLatencyUs = NetTargetLatencyUs(NetEngine());
        // These local copies let the trace run after the lock is released.
        const LONG trim = m_lTrimPpb;
        const ULONGLONG startFrames = m_ullStartFrames;
        const ULONG bytesPerNotification = m_ulBytesPerNotification;
        const ULONG targetLatencyUs = m_ulTargetLatencyUs;
        KeReleaseSpinLock(&m_PositionSpinLock, irql);

        // The sender stream counts as open whether or not the engine took it.
        NetStreamBegin(NetEngine(), this, m_pWfEx);
        m_bSenderStreamOpen = true;

        TraceClockStart(now, qpc, m_pWfEx->nSamplesPerSec, trim, LONGLONG(startFrames), bytesPerNotification,
                        targetLatencyUs);
        // The timer is armed last, once the clock and the sender stream are set up.
        ExSetTimer(m_pNotificationTimer, StreamTimerDueTime, StreamTimerPeriod, NULL);
        break;
    }

    default: // KSSTATE_ACQUIRE and anything else
        break;
    }

    // The tick reads the state under the lock.
    KeAcquireSpinLock(&m_PositionSpinLock, &irql);
    // The state is recorded for every value, ACQUIRE included, even where no case above acted.
    m_KsState = State;
    KeReleaseSpinLock(&m_PositionSpinLock, irql);
    return status;
}

// The play and write offsets are the same: the linear position wrapped into the buffer. For
// example, linear 100000 in a 96000-byte buffer gives 4000.
NTSTATUS CMiniportWaveRTStream::GetPosition(PKSAUDIO_POSITION Position)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_PositionSpinLock, &irql);
    if (m_KsState == KSSTATE_RUN)
        AdvancePosition();
    // With no buffer, the size is 0; the offset is then 0 rather than a division by zero.
    const ULONGLONG offset = m_ulDmaBufferSize != 0 ? m_ullLinearPosition % m_ulDmaBufferSize : 0;
    KeReleaseSpinLock(&m_PositionSpinLock, irql);

    Position->PlayOffset = offset;
    Position->WriteOffset = offset;
    return STATUS_SUCCESS;
}

// The buffer's pages: below 4 GiB, mapped cached. NULL (and nothing kept)
// when either step fails.
static PMDL AllocateBufferPages(PPORTWAVERTSTREAM PortStream, ULONG Size, PVOID* Address)
{
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = StreamBufferHighestAddress;
    // The highest acceptable physical address, 0xFFFFFFFF, keeps every page below 4 GiB.
    PMDL mdl = PortStream->AllocatePagesForMdl(highest, Size);
    if (mdl == NULL)
        return NULL;
    *Address = PortStream->MapAllocatedPages(mdl, MmCached);
    if (*Address == NULL) {
        // Without a system address the stream could not read what is played.
        PortStream->FreePagesFromMdl(mdl);
        return NULL;
    }
    return mdl;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRTStream::AllocateAudioBuffer(ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize,
                                                    ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType)
{
    PAGED_CODE();

    // This relies on Init having succeeded, since m_pWfEx is dereferenced here.
    const ULONG blockAlign = m_pWfEx->nBlockAlign;
    if (RequestedSize == 0 || RequestedSize < blockAlign)
        return STATUS_UNSUCCESSFUL;
    // The size is rounded down to whole frames: with 8-byte frames, 1003 becomes 1000.
    const ULONG size = RequestedSize - RequestedSize % blockAlign;

    PVOID address = NULL;
    PMDL mdl = AllocateBufferPages(m_pPortStream, size, &address);
    if (mdl == NULL)
        return STATUS_UNSUCCESSFUL;

    // Any packet queue left from an earlier notification buffer is freed. This buffer has no
    // notifications, so the counts are set to 0.
    FreePacketQueue();

    KIRQL irql;
    KeAcquireSpinLock(&m_PositionSpinLock, &irql);
    // The pointer, size and counts change together under the lock, so no reader sees half an
    // update.
    m_pDmaBuffer = static_cast<BYTE*>(address);
    m_ulDmaBufferSize = size;
    m_ulNotificationsPerBuffer = 0;
    m_ulBytesPerNotification = 0;
    m_pPacketQueue = NULL;
    KeReleaseSpinLock(&m_PositionSpinLock, irql);

    *AudioBufferMdl = mdl;
    *ActualSize = size;
    *OffsetFromFirstPage = 0;
    *CacheType = MmCached;
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
void CMiniportWaveRTStream::FreeAudioBuffer(PMDL AudioBufferMdl, ULONG BufferSize)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(BufferSize);

    // The fields are cleared under the lock first. Unmapping and freeing then happen outside it,
    // at passive level.
    KIRQL irql;
    KeAcquireSpinLock(&m_PositionSpinLock, &irql);
    m_ulDmaBufferSize = 0;
    m_ulNotificationsPerBuffer = 0;
    m_ulBytesPerNotification = 0;
    BYTE* address = m_pDmaBuffer;
    m_pDmaBuffer = NULL;
    KeReleaseSpinLock(&m_PositionSpinLock, irql);

    // A NULL MDL frees nothing. The pages are unmapped only if a mapping was recorded.
    if (AudioBufferMdl != NULL) {
        if (address != NULL)
            m_pPortStream->UnmapAllocatedPages(address, AudioBufferMdl);
        m_pPortStream->FreePagesFromMdl(AudioBufferMdl);
    }
}

PAGED_CODE_SEG
void CMiniportWaveRTStream::GetHWLatency(PKSRTAUDIO_HWLATENCY HwLatency)
{
    PAGED_CODE();
    // A latency of 0 is reported for the FIFO, the chipset and the codec.
    HwLatency->FifoSize = 0;
    HwLatency->ChipsetDelay = 0;
    HwLatency->CodecDelay = 0;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRTStream::GetPositionRegister(PKSRTAUDIO_HWREGISTER Register)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Register);
    // There is no hardware position register; the position comes from GetPosition and GetPositions
    // instead.
    return STATUS_NOT_IMPLEMENTED;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRTStream::GetClockRegister(PKSRTAUDIO_HWREGISTER Register)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Register);
    return STATUS_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------------------
// IMiniportWaveRTStreamNotification
// ---------------------------------------------------------------------------

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRTStream::AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize,
                                                               PMDL* AudioBufferMdl, ULONG* ActualSize,
                                                               ULONG* OffsetFromFirstPage,
                                                               MEMORY_CACHING_TYPE* CacheType)
{
    PAGED_CODE();

    const ULONG blockAlign = m_pWfEx->nBlockAlign;
    if (RequestedSize == 0 || RequestedSize < blockAlign)
        return STATUS_UNSUCCESSFUL;
    // The requested size must divide evenly into the notifications: for example, 96000 bytes and 2
    // notifications give 48000 bytes each.
    if (NotificationCount == 0 || RequestedSize % NotificationCount != 0)
        return STATUS_INVALID_PARAMETER;

    FreePacketQueue();
    const ULONG size = RequestedSize - RequestedSize % blockAlign;
    const ULONG bytesPerNotification = size / NotificationCount;

    // Four periods of a large buffer overflow 32 bits: refused rather than
    // allocated short and then overrun by the packet copies.
    const ULONGLONG queueBytes = ULONGLONG(PacketQueueSlots) * bytesPerNotification;
    if (queueBytes > 0xFFFFFFFFULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The queue holds PacketQueueSlots periods of bytesPerNotification each.
    BYTE* queue = static_cast<BYTE*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, SIZE_T(queueBytes), MINWAVERTSTREAM_POOLTAG));
    if (queue == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;

    PVOID address = NULL;
    PMDL mdl = AllocateBufferPages(m_pPortStream, size, &address);
    if (mdl == NULL) {
        // If the pages cannot be had, the queue is freed again, so a failure keeps nothing.
        ExFreePoolWithTag(queue, MINWAVERTSTREAM_POOLTAG);
        return STATUS_UNSUCCESSFUL;
    }

    KIRQL irql;
    // The buffer, its notification layout and the queue are published together under the lock.
    KeAcquireSpinLock(&m_PositionSpinLock, &irql);
    m_pDmaBuffer = static_cast<BYTE*>(address);
    m_ulDmaBufferSize = size;
    m_ulNotificationsPerBuffer = NotificationCount;
    m_ulBytesPerNotification = bytesPerNotification;
    m_pPacketQueue = queue;
    KeReleaseSpinLock(&m_PositionSpinLock, irql);

    TraceNotificationBuffer(size, NotificationCount, bytesPerNotification);

    *AudioBufferMdl = mdl;
    *ActualSize = size;
    *OffsetFromFirstPage = 0;
    *CacheType = MmCached;
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
void CMiniportWaveRTStream::FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize)
{
    PAGED_CODE();
    // The queue goes first, then the pages, through FreeAudioBuffer.
    FreePacketQueue();
    FreeAudioBuffer(AudioBufferMdl, BufferSize);
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRTStream::RegisterNotificationEvent(PKEVENT NotificationEvent)
{
    PAGED_CODE();

    // The entry is allocated before the lock is taken, and freed again if the event turns out to
    // be a duplicate.
    NotificationListEntry* entry = static_cast<NotificationListEntry*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(NotificationListEntry), MINWAVERTSTREAM_POOLTAG));
    if (entry == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    entry->NotificationEvent = NotificationEvent;

    bool duplicate = false;
    KIRQL irql;
    KeAcquireSpinLock(&m_PositionSpinLock, &irql);
    // The same event cannot be registered twice; a second registration fails with
    // STATUS_UNSUCCESSFUL.
    for (PLIST_ENTRY link = m_NotificationList.Flink; link != &m_NotificationList; link = link->Flink) {
        if (CONTAINING_RECORD(link, NotificationListEntry, ListEntry)->NotificationEvent == NotificationEvent) {
            duplicate = true;
            break;
        }
    }
    if (!duplicate)
        InsertTailList(&m_NotificationList, &entry->ListEntry);
    KeReleaseSpinLock(&m_PositionSpinLock, irql);

    if (duplicate) {
        ExFreePoolWithTag(entry, MINWAVERTSTREAM_POOLTAG);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRTStream::UnregisterNotificationEvent(PKEVENT NotificationEvent)
{
    PAGED_CODE();

    NotificationListEntry* found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_PositionSpinLock, &irql);
    // The entry is unlinked under the lock and freed only after the lock is released.
    for (PLIST_ENTRY link = m_NotificationList.Flink; link != &m_NotificationList; link = link->Flink) {
        NotificationListEntry* entry = CONTAINING_RECORD(link, NotificationListEntry, ListEntry);
        if (entry->NotificationEvent == NotificationEvent) {
            RemoveEntryList(link);
            found = entry;
            break;
        }
    }
    KeReleaseSpinLock(&m_PositionSpinLock, irql);

    if (found == NULL)
        return STATUS_NOT_FOUND;
    ExFreePoolWithTag(found, MINWAVERTSTREAM_POOLTAG);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Positions
// ---------------------------------------------------------------------------

NTSTATUS CMiniportWaveRTStream::GetPositions(ULONGLONG* LinearBufferPosition, ULONGLONG* PresentationPosition)
{
    // GetPositions has no use for the target latency, so NULL is passed for it.
    return QueryPositions(LinearBufferPosition, PresentationPosition, NULL);
}

// While running, the position is advanced and its own QPC stamp is returned. Otherwise the stored
// position is paired with the current QPC. Any out pointer may be NULL.
NTSTATUS CMiniportWaveRTStream::QueryPositions(ULONGLONG* Linear, ULONGLONG* Time, ULONG* TargetLatencyUs)
{
    TsPrint("[CMiniportWaveRTStream::GetPositions]");

    ULONGLONG time = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_PositionSpinLock, &irql);
    if (m_KsState == KSSTATE_RUN && m_bClockRunning) {
        AdvancePosition();
        time = m_ullLinearPositionQpc;
    } else {
        ULONG64 qpc = 0;
        KeQueryInterruptTimePrecise(&qpc);
        time = qpc;
    }
    const ULONGLONG linear = m_ullLinearPosition;
    const ULONG targetLatencyUs = m_ulTargetLatencyUs;
    KeReleaseSpinLock(&m_PositionSpinLock, irql);

    if (Linear != NULL)
        *Linear = linear;
    if (Time != NULL)
        *Time = time;
    if (TargetLatencyUs != NULL)
        *TargetLatencyUs = targetLatencyUs;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveRTStream::GetPresentationPosition(KSAUDIO_PRESENTATION_POSITION* PresentationPosition)
{
    TsPrint("[CMiniportWaveRTStream::GetPresentationPosition]");

    ULONGLONG linear = 0;
    ULONGLONG time = 0;
    ULONG targetLatencyUs = 0;
    QueryPositions(&linear, &time, &targetLatencyUs);

    // What the receiver plays trails what was handed to the sender by its
    // target latency.
    const ULONGLONG blocks = linear / m_pWfEx->nBlockAlign;
    const ULONGLONG latencyFrames = ULONGLONG(targetLatencyUs) * m_pWfEx->nSamplesPerSec / 1000000;
    // Until the latency has elapsed, the position stays at 0 instead of wrapping below zero.
    const ULONGLONG position = blocks > latencyFrames ? blocks - latencyFrames : 0;

    PresentationPosition->u64PositionInBlocks = position;
    PresentationPosition->u64QPCPosition = time;
    TracePresentationPosition(position, time, linear);
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveRTStream::GetOutputStreamPresentationPosition(
    KSAUDIO_PRESENTATION_POSITION* PresentationPosition)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_PositionSpinLock, &irql);
    const ULONG notificationCount = m_ulNotificationsPerBuffer;
    KeReleaseSpinLock(&m_PositionSpinLock, irql);

    // Only a buffer set up with notifications supports this query; otherwise STATUS_NOT_SUPPORTED
    // is returned.
    if (notificationCount == 0)
        return STATUS_NOT_SUPPORTED;
    return GetPresentationPosition(PresentationPosition);
}
