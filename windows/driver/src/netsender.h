#pragma once
// The network sender engine: carries what the WaveRT stream renders to the
// receiver in UDP datagrams, keeps the control conversation with it, and
// publishes a status record. One object with static storage per driver.
#include <ntddk.h>
#include <wsk.h>
#include <ws2def.h>
#include <mmreg.h>

#include "dop.h"
#include "formats.h"
#include "netcontrol.h"
#include "wire.h"

// Pool tag of everything the engine allocates ("TsNt" in memory order).
constexpr ULONG NET_POOL_TAG = ULONG('T') | ULONG('s') << 8 | ULONG('N') << 16 | ULONG('t') << 24;

constexpr ULONG NetRingBytes = 1048576;
constexpr ULONG NetStreamQueueSlots = 4;
constexpr ULONG NetSendSlots = 64;
constexpr ULONG NetReceiveQueueSlots = 8;
constexpr ULONG NetReceiveEntryBytes = 64;
constexpr ULONG NetSlotBufferBytes = TessMaxDatagramBytes; // 1472
constexpr ULONG NetChunkBytes = DopChunkFrames * DsdFrameBytes; // 2864
constexpr ULONG NetDsdOutFrames = DopChunkFrames / 2;      // 179
constexpr ULONG NetPriorityIdle = 16;
constexpr ULONG NetPriorityPlaying = 27;
constexpr ULONGLONG NetTicksPerSecond = 10000000;           // interrupt time, 100 ns units
constexpr LONG NetMaxTrimPpb = 500000;
constexpr USHORT NetDefaultReceiverPort = 4020;

// The WaveRT stream side, as the engine sees it (the stream object implements it).
class INetStream {
public:
    // Frames the stream's clock has played since the run began. Callable at
    // dispatch level; takes the stream's own lock.
    virtual ULONGLONG FramesSinceBegin() = 0;
};

// The identity announced in HELLO; all zero = none.
struct SenderIdentity {
    UCHAR SenderId[16];
    UCHAR NameLength; // 0..32
    UCHAR Name[32];   // UTF-8, not terminated; zero behind NameLength
};
static_assert(sizeof(SenderIdentity) == 49);

// One stream run, from NetStreamBegin to NetStreamEnd.
struct StreamRecord {
    WireFormat Format;
    ULONG BlockAlign;
    UCHAR Sendable;
    UCHAR Ended;
    ULONGLONG RingStart;
    ULONGLONG RingEnd;
    INetStream* Stream; // cleared when the run ends
    ULONGLONG FinalPosition;
};

struct ReceiveEntry {
    ULONG Length;
    UCHAR Data[NetReceiveEntryBytes];
};
static_assert(sizeof(ReceiveEntry) == 68);

struct NetSender;

struct SendSlot {
    PIRP m_Irp;
    PMDL m_Mdl;
    KEVENT m_FreeEvent; // signalled while the slot is free
    NetSender* m_Engine;
    PUCHAR m_Buffer;    // NetSlotBufferBytes, non-paged
    WSK_BUF m_WskBuf;   // describes the datagram in flight until the send completes
};

// The conversation with the current receiver; reset at start and at every
// receiver change. Touched only by the sender thread.
struct ExchangeState {
    ULONGLONG HelloPeriod;
    ULONGLONG FeedbackTimeout;
    ULONGLONG CapsFreshness;
    // The wire stream.
    ULONG StreamOpen;
    USHORT StreamId; // the next id when no wire stream is open
    WireFormat StreamFormat;
    ULONGLONG TotalFrames;
    ULONG NextSequence;
    ULONG HelloCount;
    ULONGLONG NextHelloTime;
    SenderIdentity Identity;
    LONG TrimPpb;
    ULONG FeedbackSeen;
    ULONG LastFeedbackSequence;
    ULONGLONG LastFeedbackTime;
    ULONG StreamLatencyValid;
    ULONG StreamLatencyNs;
    ULONG CapsValid;
    CapsRecord Caps;
    ULONGLONG CapsTime;
    ULONG StatusValid;
    StatusRecord Status;
    ULONG BadDatagrams;
    ULONG FeedbackAccepted;
    ULONG CapsReceived;
    ULONG StatusReceived;
};

typedef VOID NET_FORMATS_CHANGED_CALLBACK(PVOID Context);

struct NetSender {
    // Lifecycle.
    WSK_REGISTRATION m_WskRegistration;
    UCHAR m_WskRegistered;
    volatile LONG m_Running;
    PVOID m_Thread; // referenced thread object
    PCUNICODE_STRING m_RegistryPath;

    // Synchronisation, created by NetDriverInit.
    KEVENT m_StopEvent;          // notification
    KEVENT m_WakeEvent;          // synchronization
    KEVENT m_SocketOpEvent;      // synchronization
    KEVENT m_QueueNotFullEvent;  // notification
    KSPIN_LOCK m_RxLock;
    KSPIN_LOCK m_StreamLock;
    KSPIN_LOCK m_FormatsLock;
    KSPIN_LOCK m_ConfigLock;
    KSPIN_LOCK m_SnapshotLock;
    EX_RUNDOWN_REF m_Rundown;

    // AudioRing: one producer (NetRingWrite), one consumer (sender thread).
    PUCHAR m_Ring;
    volatile LONGLONG m_RingWrite; // total bytes ever accepted
    volatile LONGLONG m_RingRead;  // total bytes consumed
    volatile LONGLONG m_RingDroppedBytes;
    volatile UCHAR m_StreamAccepting;

