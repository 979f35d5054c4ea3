#pragma once
// The DNS-SD client of dnsapi: browsing for service instances and resolving
// one, over multicast DNS. Names are wide strings; callbacks arrive on the
// client's own threads, never on the caller's.
#include <ntdef.h>

#ifndef BOOL_DEFINED
#define BOOL_DEFINED
typedef int BOOL;
typedef BOOL* PBOOL;
#endif

typedef LONG DNS_STATUS;
typedef DWORD IP4_ADDRESS; // network byte order

typedef union {
    ULONGLONG IP6Qword[2]; // 64-bit Windows only: it aligns the address to 8
    DWORD IP6Dword[4];
    WORD IP6Word[8];
    BYTE IP6Byte[16];
} IP6_ADDRESS;

#define DNS_QUERY_REQUEST_VERSION1 0x1

#define DNS_REQUEST_PENDING 9506L
#define DNS_ERROR_RCODE_NAME_ERROR 9003L

#define DNS_TYPE_A 0x0001
#define DNS_TYPE_PTR 0x000c
#define DNS_TYPE_TXT 0x0010
#define DNS_TYPE_AAAA 0x001c
#define DNS_TYPE_SRV 0x0021

typedef struct {
    DWORD Section : 2;
    DWORD Delete : 1;
    DWORD CharSet : 2;
    DWORD Unused : 3;
    DWORD Reserved : 24;
} DNS_RECORD_FLAGS;

typedef struct {
    IP4_ADDRESS IpAddress;
} DNS_A_DATA;

typedef struct {
    IP6_ADDRESS Ip6Address;
} DNS_AAAA_DATA;

typedef struct {
    PWSTR pNameHost;
} DNS_PTR_DATAW;

typedef struct {
    DWORD dwStringCount;
    PWSTR pStringArray[1]; // dwStringCount entries
} DNS_TXT_DATAW;

typedef struct {
    PWSTR pNameTarget;
    WORD wPriority;
    WORD wWeight;
    WORD wPort;
    WORD Pad;
} DNS_SRV_DATAW;

// Transaction-key and -signature records: the largest kinds of data, so
// they give every record its size.
typedef struct {
    PWSTR pNameAlgorithm;
    PBYTE pAlgorithmPacket;
    PBYTE pKey;
    PBYTE pOtherData;
    DWORD dwCreateTime;
    DWORD dwExpireTime;
    WORD wMode;
    WORD wError;
    WORD wKeyLength;
    WORD wOtherLength;
    UCHAR cAlgNameLength;
    BOOL bPacketPointers;
} DNS_TKEY_DATAW;

typedef struct {
    PWSTR pNameAlgorithm;
    PBYTE pAlgorithmPacket;
    PBYTE pSignature;
    PBYTE pOtherData;
    LONGLONG i64CreateTime;
    WORD wFudgeTime;
    WORD wOriginalXid;
    WORD wError;
    WORD wSigLength;
    WORD wOtherLength;
    UCHAR cAlgNameLength;
    BOOL bPacketPointers;
} DNS_TSIG_DATAW;

typedef struct _DnsRecordW {
    struct _DnsRecordW* pNext;
    PWSTR pName;
    WORD wType;
    WORD wDataLength;
    union {
        DWORD DW;
        DNS_RECORD_FLAGS S;
    } Flags;
    DWORD dwTtl;
    DWORD dwReserved;
    union {
        DNS_A_DATA A;
        DNS_AAAA_DATA AAAA;
        DNS_PTR_DATAW PTR, Ptr;
        DNS_TXT_DATAW TXT, Txt;
        DNS_SRV_DATAW SRV, Srv;
        DNS_TKEY_DATAW TKEY, Tkey;
        DNS_TSIG_DATAW TSIG, Tsig;
        PBYTE pDataPtr;
    } Data;
} DNS_RECORDW, *PDNS_RECORDW;
static_assert(sizeof(DNS_RECORDW) == 88);

typedef DNS_RECORDW DNS_RECORD;
typedef PDNS_RECORDW PDNS_RECORD;

typedef enum {
    DnsFreeFlat = 0,
    DnsFreeRecordList,
    DnsFreeParsedMessageFields
} DNS_FREE_TYPE;

