/*
 * Builds the record and instance blocks handed to callers, each as one zeroed calloc allocation.
 * The struct sits at the front, followed by any pointer arrays, then the wide strings it points
 * at, copied with their terminators. Because nothing inside is allocated separately,
 * DnsServiceFreeInstance releases a block with a single std::free, and DnsFree walks pNext to free
 * each record of a list.
 */
#include "records.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace standin::mdns {

namespace {

constexpr size_t AlignUp(size_t n, size_t a)
{
    // Rounds n up to a multiple of a: AlignUp(13, 8) is 16.
    return (n + a - 1) / a * a;
}

size_t Bytes(const std::wstring& s)
{
    // Counts the terminating NUL too, so "ab" takes three WCHARs.
    return (s.size() + 1) * sizeof(WCHAR);
}

// Copies a string into the block at At and advances it.
PWSTR Put(uint8_t*& At, const std::wstring& s)
{
    auto* Out = reinterpret_cast<PWSTR>(At);
    std::memcpy(At, s.c_str(), Bytes(s));
    At += Bytes(s);
    return Out;
}

} // namespace

PDNS_RECORD NewPtrRecord(const std::wstring& Name, const std::wstring& Target, DWORD Ttl)
{
    const size_t Head = AlignUp(sizeof(DNS_RECORDW), alignof(DNS_RECORDW));
    // calloc zeroes the block, so pNext and every field not set below start out null or zero.
    auto* Block = static_cast<uint8_t*>(std::calloc(1, Head + Bytes(Name) + Bytes(Target)));
    if (!Block)
        return nullptr;
    auto* R = new (Block) DNS_RECORDW{};
    uint8_t* At = Block + Head;
    R->pName = Put(At, Name);
    R->wType = DNS_TYPE_PTR;
    R->wDataLength = sizeof(DNS_PTR_DATAW);
    R->Flags.S.Section = 1; // answer
    R->dwTtl = Ttl;
    R->Data.PTR.pNameHost = Put(At, Target);
    return R;
}

PDNS_SERVICE_INSTANCE NewInstance(const InstanceData& D)
{
    const size_t N = D.Properties.size();
    // Each section before the pointer arrays is rounded up to 8 bytes, so keys and values land
    // aligned. With N properties, values begins N pointers after keys.
    size_t Size = AlignUp(sizeof(DNS_SERVICE_INSTANCE), 8);
    const size_t Ip4At = Size;
    if (D.Ip4)
        Size += AlignUp(sizeof(IP4_ADDRESS), 8);
    const size_t KeysAt = Size;
    Size += 2 * N * sizeof(PWSTR);
    const size_t TextAt = Size;
    Size += Bytes(D.InstanceName) + Bytes(D.HostName);
    for (const auto& [K, V] : D.Properties)
        Size += Bytes(K) + (V ? Bytes(*V) : 0);

    auto* Block = static_cast<uint8_t*>(std::calloc(1, Size));
    if (!Block)
        return nullptr;
    auto* I = new (Block) DNS_SERVICE_INSTANCE{};
    uint8_t* At = Block + TextAt;
    I->pszInstanceName = Put(At, D.InstanceName);
    I->pszHostName = Put(At, D.HostName);
    if (D.Ip4) {
        I->ip4Address = reinterpret_cast<IP4_ADDRESS*>(Block + Ip4At);
        *I->ip4Address = *D.Ip4;
    }
    I->wPort = D.Port;
    I->dwPropertyCount = DWORD(N);
    I->keys = reinterpret_cast<PWSTR*>(Block + KeysAt);
    I->values = I->keys + N;
    for (size_t k = 0; k < N; ++k) {
        I->keys[k] = Put(At, D.Properties[k].first);
        // A key with no value gets a null value pointer.
        I->values[k] = D.Properties[k].second ? Put(At, *D.Properties[k].second) : nullptr;
    }
    I->dwInterfaceIndex = D.InterfaceIndex;
    return I;
}

} // namespace standin::mdns

using namespace standin::mdns;

VOID WINAPI DnsFree(PVOID pData, DNS_FREE_TYPE FreeType)
{
    if (FreeType == DnsFreeRecordList) {
        auto* R = static_cast<PDNS_RECORD>(pData);
        while (R) {
            auto* Next = R->pNext;
            std::free(R);
            R = Next;
        }
        return;
    }
    std::free(pData);
}

VOID WINAPI DnsServiceFreeInstance(PDNS_SERVICE_INSTANCE pInstance)
{
    std::free(pInstance);
}
