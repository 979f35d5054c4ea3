#pragma once
// What the Winsock Kernel stand-in's own sources share.
#include <standin/wsk.h>
#include <wsk.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "udp.h"

namespace standin::wsk::detail {

struct Registration {
    WSK_CLIENT_NPI Client{};
    std::mutex Lock; // guards what follows
    std::condition_variable Changed;
    ULONG Captures = 0;
    size_t Sockets = 0;
    bool Deregistering = false;
};

// One receive buffer of the socket with the MDL that describes it.
struct ReceiveSlot {
    std::vector<UCHAR> Bytes;
    MDL Mdl{};
    SOCKADDR_IN From{};
    WSK_DATAGRAM_INDICATION Indication{};
};

struct Socket {
    WSK_SOCKET Header{}; // first: a PWSK_SOCKET is a Socket*
    Registration* Owner = nullptr;
    int Fd = -1;
    int Wake = -1;
    PVOID Context = nullptr;
    PFN_WSK_RECEIVE_FROM_EVENT ReceiveFromEvent = nullptr;
    std::vector<ReceiveSlot> Slots;

    // The fixed remote address, read by every send without a lock: 0 while
    // none is set, else (1 << 48) | port << 32 | address (network order).
    std::atomic<uint64_t> Remote{0};

    std::mutex Lock; // guards what follows
    std::condition_variable Changed;
    bool EventEnabled = false;
    bool BreakPending = false;
    bool ReceiveBroken = false; // the Linux socket failed: stop reading it
    bool Closing = false;
    PWSK_DATAGRAM_INDICATION Retained = nullptr; // a list the client kept (STATUS_PENDING)

    size_t Releasing = 0; // held sends being released elsewhere; guarded by the held-send lock

    std::thread Receiver;
};

// Fault injection: the status a step must fail with, or STATUS_SUCCESS.
NTSTATUS TakeStepFault(Step What);
// The injected status of the next send, or STATUS_SUCCESS; Hold says whether
// the send must be held.
NTSTATUS TakeSendFault(bool& Hold);
// Whether the receive-from event being enabled must report a break at once
// (armed by BreakOnNextEventEnable; taken once).
bool TakeBreakOnEnable();

// Sockets and held sends, every registration together.
void AddSocket(Socket* S);
void RemoveSocket(Socket* S);
void HoldSend(Socket* S, PIRP Irp, const WSK_BUF& Buffer, NTSTATUS Injected);
// Completes the socket's held sends with STATUS_CANCELLED and waits for any
// of them being released elsewhere.
void CancelSocketSends(Socket* S);

// Hands the buffer to the Linux socket; the status the send completes with.
NTSTATUS Transmit(Socket* S, const WSK_BUF& Buffer, size_t& Sent);

// The provider takes an IRP the client handed over (makes the client's next
// stack location current) and later finishes it; Finish runs the completion
// routines at the caller's IRQL, FinishAtDispatch at DISPATCH_LEVEL as an
// asynchronous completion would. Nothing may touch the IRP after Finish.
void TakeIrp(PIRP Irp);
void FinishIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
void FinishIrpAtDispatch(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
// TakeIrp and FinishIrp together; returns Status.
NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);

void CountSent(size_t Bytes);
void CountSendFailed();
void CountIndication(size_t Datagrams);

// A socket of the registration has been closed.
void SocketClosed(Registration* Owner);

void ReceiveThread(Socket* S);
const WSK_PROVIDER_DATAGRAM_DISPATCH& DatagramDispatch();

} // namespace standin::wsk::detail
