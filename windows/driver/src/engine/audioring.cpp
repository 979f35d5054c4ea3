// The AudioRing's positions and its two-piece copies.
#include "audioring.h"

// Maps the ring's ever-growing byte positions onto its buffer and moves bytes through the one or
// two pieces of a region. Reserve checks free space against the read position and hands out a
// region at the write position. The producer fills that region with RingCopyIn, then Commit
// publishes it. The consumer takes regions from Read, copies them out with RingCopyOut, then
// Release returns the space.
PUCHAR AudioRing::Detach()
{
    PUCHAR buffer = m_Buffer;
    m_Buffer = NULL;
    return buffer;
}

void AudioRing::Reset()
{
    WriteRelease64(&m_Write, 0);
    WriteRelease64(&m_Read, 0);
    WriteNoFence64(&m_Dropped, 0);
}

RingRegion AudioRing::RegionAt(ULONGLONG Position, ULONG Length) const
{
    ULONG offset = static_cast<ULONG>(Position % Bytes);
    // For example, position 1048570 with length 10 gives offset 1048570, a first piece of 6 bytes
    // and a second piece of 4 bytes at the buffer's start.
    ULONG first = Bytes - offset;
    if (first > Length)
        first = Length;
    RingRegion region;
    region.Part[0] = m_Buffer + offset;
    region.Length[0] = first;
    // Part[1] is set even when Length[1] is 0, so copies over it move nothing.
    region.Part[1] = m_Buffer;
    region.Length[1] = Length - first;
    return region;
}

bool AudioRing::Reserve(ULONG Length, RingRegion* Region)
{
    LONGLONG write = ReadNoFence64(&m_Write);
    LONGLONG read = ReadAcquire64(&m_Read);
    // Write minus read is the number of bytes in use; a request that does not fit is refused
    // whole, so a later, smaller one may still fit.
    if (static_cast<ULONGLONG>(write - read) + Length > Bytes) {
        InterlockedAdd64(&m_Dropped, Length);
        return false;
    }
    *Region = RegionAt(static_cast<ULONGLONG>(write), Length);
    return true;
}

void AudioRing::Commit(ULONG Length)
{
    // The bytes are in place before the reader can see them.
    WriteRelease64(&m_Write, ReadNoFence64(&m_Write) + Length);
}

void AudioRing::Release(ULONGLONG Position)
{
    // The consumer is done with the bytes before the producer may reuse them.
    WriteRelease64(&m_Read, static_cast<LONGLONG>(Position));
}

void RingCopyIn(const RingRegion& Region, const void* From)
{
    const UCHAR* from = static_cast<const UCHAR*>(From);
    for (ULONG i = 0; i < 2; ++i) {
        if (from != NULL) {
            RtlCopyMemory(Region.Part[i], from, Region.Length[i]);
            from += Region.Length[i];
        } else {
            RtlZeroMemory(Region.Part[i], Region.Length[i]);
        }
    }
}

void RingCopyOut(const RingRegion& Region, void* To)
{
    UCHAR* to = static_cast<UCHAR*>(To);
    for (ULONG i = 0; i < 2; ++i) {
        RtlCopyMemory(to, Region.Part[i], Region.Length[i]);
        to += Region.Length[i];
    }
}
