// The control conversation with the receiver: HELLO out; FEEDBACK, CAPS and
// STATUS in; what follows from them for the audio side; receiver and
// identity changes; and the status snapshot.
#include "netengine.h"
#include "streamclock.h"
#include "trace.h"

// These are bits a handler returns to say what changed. NetDrainReceiveQueue passes them to
// NetActOnResult, which acts only on the bits that are set.
constexpr ULONG ResultTrim = 1;
constexpr ULONG ResultLatency = 2;
constexpr ULONG ResultCaps = 4;
constexpr ULONG ResultStatus = 8;
// 0xFC keeps bits 2 through 7 of the DSD map and clears every other bit.
constexpr ULONG OpenDsdMapMask = 0xFC; // DSD rates below 88200 words/s do not exist on the wire

// ---------------------------------------------------------------------------
// Operations for other contexts
// ---------------------------------------------------------------------------

void NetSetReceiver(NetSender* Engine, const SOCKADDR_IN* Address, BOOLEAN Apply)
{
    KIRQL irql;
    KeAcquireSpinLock(&Engine->m_ConfigLock, &irql);
    // The present flag, address and apply flag change together under the config lock, so
    // NetApplyReceiver never reads a half-written receiver.
    Engine->m_ConfigReceiverPresent = Address != NULL ? 1 : 0;
    if (Address != NULL)
        Engine->m_ConfigReceiver = *Address;
    // A call with Apply false also clears an apply that is still pending, so the earlier request
    // is dropped.
    Engine->m_ConfigReceiverApply = Apply ? 1 : 0;
    KeReleaseSpinLock(&Engine->m_ConfigLock, irql);
    if (Apply)
        NetWake(Engine);
}

void NetSetIdentity(NetSender* Engine, const SenderIdentity* Identity, BOOLEAN Apply)
{
    KIRQL irql;
    KeAcquireSpinLock(&Engine->m_ConfigLock, &irql);
    Engine->m_PendingIdentity = *Identity;
    // As with the receiver, Apply false cancels an identity apply that has not yet been taken.
    Engine->m_PendingIdentityApply = Apply ? 1 : 0;
    KeReleaseSpinLock(&Engine->m_ConfigLock, irql);
    if (Apply)
        NetWake(Engine);
}

void NetHelloNow(NetSender* Engine)
{
    // While the engine is not running, nothing is recorded.
    if (ReadAcquire(&Engine->m_Running) == 0)
        return;
    // This is a flag, not a counter: several calls before the next pass produce one HELLO.
    InterlockedExchange(&Engine->m_HelloNow, 1);
    NetWake(Engine);
}

LONG NetTrimPpb(NetSender* Engine)
{
    return ReadNoFence(&Engine->m_TrimPpb);
}

ULONG NetTargetLatencyUs(NetSender* Engine)
{
    return static_cast<ULONG>(ReadNoFence(&Engine->m_TargetLatencyUs));
}

FormatMaps NetOpenFormats(NetSender* Engine)
{
    KIRQL irql;
    KeAcquireSpinLock(&Engine->m_FormatsLock, &irql);
    // The copy is taken under the formats lock, so FormatMap, DsdMap and Valid all come from the
    // same update.
    FormatMaps maps = Engine->m_OpenFormats;
    KeReleaseSpinLock(&Engine->m_FormatsLock, irql);
    return maps;
}

void NetSetFormatsChangedCallback(NetSender* Engine, NET_FORMATS_CHANGED_CALLBACK* Callback, PVOID Context)
{
    KIRQL irql;
    KeAcquireSpinLock(&Engine->m_FormatsLock, &irql);
    // The callback and its context change together under the lock that NetDeliverFormatsChange
    // holds while calling them, so the callback never gets the wrong context.
    Engine->m_FormatsChangedCallback = Callback;
    Engine->m_FormatsChangedContext = Context;
    KeReleaseSpinLock(&Engine->m_FormatsLock, irql);
}

void NetReadStatus(NetSender* Engine, NetControlStatus* Out)
{
    KIRQL irql;
    KeAcquireSpinLock(&Engine->m_SnapshotLock, &irql);
    *Out = Engine->m_StatusSnapshot;
    KeReleaseSpinLock(&Engine->m_SnapshotLock, irql);
}

