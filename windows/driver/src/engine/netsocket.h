#pragma once
// The engine's one UDP socket: opening it step by step, the send slots
// through which every datagram leaves, the receive queue that its callback
// fills with the receiver's replies, and the rule by which a broken socket
// is rebuilt. Everything but the callbacks runs on the sender thread.
#include <ntddk.h>
#include <wsk.h>
#include <ws2def.h>

#include "nettiming.h"
#include "wire.h"

constexpr ULONG NetSendSlots = 64;
constexpr ULONG NetSlotBufferBytes = TessMaxDatagramBytes; // 1472
constexpr ULONG NetReceiveQueueSlots = 8;
constexpr ULONG NetReceiveEntryBytes = 64;

class DatagramSocket;

struct SendSlot {
    PIRP m_Irp;
    PMDL m_Mdl;
    KEVENT m_FreeEvent; // signalled while the slot is free
    DatagramSocket* m_Socket;
    PUCHAR m_Buffer;    // NetSlotBufferBytes, non-paged
    WSK_BUF m_WskBuf;   // describes the datagram in flight until the send completes
};

struct ReceiveEntry {
    ULONG Length;
    UCHAR Data[NetReceiveEntryBytes];
};
static_assert(sizeof(ReceiveEntry) == 68);

// Replies from the receiver, from the receive callback (any context at
// DISPATCH_LEVEL or below) to the sender thread.
class ReceiveQueue {
public:
    void Initialize() { KeInitializeSpinLock(&m_Lock); }
    void Reset();
    // False (and counted in RxDropped) when the queue is full.
    bool Push(const ReceiveEntry& Entry);
    bool Pop(ReceiveEntry* Entry);
    void Clear();
    ULONG Count();
    LONG Dropped() const { return ReadNoFence(&m_Dropped); }

private:
    KSPIN_LOCK m_Lock;
    ReceiveEntry m_Entries[NetReceiveQueueSlots];
    ULONG m_Head;
    ULONG m_Count;
    volatile LONG m_Dropped;
};

class DatagramSocket {
public:
    // Once, at driver load. Wake is signalled when the sender thread has
    // something to do: a reply queued, the socket broken.
    void Initialize(PWSK_REGISTRATION Registration, PKEVENT Wake);
    // The slots and the control IRP; Free is harmless when called twice.
    NTSTATUS Allocate();
    void Free();
    // Counters, queue, local port and rebuild times to their start values.
    void Reset();

    // Opened when no socket is open, Remote is set and the retry time has
    // come; true when this call opened it.
    bool OpenIfDue(const SOCKADDR_IN* Remote, ULONGLONG Now);
    // Closes the socket if a send or the receive callback found it broken;
    // true when it did. A socket that lived less than a second is not
    // reopened before it would have been a second old.
    bool CloseIfBroken();
    void Close();
    bool IsOpen() const { return m_Socket != NULL; }
    // A new receiver is tried at once.
    void RetryAtOnce() { m_RetryTime = 0; }
    ULONGLONG RetryTime() const { return m_RetryTime; }

    // Sending. A slot is waited for up to 100 ms; without one (or without a
    // socket) the datagram is counted in SendsDropped.
    SendSlot* TakeSlot();
    void GiveSlotBack(SendSlot* Slot);
    void Send(SendSlot* Slot, ULONG Length);
    void SendControl(const UCHAR* Bytes, ULONG Length);
    void CountDropped() { m_SendsDropped++; }
    void WaitAllSlots();

    bool Receive(ReceiveEntry* Entry) { return m_Received.Pop(Entry); }
    void ClearReceived() { m_Received.Clear(); }
    ReceiveQueue& Received() { return m_Received; }

    ULONG SendsDropped() const { return m_SendsDropped; }
    LONG SendsFailed() const { return ReadNoFence(&m_SendsFailed); }
    LONG LastSendFailure() const { return ReadNoFence(&m_LastSendFailure); }
    LONG RxFiltered() const { return ReadNoFence(&m_RxFiltered); }
    LONG RxDropped() const { return m_Received.Dropped(); }
    ULONG Rebuilds() const { return m_Rebuilds; }
    DurationStatistic& SlotWait() { return m_SlotWait; }

    // Callbacks.
    static NTSTATUS WSKAPI ReceiveFromEvent(PVOID SocketContext, ULONG Flags, PWSK_DATAGRAM_INDICATION DataIndication);
    static NTSTATUS SendComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

    // Registration and wake, from Initialize.
    PWSK_REGISTRATION m_Registration;
    PKEVENT m_Wake;

    // The socket and its operations.
    PWSK_SOCKET m_Socket;
    const WSK_PROVIDER_DATAGRAM_DISPATCH* m_Dispatch;
    SOCKADDR_IN m_Remote;      // fixed while the socket is open
    USHORT m_LocalPort;        // network order, kept across sockets; 0 = any
    volatile LONG m_Broken;
    PIRP m_ControlIrp;
    KEVENT m_OperationEvent;   // completion of the control IRP

    // Rebuild rule.
    ULONGLONG m_RetryTime;     // no open before this time
    ULONGLONG m_LastOpenTime;
    ULONG m_Rebuilds;

    SendSlot m_Slots[NetSendSlots];
    ULONG m_NextSlot;
    ReceiveQueue m_Received;

    ULONG m_SendsDropped;
    volatile LONG m_SendsFailed;
    volatile LONG m_LastSendFailure;
    volatile LONG m_RxFiltered;
    DurationStatistic m_SlotWait;

private:
    NTSTATUS Open(const SOCKADDR_IN& Remote);
    PIRP PrepareControlIrp();
    NTSTATUS FinishControlIrp(NTSTATUS Status);
    void CloseWskSocket(PWSK_SOCKET Socket, const WSK_PROVIDER_DATAGRAM_DISPATCH* Dispatch);
    bool Accept(const WSK_DATAGRAM_INDICATION* Datagram, ReceiveEntry* Entry);
    void Wake() { KeSetEvent(m_Wake, IO_NO_INCREMENT, FALSE); }
};
