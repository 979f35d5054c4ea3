// The queue of stream runs between the WaveRT stream and the sender thread.
#include "audioring.h"
#include "streamqueue.h"

// The negative value makes each wait relative; in 100 ns units, 2,000,000 is the 200 ms that Push
// waits at a time.
constexpr LONGLONG NetQueueWait = -2000000; // 200 ms, relative

void StreamQueue::Initialize()
{
    KeInitializeSpinLock(&m_Lock);
    // The event starts signalled because an empty queue has every slot free. It is a notification
    // event, so every waiting Push wakes, and each one checks the count again under the lock.
    KeInitializeEvent(&m_NotFullEvent, NotificationEvent, TRUE);
}

void StreamQueue::Reset()
{
    // Zeroing the records also drops every stream pointer they held. The event is set because all
    // slots are free again.
    RtlZeroMemory(m_Records, sizeof(m_Records));
    m_Head = 0;
    m_Count = 0;
    KeSetEvent(&m_NotFullEvent, IO_NO_INCREMENT, FALSE);
}

bool StreamQueue::Push(const StreamRecord& Record)
{
    PAGED_CODE();

    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // The spin lock cannot be held across the wait, so it is released and taken again. The loop
    // checks the count again because another pusher may have taken the freed slot first.
    while (m_Count == NetStreamQueueSlots) {
        KeReleaseSpinLock(&m_Lock, irql);
        LARGE_INTEGER timeout;
        timeout.QuadPart = NetQueueWait;
        if (KeWaitForSingleObject(&m_NotFullEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
            return false;
        KeAcquireSpinLock(&m_Lock, &irql);
    }
    // The tail slot wraps around: with m_Head 3 and m_Count 2, the record goes into slot (3 + 2) %
    // 4 = 1.
    m_Records[(m_Head + m_Count) % NetStreamQueueSlots] = Record;
    m_Count++;
    // The event is cleared only when the last slot fills, so it stays signalled whenever a slot is
    // free.
    if (m_Count == NetStreamQueueSlots)
        KeClearEvent(&m_NotFullEvent);
    KeReleaseSpinLock(&m_Lock, irql);
    return true;
}

bool StreamQueue::End(INetStream* Stream, const AudioRing& Ring, ULONGLONG FinalPosition, ULONGLONG* RingEnd)
{
    bool found = false;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // The write position is read under the queue lock, so the ring end stored here is the one Head
    // later reports together with the Ended flag.
    ULONGLONG write = Ring.WritePosition();
    for (ULONG i = 0; i < m_Count; ++i) {
        StreamRecord* record = &m_Records[(m_Head + i) % NetStreamQueueSlots];
        // Every matching run that has not ended is closed, not just the first one. Clearing Stream
        // makes Position fall back to FinalPosition from then on.
        if (record->Stream == Stream && !record->Ended) {
            record->Ended = 1;
            record->RingEnd = write;
            record->FinalPosition = FinalPosition;
            record->Stream = NULL;
            found = true;
        }
    }
    KeReleaseSpinLock(&m_Lock, irql);
    *RingEnd = write;
    return found;
}

StreamRecord* StreamQueue::Head(bool* Ended, ULONGLONG* RingEnd)
{
    StreamRecord* record = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (m_Count != 0) {
        // The flag and the ring end are copied under the lock, so the caller gets a matching pair
        // even if End runs right after.
        record = &m_Records[m_Head];
        *Ended = record->Ended != 0;
        *RingEnd = record->RingEnd;
    }
    KeReleaseSpinLock(&m_Lock, irql);
    return record;
}

void StreamQueue::PopHead()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // Precondition: at least one record is queued. This is the only place the head advances.
    m_Head = (m_Head + 1) % NetStreamQueueSlots;
    m_Count--;
    // One slot is now free, so Push waiters are released.
    KeSetEvent(&m_NotFullEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_Lock, irql);
}

ULONGLONG StreamQueue::Position(const StreamRecord* Record)
{
    // The stream's own lock is taken inside this one.
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // Holding the queue lock across FramesSinceBegin keeps End from clearing Stream during the
    // call. Once End returns, the stream is not called again.
    ULONGLONG position = Record->Stream != NULL ? Record->Stream->FramesSinceBegin() : Record->FinalPosition;
    KeReleaseSpinLock(&m_Lock, irql);
    return position;
}

ULONG StreamQueue::Count()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    ULONG count = m_Count;
    KeReleaseSpinLock(&m_Lock, irql);
    return count;
}

bool StreamQueue::Holds(const INetStream* Stream)
{
    bool found = false;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    for (ULONG i = 0; i < m_Count; ++i)
        found |= m_Records[(m_Head + i) % NetStreamQueueSlots].Stream == Stream;
    KeReleaseSpinLock(&m_Lock, irql);
    return found;
}