void NetReadReceiver(NetSender* Engine, NetControlReceiver* Out)
{
    // Zeroing first means the caller reads address and port 0 when no receiver is configured.
    RtlZeroMemory(Out, sizeof(*Out));
    KIRQL irql;
    KeAcquireSpinLock(&Engine->m_ConfigLock, &irql);
    if (Engine->m_ConfigReceiverPresent) {
        // The address is copied as stored in sin_addr; only the port is turned into host order.
        RtlCopyMemory(Out->ReceiverAddress, &Engine->m_ConfigReceiver.sin_addr, sizeof(Out->ReceiverAddress));
        Out->ReceiverPort = NetHostPort(&Engine->m_ConfigReceiver);
    }
    KeReleaseSpinLock(&Engine->m_ConfigLock, irql);
}

// ---------------------------------------------------------------------------
// Sender-thread steps
// ---------------------------------------------------------------------------

NTSTATUS NetResetExchange(NetSender* Engine)
{
    ULONGLONG now = NetNow();
    SenderIdentity identity;
    KIRQL irql;
    KeAcquireSpinLock(&Engine->m_ConfigLock, &irql);
    identity = Engine->m_PendingIdentity;
    KeReleaseSpinLock(&Engine->m_ConfigLock, irql);

    // The seed comes from the low 32 bits of the clock, so each reset starts from a different
    // random StreamId.
    ULONG seed = static_cast<ULONG>(now);
    USHORT streamId = static_cast<USHORT>(RtlRandomEx(&seed) & 0xFFFF);
    Engine->m_HellosSent = 0;
    InterlockedExchange(&Engine->m_TrimPpb, 0);

    // An overlong name is refused before the exchange state is touched, but the HELLO count and
    // the published trim have already been reset.
    if (identity.NameLength > TessNameBytes)
        return STATUS_INTERNAL_ERROR;

    ExchangeState* x = &Engine->m_Exchange;
    // Zeroing forgets caps, feedback, status and counters, so a new receiver starts with nothing
    // known about it.
    RtlZeroMemory(x, sizeof(*x));
    // The HELLO period, feedback timeout and caps freshness are kept in interrupt-time ticks, like
    // NetNow.
    x->HelloPeriod = MulDiv1000(NetTicksPerSecond, 1000);
    x->FeedbackTimeout = MulDiv1000(NetTicksPerSecond, 1000);
    x->CapsFreshness = MulDiv1000(NetTicksPerSecond, 3000);
    x->Identity = identity;
    x->StreamId = streamId;
    x->NextHelloTime = now; // the first HELLO goes out in this pass
    return STATUS_SUCCESS;
}

void NetForgetStreamReports(NetSender* Engine)
{
    // Latency and STATUS from a stream that has closed or replaced must not reach the target
    // latency or the snapshot.
    Engine->m_Exchange.StreamLatencyValid = 0;
    Engine->m_Exchange.StreamLatencyNs = 0;
    Engine->m_Exchange.StatusValid = 0;
    RtlZeroMemory(&Engine->m_Exchange.Status, sizeof(Engine->m_Exchange.Status));
}

bool NetApplyReceiver(NetSender* Engine)
{
    KIRQL irql;
    KeAcquireSpinLock(&Engine->m_ConfigLock, &irql);
    bool apply = Engine->m_ConfigReceiverApply != 0;
    // The apply request is used up here, even when the receiver turns out to be unchanged.
    Engine->m_ConfigReceiverApply = 0;
    bool present = Engine->m_ConfigReceiverPresent != 0;
    SOCKADDR_IN address = Engine->m_ConfigReceiver;
    KeReleaseSpinLock(&Engine->m_ConfigLock, irql);

    // A receiver, once set, stays set: "none" is never applied.
    if (!apply || !present)
        return false;
    // The same address and port leaves the exchange and socket as they are.
    if (Engine->m_ReceiverSet && address.sin_addr.s_addr == Engine->m_Receiver.sin_addr.s_addr &&
        address.sin_port == Engine->m_Receiver.sin_port)
        return false;

    // Finish with the old receiver: what the ring holds, END, the sends in
    // flight, then the socket.
    NetServeStreams(Engine);
    NetEndWireStream(Engine);
    NetWaitAllSlots(Engine);
    NetCloseSocket(Engine);

    // Datagrams still queued from the old receiver are thrown away so they never update the new
    // receiver's exchange.
    KeAcquireSpinLock(&Engine->m_RxLock, &irql);
    Engine->m_RxHead = 0;
    Engine->m_RxCount = 0;
    KeReleaseSpinLock(&Engine->m_RxLock, irql);

    Engine->m_Receiver = address;
    Engine->m_ReceiverSet = 1;
    NetResetExchange(Engine);

    TraceNetReceiverChanged(NetHostAddress(&address), NetHostPort(&address), Engine->m_Exchange.StreamId);
    return true;
}

