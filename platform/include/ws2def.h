#pragma once
// Socket address families, types, protocols and addresses, with Windows'
// numbers and layouts. Addresses and ports are in network byte order.
#include <inaddr.h>
#include <ntdef.h>
#include <ntstatus.h>

typedef USHORT ADDRESS_FAMILY;

#define AF_UNSPEC 0
#define AF_INET   2
#define AF_INET6  23

#define SOCK_STREAM 1
#define SOCK_DGRAM  2
#define SOCK_RAW    3

typedef enum {
    IPPROTO_IP = 0,
    IPPROTO_ICMP = 1,
    IPPROTO_TCP = 6,
    IPPROTO_UDP = 17,
    IPPROTO_IPV6 = 41,
    IPPROTO_RAW = 255,
} IPPROTO, *PIPPROTO;

// Option levels and options.
#define SOL_SOCKET 0xffff
#define SO_REUSEADDR 0x0004
#define SO_BROADCAST 0x0020
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define IP_TOS 3
#define IP_TTL 4

// Flags a receive indication may carry.
#define MSG_TRUNC  0x0100
#define MSG_CTRUNC 0x0200
#define MSG_BCAST  0x0400
#define MSG_MCAST  0x0800

#define INADDR_ANY       ((ULONG)0x00000000)
#define INADDR_LOOPBACK  0x7f000001
#define INADDR_BROADCAST ((ULONG)0xffffffff)
#define INADDR_NONE      0xffffffff

typedef struct sockaddr {
    ADDRESS_FAMILY sa_family;
    CHAR sa_data[14];
} SOCKADDR, *PSOCKADDR;
typedef const SOCKADDR* PCSOCKADDR;
static_assert(sizeof(SOCKADDR) == 16);

typedef struct sockaddr_in {
    ADDRESS_FAMILY sin_family;
    USHORT sin_port; // network byte order
    IN_ADDR sin_addr;
    CHAR sin_zero[8];
} SOCKADDR_IN, *PSOCKADDR_IN;
typedef const SOCKADDR_IN* PCSOCKADDR_IN;
static_assert(sizeof(SOCKADDR_IN) == 16);
static_assert(offsetof(SOCKADDR_IN, sin_port) == 2);
static_assert(offsetof(SOCKADDR_IN, sin_addr) == 4);

#define SS_MAXSIZE 128
typedef struct sockaddr_storage {
    ADDRESS_FAMILY ss_family;
    CHAR __ss_pad1[6];
    LONGLONG __ss_align;
    CHAR __ss_pad2[112];
} SOCKADDR_STORAGE, *PSOCKADDR_STORAGE;
static_assert(sizeof(SOCKADDR_STORAGE) == SS_MAXSIZE);

// Header of one control-data object of a datagram (ancillary data).
typedef struct _WSACMSGHDR {
    SIZE_T cmsg_len;
    INT cmsg_level;
    INT cmsg_type;
    // followed by the data
} WSACMSGHDR, *PWSACMSGHDR, *LPWSACMSGHDR;
typedef WSACMSGHDR CMSGHDR, *PCMSGHDR;
static_assert(sizeof(WSACMSGHDR) == 16);
