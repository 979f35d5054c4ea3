#pragma once
// The network sender engine: carries what the WaveRT stream renders to the
// receiver in UDP datagrams, keeps the control conversation with it, and
// publishes a status record. One object with static storage per driver,
// composed of parts that each own their state; the sender thread's pass
// (netthread.cpp) runs them in order.
#include <ntddk.h>
#include <wsk.h>
#include <ws2def.h>
#include <mmreg.h>

#include "audioring.h"
#include "config.h"
#include "dop.h"
#include "formats.h"
#include "netcontrol.h"
#include "netengine.h"
#include "netexchange.h"
#include "netsocket.h"
#include "nettiming.h"
#include "pooltags.h"
#include "streamqueue.h"
#include "wirestream.h"

constexpr ULONG NetRingBytes = AudioRing::Bytes;
constexpr ULONG NetChunkBytes = DopChunkFrames * DsdFrameBytes; // 2864
constexpr ULONG NetDsdOutFrames = DopChunkFrames / 2;      // 179
constexpr ULONG NetPriorityIdle = 16;
constexpr ULONG NetPriorityPlaying = 27;

// The sender's state for the stream run at the head of the queue, set up
// when the run first reaches it. Sender thread only.
struct StreamRunState {
    UCHAR SetUp;
    DopDetector Dop;
    WireFormat DsdFormat;
    ULONG ChunkLimit; // frames copied out of the ring at a time
    ULONGLONG DsdFrames;
    ULONGLONG DsdSilenceFrames;
    ULONGLONG LeadingSilenceFrames;
    ULONGLONG UnsendableFrames;
    // Work buffers: nothing is allocated while streaming.
    UCHAR Chunk[NetChunkBytes];
    UCHAR DsdOut[NetDsdOutFrames * DsdFrameBytes];
    UCHAR Spare[NetSlotBufferBytes]; // datagrams built without a slot
};

struct NetSender {
    // Lifecycle.
    WSK_REGISTRATION m_WskRegistration;
    UCHAR m_WskRegistered;
    volatile LONG m_Running;
    PVOID m_Thread; // referenced thread object
    PCUNICODE_STRING m_RegistryPath;
    KEVENT m_StopEvent; // notification
    KEVENT m_WakeEvent; // synchronization
    EX_RUNDOWN_REF m_Rundown; // NetRingWrite against NetStop

    // The stream side: the ring, its writer's flag and timer-gap statistics,
    // and the queue of runs.
    AudioRing m_Ring;
    volatile UCHAR m_StreamAccepting;
    volatile LONGLONG m_LastWriteTime; // 0 = no write yet in this run
    DurationStatistic m_TimerGap;
    StreamQueue m_Streams;

    // The sender side.
    StreamRunState m_Run;
    WireStream m_Wire;
    ReceiverExchange m_Exchange;
    DatagramSocket m_Socket;
    SOCKADDR_IN m_Receiver; // the current receiver
    UCHAR m_ReceiverSet;

    // Handed over by other contexts, and handed on to the audio side.
    ConfigHandOver m_Config;
    // One receiver SET at a time, from its registry save to its hand-over,
    // so that the saved receiver and the configured one agree. A mutex: the
    // registry is written at PASSIVE_LEVEL while it is held.
    KMUTEX m_ReceiverSetLock;
    volatile UCHAR m_WaitsForHive;
    volatile LONG m_TrimPpb;
    volatile LONG m_TargetLatencyUs;
    OfferedFormats m_Formats;

    // The sender thread.
    ULONG m_Priority;
    ULONGLONG m_LoopCount;
    ULONGLONG m_IdentityRetryTime;
    volatile LONGLONG m_PendingWakeTime; // first ring write not yet seen by the thread
    volatile LONG m_HelloNow;
    DurationStatistic m_WakeDelay;

    KSPIN_LOCK m_SnapshotLock;
    NetControlStatus m_StatusSnapshot; // StatusSnapshot

    // Sender-thread steps (netthread.cpp, netstream.cpp, netsettings.cpp).
    bool Pass();
    void Wait();
    bool ServeStreams();
    void EndWireStream();
    NTSTATUS ResetExchange();
    bool ApplyReceiver();
    void ApplyIdentity();
    void DrainReceiveQueue();
    void DeliverFormatsChange();
    void PublishStatus();
    void Wake() { KeSetEvent(&m_WakeEvent, IO_NO_INCREMENT, FALSE); }

private:
    void SetUpRun(const StreamRecord* Record);
    void PumpRing(StreamRecord* Record, ULONGLONG Target, bool Ended);
    bool SendFrames(StreamRecord* Record, const WireFormat& Format, ULONG Divisor, ULONGLONG SourceIndex,
                    const UCHAR* Data, ULONG Frames);
    ULONG SendDatagram(StreamRecord* Record, const WireFormat& Format, ULONG Divisor, ULONGLONG SourceIndex,
                       const UCHAR* Data, ULONG Frames);
    void ActOnResult(ULONG Result);
};

extern NetSender g_NetSender;

// The sender thread's start routine; its context is the engine.
KSTART_ROUTINE NetSenderThread;

// The operations other contexts call are declared in netengine.h.

// Run by the sender thread while the engine waits for the SOFTWARE hive.
void RetrySenderIdentity(NetSender* Engine);

// IPv4 address of a socket address as a host-order number (first octet in
// the most significant byte), and its port in host order.
ULONG NetHostAddress(const SOCKADDR_IN* Address);
USHORT NetHostPort(const SOCKADDR_IN* Address);
