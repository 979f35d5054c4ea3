// The control conversation with the receiver: HELLO out; FEEDBACK, CAPS and
// STATUS in; the formats offered to Windows; and the hand-over of receiver
// and identity from other contexts.
#include "netexchange.h"
#include "nettiming.h"
#include "streamclock.h"
#include "trace.h"

constexpr ULONG OpenDsdMapMask = 0xFC; // DSD rates below 88200 words/s do not exist on the wire

// ---------------------------------------------------------------------------
// ReceiverExchange
// ---------------------------------------------------------------------------

NTSTATUS ReceiverExchange::Reset(const SenderIdentity& Identity, ULONGLONG Now)
{
    // The length is checked before anything is zeroed, so a rejected identity leaves the previous
    // conversation, counters and schedule exactly as they were.
    if (Identity.NameLength > TessNameBytes)
        return STATUS_INTERNAL_ERROR;

    ExchangeState* x = &m_State;
    // Zeroing clears HelloCount, TrimPpb, every Valid and Seen flag and every counter, so nothing
    // learned from a previous receiver carries over into the new conversation.
    RtlZeroMemory(x, sizeof(*x));
    // The three periods are set again on every reset. They are compared with differences of the
    // Now values that callers pass to BuildDueHello, HandleFeedback and Online.
    x->HelloPeriod = MulDiv1000(NetTicksPerSecond, 1000);
    x->FeedbackTimeout = MulDiv1000(NetTicksPerSecond, 1000);
    x->CapsFreshness = MulDiv1000(NetTicksPerSecond, 3000);
    x->Identity = Identity;
    x->NextHelloTime = Now; // the first HELLO goes out in this pass
    return STATUS_SUCCESS;
}

void ReceiverExchange::SetIdentity(const SenderIdentity& Identity)
{
    // Unlike Reset, an identity whose name is too long is dropped without any report, and the one
    // already held is kept.
    if (Identity.NameLength <= TessNameBytes)
        m_State.Identity = Identity;
}

void ReceiverExchange::HelloAt(ULONGLONG Time)
{
    // Example: with NextHelloTime 500, HelloAt(300) moves it to 300, but HelloAt(700) leaves it at
    // 500.
    if (Time < m_State.NextHelloTime)
        m_State.NextHelloTime = Time;
}

ULONG ReceiverExchange::BuildDueHello(ULONGLONG Now, const UCHAR** Datagram)
{
    ExchangeState* x = &m_State;
    *Datagram = m_Control;
    // *Datagram is set even when nothing is due, so the caller always holds a valid buffer
    // pointer; a return of 0 means there is nothing to send.
    if (Now < x->NextHelloTime)
        return 0;

    HelloRecord hello;
    RtlZeroMemory(&hello, sizeof(hello));
    // The count is taken before it is incremented, so the first HELLO after a reset carries 0.
    hello.HelloCount = x->HelloCount++;
    RtlCopyMemory(hello.SenderID, x->Identity.SenderID, sizeof(hello.SenderID));
    hello.NameLength = x->Identity.NameLength;
    RtlCopyMemory(hello.SenderName, x->Identity.Name, sizeof(hello.SenderName));
    ULONG size = WireEncodeHello(m_Control, sizeof(m_Control), hello);

    // A late HELLO does not cause a burst of catch-up HELLOs.
    x->NextHelloTime += x->HelloPeriod;
    // Example with period 1000: NextHelloTime 1000 and Now 1200 give 2000, which is kept. With Now
    // 3500 instead, 2000 is already past, so the next HELLO is set to 4500.
    if (x->NextHelloTime <= Now)
        x->NextHelloTime = Now + x->HelloPeriod;
    return size;
}

void ReceiverExchange::ForgetStreamReports()
{
    // CAPS and the trim are kept because they are not tied to a stream id. Afterwards
    // TargetLatencyUs can only use the CAPS target.
    m_State.StreamLatencyValid = 0;
    m_State.StreamLatencyNs = 0;
    m_State.StatusValid = 0;
    RtlZeroMemory(&m_State.Status, sizeof(m_State.Status));
}

