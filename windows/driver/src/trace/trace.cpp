// The driver's TraceLogging provider and its event catalogue. Every event is
// written at level 5 with keyword 0; the field names, their order and their
// types are the contract with whoever reads the trace, so they change only
// together with the tools that decode them.
#include "trace.h"

#include <TraceLoggingProvider.h>
#include <evntprov.h>

// {4B344C40-BCDC-43A4-BFA4-2063C30107B2}
TRACELOGGING_DEFINE_PROVIDER(g_TraceProvider, "Tessora.Driver",
                             (0x4b344c40, 0xbcdc, 0x43a4, 0xbf, 0xa4, 0x20, 0x63, 0xc3, 0x01, 0x07, 0xb2));

// Registers the provider whose handle every Trace function below writes through. Until this
// succeeds, TraceEnabled reports false and nothing is written.
NTSTATUS TraceProviderRegister()
{
    return TraceLoggingRegister(g_TraceProvider);
}

// Each successful registration must be matched by this call before the driver image goes away,
// because the provider's state lives in the driver's memory.
void TraceProviderUnregister()
{
    TraceLoggingUnregister(g_TraceProvider);
}

// Called first by every event function. With keyword 0, the answer depends only on whether some
// session listens at the verbose level. When none does, each function returns before any argument
// is packed.
bool TraceEnabled()
{
    return TraceLoggingProviderEnabled(g_TraceProvider, TRACE_LEVEL_VERBOSE, 0) != FALSE;
}

// Written when a proposed format is refused. The two maps are written as hex so that their bits
// stay readable in a decoded trace.
void TraceFormatRefused(ULONG SampleRate, UCHAR ContainerBits, UCHAR ValidBits, ULONG FormatMap, ULONG DsdMap)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "FormatRefused", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt32(SampleRate, "SampleRate"), TraceLoggingUInt8(ContainerBits, "ContainerBits"),
                      TraceLoggingUInt8(ValidBits, "ValidBits"), TraceLoggingHexUInt32(FormatMap, "FormatMap"),
                      TraceLoggingHexUInt32(DsdMap, "DsdMap"));
}

// Its widths are 16-bit fields, unlike the 8-bit ones of FormatRefused, because each event's field
// types belong to its own contract.
void TraceProposedFormat2(ULONG SampleRate, USHORT ContainerBits, USHORT ValidBits)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "ProposedFormat2", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt32(SampleRate, "SampleRate"), TraceLoggingUInt16(ContainerBits, "ContainerBits"),
                      TraceLoggingUInt16(ValidBits, "ValidBits"));
}

// QpcFrequency is written as a signed 64-bit field, matching the LONGLONG the caller passes.
void TraceFormat(ULONG SamplesPerSec, USHORT BitsPerSample, USHORT Channels, USHORT BlockAlign, ULONG AvgBytesPerSec,
                 LONGLONG QpcFrequency)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(
        g_TraceProvider, "Format", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
        TraceLoggingUInt32(SamplesPerSec, "SamplesPerSec"), TraceLoggingUInt16(BitsPerSample, "BitsPerSample"),
        TraceLoggingUInt16(Channels, "Channels"), TraceLoggingUInt16(BlockAlign, "BlockAlign"),
        TraceLoggingUInt32(AvgBytesPerSec, "AvgBytesPerSec"), TraceLoggingInt64(QpcFrequency, "QpcFrequency"));
}

// Records the buffer size next to the notification count and the bytes per notification, as three
// 32-bit fields.
void TraceNotificationBuffer(ULONG BufferBytes, ULONG NotificationCount, ULONG BytesPerNotification)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NotificationBuffer", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt32(BufferBytes, "BufferBytes"),
                      TraceLoggingUInt32(NotificationCount, "NotificationCount"),
                      TraceLoggingUInt32(BytesPerNotification, "BytesPerNotification"));
}

// Delta is the only signed field in this event, so a negative difference between PacketNumber and
// ExpectedPacket decodes as negative.
void TraceWritePacket(ULONGLONG Qpc, ULONG PacketNumber, ULONG ExpectedPacket, LONG Delta, ULONG Flags,
                      ULONG EosPacketLength, ULONG State, ULONGLONG LinearBytes, ULONG QueueCount)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "WritePacket", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt64(Qpc, "Qpc"), TraceLoggingUInt32(PacketNumber, "PacketNumber"),
                      TraceLoggingUInt32(ExpectedPacket, "ExpectedPacket"), TraceLoggingInt32(Delta, "Delta"),
                      TraceLoggingUInt32(Flags, "Flags"), TraceLoggingUInt32(EosPacketLength, "EosPacketLength"),
                      TraceLoggingUInt32(State, "State"), TraceLoggingUInt64(LinearBytes, "LinearBytes"),
                      TraceLoggingUInt32(QueueCount, "QueueCount"));
}