    // Stream queue, under m_StreamLock.
    StreamRecord m_Streams[NetStreamQueueSlots];
    ULONG m_StreamHead;
    ULONG m_StreamCount;

    // Per-run sender state.
    UCHAR m_RunSetUp;
    DopDetector m_Dop;
    WireFormat m_DsdFormat;
    ULONG m_ChunkLimit;
    ULONGLONG m_DsdFrames;
    ULONGLONG m_DsdSilenceFrames;
    ULONGLONG m_LeadingSilenceFrames;
    ULONGLONG m_UnsendableFrames;
    WireFormat m_WireFormat;  // format of the open wire stream, as the pump chose it
    ULONGLONG m_BaseIndex;    // source frame index of the wire stream's first frame

    // Work buffers (part of the object: nothing is allocated while streaming).
    UCHAR m_Chunk[NetChunkBytes];
    UCHAR m_DsdOut[NetDsdOutFrames * DsdFrameBytes];
    UCHAR m_Spare[NetSlotBufferBytes];   // datagrams built without a slot
    UCHAR m_Control[NetSlotBufferBytes]; // HELLO

    // Exchange with the receiver.
    ExchangeState m_Exchange;
    SOCKADDR_IN m_Receiver; // the current receiver (sender thread)
    UCHAR m_ReceiverSet;

    // Handed over by other contexts, under m_ConfigLock.
    UCHAR m_ConfigReceiverPresent;
    SOCKADDR_IN m_ConfigReceiver;
    UCHAR m_ConfigReceiverApply;
    SenderIdentity m_PendingIdentity;
    UCHAR m_PendingIdentityApply;
    volatile UCHAR m_WaitsForHive;

    // Published to the audio side.
    volatile LONG m_TrimPpb;
    volatile LONG m_TargetLatencyUs;
    FormatMaps m_OpenFormats; // under m_FormatsLock
    UCHAR m_FormatsChangedPending;
    NET_FORMATS_CHANGED_CALLBACK* m_FormatsChangedCallback;
    PVOID m_FormatsChangedContext;

    NetControlStatus m_StatusSnapshot; // under m_SnapshotLock

    // Socket (sender thread only, but for the flag).
    PWSK_SOCKET m_Socket;
    const WSK_PROVIDER_DATAGRAM_DISPATCH* m_SocketDispatch;
    USHORT m_LocalPort; // network order; 0 = any
    volatile LONG m_SocketBroken;
    PIRP m_ControlIrp;
    SendSlot m_Slots[NetSendSlots];
    ULONG m_NextSlot;

    // Receive queue, under m_RxLock.
    ReceiveEntry m_RxQueue[NetReceiveQueueSlots];
    ULONG m_RxHead;
    ULONG m_RxCount;
    volatile LONG m_RxDropped;
    volatile LONG m_RxFiltered;

    // Counters.
    ULONG m_SendsDropped;
    volatile LONG m_SendsFailed;
    volatile LONG m_LastSendFailure;
    ULONG m_SocketRebuilds;
    ULONG m_HellosSent;

    // Timing statistics (µs maxima and counts over 5 ms).
    volatile LONG m_TimerGapMaxUs;
    volatile LONG m_TimerGapsOver;
    volatile LONG m_WakeDelayMaxUs;
    volatile LONG m_WakeDelaysOver;
    volatile LONG m_SlotWaitMaxUs;
    volatile LONG m_SlotWaitsOver;
    volatile LONGLONG m_LastWriteTime;   // 0 = no write yet in this run
    volatile LONGLONG m_PendingWakeTime; // first ring write not yet seen by the thread
    volatile LONG m_HelloNow;

    // Sender thread.
    ULONG m_Priority;
    ULONGLONG m_LoopCount;
    ULONGLONG m_SocketRetryTime;
    ULONGLONG m_LastOpenTime;
    ULONGLONG m_IdentityRetryTime;
};

extern NetSender g_NetSender;

// Lifecycle (PASSIVE_LEVEL).
NTSTATUS NetDriverInit(NetSender* Engine);
// RegistryPath: the driver service key, kept by reference until NetStop.
NTSTATUS NetStart(NetSender* Engine, PCUNICODE_STRING RegistryPath);
void NetStop(NetSender* Engine);
void NetDriverUnload(NetSender* Engine);

// The stream side.
void NetStreamBegin(NetSender* Engine, INetStream* Stream, const WAVEFORMATEX* Format);
void NetStreamEnd(NetSender* Engine, INetStream* Stream, ULONGLONG FinalPosition);
// Data NULL = Length bytes of silence.
void NetRingWrite(NetSender* Engine, const void* Data, ULONG Length);

// Hand-overs and reads (DISPATCH_LEVEL or below, none blocks).
void NetSetReceiver(NetSender* Engine, const SOCKADDR_IN* Address, BOOLEAN Apply);
void NetSetIdentity(NetSender* Engine, const SenderIdentity* Identity, BOOLEAN Apply);
void NetHelloNow(NetSender* Engine);
LONG NetTrimPpb(NetSender* Engine);
ULONG NetTargetLatencyUs(NetSender* Engine);
FormatMaps NetOpenFormats(NetSender* Engine);
void NetSetFormatsChangedCallback(NetSender* Engine, NET_FORMATS_CHANGED_CALLBACK* Callback, PVOID Context);
void NetReadStatus(NetSender* Engine, NetControlStatus* Out);
void NetReadReceiver(NetSender* Engine, NetControlReceiver* Out);

// Accounts a duration (100 ns units) in a maximum (µs) and an over-5-ms count.
void NetAccountDuration(LONGLONG Duration, volatile LONG* MaxUs, volatile LONG* Over);
