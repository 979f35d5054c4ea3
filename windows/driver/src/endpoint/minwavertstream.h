#pragma once
// The render stream of the wave filter: cyclic buffer, notification events,
// KS states and positions, the 1 ms timer that moves the position and hands
// the audio to the sender engine, and the WaveRT packet interface.
#include <portcls.h>

#include "minwavert.h"
#include "streamclock.h"
#include "netengine.h"

struct NotificationListEntry {
    LIST_ENTRY ListEntry;
    PKEVENT NotificationEvent;
};

class CMiniportWaveRTStream : public IMiniportWaveRTStreamNotification,
                              public IMiniportWaveRTOutputStream,
                              public CUnknown,
                              public INetStream {
public:
    // Class allocation: zero-filled pool; NULL (no object constructed) when
    // the pool is out. The matching delete returns it with ExFreePool.
    static void* operator new(size_t Size, POOL_FLAGS PoolFlags, ULONG Tag) noexcept;
    static void operator delete(void* Memory);

    explicit CMiniportWaveRTStream(PUNKNOWN UnknownOuter);
    ~CMiniportWaveRTStream() override;

    DECLARE_STD_UNKNOWN();

    NTSTATUS Init(CMiniportWaveRT* Miniport, PPORTWAVERTSTREAM PortStream, ULONG Pin, PKSDATAFORMAT DataFormat);

    // IMiniportWaveRTStream
    NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) override;
    NTSTATUS SetState(KSSTATE State) override;
    NTSTATUS GetPosition(PKSAUDIO_POSITION Position) override;
    NTSTATUS AllocateAudioBuffer(ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize,
                                 ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType) override;
    void FreeAudioBuffer(PMDL AudioBufferMdl, ULONG BufferSize) override;
    void GetHWLatency(PKSRTAUDIO_HWLATENCY HwLatency) override;
    NTSTATUS GetPositionRegister(PKSRTAUDIO_HWREGISTER Register) override;
    NTSTATUS GetClockRegister(PKSRTAUDIO_HWREGISTER Register) override;
    // IMiniportWaveRTStreamNotification
    NTSTATUS AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize, PMDL* AudioBufferMdl,
                                            ULONG* ActualSize, ULONG* OffsetFromFirstPage,
                                            MEMORY_CACHING_TYPE* CacheType) override;
    void FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize) override;
    NTSTATUS RegisterNotificationEvent(PKEVENT NotificationEvent) override;
    NTSTATUS UnregisterNotificationEvent(PKEVENT NotificationEvent) override;
    // IMiniportWaveRTOutputStream
    NTSTATUS SetWritePacket(ULONG PacketNumber, DWORD Flags, ULONG EosPacketLength) override;
    NTSTATUS GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* PresentationPosition) override;
    NTSTATUS GetPacketCount(ULONG* PacketCount) override;
    // INetStream (the sender engine, DISPATCH_LEVEL, its stream-queue lock held)
    ULONGLONG FramesSinceBegin() override;

    NTSTATUS GetPositions(ULONGLONG* LinearBufferPosition, ULONGLONG* PresentationPosition);
    NTSTATUS GetPresentationPosition(KSAUDIO_PRESENTATION_POSITION* PresentationPosition);

    // The timer callback; its context is the stream.
    static EXT_CALLBACK TimerNotifyRT;

private:
    // Notification periods the packet queue holds.
    static constexpr ULONG PacketQueueSlots = 4;

    // GetPositions, also giving the target latency read at RUN.
    NTSTATUS QueryPositions(ULONGLONG* Linear, ULONGLONG* Time, ULONG* TargetLatencyUs);

    // Lock held.
    void AdvancePosition();
    void DeliverBytes(ULONG ByteCount);
    void StartPacket(ULONGLONG PeriodIndex);
    void ResetPacketState();
    void SignalNotificationEvents();
    // Takes the lock.
    void FreePacketQueue();

    // Fields, in the order the stream keeps them.
    PPORTWAVERTSTREAM m_pPortStream = nullptr;
    LIST_ENTRY m_NotificationList = {};
    PEX_TIMER m_pNotificationTimer = nullptr;
    CMiniportWaveRT* m_pMiniport = nullptr;
    ULONG m_ulPin = 0;
    bool m_bRegistered = false;
    ULONG m_ulDmaBufferSize = 0;
    BYTE* m_pDmaBuffer = nullptr;
    ULONG m_ulNotificationsPerBuffer = 0;
    KSSTATE m_KsState = KSSTATE_STOP;
    PWAVEFORMATEX m_pWfEx = nullptr;
    KSPIN_LOCK m_PositionSpinLock = 0;
    ULONGLONG m_ullLinearPosition = 0;
    ULONGLONG m_ullLinearPositionQpc = 0;
    LONGLONG m_llPacketCounter = 0;
    ULONG m_ulBytesPerNotification = 0;
    StreamClock m_Clock = {};
    bool m_bClockRunning = false;
    ULONGLONG m_ullStartFrames = 0;
    LONG m_lTrimPpb = 0;
    ULONG m_ulTargetLatencyUs = 0;
    bool m_bPacketModeUsed = false;
    BYTE* m_pPacketQueue = nullptr;
    ULONG m_ulQueueHead = 0;
    ULONG m_ulQueueCount = 0;
    bool m_bHasData = false;
    ULONGLONG m_ullCurrentPacket = ~0ULL;
    ULONGLONG m_ullFramesAtBegin = 0;
    bool m_bSenderStreamOpen = false;
    ULONGLONG m_ullDataBytes = 0;
    ULONGLONG m_ullSilenceBytes = 0;
    ULONG m_ulSilencedPackets = 0;
};
typedef CMiniportWaveRTStream* PCMiniportWaveRTStream;
