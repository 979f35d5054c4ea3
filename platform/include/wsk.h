/*
 * Declares Winsock Kernel for a kernel-mode client of datagram sockets. A client registers with
 * WskRegister, captures the provider NPI with WskCaptureProviderNPI, and creates sockets through
 * the provider dispatch's WskSocket; a datagram socket's Dispatch then gives the bind, send,
 * receive and release functions. Each operation takes an IRP through which it completes
 * asynchronously. Arriving datagrams reach the client's WskReceiveFromEvent once
 * SO_WSK_EVENT_CALLBACK enables it. Teardown reverses the order: close every socket, call
 * WskReleaseProviderNPI, then WskDeregister.
 */
#pragma once
// Winsock Kernel: registration of a client, the provider's dispatch, and
// datagram sockets with asynchronous (IRP-completed) operations and a
// receive-from event callback.
#include <ntdef.h>
#include <ntstatus.h>
#include <wdm.h>
#include <ws2def.h>

#define WSKAPI NTAPI

// Major in the high byte, minor in the low byte: MAKE_WSK_VERSION(1, 0) is 0x0100, and the two
// extractors undo it.
#define MAKE_WSK_VERSION(Mj, Mn) ((USHORT)((Mj) << 8) | (USHORT)((Mn) & 0xff))
#define WSK_MAJOR_VERSION(V) ((UCHAR)(((V) >> 8) & 0xff))
#define WSK_MINOR_VERSION(V) ((UCHAR)((V) & 0xff))
#define WSK_FIRST_VERSION MAKE_WSK_VERSION(1, 0)

// Timeouts of WskCaptureProviderNPI, in milliseconds.
#define WSK_NO_WAIT 0
// All ones in 32 bits; any other nonzero value is a wait in milliseconds.
#define WSK_INFINITE_WAIT 0xffffffff

// Socket categories (WskSocket's Flags).
#define WSK_FLAG_BASIC_SOCKET      0x00000000
// The category decides which dispatch tables WskSocket's Dispatch argument and the socket's
// Dispatch point at.
#define WSK_FLAG_LISTEN_SOCKET     0x00000001
#define WSK_FLAG_CONNECTION_SOCKET 0x00000002
#define WSK_FLAG_DATAGRAM_SOCKET   0x00000004
#define WSK_FLAG_STREAM_SOCKET     0x00000008

// Flags of event callbacks.
#define WSK_FLAG_AT_DISPATCH_LEVEL 0x00000008

// Event callbacks a client can enable or disable.
#define WSK_EVENT_RECEIVE_FROM 0x00000100
// ORed with an event bit in EventMask to turn that callback off again.
#define WSK_EVENT_DISABLE      0x80000000

// Socket options and control codes of Winsock Kernel itself.
#define SO_WSK_SECURITY       0x4001
// Set through WskControlSocket with WskSetOption, taking a WSK_EVENT_CALLBACK_CONTROL as input.
#define SO_WSK_EVENT_CALLBACK 0x4002
// Fixes a datagram socket's destination, so later sends may pass a NULL RemoteAddress.
#define SIO_WSK_SET_REMOTE_ADDRESS 0x8F000001

typedef GUID NPIID, *PNPIID;
typedef const NPIID* PCNPIID;
// The value NpiId points at in WSK_EVENT_CALLBACK_CONTROL.
extern const NPIID NPI_WSK_INTERFACE_ID;

struct _EPROCESS;
typedef struct _EPROCESS* PEPROCESS;
typedef PVOID PSECURITY_DESCRIPTOR;

// A client's registration; its contents belong to Winsock Kernel.
typedef struct _WSK_REGISTRATION {
    // The caller allocates the registration; it must stay valid and in place from WskRegister
    // until WskDeregister returns.
    ULONGLONG ReservedRegistrationState;
    PVOID ReservedRegistrationContext;
    KSPIN_LOCK ReservedRegistrationLock;
} WSK_REGISTRATION, *PWSK_REGISTRATION;

typedef VOID WSK_CLIENT, *PWSK_CLIENT;

// Describes Length bytes starting Offset bytes into the first MDL, continuing through the MDLs
// chained after it.
typedef struct _WSK_BUF {
    PMDL Mdl;
    ULONG Offset; // into the first MDL
    SIZE_T Length;
} WSK_BUF, *PWSK_BUF;

typedef struct _WSK_SOCKET {
    // Points at the provider's table for the socket's category; for a datagram socket it is a
    // WSK_PROVIDER_DATAGRAM_DISPATCH.
    const VOID* Dispatch;
} WSK_SOCKET, *PWSK_SOCKET;