ULONG ReceiverExchange::HandleFeedback(const FeedbackRecord& Feedback, ULONGLONG Now, const WireStream& Wire)
{
    ExchangeState* x = &m_State;
    if (x->FeedbackSeen) {
        // The unsigned difference is read as signed, so a Now earlier than the last feedback
        // counts as age 0, which is fresh, rather than a huge age.
        LONGLONG age = static_cast<LONGLONG>(Now - x->LastFeedbackTime);
        if (age < 0)
            age = 0;
        // Once feedback has been silent longer than FeedbackTimeout, the sequence check below is
        // skipped. The next feedback is then accepted even when its sequence number is lower than
        // the last one.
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
    // The trim is compared after ClampTrim, so ExchangeTrimChanged is set only when the stored
    // value actually differs.
    LONG trim = ClampTrim(Feedback.TrimPpb);
    if (trim != x->TrimPpb) {
        x->TrimPpb = trim;
        result |= ExchangeTrimChanged;
    }
    // Feedback that names another stream, or arrives while no stream is open, still updates the
    // trim, but its latency is ignored.
    if (Wire.IsOpen() && Feedback.StreamId == Wire.StreamId()) {
        x->StreamLatencyValid = 1;
        x->StreamLatencyNs = Feedback.LatencyNs;
        result |= ExchangeLatencyReceived;
    }
    return result;
}

// Only the listed fields are compared, so padding cannot look like a change. DacName is compared
// over its whole buffer, including bytes beyond NameLength.
static bool SameCaps(const CapsRecord& A, const CapsRecord& B)
{
    return A.CapsWord == B.CapsWord && A.State == B.State && A.CapsFlags == B.CapsFlags &&
           A.FormatMap == B.FormatMap && A.TargetLatencyNs == B.TargetLatencyNs && A.DsdMap == B.DsdMap &&
           A.NameLength == B.NameLength && RtlEqualMemory(A.DacName, B.DacName, sizeof(A.DacName));
}

ULONG ReceiverExchange::HandleCaps(const CapsRecord& Caps, ULONGLONG Now)
{
    ExchangeState* x = &m_State;
    // The first CAPS after a reset always counts as changed. An unchanged CAPS is still stored,
    // and its CapsTime refreshed, which keeps Online true.
    bool changed = !x->CapsValid || !SameCaps(Caps, x->Caps);
    x->CapsReceived++;
    x->Caps = Caps;
    x->CapsValid = 1;
    x->CapsTime = Now;
    return changed ? ExchangeCapsChanged : 0;
}

ULONG ReceiverExchange::HandleStatus(const StatusRecord& Status, const WireStream& Wire)
{
    ExchangeState* x = &m_State;
    // Unlike feedback, a STATUS for any stream other than the open one is rejected as a whole and
    // counted as a bad datagram.
    if (!Wire.IsOpen() || Status.StreamId != Wire.StreamId()) {
        x->BadDatagrams++;
        return 0;
    }
    x->StatusReceived++;
    x->Status = Status;
    x->StatusValid = 1;
    return ExchangeStatusReceived;
}

ULONG ReceiverExchange::Process(const UCHAR* Data, ULONG Length, ULONGLONG Now, const WireStream& Wire)
{
    // A parse failure or an unknown type falls out of the switch to the BadDatagrams count at the
    // end; only a parsed record reaches its handler.
    switch (WirePeekType(Data, Length)) {
    case TessFeedback: {
        FeedbackRecord feedback;
        if (WireParseFeedback(Data, Length, &feedback) == ParseOk)
            return HandleFeedback(feedback, Now, Wire);
        break;
    }
    case TessCaps: {
        CapsRecord caps;
        if (WireParseCaps(Data, Length, &caps) == ParseOk)
            return HandleCaps(caps, Now);
        break;
    }
    case TessStatus: {
        StatusRecord status;
        if (WireParseStatus(Data, Length, &status) == ParseOk)
            return HandleStatus(status, Wire);
        break;
    }
    default:
        break;
    }
    m_State.BadDatagrams++;
    return 0;
}

bool ReceiverExchange::TargetLatencyUs(ULONG* Us) const
{
    // The receiver's own target wins over the latency it measured.
    const ExchangeState* x = &m_State;
    // Integer division truncates. Example: a CAPS target of 20,000,000 ns gives 20000 µs. With a
    // target of 0, a measured 5,500,999 ns gives 5500 µs.
    if (x->CapsValid && x->Caps.TargetLatencyNs != 0)
        *Us = x->Caps.TargetLatencyNs / 1000;
    else if (x->StreamLatencyValid)
        *Us = x->StreamLatencyNs / 1000;
    else
        return false;
    return true;
}

bool ReceiverExchange::Online(ULONGLONG Now) const
{
    if (!m_State.CapsValid)
        return false;
    // Negative ages are clamped to 0 as in HandleFeedback. Only Reset clears CapsValid, so the
    // receiver goes offline either through a reset or when CAPS stop arriving.
    LONGLONG age = static_cast<LONGLONG>(Now - m_State.CapsTime);
    if (age < 0)
        age = 0;
    return static_cast<ULONGLONG>(age) <= m_State.CapsFreshness;
}

// ---------------------------------------------------------------------------
// OfferedFormats
// ---------------------------------------------------------------------------

FormatMaps OfferedFormats::Read()
{
    KIRQL irql;
    // The copy is taken under the lock, so a reader never sees FormatMap and DsdMap from two
    // different updates.
    KeAcquireSpinLock(&m_Lock, &irql);
    FormatMaps maps = m_OpenFormats;
    KeReleaseSpinLock(&m_Lock, irql);
    return maps;
}

void OfferedFormats::SetCallback(NET_FORMATS_CHANGED_CALLBACK* Callback, PVOID Context)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    m_Callback = Callback;
    m_Context = Context;
    KeReleaseSpinLock(&m_Lock, irql);
}

