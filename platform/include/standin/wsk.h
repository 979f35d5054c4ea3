#pragma once
// Test and host controls of the Winsock Kernel stand-in (not part of
// Windows): fault injection for every step a client takes, held and failed
// send completions, a broken-socket indication, and counters.
//
// Sends normally leave at once on the caller's thread: the datagram goes to
// the Linux socket and the IRP completes in the caller's context before
// WskSendTo returns (WskSendTo then returns the final status). A held send
// returns STATUS_PENDING and completes later, on the thread that releases or
// cancels it, at DISPATCH_LEVEL.
#include <cstddef>
#include <cstdint>
#include <wsk.h>

namespace standin::wsk {

enum class Step {
    Register,           // WskRegister
    CaptureProviderNPI, // WskCaptureProviderNPI
    Socket,             // WskSocket
    Bind,               // WskBind
    SetRemoteAddress,   // WskControlSocket(WskIoctl, SIO_WSK_SET_REMOTE_ADDRESS)
    EventCallback,      // WskControlSocket(WskSetOption, SO_WSK_EVENT_CALLBACK)
    GetLocalAddress,    // WskGetLocalAddress
    IpTos,              // WskControlSocket(WskSetOption, IP_TOS)
    Close,              // WskCloseSocket (the socket is closed all the same)
};

// The next Count calls of Step fail with Status (Count 0: every call until
// cleared). The failing call does nothing else, and completes its IRP with
// Status the way the successful call would have.
void FailStep(Step What, NTSTATUS Status, ULONG Count = 1);
void ClearStep(Step What);

// The Nth send from now (1 = the next one) completes with Status without
// leaving. STATUS_CANCELLED makes it look cancelled.
void FailNthSend(ULONG64 N, NTSTATUS Status);
// Every send completes with Status without leaving, until cleared.
void FailEverySend(NTSTATUS Status);

// While holding, every new send is kept pending (nothing is sent yet).
void HoldSends(bool Hold);
// Sends currently held, all sockets together.
size_t HeldSends();
// The oldest Count held sends (all with SIZE_MAX) leave now and complete on
// the calling thread at DISPATCH_LEVEL; returns how many were released.
size_t ReleaseHeldSends(size_t Count = SIZE_MAX);
// The oldest Count held sends complete with STATUS_CANCELLED without leaving.
size_t CancelHeldSends(size_t Count = SIZE_MAX);

// Every open socket whose receive-from event is enabled gets one indication
// with a NULL list (the socket no longer works) from its receive thread.
// Returns how many sockets were told.
size_t BreakSockets();
// The next socket whose receive-from event is enabled gets its indication
// with a NULL list before the enabling call returns, on the caller's thread
// at DISPATCH_LEVEL: the earliest moment a socket that fails at once could
// report it from another processor.
void BreakOnNextEventEnable();

// The size of each new socket's send and receive buffers, in bytes: a
// setting of the machine, which Reset keeps. 0 (the default) leaves the
// system's default; the machine's maximum may cap a larger size. A negative
// size is refused (false) and changes nothing.
bool SetSocketBufferBytes(int Bytes);
int SocketBufferBytes();

// Clears every fault and hold (held sends stay held until released,
// cancelled or their socket closes) and zeroes the counters.
void Reset();

struct Counters {
    ULONG64 DatagramsSent = 0;   // handed to the Linux socket successfully
    ULONG64 BytesSent = 0;
    ULONG64 SendsFailed = 0;     // completed with an error (injected or real), cancellations included
    ULONG64 Indications = 0;     // receive-from event calls with a list
    ULONG64 DatagramsIndicated = 0;
};
Counters Read();

// Sockets created and not yet closed, every registration together.
size_t OpenSockets();

// The status Windows would report for a Linux socket error (errno value).
NTSTATUS StatusFromErrno(int Errno);

} // namespace standin::wsk