typedef struct _WSK_DATAGRAM_INDICATION {
    // One event may deliver several datagrams chained through Next, ending with NULL.
    struct _WSK_DATAGRAM_INDICATION* Next;
    WSK_BUF Buffer;
    PCMSGHDR ControlInfo;
    ULONG ControlInfoLength;
    // The sender's address; like the buffer it stays valid only while the indication is held.
    PSOCKADDR RemoteAddress;
} WSK_DATAGRAM_INDICATION, *PWSK_DATAGRAM_INDICATION;

// WskControlMax only bounds the valid request types.
typedef enum {
    WskSetOption,
    WskGetOption,
    WskIoctl,
    WskControlMax
} WSK_CONTROL_SOCKET_TYPE, *PWSK_CONTROL_SOCKET_TYPE;

// Input of SO_WSK_EVENT_CALLBACK.
typedef struct _WSK_EVENT_CALLBACK_CONTROL {
    PNPIID NpiId;
    ULONG EventMask;
} WSK_EVENT_CALLBACK_CONTROL, *PWSK_EVENT_CALLBACK_CONTROL;
// An 8-byte pointer, a 4-byte mask and 4 bytes of padding make 16 bytes.
static_assert(sizeof(WSK_EVENT_CALLBACK_CONTROL) == 16);

// ---------------------------------------------------------------------------
// The client's callbacks
// ---------------------------------------------------------------------------

typedef NTSTATUS(WSKAPI* PFN_WSK_CLIENT_EVENT)(PVOID ClientContext, ULONG EventType, PVOID Information,
                                               SIZE_T InformationLength);

typedef struct _WSK_CLIENT_DISPATCH {
    USHORT Version;
    USHORT Reserved;
    PFN_WSK_CLIENT_EVENT WskClientEvent;
} WSK_CLIENT_DISPATCH, *PWSK_CLIENT_DISPATCH;

// Passed to WskRegister; ClientContext is handed back as the first argument of WskClientEvent.
typedef struct _WSK_CLIENT_NPI {
    PVOID ClientContext;
    const WSK_CLIENT_DISPATCH* Dispatch;
} WSK_CLIENT_NPI, *PWSK_CLIENT_NPI;

// DataIndication NULL: the socket no longer works and should be closed.
// Returning STATUS_SUCCESS means the client kept nothing of the list.
typedef NTSTATUS(WSKAPI* PFN_WSK_RECEIVE_FROM_EVENT)(PVOID SocketContext, ULONG Flags,
                                                     PWSK_DATAGRAM_INDICATION DataIndication);

// Passed as WskSocket's Dispatch for a datagram socket, and must stay valid while the socket is
// open.
typedef struct _WSK_CLIENT_DATAGRAM_DISPATCH {
    PFN_WSK_RECEIVE_FROM_EVENT WskReceiveFromEvent;
} WSK_CLIENT_DATAGRAM_DISPATCH, *PWSK_CLIENT_DATAGRAM_DISPATCH;

struct _WSK_CLIENT_CONNECTION_DISPATCH;
typedef struct _WSK_CLIENT_CONNECTION_DISPATCH WSK_CLIENT_CONNECTION_DISPATCH;

// ---------------------------------------------------------------------------
// The provider's dispatch
// ---------------------------------------------------------------------------

typedef NTSTATUS(WSKAPI* PFN_WSK_SOCKET)(PWSK_CLIENT Client, ADDRESS_FAMILY AddressFamily, USHORT SocketType,
                                         ULONG Protocol, ULONG Flags, PVOID SocketContext, const VOID* Dispatch,
                                         PEPROCESS OwningProcess, PETHREAD OwningThread,
                                         PSECURITY_DESCRIPTOR SecurityDescriptor, PIRP Irp);
typedef NTSTATUS(WSKAPI* PFN_WSK_SOCKET_CONNECT)(PWSK_CLIENT Client, USHORT SocketType, ULONG Protocol,
                                                 PSOCKADDR LocalAddress, PSOCKADDR RemoteAddress, ULONG Flags,
                                                 PVOID SocketContext,
                                                 const WSK_CLIENT_CONNECTION_DISPATCH* Dispatch,
                                                 PEPROCESS OwningProcess, PETHREAD OwningThread,
                                                 PSECURITY_DESCRIPTOR SecurityDescriptor, PIRP Irp);
typedef NTSTATUS(WSKAPI* PFN_WSK_CONTROL_CLIENT)(PWSK_CLIENT Client, ULONG ControlCode, SIZE_T InputSize,
                                                 PVOID InputBuffer, SIZE_T OutputSize, PVOID OutputBuffer,
                                                 SIZE_T* OutputSizeReturned, PIRP Irp);

typedef struct _WSK_PROVIDER_DISPATCH {
    USHORT Version;
    USHORT Reserved;
    // Creation completes through the IRP; the new socket is not usable before that completion.
    PFN_WSK_SOCKET WskSocket;
    PFN_WSK_SOCKET_CONNECT WskSocketConnect;
    PFN_WSK_CONTROL_CLIENT WskControlClient;
} WSK_PROVIDER_DISPATCH, *PWSK_PROVIDER_DISPATCH;

