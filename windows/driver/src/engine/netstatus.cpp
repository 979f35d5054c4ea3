// StatusSnapshot: the status record, gathered from the engine's parts in
// one place and published under the snapshot lock.
#include "netsender.h"

// The record is built in a local copy without any lock and then copied under m_SnapshotLock, so
// readers holding the same lock never see a half-written record.
void NetSender::PublishStatus()
{
    NetControlStatus s;
    // Zeroing leaves invalid sections, such as caps or status that have not arrived yet, and
    // unused name bytes at zero.
    RtlZeroMemory(&s, sizeof(s));
    s.Version = NetControlStatusVersion;
    s.Size = NetControlStatusBytes;

    if (m_ReceiverSet) {
        RtlCopyMemory(s.ReceiverAddress, &m_Receiver.sin_addr, sizeof(s.ReceiverAddress));
        s.ReceiverPort = NetHostPort(&m_Receiver);
    }

    // The exchange.
    const ExchangeState& x = m_Exchange.State();
    // Online is judged at the moment of publishing, from the exchange's own timing.
    s.Online = m_Exchange.Online(NetNow()) ? 1 : 0;
    s.TrimPpb = x.TrimPpb;
    s.TargetLatencyUs = static_cast<ULONG>(ReadNoFence(&m_TargetLatencyUs));
    if (x.CapsValid) {
        s.CapsValid = 1;
        s.CapsWord = x.Caps.CapsWord;
        s.State = x.Caps.State;
        s.CapsFlags = x.Caps.CapsFlags;
        // The name length is clamped to the size of DacName, so a longer reported length copies
        // only as many bytes as the field holds.
        UCHAR nameLength = x.Caps.NameLength <= sizeof(s.DacName) ? x.Caps.NameLength : sizeof(s.DacName);
        s.DacNameLength = nameLength;
        s.FormatMap = x.Caps.FormatMap;
        s.DsdMap = x.Caps.DsdMap;
        s.TargetLatencyNs = x.Caps.TargetLatencyNs;
        RtlCopyMemory(s.DacName, x.Caps.DacName, nameLength);
    }
    if (x.StatusValid) {
        s.StatusValid = 1;
        s.StatusStreamId = x.Status.StreamId;
        s.StatusFlags = x.Status.StatusFlags;
        s.DacContainerBits = x.Status.DacContainerBits;
        s.ConcealedFrames = x.Status.ConcealedFrames;
        s.LatePackets = x.Status.LatePackets;
        s.Realigns = x.Status.Realigns;
        s.Xruns = x.Status.Xruns;
    }
    RtlCopyMemory(s.SenderID, x.Identity.SenderID, sizeof(s.SenderID));
    s.SenderNameLength = x.Identity.NameLength;
    RtlCopyMemory(s.SenderName, x.Identity.Name, x.Identity.NameLength);
    s.HellosSent = x.HelloCount;
    s.CapsReceived = x.CapsReceived;
    s.StatusReceived = x.StatusReceived;
    s.FeedbackAccepted = x.FeedbackAccepted;
    s.BadDatagrams = x.BadDatagrams;

    // The wire stream.
    s.StreamActive = m_Wire.IsOpen() ? 1 : 0;
    s.StreamId = m_Wire.StreamId();

    // The formats offered to Windows.
    FormatMaps open = m_Formats.Read();
    s.OpenFormatsValid = open.Valid ? 1 : 0;
    s.OpenFormatMap = open.FormatMap;
    s.OpenDsdMap = open.DsdMap;

    // The socket.
    s.RxFiltered = static_cast<ULONG>(m_Socket.RxFiltered());
    s.RxDropped = static_cast<ULONG>(m_Socket.RxDropped());
    s.SendsDropped = m_Socket.SendsDropped();
    s.SendsFailed = static_cast<ULONG>(m_Socket.SendsFailed());
    s.LastSendFailure = static_cast<ULONG>(m_Socket.LastSendFailure());
    s.SocketRebuilds = m_Socket.Rebuilds();
    // The slot-wait statistics are read directly from the socket's public member.
    s.SlotWaitMaxUs = static_cast<ULONG>(m_Socket.m_SlotWait.Max());
    s.SlotWaitsOver = static_cast<ULONG>(m_Socket.m_SlotWait.Count());

    // The ring and the thread.
    s.RingDroppedBytes = m_Ring.DroppedBytes();
    s.TimerGapMaxUs = static_cast<ULONG>(m_TimerGap.Max());
    s.TimerGapsOver = static_cast<ULONG>(m_TimerGap.Count());
    s.WakeDelayMaxUs = static_cast<ULONG>(m_WakeDelay.Max());
    s.WakeDelaysOver = static_cast<ULONG>(m_WakeDelay.Count());
    s.ThreadPriority = static_cast<UCHAR>(m_Priority);
    s.LoopCount = m_LoopCount;

    // The lock is held only for the structure copy.
    KIRQL irql;
    KeAcquireSpinLock(&m_SnapshotLock, &irql);
    m_StatusSnapshot = s;
    KeReleaseSpinLock(&m_SnapshotLock, irql);
}