void NetApplyIdentity(NetSender* Engine)
{
    KIRQL irql;
    KeAcquireSpinLock(&Engine->m_ConfigLock, &irql);
    bool apply = Engine->m_PendingIdentityApply != 0;
    Engine->m_PendingIdentityApply = 0;
    SenderIdentity identity = Engine->m_PendingIdentity;
    KeReleaseSpinLock(&Engine->m_ConfigLock, irql);

    // The apply request is used up; an identity whose name is too long is dropped and the current
    // one stays.
    if (apply && identity.NameLength <= TessNameBytes)
        Engine->m_Exchange.Identity = identity;
}

void NetHelloForward(NetSender* Engine, ULONGLONG Time)
{
    // This only ever moves the next HELLO earlier: with one due at 12 s, asking for 11 s moves it,
    // asking for 13 s does not.
    if (Time < Engine->m_Exchange.NextHelloTime)
        Engine->m_Exchange.NextHelloTime = Time;
}

void NetSendDueHello(NetSender* Engine, ULONGLONG Now)
{
    ExchangeState* x = &Engine->m_Exchange;
    if (Now < x->NextHelloTime)
        return;

    HelloRecord hello;
    RtlZeroMemory(&hello, sizeof(hello));
    // Post-increment: the first HELLO after a reset carries count 0.
    hello.HelloCount = x->HelloCount++;
    RtlCopyMemory(hello.SenderId, x->Identity.SenderId, sizeof(hello.SenderId));
    hello.NameLength = x->Identity.NameLength;
    // The whole name field is copied; NameLength tells the receiver how much of it is meaningful.
    RtlCopyMemory(hello.SenderName, x->Identity.Name, sizeof(hello.SenderName));
    ULONG size = WireEncodeHello(Engine->m_Control, sizeof(Engine->m_Control), hello);

    // A late HELLO does not cause a burst of catch-up HELLOs.
    x->NextHelloTime += x->HelloPeriod;
    // Example with a 1 s period: a HELLO due at 10 s but sent at 12.5 s gives 11 s, which is
    // already past, so the next one is due at 13.5 s.
    if (x->NextHelloTime <= Now)
        x->NextHelloTime = Now + x->HelloPeriod;

    // Counted whether it leaves or is dropped for want of a slot or socket.
    Engine->m_HellosSent++;
    if (size != 0)
        NetSendControl(Engine, Engine->m_Control, size);
}

static ULONG NetHandleFeedback(NetSender* Engine, const FeedbackRecord& Feedback, ULONGLONG Now)
{
    ExchangeState* x = &Engine->m_Exchange;
    if (x->FeedbackSeen) {
        // The unsigned difference is made signed so that a feedback time read later than Now
        // counts as age 0.
        LONGLONG age = static_cast<LONGLONG>(Now - x->LastFeedbackTime);
        if (age < 0)
            age = 0;
        // After a silence longer than FeedbackTimeout the last sequence is forgotten, so a
        // receiver that restarted from a low sequence is accepted again.
        if (static_cast<ULONGLONG>(age) > x->FeedbackTimeout)
            x->FeedbackSeen = 0;
    }
    // Stale or repeated feedback has no effect.
    if (x->FeedbackSeen && Feedback.Sequence <= x->LastFeedbackSequence)
        return 0;

    x->FeedbackSeen = 1;
    x->LastFeedbackSequence = Feedback.Sequence;
    x->LastFeedbackTime = Now;
    x->FeedbackAccepted++;

    ULONG result = 0;
    // The clamped value is compared, so repeated feedback with the same trim reports nothing.
    LONG trim = ClampTrim(Feedback.TrimPpb);
    if (trim != x->TrimPpb) {
        x->TrimPpb = trim;
        result |= ResultTrim;
    }
    // A latency counts only when it is for the wire stream open now, matched by StreamId.
    if (x->StreamOpen && Feedback.StreamId == x->StreamId) {
        x->StreamLatencyValid = 1;
        x->StreamLatencyNs = Feedback.LatencyNs;
        result |= ResultLatency;
    }
    return result;
}

