#pragma once
// The control conversation with the receiver: HELLO out; FEEDBACK, CAPS and
// STATUS in; what follows from them for the audio side (the trim, the target
// latency, the formats Windows may use); and what other contexts hand over
// to the sender thread (a new receiver, a new identity).
#include <ntddk.h>
#include <ws2def.h>

#include "config.h"
#include "formats.h"
#include "netengine.h"
#include "wirestream.h"

// The conversation with the current receiver; reset at start and at every
// receiver change. Touched only by the sender thread.
struct ExchangeState {
    ULONGLONG HelloPeriod;
    ULONGLONG FeedbackTimeout;
    ULONGLONG CapsFreshness;
    ULONG HelloCount; // HELLOs built since the reset, sent or not; the next one's HelloCount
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

// What handling a reply changed.
constexpr ULONG ExchangeTrimChanged = 1;
constexpr ULONG ExchangeLatencyReceived = 2;
constexpr ULONG ExchangeCapsChanged = 4;
constexpr ULONG ExchangeStatusReceived = 8;

class ReceiverExchange {
public:
    // STATUS_INTERNAL_ERROR, changing nothing, for an identity that cannot be announced.
    NTSTATUS Reset(const SenderIdentity& Identity, ULONGLONG Now);
    void SetIdentity(const SenderIdentity& Identity);

    // HELLO: brought forward (never postponed), and built when due into
    // the exchange's control buffer; returns its size, 0 when none is due.
    void HelloAt(ULONGLONG Time);
    ULONG BuildDueHello(ULONGLONG Now, const UCHAR** Datagram);
    ULONGLONG NextHelloTime() const { return m_State.NextHelloTime; }

    // One reply from the receiver; Wire is the wire stream the replies may
    // speak of. Returns the Exchange* bits of what changed.
    ULONG Process(const UCHAR* Data, ULONG Length, ULONGLONG Now, const WireStream& Wire);
    // A wire stream opened or closed: its latency report and STATUS are stale.
    void ForgetStreamReports();

    // The latency the audio side should report, in µs; false when the
    // receiver has said nothing that gives one.
    bool TargetLatencyUs(ULONG* Us) const;
    bool Online(ULONGLONG Now) const;
    const ExchangeState& State() const { return m_State; }

    ExchangeState m_State;
    UCHAR m_Control[TessMaxDatagramBytes]; // HELLO

private:
    ULONG HandleFeedback(const FeedbackRecord& Feedback, ULONGLONG Now, const WireStream& Wire);
    ULONG HandleCaps(const CapsRecord& Caps, ULONGLONG Now);
    ULONG HandleStatus(const StatusRecord& Status, const WireStream& Wire);
};

// OpenFormats, the formats the wave filter offers Windows, and the callback
// that tells it they changed. Under the formats lock.
class OfferedFormats {
public:
    void Initialize() { KeInitializeSpinLock(&m_Lock); }
    FormatMaps Read();
    void SetCallback(NET_FORMATS_CHANGED_CALLBACK* Callback, PVOID Context);
    // Clears the callback only while Context is the one registered, so a
    // listener going away cannot silence one that registered after it.
    void ClearCallback(PVOID Context);
    // Takes a CAPS; true when the formats changed (the change is then pending).
    bool Update(const CapsRecord& Caps);
    // Tells the wave filter of a pending change. Called at DISPATCH_LEVEL
    // with the stream queue's lock held, so never in the middle of a run.
    void DeliverPendingAtDpcLevel();

    KSPIN_LOCK m_Lock;
    FormatMaps m_OpenFormats;
    UCHAR m_FormatsChangedPending;
    NET_FORMATS_CHANGED_CALLBACK* m_Callback;
    PVOID m_Context;
};

// What other contexts hand to the sender thread: a configured receiver and
// an identity, each with its apply flag. Under the configuration lock.
class ConfigHandOver {
public:
    void Initialize() { KeInitializeSpinLock(&m_Lock); }
    void SetReceiver(const SOCKADDR_IN* Address, BOOLEAN Apply);
    void SetIdentity(const SenderIdentity& Identity, BOOLEAN Apply);
    // Sender thread: the receiver to apply, if one is present and marked;
    // the mark is taken either way.
    bool TakeReceiver(SOCKADDR_IN* Address);
    bool TakeIdentity(SenderIdentity* Identity);
    SenderIdentity Identity();
    // The configured receiver; false when there is none.
    bool Receiver(SOCKADDR_IN* Address);

    KSPIN_LOCK m_Lock;
    UCHAR m_ReceiverPresent;
    SOCKADDR_IN m_Receiver;
    UCHAR m_ReceiverApply;
    SenderIdentity m_Identity;
    UCHAR m_IdentityApply;
};
