#pragma once
// The stream queue: the WaveRT stream's runs, from NetStreamBegin to
// NetStreamEnd, waiting for the sender thread to send them. Its lock also
// guards the reference each record holds on its stream.
#include <ntddk.h>

#include "netengine.h"
#include "wire.h"

constexpr ULONG NetStreamQueueSlots = 4;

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

class AudioRing;

class StreamQueue {
public:
    void Initialize();
    void Reset();

    // Queues a run; waits up to 200 ms at a time while the queue is full.
    // False when it stayed full. PASSIVE_LEVEL.
    bool Push(const StreamRecord& Record);
    // Ends the runs of Stream with the ring's write position as their end;
    // true when one was found. After this the sender no longer calls into Stream.
    bool End(INetStream* Stream, const AudioRing& Ring, ULONGLONG FinalPosition, ULONGLONG* RingEnd);

    // Sender thread. The head record stays put until PopHead (only this
    // thread removes it); its ended flag and ring end are read together.
    StreamRecord* Head(bool* Ended, ULONGLONG* RingEnd);
    void PopHead();
    // Where the record's stream stands, in frames since its run began.
    ULONGLONG Position(const StreamRecord* Record);

    // Runs Action under the queue's lock when no run is queued.
    template <class F>
    void WhenEmpty(F Action)
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        if (m_Count == 0)
            Action();
        KeReleaseSpinLock(&m_Lock, irql);
    }

    ULONG Count();
    bool Holds(const INetStream* Stream);

    KSPIN_LOCK m_Lock;
    KEVENT m_NotFullEvent; // notification; signalled while a slot is free
    StreamRecord m_Records[NetStreamQueueSlots];
    ULONG m_Head;
    ULONG m_Count;
};