typedef struct _WSK_PROVIDER_NPI {
    // Passed as the first argument of each provider dispatch function.
    PWSK_CLIENT Client;
    const WSK_PROVIDER_DISPATCH* Dispatch;
} WSK_PROVIDER_NPI, *PWSK_PROVIDER_NPI;

typedef NTSTATUS(WSKAPI* PFN_WSK_CONTROL_SOCKET)(PWSK_SOCKET Socket, WSK_CONTROL_SOCKET_TYPE RequestType,
                                                 ULONG ControlCode, ULONG Level, SIZE_T InputSize,
                                                 PVOID InputBuffer, SIZE_T OutputSize, PVOID OutputBuffer,
                                                 SIZE_T* OutputSizeReturned, PIRP Irp);
// The socket pointer must not be used after the close completes.
typedef NTSTATUS(WSKAPI* PFN_WSK_CLOSE_SOCKET)(PWSK_SOCKET Socket, PIRP Irp);
typedef NTSTATUS(WSKAPI* PFN_WSK_BIND)(PWSK_SOCKET Socket, PSOCKADDR LocalAddress, ULONG Flags, PIRP Irp);
typedef NTSTATUS(WSKAPI* PFN_WSK_SEND_TO)(PWSK_SOCKET Socket, PWSK_BUF Buffer, ULONG Flags,
                                          PSOCKADDR RemoteAddress, ULONG ControlInfoLength, PCMSGHDR ControlInfo,
                                          PIRP Irp);
typedef NTSTATUS(WSKAPI* PFN_WSK_RECEIVE_FROM)(PWSK_SOCKET Socket, PWSK_BUF Buffer, ULONG Flags,
                                               PSOCKADDR RemoteAddress, PULONG ControlLength,
                                               PCMSGHDR ControlInfo, PULONG ControlFlags, PIRP Irp);
// Returns to the provider an indication list the client kept by not returning STATUS_SUCCESS from
// its receive event.
typedef NTSTATUS(WSKAPI* PFN_WSK_RELEASE_DATAGRAM_INDICATION_LIST)(PWSK_SOCKET Socket,
                                                                   PWSK_DATAGRAM_INDICATION DatagramIndication);
typedef NTSTATUS(WSKAPI* PFN_WSK_GET_LOCAL_ADDRESS)(PWSK_SOCKET Socket, PSOCKADDR LocalAddress, PIRP Irp);

typedef struct _WSK_PROVIDER_BASIC_DISPATCH {
    PFN_WSK_CONTROL_SOCKET WskControlSocket;
    PFN_WSK_CLOSE_SOCKET WskCloseSocket;
} WSK_PROVIDER_BASIC_DISPATCH, *PWSK_PROVIDER_BASIC_DISPATCH;

typedef struct _WSK_PROVIDER_DATAGRAM_DISPATCH {
    // Basic comes first, so a datagram table also serves where the basic table is expected.
    WSK_PROVIDER_BASIC_DISPATCH Basic;
    PFN_WSK_BIND WskBind;
    PFN_WSK_SEND_TO WskSendTo;
    PFN_WSK_RECEIVE_FROM WskReceiveFrom;
    PFN_WSK_RELEASE_DATAGRAM_INDICATION_LIST WskRelease;
    PFN_WSK_GET_LOCAL_ADDRESS WskGetLocalAddress;
} WSK_PROVIDER_DATAGRAM_DISPATCH, *PWSK_PROVIDER_DATAGRAM_DISPATCH;

// ---------------------------------------------------------------------------
// Registration (passive level)
// ---------------------------------------------------------------------------

NTSTATUS WSKAPI WskRegister(PWSK_CLIENT_NPI WskClientNpi, PWSK_REGISTRATION WskRegistration);
// Waits until every captured provider NPI has been released and every socket
// of the registration has been closed.
VOID WSKAPI WskDeregister(PWSK_REGISTRATION WskRegistration);
// WaitTimeout in milliseconds (WSK_NO_WAIT, WSK_INFINITE_WAIT or a count).
// STATUS_NOINTERFACE when the provider is not attached in time,
// STATUS_DEVICE_NOT_READY once deregistration has begun.
NTSTATUS WSKAPI WskCaptureProviderNPI(PWSK_REGISTRATION WskRegistration, ULONG WaitTimeout,
                                      PWSK_PROVIDER_NPI WskProviderNpi);
// Matches each successful WskCaptureProviderNPI; the captured Client and Dispatch are not used
// after it.
VOID WSKAPI WskReleaseProviderNPI(PWSK_REGISTRATION WskRegistration);
