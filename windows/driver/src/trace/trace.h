#pragma once
// The driver's diagnostics: the "Tessora.Driver" TraceLogging provider with
// one function per event, the debug-print line convention and assertions.
//
// Every event is level 5 (verbose), keyword 0. Each Trace* function tests
// TraceEnabled() before it writes; a caller whose arguments are costly to
// gather tests it first itself.
#include <ntddk.h>

// Registers the provider (first thing in DriverEntry). Callers ignore the
// result: a failed registration only means no event is ever written.
NTSTATUS TraceProviderRegister();
// Unregisters the provider (last thing in DriverUnload, and in DriverEntry's
// failure clean-up). Safe after a failed registration.
void TraceProviderUnregister();
// True when some session wants the driver's events (level 5, keyword 0).
bool TraceEnabled();

// Format negotiation, the wave stream and its timer.
void TraceFormatRefused(ULONG SampleRate, UCHAR ContainerBits, UCHAR ValidBits, ULONG FormatMap, ULONG DsdMap);
void TraceProposedFormat2(ULONG SampleRate, USHORT ContainerBits, USHORT ValidBits);
void TraceFormat(ULONG SamplesPerSec, USHORT BitsPerSample, USHORT Channels, USHORT BlockAlign,
                 ULONG AvgBytesPerSec, LONGLONG QpcFrequency);
void TraceNotificationBuffer(ULONG BufferBytes, ULONG NotificationCount, ULONG BytesPerNotification);
void TraceWritePacket(ULONGLONG Qpc, ULONG PacketNumber, ULONG ExpectedPacket, LONG Delta, ULONG Flags,
                      ULONG EosPacketLength, ULONG State, ULONGLONG LinearBytes, ULONG QueueCount);
void TraceQueueFull(ULONG PacketNumber);
void TracePacketCount(ULONG PacketCount, ULONG State);
void TracePresentationPosition(ULONGLONG Blocks, ULONGLONG Qpc, ULONGLONG LinearBytes);
void TraceSetState(ULONGLONG Qpc, LONG OldState, LONG NewState, ULONGLONG LinearBytes);
void TraceStreamSummary(ULONGLONG LinearBytes, ULONGLONG DataBytes, ULONGLONG SilenceBytes, ULONG SilencedPackets,
                        LONGLONG Packets);
void TraceClockStart(ULONGLONG InterruptTimePrecise, ULONGLONG Qpc, ULONG SampleRate, LONG TrimPpb,
                     LONGLONG StartFrames, ULONG BytesPerNotification, ULONG TargetLatencyUs);
void TraceSilenceFill(ULONGLONG Qpc, LONGLONG Packet);
void TracePacketStart(ULONGLONG Qpc, LONGLONG Packet, ULONG QueueCount, BOOLEAN HasData);
void TraceNotify(ULONG EventsSignaled, ULONGLONG Qpc, ULONGLONG LinearBytes, LONGLONG PacketCounter, LONG TrimPpb);

// The network sender engine.
void TraceNetDriverInit(NTSTATUS WskRegister);
void TraceNetReceiver(NTSTATUS Status, ULONG Address, USHORT Port);
void TraceNetIdentity(NTSTATUS Status, BOOLEAN WaitsForHive, UCHAR NameBytes);
void TraceNetStart(NTSTATUS Status);
void TraceNetStop(LONGLONG RingDroppedBytes, ULONG SendsDropped, LONG SendsFailed, LONG RxDropped, LONG RxFiltered);
void TraceNetReceiverSet(NTSTATUS Status, ULONG Address, USHORT Port);
void TraceNetIdentityReload(NTSTATUS Status, UCHAR NameBytes);
void TraceNetIdentityRetried(NTSTATUS Status, UCHAR NameBytes);
void TraceNetFormatsChanged(ULONG FormatMap, ULONG DsdMap);
void TraceNetStreamQueueFull();
void TraceNetStreamBegin(ULONG SampleRate, UCHAR ValidBits, UCHAR ContainerBits, BOOLEAN Sendable,
                         LONGLONG RingByte);
void TraceNetStreamEnd(BOOLEAN Found, LONGLONG FinalDevPos, LONGLONG RingByte);
void TraceNetSocketFailed(const char* Step, NTSTATUS Status);
void TraceNetSocketOpen(USHORT LocalPort, NTSTATUS IpTos);
void TraceNetSocketClosed();
void TraceNetCaps(UCHAR State, ULONG FormatMap, ULONG DsdMap, ULONG TargetLatencyNs, BOOLEAN FormatsChanged);
void TraceNetStatus(USHORT StreamId, BOOLEAN BitPerfect, ULONG ConcealedFrames, ULONG LatePackets, USHORT Xruns,
                    LONG TrimPpb);
void TraceNetStreamDone(USHORT NextStreamId, LONGLONG RingByte, ULONGLONG DsdFrames, ULONGLONG DsdSilenceFrames,
                        ULONGLONG LeadingSilenceFrames, ULONGLONG UnsendableFrames, LONGLONG RingDroppedBytes,
                        ULONG SendsDropped, LONG SendsFailed, LONG TimerGapMaxUs, LONG TimerGapsOver,
                        LONG WakeDelayMaxUs, LONG WakeDelaysOver, LONG SlotWaitMaxUs, LONG SlotWaitsOver);
void TraceNetReceiverChanged(ULONG Address, USHORT Port, USHORT NextStreamId);
void TraceNetThreadPriority(LONG Priority);
void TraceNetSocketBroken(NTSTATUS LastSendFailure);

// Debug-print lines: "Tessora: ", the message with its arguments, "\n", as
// three DbgPrint calls. TsPrint is for errors and ordinary lines;
// TsPrintVerbose lines are compiled out unless TS_VERBOSE_PRINT is defined.
#define TsPrint(...)            \
    do {                        \
        DbgPrint("Tessora: ");  \
        DbgPrint(__VA_ARGS__);  \
        DbgPrint("\n");         \
    } while (0)

#if defined(TS_VERBOSE_PRINT)
#define TsPrintVerbose(...) TsPrint(__VA_ARGS__)
#else
#define TsPrintVerbose(...) \
    do {                    \
    } while (0)
#endif

// Assertions: a failed precondition calls RtlAssert with the expression's
// text, the source path under windows\driver\src and the line. Each source
// file names its path before using it, for example
//     #define TS_SOURCE_PATH "windows\\driver\\src\\adapter"
// Active unless the build sets DBG to 0 (a release build).
#if !defined(DBG) || DBG
#define TS_ASSERT(Expression)                                                                  \
    ((!(Expression)) ? (RtlAssert((PVOID) #Expression, (PVOID)TS_SOURCE_PATH, __LINE__, NULL), \
                        FALSE)                                                                 \
                     : TRUE)
#else
#define TS_ASSERT(Expression) ((void)sizeof(!(Expression)), (void)sizeof(TS_SOURCE_PATH), TRUE)
#endif