// Carries nothing but the packet number that met a full queue.
void TraceQueueFull(ULONG PacketNumber)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "QueueFull", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt32(PacketNumber, "PacketNumber"));
}

// State is carried as a plain 32-bit value, next to the packet count.
void TracePacketCount(ULONG PacketCount, ULONG State)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "PacketCount", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt32(PacketCount, "PacketCount"), TraceLoggingUInt32(State, "State"));
}

// Blocks, the Qpc time and LinearBytes are written together as three 64-bit values.
void TracePresentationPosition(ULONGLONG Blocks, ULONGLONG Qpc, ULONGLONG LinearBytes)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "PresentationPosition", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt64(Blocks, "Blocks"), TraceLoggingUInt64(Qpc, "Qpc"),
                      TraceLoggingUInt64(LinearBytes, "LinearBytes"));
}

// Both states are signed 32-bit fields, so an old and a new state can be compared directly in the
// trace.
void TraceSetState(ULONGLONG Qpc, LONG OldState, LONG NewState, ULONGLONG LinearBytes)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "SetState", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt64(Qpc, "Qpc"), TraceLoggingInt32(OldState, "OldState"),
                      TraceLoggingInt32(NewState, "NewState"), TraceLoggingUInt64(LinearBytes, "LinearBytes"));
}

// Packets is written as a signed 64-bit field, while the byte totals are unsigned.
void TraceStreamSummary(ULONGLONG LinearBytes, ULONGLONG DataBytes, ULONGLONG SilenceBytes, ULONG SilencedPackets,
                        LONGLONG Packets)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "StreamSummary", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt64(LinearBytes, "LinearBytes"), TraceLoggingUInt64(DataBytes, "DataBytes"),
                      TraceLoggingUInt64(SilenceBytes, "SilenceBytes"),
                      TraceLoggingUInt32(SilencedPackets, "SilencedPackets"), TraceLoggingInt64(Packets, "Packets"));
}

// TrimPpb and StartFrames are signed, so a negative trim or a negative start position keeps its
// sign when decoded.
void TraceClockStart(ULONGLONG InterruptTimePrecise, ULONGLONG Qpc, ULONG SampleRate, LONG TrimPpb,
                     LONGLONG StartFrames, ULONG BytesPerNotification, ULONG TargetLatencyUs)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "ClockStart", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt64(InterruptTimePrecise, "InterruptTimePrecise"), TraceLoggingUInt64(Qpc, "Qpc"),
                      TraceLoggingUInt32(SampleRate, "SampleRate"), TraceLoggingInt32(TrimPpb, "TrimPpb"),
                      TraceLoggingInt64(StartFrames, "StartFrames"),
                      TraceLoggingUInt32(BytesPerNotification, "BytesPerNotification"),
                      TraceLoggingUInt32(TargetLatencyUs, "TargetLatencyUs"));
}

// Packet is signed 64-bit here, as in PacketStart and Notify.
void TraceSilenceFill(ULONGLONG Qpc, LONGLONG Packet)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "SilenceFill", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt64(Qpc, "Qpc"), TraceLoggingInt64(Packet, "Packet"));
}

// HasData is written as a Boolean field, not as an integer.
void TracePacketStart(ULONGLONG Qpc, LONGLONG Packet, ULONG QueueCount, BOOLEAN HasData)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "PacketStart", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt64(Qpc, "Qpc"), TraceLoggingInt64(Packet, "Packet"),
                      TraceLoggingUInt32(QueueCount, "QueueCount"), TraceLoggingBoolean(HasData, "HasData"));
}

// PacketCounter and TrimPpb are the signed fields of this event.
void TraceNotify(ULONG EventsSignaled, ULONGLONG Qpc, ULONGLONG LinearBytes, LONGLONG PacketCounter, LONG TrimPpb)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "Notify", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt32(EventsSignaled, "EventsSignaled"), TraceLoggingUInt64(Qpc, "Qpc"),
                      TraceLoggingUInt64(LinearBytes, "LinearBytes"), TraceLoggingInt64(PacketCounter, "PacketCounter"),
                      TraceLoggingInt32(TrimPpb, "TrimPpb"));
}

// The status is written as an NTSTATUS field, so decoders can show it as a status rather than as a
// bare number.
void TraceNetDriverInit(NTSTATUS WskRegister)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetDriverInit", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingNTStatus(WskRegister, "WskRegister"));
}