void OfferedFormats::ClearCallback(PVOID Context)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // The stored Context is compared first, so an unregistered Context changes nothing.
    if (m_Context == Context) {
        m_Callback = NULL;
        m_Context = NULL;
    }
    KeReleaseSpinLock(&m_Lock, irql);
}

bool OfferedFormats::Update(const CapsRecord& Caps)
{
    // A CAPS without a usable DAC keeps the formats offered so far.
    bool changed = false;
    // The mask is applied before the comparison, so a change only in the bits it removes is not
    // counted as a change of formats.
    ULONG dsdMap = Caps.DsdMap & OpenDsdMapMask;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    FormatMaps* open = &m_OpenFormats;
    // Example: the first CAPS with a nonzero FormatMap finds Valid at 0 and is taken. A later CAPS
    // with the same FormatMap and the same masked DsdMap changes nothing.
    if (Caps.FormatMap != 0 && !(open->Valid && open->FormatMap == Caps.FormatMap && open->DsdMap == dsdMap)) {
        open->Valid = 1;
        open->FormatMap = Caps.FormatMap;
        open->DsdMap = dsdMap;
        // The flag stays set until a delivery finds a registered callback, so a change made while
        // no callback is registered is delivered after a later SetCallback.
        m_FormatsChangedPending = 1;
        changed = true;
    }
    KeReleaseSpinLock(&m_Lock, irql);
    return changed;
}

void OfferedFormats::DeliverPendingAtDpcLevel()
{
    // The callback runs with m_Lock held, so it must not call Read, SetCallback or ClearCallback
    // on this object, because each of them takes the same spin lock.
    KeAcquireSpinLockAtDpcLevel(&m_Lock);
    if (m_FormatsChangedPending && m_Callback != NULL) {
        m_FormatsChangedPending = 0;
        m_Callback(m_Context);
        TraceNetFormatsChanged(m_OpenFormats.FormatMap, m_OpenFormats.DsdMap);
    }
    KeReleaseSpinLockFromDpcLevel(&m_Lock);
}

// ---------------------------------------------------------------------------
// ConfigHandOver
// ---------------------------------------------------------------------------

void ConfigHandOver::SetReceiver(const SOCKADDR_IN* Address, BOOLEAN Apply)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // A NULL address clears the presence flag but leaves the old address bytes in place; Receiver
    // then returns those bytes together with false.
    m_ReceiverPresent = Address != NULL ? 1 : 0;
    if (Address != NULL)
        m_Receiver = *Address;
    // The mark is overwritten, not combined: a call with Apply FALSE cancels a hand-over that the
    // thread has not yet taken.
    m_ReceiverApply = Apply ? 1 : 0;
    KeReleaseSpinLock(&m_Lock, irql);
}

void ConfigHandOver::SetIdentity(const SenderIdentity& Identity, BOOLEAN Apply)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    m_Identity = Identity;
    // As for the receiver, Apply FALSE withdraws an identity hand-over that has not yet been
    // taken.
    m_IdentityApply = Apply ? 1 : 0;
    KeReleaseSpinLock(&m_Lock, irql);
}

bool ConfigHandOver::TakeReceiver(SOCKADDR_IN* Address)
{
    // Most passes find nothing handed over and skip the lock. A hand-over
    // that sets the mark after this read also wakes the thread, whose next
    // pass takes it.
    if (*static_cast<volatile const UCHAR*>(&m_ReceiverApply) == 0)
        return false;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // A hand-over of "no receiver" clears the mark and returns false, so it is consumed without
    // ever being applied.
    bool apply = m_ReceiverApply != 0 && m_ReceiverPresent != 0;
    m_ReceiverApply = 0;
    *Address = m_Receiver;
    KeReleaseSpinLock(&m_Lock, irql);
    return apply;
}

bool ConfigHandOver::TakeIdentity(SenderIdentity* Identity)
{
    // As for the receiver: no mark, no lock.
    if (*static_cast<volatile const UCHAR*>(&m_IdentityApply) == 0)
        return false;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // There is no presence check here, so a marked identity is always applied, even an empty one.
    bool apply = m_IdentityApply != 0;
    m_IdentityApply = 0;
    *Identity = m_Identity;
    KeReleaseSpinLock(&m_Lock, irql);
    return apply;
}

SenderIdentity ConfigHandOver::Identity()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    SenderIdentity identity = m_Identity;
    KeReleaseSpinLock(&m_Lock, irql);
    return identity;
}

bool ConfigHandOver::Receiver(SOCKADDR_IN* Address)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    bool present = m_ReceiverPresent != 0;
    *Address = m_Receiver;
    KeReleaseSpinLock(&m_Lock, irql);
    return present;
}
