#pragma once
// AudioRing: the bytes the WaveRT stream renders, on their way to the sender
// thread. One producer and one consumer, no lock: the producer fills what it
// reserved before it commits (publishes) the new write position, and the
// consumer reads the write position before it reads the bytes. Positions
// count the bytes ever written and read; the byte at position p lives at
// offset p mod Bytes.
#include <ntddk.h>

// A span of the ring, in up to two pieces: one that wraps at the end of the
// buffer continues at its start.
struct RingRegion {
    PUCHAR Part[2];
    ULONG Length[2];
};

class AudioRing {
public:
    static constexpr ULONG Bytes = 1048576;

    // The buffer (Bytes long) belongs to the caller.
    void Attach(PUCHAR Buffer) { m_Buffer = Buffer; }
    PUCHAR Detach();
    bool Attached() const { return m_Buffer != NULL; }
    // Both positions and the dropped count to 0; no producer or consumer may run.
    void Reset();

    // Producer. Reserve gives the Length bytes at the write position, or
    // fails and counts them dropped when they do not fit whole (a partial
    // write would cost the reader its frame alignment). Commit publishes them.
    bool Reserve(ULONG Length, RingRegion* Region);
    void Commit(ULONG Length);

    // Consumer. Read gives Length bytes at Position, which lies between the
    // read and the write position; Release consumes everything before Position.
    RingRegion Read(ULONGLONG Position, ULONG Length) const { return RegionAt(Position, Length); }
    void Release(ULONGLONG Position);

    ULONGLONG WritePosition() const { return static_cast<ULONGLONG>(ReadAcquire64(&m_Write)); }
    ULONGLONG ReadPosition() const { return static_cast<ULONGLONG>(ReadAcquire64(&m_Read)); }
    ULONGLONG DroppedBytes() const { return static_cast<ULONGLONG>(ReadNoFence64(&m_Dropped)); }

private:
    RingRegion RegionAt(ULONGLONG Position, ULONG Length) const;

    PUCHAR m_Buffer;
    volatile LONGLONG m_Write;   // written only by the producer
    volatile LONGLONG m_Read;    // written only by the consumer
    volatile LONGLONG m_Dropped; // bytes refused because the ring was full
};

// The copies in and out of a region; From NULL fills it with zeros.
void RingCopyIn(const RingRegion& Region, const void* From);
void RingCopyOut(const RingRegion& Region, void* To);