static bool NetSameCaps(const CapsRecord& A, const CapsRecord& B)
{
    return A.CapsWord == B.CapsWord && A.State == B.State && A.CapsFlags == B.CapsFlags &&
           A.FormatMap == B.FormatMap && A.TargetLatencyNs == B.TargetLatencyNs && A.DsdMap == B.DsdMap &&
           A.NameLength == B.NameLength && RtlEqualMemory(A.DacName, B.DacName, sizeof(A.DacName));
}

static ULONG NetHandleCaps(NetSender* Engine, const CapsRecord& Caps, ULONGLONG Now)
{
    ExchangeState* x = &Engine->m_Exchange;
    // A change in any compared field, the DAC name included, counts as a change. Counters and
    // CapsTime are updated on every CAPS.
    bool changed = !x->CapsValid || !NetSameCaps(Caps, x->Caps);
    x->CapsReceived++;
    x->Caps = Caps;
    x->CapsValid = 1;
    x->CapsTime = Now;
    return changed ? ResultCaps : 0;
}

static ULONG NetHandleStatus(NetSender* Engine, const StatusRecord& Status)
{
    ExchangeState* x = &Engine->m_Exchange;
    // A STATUS for a stream that is not open counts as a bad datagram.
    if (!x->StreamOpen || Status.StreamId != x->StreamId) {
        x->BadDatagrams++;
        return 0;
    }
    x->StatusReceived++;
    x->Status = Status;
    x->StatusValid = 1;
    return ResultStatus;
}

static ULONG NetProcessDatagram(NetSender* Engine, const UCHAR* Data, ULONG Length, ULONGLONG Now)
{
    switch (WirePeekType(Data, Length)) {
    case TessFeedback: {
        FeedbackRecord feedback;
        if (WireParseFeedback(Data, Length, &feedback) == ParseOk)
            return NetHandleFeedback(Engine, feedback, Now);
        break;
    }
    case TessCaps: {
        CapsRecord caps;
        if (WireParseCaps(Data, Length, &caps) == ParseOk)
            return NetHandleCaps(Engine, caps, Now);
        break;
    }
    case TessStatus: {
        StatusRecord status;
        if (WireParseStatus(Data, Length, &status) == ParseOk)
            return NetHandleStatus(Engine, status);
        break;
    }
    default:
        break;
    }
    // An unknown type, or a known type that fails to parse, ends here.
    Engine->m_Exchange.BadDatagrams++;
    return 0;
}

// Under the formats lock. A CAPS without a usable DAC keeps the formats
// offered so far.
static bool NetUpdateOpenFormats(NetSender* Engine, const CapsRecord& Caps)
{
    // A FormatMap of 0 is the case the comment above means by a CAPS without a usable DAC.
    if (Caps.FormatMap == 0)
        return false;
    // The mask is applied before the comparison, so bits it removes cannot cause a change.
    ULONG dsdMap = Caps.DsdMap & OpenDsdMapMask;
    FormatMaps* open = &Engine->m_OpenFormats;
    if (open->Valid && open->FormatMap == Caps.FormatMap && open->DsdMap == dsdMap)
        return false;
    open->Valid = 1;
    open->FormatMap = Caps.FormatMap;
    open->DsdMap = dsdMap;
    return true;
}

