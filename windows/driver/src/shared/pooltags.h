#pragma once
// The driver's pool tags, as they lie in memory.
#include <ntddk.h>

constexpr ULONG PoolTag(char A, char B, char C, char D)
{
    return ULONG(UCHAR(A)) | ULONG(UCHAR(B)) << 8 | ULONG(UCHAR(C)) << 16 | ULONG(UCHAR(D)) << 24;
}

// Everything the network sender engine and its configuration allocate.
constexpr ULONG NET_POOL_TAG = PoolTag('T', 's', 'N', 't');

// The adapter frame: the registry path copy, the adapter object and its
// subdevice cache.
constexpr ULONG ADAPTER_POOL_TAG = PoolTag('S', 'y', 'A', 'u');