// Frees what the client returned: one block (DnsFreeFlat), or a whole record
// list with everything its records point at (DnsFreeRecordList).
VOID WINAPI DnsFree(PVOID pData, DNS_FREE_TYPE FreeType);
#define DnsRecordListFree(p, t) DnsFree((p), DnsFreeRecordList)

typedef struct _DNS_SERVICE_CANCEL {
    PVOID reserved;
} DNS_SERVICE_CANCEL, *PDNS_SERVICE_CANCEL;

typedef struct _DNS_SERVICE_INSTANCE {
    PWSTR pszInstanceName;
    PWSTR pszHostName;
    IP4_ADDRESS* ip4Address;
    IP6_ADDRESS* ip6Address;
    WORD wPort;
    WORD wPriority;
    WORD wWeight;
    DWORD dwPropertyCount;
    PWSTR* keys;
    PWSTR* values; // a key without "=" has a null value
    DWORD dwInterfaceIndex;
} DNS_SERVICE_INSTANCE, *PDNS_SERVICE_INSTANCE;

// Called for every change seen while browsing: Status 0 with the records
// (PTR records naming instances; a TTL of 0 says the instance left), or a
// final non-zero Status (ERROR_CANCELLED after DnsServiceBrowseCancel) with
// none. The callee owns a non-null list and frees it with DnsFree.
typedef VOID WINAPI DNS_SERVICE_BROWSE_CALLBACK(DWORD Status, PVOID pQueryContext, PDNS_RECORD pDnsRecord);
typedef DNS_SERVICE_BROWSE_CALLBACK* PDNS_SERVICE_BROWSE_CALLBACK;

typedef struct _DNS_SERVICE_BROWSE_REQUEST {
    ULONG Version; // DNS_QUERY_REQUEST_VERSION1
    ULONG InterfaceIndex; // 0: every interface the machine uses for mDNS
    PCWSTR QueryName; // "_service._proto.domain"
    PDNS_SERVICE_BROWSE_CALLBACK pBrowseCallback;
    PVOID pQueryContext;
} DNS_SERVICE_BROWSE_REQUEST, *PDNS_SERVICE_BROWSE_REQUEST;

// Called exactly once per resolution that returned DNS_REQUEST_PENDING: with
// 0 and the instance, with an error, or with ERROR_CANCELLED after
// DnsServiceResolveCancel. The callee frees a non-null instance with
// DnsServiceFreeInstance.
typedef VOID WINAPI DNS_SERVICE_RESOLVE_COMPLETE(DWORD Status, PVOID pQueryContext, PDNS_SERVICE_INSTANCE pInstance);
typedef DNS_SERVICE_RESOLVE_COMPLETE* PDNS_SERVICE_RESOLVE_COMPLETE;

typedef struct _DNS_SERVICE_RESOLVE_REQUEST {
    ULONG Version; // DNS_QUERY_REQUEST_VERSION1
    ULONG InterfaceIndex;
    PWSTR QueryName; // "instance._service._proto.domain"
    PDNS_SERVICE_RESOLVE_COMPLETE pResolveCompletionCallback;
    PVOID pQueryContext;
} DNS_SERVICE_RESOLVE_REQUEST, *PDNS_SERVICE_RESOLVE_REQUEST;

// Both return DNS_REQUEST_PENDING when the request runs (its callback will
// come), or an error and no callback (ERROR_INVALID_PARAMETER for a request
// that is not well formed, or a browse for a name that is not a service
// type). A resolution of a name that no instance can have completes at once
// with DNS_ERROR_RCODE_NAME_ERROR. pCancel is required and is filled with
// the handle for the cancel call.
DNS_STATUS WINAPI DnsServiceBrowse(PDNS_SERVICE_BROWSE_REQUEST pRequest, PDNS_SERVICE_CANCEL pCancel);
DNS_STATUS WINAPI DnsServiceBrowseCancel(PDNS_SERVICE_CANCEL pCancelHandle);
DNS_STATUS WINAPI DnsServiceResolve(PDNS_SERVICE_RESOLVE_REQUEST pRequest, PDNS_SERVICE_CANCEL pCancel);
DNS_STATUS WINAPI DnsServiceResolveCancel(PDNS_SERVICE_CANCEL pCancelHandle);
VOID WINAPI DnsServiceFreeInstance(PDNS_SERVICE_INSTANCE pInstance);