static void NetActOnResult(NetSender* Engine, ULONG Result)
{
    const ExchangeState* x = &Engine->m_Exchange;

    // The trim is published for other contexts, which read it through NetTrimPpb.
    if (Result & ResultTrim)
        InterlockedExchange(&Engine->m_TrimPpb, x->TrimPpb);

    if (Result & (ResultLatency | ResultCaps)) {
        // The receiver's own target wins over the latency it measured.
        ULONG latencyNs = 0;
        bool have = false;
        // Example: a caps target of 20,000,000 ns beats a measured 5,000,000 ns and gives 20,000
        // us. If neither value is known, the old target stays.
        if (x->CapsValid && x->Caps.TargetLatencyNs != 0) {
            latencyNs = x->Caps.TargetLatencyNs;
            have = true;
        } else if (x->StreamLatencyValid) {
            latencyNs = x->StreamLatencyNs;
            have = true;
        }
        if (have)
            InterlockedExchange(&Engine->m_TargetLatencyUs, static_cast<LONG>(latencyNs / 1000));
    }

    if (Result & ResultCaps) {
        KIRQL irql;
        KeAcquireSpinLock(&Engine->m_FormatsLock, &irql);
        bool changed = NetUpdateOpenFormats(Engine, x->Caps);
        // The pending flag is set under the formats lock. NetDeliverFormatsChange delivers it at
        // once if no stream runs; otherwise it stays pending.
        if (changed)
            Engine->m_FormatsChangedPending = 1;
        KeReleaseSpinLock(&Engine->m_FormatsLock, irql);
        TraceNetCaps(x->Caps.State, x->Caps.FormatMap, x->Caps.DsdMap, x->Caps.TargetLatencyNs, changed);
        if (changed)
            NetDeliverFormatsChange(Engine);
    }

    if (Result & ResultStatus)
        TraceNetStatus(x->Status.StreamId, (x->Status.StatusFlags & 1) != 0, x->Status.ConcealedFrames,
                       x->Status.LatePackets, x->Status.Xruns, ReadNoFence(&Engine->m_TrimPpb));
}

void NetDrainReceiveQueue(NetSender* Engine)
{
    for (;;) {
        ReceiveEntry entry;
        KIRQL irql;
        KeAcquireSpinLock(&Engine->m_RxLock, &irql);
        // Each entry is copied out and the lock released before it is handled, so handlers that
        // take other locks never run under m_RxLock.
        if (Engine->m_RxCount == 0) {
            KeReleaseSpinLock(&Engine->m_RxLock, irql);
            return;
        }
        entry = Engine->m_RxQueue[Engine->m_RxHead];
        Engine->m_RxHead = (Engine->m_RxHead + 1) % NetReceiveQueueSlots;
        Engine->m_RxCount--;
        KeReleaseSpinLock(&Engine->m_RxLock, irql);

        // The clock is read for each datagram, so feedback and caps times stay exact across a long
        // drain.
        ULONG result = NetProcessDatagram(Engine, entry.Data, entry.Length, NetNow());
        NetActOnResult(Engine, result);
    }
}

void NetDeliverFormatsChange(NetSender* Engine)
{
    KIRQL irql;
    // Locks are taken in this order, stream lock then formats lock, and the callback runs with
    // both held at DISPATCH_LEVEL.
    KeAcquireSpinLock(&Engine->m_StreamLock, &irql);
    KeAcquireSpinLockAtDpcLevel(&Engine->m_FormatsLock);
    // Windows is never told of new formats in the middle of a run.
    if (Engine->m_StreamCount == 0 && Engine->m_FormatsChangedPending && Engine->m_FormatsChangedCallback != NULL) {
        // The pending flag is cleared before the callback, so each change is delivered once.
        Engine->m_FormatsChangedPending = 0;
        Engine->m_FormatsChangedCallback(Engine->m_FormatsChangedContext);
        TraceNetFormatsChanged(Engine->m_OpenFormats.FormatMap, Engine->m_OpenFormats.DsdMap);
    }
    KeReleaseSpinLockFromDpcLevel(&Engine->m_FormatsLock);
    KeReleaseSpinLock(&Engine->m_StreamLock, irql);
}