// Address is written as a plain 32-bit value, exactly as the caller holds it.
void TraceNetReceiver(NTSTATUS Status, ULONG Address, USHORT Port)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetReceiver", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingNTStatus(Status, "Status"), TraceLoggingUInt32(Address, "Address"),
                      TraceLoggingUInt16(Port, "Port"));
}

// NameBytes is a single byte, next to the status and the WaitsForHive flag.
void TraceNetIdentity(NTSTATUS Status, BOOLEAN WaitsForHive, UCHAR NameBytes)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetIdentity", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingNTStatus(Status, "Status"), TraceLoggingBoolean(WaitsForHive, "WaitsForHive"),
                      TraceLoggingUInt8(NameBytes, "NameBytes"));
}

// Carries only the status of the start.
void TraceNetStart(NTSTATUS Status)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetStart", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingNTStatus(Status, "Status"));
}

// RingDroppedBytes is 64-bit, while the send and receive counters are 32-bit.
void TraceNetStop(LONGLONG RingDroppedBytes, ULONG SendsDropped, LONG SendsFailed, LONG RxDropped, LONG RxFiltered)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetStop", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingInt64(RingDroppedBytes, "RingDroppedBytes"),
                      TraceLoggingUInt32(SendsDropped, "SendsDropped"), TraceLoggingInt32(SendsFailed, "SendsFailed"),
                      TraceLoggingInt32(RxDropped, "RxDropped"), TraceLoggingInt32(RxFiltered, "RxFiltered"));
}

// Has the same field layout as NetReceiver but a different event name, so the two can be told
// apart.
void TraceNetReceiverSet(NTSTATUS Status, ULONG Address, USHORT Port)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetReceiverSet", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingNTStatus(Status, "Status"), TraceLoggingUInt32(Address, "Address"),
                      TraceLoggingUInt16(Port, "Port"));
}

// Has the same fields as NetIdentityRetried; only the event name differs.
void TraceNetIdentityReload(NTSTATUS Status, UCHAR NameBytes)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetIdentityReload", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingNTStatus(Status, "Status"), TraceLoggingUInt8(NameBytes, "NameBytes"));
}

// Has the same layout as NetIdentityReload.
void TraceNetIdentityRetried(NTSTATUS Status, UCHAR NameBytes)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetIdentityRetried", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingNTStatus(Status, "Status"), TraceLoggingUInt8(NameBytes, "NameBytes"));
}

// Both maps are written as hex, as in FormatRefused and NetCaps.
void TraceNetFormatsChanged(ULONG FormatMap, ULONG DsdMap)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetFormatsChanged", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingHexUInt32(FormatMap, "FormatMap"), TraceLoggingHexUInt32(DsdMap, "DsdMap"));
}

// Has no fields: the event name alone records that NetStreamBegin gave up on a full stream queue.
void TraceNetStreamQueueFull()
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetStreamQueueFull", TraceLoggingLevel(TRACE_LEVEL_VERBOSE));
}

// Sendable is written as a Boolean, and RingByte is the signed ring position where the run starts.
void TraceNetStreamBegin(ULONG SampleRate, UCHAR ValidBits, UCHAR ContainerBits, BOOLEAN Sendable, LONGLONG RingByte)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetStreamBegin", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt32(SampleRate, "SampleRate"), TraceLoggingUInt8(ValidBits, "ValidBits"),
                      TraceLoggingUInt8(ContainerBits, "ContainerBits"), TraceLoggingBoolean(Sendable, "Sendable"),
                      TraceLoggingInt64(RingByte, "RingByte"));
}

// Found tells whether any queued record was closed. FinalDevPos and RingByte are written as signed
// 64-bit values.
void TraceNetStreamEnd(BOOLEAN Found, LONGLONG FinalDevPos, LONGLONG RingByte)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetStreamEnd", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingBoolean(Found, "Found"), TraceLoggingInt64(FinalDevPos, "FinalDevPos"),
                      TraceLoggingInt64(RingByte, "RingByte"));
}

// Step must be a NUL-terminated narrow string; it is written as a string field in front of the
// status.
void TraceNetSocketFailed(const char *Step, NTSTATUS Status)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetSocketFailed", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingString(Step, "Step"), TraceLoggingNTStatus(Status, "Status"));
}

// IpTos is written as an NTSTATUS field, next to the local port.
void TraceNetSocketOpen(USHORT LocalPort, NTSTATUS IpTos)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetSocketOpen", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt16(LocalPort, "LocalPort"), TraceLoggingNTStatus(IpTos, "IpTos"));
}