void NetPublishStatus(NetSender* Engine)
{
    const ExchangeState* x = &Engine->m_Exchange;
    NetControlStatus s;
    // Zeroing leaves the receiver, caps and status fields at 0 when there is nothing to report.
    RtlZeroMemory(&s, sizeof(s));
    s.Version = NetControlStatusVersion;
    s.Size = NetControlStatusBytes;

    if (Engine->m_ReceiverSet) {
        RtlCopyMemory(s.ReceiverAddress, &Engine->m_Receiver.sin_addr, sizeof(s.ReceiverAddress));
        s.ReceiverPort = NetHostPort(&Engine->m_Receiver);
    }

    if (x->CapsValid) {
        LONGLONG age = static_cast<LONGLONG>(NetNow() - x->CapsTime);
        if (age < 0)
            age = 0;
        // Online only while the last CAPS is no older than CapsFreshness: with the 3000 setting, a
        // CAPS 3.5 s old reads offline.
        s.Online = static_cast<ULONGLONG>(age) <= x->CapsFreshness ? 1 : 0;
    }
    s.StreamActive = x->StreamOpen ? 1 : 0;
    s.StreamId = x->StreamId;
    s.TrimPpb = x->TrimPpb;
    s.TargetLatencyUs = static_cast<ULONG>(ReadNoFence(&Engine->m_TargetLatencyUs));

    if (x->CapsValid) {
        s.CapsValid = 1;
        s.CapsWord = x->Caps.CapsWord;
        s.State = x->Caps.State;
        s.CapsFlags = x->Caps.CapsFlags;
        // The DAC name is cut to the snapshot's field, so a longer length from the wire never
        // overruns DacName.
        UCHAR nameLength = x->Caps.NameLength <= sizeof(s.DacName) ? x->Caps.NameLength : sizeof(s.DacName);
        s.DacNameLength = nameLength;
        s.FormatMap = x->Caps.FormatMap;
        s.DsdMap = x->Caps.DsdMap;
        s.TargetLatencyNs = x->Caps.TargetLatencyNs;
        RtlCopyMemory(s.DacName, x->Caps.DacName, nameLength);
    }

    FormatMaps open = NetOpenFormats(Engine);
    s.OpenFormatsValid = open.Valid ? 1 : 0;
    s.OpenFormatMap = open.FormatMap;
    s.OpenDsdMap = open.DsdMap;

    if (x->StatusValid) {
        s.StatusValid = 1;
        s.StatusStreamId = x->Status.StreamId;
        s.StatusFlags = x->Status.StatusFlags;
        s.DacContainerBits = x->Status.DacContainerBits;
        s.ConcealedFrames = x->Status.ConcealedFrames;
        s.LatePackets = x->Status.LatePackets;
        s.Realigns = x->Status.Realigns;
        s.Xruns = x->Status.Xruns;
    }

    RtlCopyMemory(s.SenderId, x->Identity.SenderId, sizeof(s.SenderId));
    s.SenderNameLength = x->Identity.NameLength;
    RtlCopyMemory(s.SenderName, x->Identity.Name, x->Identity.NameLength);

    s.HellosSent = Engine->m_HellosSent;
    s.CapsReceived = x->CapsReceived;
    s.StatusReceived = x->StatusReceived;
    s.FeedbackAccepted = x->FeedbackAccepted;
    s.BadDatagrams = x->BadDatagrams;
    // Counters that other contexts update are read with ReadNoFence; the snapshot may mix values
    // from slightly different moments.
    s.RxFiltered = static_cast<ULONG>(ReadNoFence(&Engine->m_RxFiltered));
    s.RxDropped = static_cast<ULONG>(ReadNoFence(&Engine->m_RxDropped));
    s.SendsDropped = Engine->m_SendsDropped;
    s.SendsFailed = static_cast<ULONG>(ReadNoFence(&Engine->m_SendsFailed));
    s.RingDroppedBytes = static_cast<ULONGLONG>(ReadNoFence64(&Engine->m_RingDroppedBytes));
    s.ThreadPriority = static_cast<UCHAR>(Engine->m_Priority);
    s.TimerGapMaxUs = static_cast<ULONG>(ReadNoFence(&Engine->m_TimerGapMaxUs));
    s.TimerGapsOver = static_cast<ULONG>(ReadNoFence(&Engine->m_TimerGapsOver));
    s.WakeDelayMaxUs = static_cast<ULONG>(ReadNoFence(&Engine->m_WakeDelayMaxUs));
    s.WakeDelaysOver = static_cast<ULONG>(ReadNoFence(&Engine->m_WakeDelaysOver));
    s.SlotWaitMaxUs = static_cast<ULONG>(ReadNoFence(&Engine->m_SlotWaitMaxUs));
    s.SlotWaitsOver = static_cast<ULONG>(ReadNoFence(&Engine->m_SlotWaitsOver));
    s.LastSendFailure = static_cast<ULONG>(ReadNoFence(&Engine->m_LastSendFailure));
    s.LoopCount = Engine->m_LoopCount;
    s.SocketRebuilds = Engine->m_SocketRebuilds;

    KIRQL irql;
    // The snapshot is built off the lock and copied under it, so NetReadStatus always returns one
    // whole pass's snapshot.
    KeAcquireSpinLock(&Engine->m_SnapshotLock, &irql);
    Engine->m_StatusSnapshot = s;
    KeReleaseSpinLock(&Engine->m_SnapshotLock, irql);
}