// Has no fields; the event itself marks the close.
void TraceNetSocketClosed()
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetSocketClosed", TraceLoggingLevel(TRACE_LEVEL_VERBOSE));
}

// Combines the capability state, both maps in hex, the target latency and whether the formats
// changed.
void TraceNetCaps(UCHAR State, ULONG FormatMap, ULONG DsdMap, ULONG TargetLatencyNs, BOOLEAN FormatsChanged)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetCaps", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt8(State, "State"), TraceLoggingHexUInt32(FormatMap, "FormatMap"),
                      TraceLoggingHexUInt32(DsdMap, "DsdMap"), TraceLoggingUInt32(TargetLatencyNs, "TargetLatencyNs"),
                      TraceLoggingBoolean(FormatsChanged, "FormatsChanged"));
}

// Xruns is written as a 16-bit field, and TrimPpb as signed.
void TraceNetStatus(USHORT StreamId, BOOLEAN BitPerfect, ULONG ConcealedFrames, ULONG LatePackets, USHORT Xruns,
                    LONG TrimPpb)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetStatus", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt16(StreamId, "StreamId"), TraceLoggingBoolean(BitPerfect, "BitPerfect"),
                      TraceLoggingUInt32(ConcealedFrames, "ConcealedFrames"),
                      TraceLoggingUInt32(LatePackets, "LatePackets"), TraceLoggingUInt16(Xruns, "Xruns"),
                      TraceLoggingInt32(TrimPpb, "TrimPpb"));
}

// Its fifteen fields follow the argument order that NetServeStreams passes, and each field type is
// fixed by the contract with the decoding tools.
void TraceNetStreamDone(USHORT NextStreamId, LONGLONG RingByte, ULONGLONG DsdFrames, ULONGLONG DsdSilenceFrames,
                        ULONGLONG LeadingSilenceFrames, ULONGLONG UnsendableFrames, LONGLONG RingDroppedBytes,
                        ULONG SendsDropped, LONG SendsFailed, LONG TimerGapMaxUs, LONG TimerGapsOver,
                        LONG WakeDelayMaxUs, LONG WakeDelaysOver, LONG SlotWaitMaxUs, LONG SlotWaitsOver)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(
        g_TraceProvider, "NetStreamDone", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
        TraceLoggingUInt16(NextStreamId, "NextStreamId"), TraceLoggingInt64(RingByte, "RingByte"),
        TraceLoggingUInt64(DsdFrames, "DsdFrames"), TraceLoggingUInt64(DsdSilenceFrames, "DsdSilenceFrames"),
        TraceLoggingUInt64(LeadingSilenceFrames, "LeadingSilenceFrames"),
        TraceLoggingUInt64(UnsendableFrames, "UnsendableFrames"),
        TraceLoggingInt64(RingDroppedBytes, "RingDroppedBytes"), TraceLoggingUInt32(SendsDropped, "SendsDropped"),
        TraceLoggingInt32(SendsFailed, "SendsFailed"), TraceLoggingInt32(TimerGapMaxUs, "TimerGapMaxUs"),
        TraceLoggingInt32(TimerGapsOver, "TimerGapsOver"), TraceLoggingInt32(WakeDelayMaxUs, "WakeDelayMaxUs"),
        TraceLoggingInt32(WakeDelaysOver, "WakeDelaysOver"), TraceLoggingInt32(SlotWaitMaxUs, "SlotWaitMaxUs"),
        TraceLoggingInt32(SlotWaitsOver, "SlotWaitsOver"));
}

// NextStreamId is written next to the new address and port.
void TraceNetReceiverChanged(ULONG Address, USHORT Port, USHORT NextStreamId)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetReceiverChanged", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingUInt32(Address, "Address"), TraceLoggingUInt16(Port, "Port"),
                      TraceLoggingUInt16(NextStreamId, "NextStreamId"));
}

// The priority is written as a signed 32-bit value.
void TraceNetThreadPriority(LONG Priority)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetThreadPriority", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingInt32(Priority, "Priority"));
}

// Records the last send failure as an NTSTATUS field.
void TraceNetSocketBroken(NTSTATUS LastSendFailure)
{
    if (!TraceEnabled())
        return;
    TraceLoggingWrite(g_TraceProvider, "NetSocketBroken", TraceLoggingLevel(TRACE_LEVEL_VERBOSE),
                      TraceLoggingNTStatus(LastSendFailure, "LastSendFailure"));
}
