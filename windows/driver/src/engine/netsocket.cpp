// The engine's one UDP socket: opening it step by step, the send slots
// through which every datagram leaves, their completion, the receive
// callback that filters replies into the receive queue, and closing.
#include "netsocket.h"
#include "pooltags.h"
#include "trace.h"

// KeWaitForSingleObject counts in 100 ns units, and a negative value means a relative wait, so
// 1,000,000 × 100 ns gives the wait that TakeSlot and WaitAllSlots allow each slot.
constexpr LONGLONG NetSlotWait = -1000000; // 100 ms, relative
// DSCP sits in the top six bits of the TOS byte, so 46 shifted left by 2 gives 184.
constexpr ULONG NetIpTos = 184;            // DSCP 46, expedited forwarding

// Only the receive-from callback is filled in, and Open enables only WSK_EVENT_RECEIVE_FROM, so
// the other dispatch members stay zero.
static const WSK_CLIENT_DATAGRAM_DISPATCH g_NetDatagramDispatch = {DatagramSocket::ReceiveFromEvent};

// ---------------------------------------------------------------------------
// Receive queue
// ---------------------------------------------------------------------------

void ReceiveQueue::Reset()
{
    // Clear empties the entries under the lock; the dropped counter is zeroed outside it because
    // Push changes it only with InterlockedIncrement.
    Clear();
    WriteNoFence(&m_Dropped, 0);
}

// The queue is a ring of NetReceiveQueueSlots entries with no tail index: the free slot is derived
// from head and count. When the ring is full the newest reply is discarded and the older ones are
// kept.
bool ReceiveQueue::Push(const ReceiveEntry& Entry)
{
    bool queued = false;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (m_Count == NetReceiveQueueSlots) {
        InterlockedIncrement(&m_Dropped);
    } else {
        // Example with 8 slots: head 6 and count 3 put the new entry at (6 + 3) % 8 = 1.
        m_Entries[(m_Head + m_Count) % NetReceiveQueueSlots] = Entry;
        m_Count++;
        queued = true;
    }
    KeReleaseSpinLock(&m_Lock, irql);
    return queued;
}

bool ReceiveQueue::Pop(ReceiveEntry* Entry)
{
    // An empty queue is the common case and needs no lock: a reply queued
    // after this read wakes the sender thread for another pass.
    if (*static_cast<volatile const ULONG*>(&m_Count) == 0)
        return false;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // The count is read again under the lock because the read without the lock above only rules
    // out the empty case.
    bool any = m_Count != 0;
    if (any) {
        *Entry = m_Entries[m_Head];
        // The head wraps, so with 8 slots it goes from 7 to 0.
        m_Head = (m_Head + 1) % NetReceiveQueueSlots;
        m_Count--;
    }
    KeReleaseSpinLock(&m_Lock, irql);
    return any;
}

// Entries are dropped by forgetting them; the dropped counter is left as it is.
void ReceiveQueue::Clear()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    m_Head = 0;
    m_Count = 0;
    KeReleaseSpinLock(&m_Lock, irql);
}

// The count is read under the lock so it matches what Push and Pop last left.
ULONG ReceiveQueue::Count()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    ULONG count = m_Count;
    KeReleaseSpinLock(&m_Lock, irql);
    return count;
}

// ---------------------------------------------------------------------------
// Set-up and teardown
// ---------------------------------------------------------------------------

void DatagramSocket::Initialize(PWSK_REGISTRATION Registration, PKEVENT Wake)
{
    m_Registration = Registration;
    m_Wake = Wake;
    // A synchronization event releases one waiter and resets itself, so each FinishControlIrp wait
    // consumes exactly one completion.
    KeInitializeEvent(&m_OperationEvent, SynchronizationEvent, FALSE);
    m_Received.Initialize();
}

NTSTATUS DatagramSocket::Allocate()
{
    // One stack location is enough because the IRP is handed straight to the WSK provider rather
    // than sent down a device stack.
    m_ControlIrp = IoAllocateIrp(1, FALSE);
    if (m_ControlIrp == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;

    // Returns at the first failure without undoing earlier steps; Free releases whatever is
    // non-NULL, so Free is the cleanup for a partial Allocate.
    for (ULONG i = 0; i < NetSendSlots; ++i) {
        SendSlot* slot = &m_Slots[i];
        // Each slot starts free (signalled). A successful wait in TakeSlot resets the event and so
        // marks the slot busy until SendComplete signals it again.
        KeInitializeEvent(&slot->m_FreeEvent, SynchronizationEvent, TRUE);
        slot->m_Socket = this;

        slot->m_Irp = IoAllocateIrp(1, FALSE);
        if (slot->m_Irp == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;

        slot->m_Buffer =
            static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, NetSlotBufferBytes, NET_POOL_TAG));
        if (slot->m_Buffer == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;

        // The MDL covers the whole buffer; Send sets only the byte count used in the WSK_BUF.
        // Non-paged pool needs no probing and locking, only MmBuildMdlForNonPagedPool.
        slot->m_Mdl = IoAllocateMdl(slot->m_Buffer, NetSlotBufferBytes, FALSE, FALSE, NULL);
        if (slot->m_Mdl == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        MmBuildMdlForNonPagedPool(slot->m_Mdl);
    }
    return STATUS_SUCCESS;
}

// The MDL is freed before the buffer it describes. Each pointer is set to NULL after freeing,
// which makes a second call do nothing.
void DatagramSocket::Free()
{
    for (ULONG i = 0; i < NetSendSlots; ++i) {
        SendSlot* slot = &m_Slots[i];
        if (slot->m_Mdl != NULL) {
            IoFreeMdl(slot->m_Mdl);
            slot->m_Mdl = NULL;
        }
        if (slot->m_Irp != NULL) {
            IoFreeIrp(slot->m_Irp);
            slot->m_Irp = NULL;
        }
        if (slot->m_Buffer != NULL) {
            ExFreePoolWithTag(slot->m_Buffer, NET_POOL_TAG);
            slot->m_Buffer = NULL;
        }
    }
    if (m_ControlIrp != NULL) {
        IoFreeIrp(m_ControlIrp);
        m_ControlIrp = NULL;
    }
}

// The socket, the slots and m_Remote are left alone. With m_LocalPort at 0 the next Open binds to
// any port, and with m_RetryTime at 0 it may open at once.
void DatagramSocket::Reset()
{
    m_Received.Reset();
    WriteNoFence(&m_RxFiltered, 0);
    WriteNoFence(&m_Broken, 0);
    m_LocalPort = 0;
    m_NextSlot = 0;
    m_SendsDropped = 0;
    WriteNoFence(&m_SendsFailed, 0);
    WriteNoFence(&m_LastSendFailure, 0);
    m_Rebuilds = 0;
    m_RetryTime = 0;
    m_LastOpenTime = 0;
    m_SlotWait.Reset();
}

// ---------------------------------------------------------------------------
// Socket operations on the control IRP
// ---------------------------------------------------------------------------

static NTSTATUS NetSocketOpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    // The event passed as Context is m_OperationEvent, on which FinishControlIrp waits.
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    // The IRP belongs to the socket, which reuses it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

PIRP DatagramSocket::PrepareControlIrp()
{
    // IoReuseIrp reinitializes the single control IRP for a new operation. Only one control
    // operation runs at a time, because all of them run on the sender thread.
    IoReuseIrp(m_ControlIrp, STATUS_UNSUCCESSFUL);
    // The event is cleared before the operation is issued, so a signal left over from an earlier
    // operation cannot end the next wait early.
    KeClearEvent(&m_OperationEvent);
    IoSetCompletionRoutine(m_ControlIrp, NetSocketOpComplete, &m_OperationEvent, TRUE, TRUE, TRUE);
    return m_ControlIrp;
}

// Only a pending result waits. A synchronous return already carries the final status, and after
// the wait the status is read from the completed IRP.
NTSTATUS DatagramSocket::FinishControlIrp(NTSTATUS Status)
{
    if (Status == STATUS_PENDING) {
        KeWaitForSingleObject(&m_OperationEvent, Executive, KernelMode, FALSE, NULL);
        Status = m_ControlIrp->IoStatus.Status;
    }
    return Status;
}

// The close result is not used: the socket pointer is given up either way.
void DatagramSocket::CloseWskSocket(PWSK_SOCKET Socket, const WSK_PROVIDER_DATAGRAM_DISPATCH* Dispatch)
{
    PIRP irp = PrepareControlIrp();
    FinishControlIrp(Dispatch->Basic.WskCloseSocket(Socket, irp));
}

// ---------------------------------------------------------------------------
// Opening, closing and rebuilding
// ---------------------------------------------------------------------------

NTSTATUS DatagramSocket::Open(const SOCKADDR_IN& Remote)
{
    WSK_PROVIDER_NPI provider;
    // Waits up to 1000 ms for the WSK provider to become available.
    NTSTATUS status = WskCaptureProviderNPI(m_Registration, 1000, &provider);
    if (!NT_SUCCESS(status)) {
        TraceNetSocketFailed("Capture", status);
        return status;
    }

    // The callback filters by the remote address from the moment the socket exists.
    m_Remote = Remote;
    PIRP irp = PrepareControlIrp();
    // The socket context is this object, which ReceiveFromEvent casts back. The callback dispatch
    // is registered here, but events arrive only after SO_WSK_EVENT_CALLBACK enables them below.
    status = provider.Dispatch->WskSocket(provider.Client, AF_INET, SOCK_DGRAM, IPPROTO_UDP,
                                          WSK_FLAG_DATAGRAM_SOCKET, this, &g_NetDatagramDispatch, NULL, NULL,
                                          NULL, irp);
    status = FinishControlIrp(status);
    // On success the new socket pointer comes back in IoStatus.Information.
    PWSK_SOCKET socket = NT_SUCCESS(status) ? reinterpret_cast<PWSK_SOCKET>(irp->IoStatus.Information) : NULL;
    // The provider NPI is needed only to create the socket; later calls go through the socket's
    // own dispatch table.
    WskReleaseProviderNPI(m_Registration);
    // A success status with no socket is turned into STATUS_UNSUCCESSFUL so the caller sees a
    // failure.
    if (socket == NULL) {
        if (NT_SUCCESS(status))
            status = STATUS_UNSUCCESSFUL;
        TraceNetSocketFailed("Socket", status);
        return status;
    }
    const WSK_PROVIDER_DATAGRAM_DISPATCH* dispatch =
        static_cast<const WSK_PROVIDER_DATAGRAM_DISPATCH*>(socket->Dispatch);

    // Keep the local port of earlier sockets when it is still free, so the
    // receiver keeps seeing the same source port.
    const char* step = "Bind";
    SOCKADDR_IN local;
    RtlZeroMemory(&local, sizeof(local));
    local.sin_family = AF_INET;
    // m_LocalPort is in network order; 0 lets the stack choose, which is how the first socket
    // binds.
    local.sin_port = m_LocalPort;
    irp = PrepareControlIrp();
    status = FinishControlIrp(dispatch->WskBind(socket, reinterpret_cast<PSOCKADDR>(&local), 0, irp));
    // The second try with port 0 happens only when a specific port was asked for and refused. The
    // port actually chosen is read back under LocalAddress.
    if (!NT_SUCCESS(status) && m_LocalPort != 0) {
        local.sin_port = 0;
        irp = PrepareControlIrp();
        status = FinishControlIrp(dispatch->WskBind(socket, reinterpret_cast<PSOCKADDR>(&local), 0, irp));
    }

    if (NT_SUCCESS(status)) {
        step = "RemoteAddress";
        // Fixing the remote address on the socket lets Send pass no address to WskSendTo.
        SOCKADDR_IN remote = Remote;
        irp = PrepareControlIrp();
        status = FinishControlIrp(dispatch->Basic.WskControlSocket(socket, WskIoctl, SIO_WSK_SET_REMOTE_ADDRESS, 0,
                                                                   sizeof(remote), &remote, 0, NULL, NULL, irp));
    }

    if (NT_SUCCESS(status)) {
        // Clear a break left over from an earlier socket before the callback
        // can report one for this socket, so that no report is lost.
        InterlockedExchange(&m_Broken, 0);

        step = "ReceiveEvent";
        WSK_EVENT_CALLBACK_CONTROL control;
        control.NpiId = const_cast<PNPIID>(&NPI_WSK_INTERFACE_ID);
        control.EventMask = WSK_EVENT_RECEIVE_FROM;
        // WSK requires SO_WSK_EVENT_CALLBACK to be set without an IRP; the call completes at once.
        status = dispatch->Basic.WskControlSocket(socket, WskSetOption, SO_WSK_EVENT_CALLBACK, SOL_SOCKET,
                                                  sizeof(control), &control, 0, NULL, NULL, NULL);
    }

    if (NT_SUCCESS(status)) {
        step = "LocalAddress";
        SOCKADDR_IN bound;
        RtlZeroMemory(&bound, sizeof(bound));
        irp = PrepareControlIrp();
        status = FinishControlIrp(dispatch->WskGetLocalAddress(socket, reinterpret_cast<PSOCKADDR>(&bound), irp));
        // The bound port is kept so the next Open can ask for it again; if it cannot be read, the
        // next Open binds to any port.
        m_LocalPort = NT_SUCCESS(status) ? bound.sin_port : 0;
    }

    // Any failure after the socket exists closes it again, and the trace names the step that
    // failed.
    if (!NT_SUCCESS(status)) {
        TraceNetSocketFailed(step, status);
        CloseWskSocket(socket, dispatch);
        return status;
    }

    // Marking the traffic is worth having but not worth failing for.
    ULONG tos = NetIpTos;
    irp = PrepareControlIrp();
    // tosStatus goes only to the trace.
    NTSTATUS tosStatus = FinishControlIrp(dispatch->Basic.WskControlSocket(
        socket, WskSetOption, IP_TOS, IPPROTO_IP, sizeof(tos), &tos, 0, NULL, NULL, irp));

    // m_Socket is set last, so IsOpen and TakeSlot see a socket only once every required step has
    // succeeded.
    m_Socket = socket;
    m_Dispatch = dispatch;
    // The port is traced in host order.
    TraceNetSocketOpen(RtlUshortByteSwap(m_LocalPort), tosStatus);
    return STATUS_SUCCESS;
}

// m_LastOpenTime changes only on success. A failed open sets m_RetryTime one second ahead, so the
// attempts run at most once a second.
bool DatagramSocket::OpenIfDue(const SOCKADDR_IN* Remote, ULONGLONG Now)
{
    if (m_Socket != NULL || Remote == NULL || Now < m_RetryTime)
        return false;
    if (!NT_SUCCESS(Open(*Remote))) {
        m_RetryTime = Now + NetTicksPerSecond;
        return false;
    }
    m_LastOpenTime = Now;
    return true;
}

bool DatagramSocket::CloseIfBroken()
{
    // The exchange reads and clears the flag in one step; a break reported after it sets the flag
    // again for the next call. With no socket the flag is left for Open to clear.
    if (m_Socket == NULL || InterlockedExchange(&m_Broken, 0) == 0)
        return false;
    TraceNetSocketBroken(LastSendFailure());
    Close();
    m_Rebuilds++;
    // Example: a socket opened at T that breaks at T+0.2 s gets retry time T+1 s. One that breaks
    // at T+5 s gets a retry time already in the past, so OpenIfDue can reopen it on its next call.
    m_RetryTime = m_LastOpenTime + NetTicksPerSecond;
    return true;
}

void DatagramSocket::Close()
{
    if (m_Socket == NULL)
        return;
    // Sends still in flight may complete with STATUS_CANCELLED, which SendComplete does not treat
    // as a break.
    CloseWskSocket(m_Socket, m_Dispatch);
    m_Socket = NULL;
    m_Dispatch = NULL;
    TraceNetSocketClosed();
}

// ---------------------------------------------------------------------------
// Send slots
// ---------------------------------------------------------------------------

SendSlot* DatagramSocket::TakeSlot()
{
    // Without a socket, callers get NULL and count the datagram as dropped.
    if (m_Socket == NULL)
        return NULL;

    // Slots are handed out round robin, so the slot tried next is the one handed out longest ago.
    SendSlot* slot = &m_Slots[m_NextSlot];
    LARGE_INTEGER timeout;
    // A free slot is taken without waiting: that wait lasts no time, and
    // reading the clock around it would only account a zero.
    timeout.QuadPart = 0;
    // A zero timeout only polls the event; on success the event is reset and the slot is taken.
    NTSTATUS status = KeWaitForSingleObject(&slot->m_FreeEvent, Executive, KernelMode, FALSE, &timeout);
    if (status == STATUS_TIMEOUT) {
        timeout.QuadPart = NetSlotWait;
        ULONGLONG start = NetNow();
        // Only this real wait is timed into m_SlotWait.
        status = KeWaitForSingleObject(&slot->m_FreeEvent, Executive, KernelMode, FALSE, &timeout);
        m_SlotWait.Account(static_cast<LONGLONG>(NetNow() - start));
        // After a timeout m_NextSlot is not advanced, so the next call waits on the same slot
        // again.
        if (status == STATUS_TIMEOUT)
            return NULL;
    }

    m_NextSlot = (m_NextSlot + 1) % NetSendSlots;
    return slot;
}

// For a slot taken but not sent. Signalling frees it again, and stepping m_NextSlot back makes it
// the next one handed out, for example from 0 back to 63 (adding NetSendSlots first keeps the
// unsigned value from wrapping). This holds only if no other TakeSlot came in between.
void DatagramSocket::GiveSlotBack(SendSlot* Slot)
{
    KeSetEvent(&Slot->m_FreeEvent, IO_NO_INCREMENT, FALSE);
    m_NextSlot = (m_NextSlot + NetSendSlots - 1) % NetSendSlots;
}

// Runs on every completion, success or failure, and always frees the slot.
// STATUS_MORE_PROCESSING_REQUIRED keeps the IRP with the slot for reuse.
NTSTATUS DatagramSocket::SendComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    SendSlot* slot = static_cast<SendSlot*>(Context);
    DatagramSocket* socket = slot->m_Socket;

    NTSTATUS status = Irp->IoStatus.Status;
    if (!NT_SUCCESS(status)) {
        // Cancelled sends are counted here too, but they do not mark the socket broken.
        InterlockedIncrement(&socket->m_SendsFailed);
        // Cancellation comes from closing the socket ourselves; anything
        // else means the socket has to be rebuilt.
        if (status != STATUS_CANCELLED) {
            // The failure status is stored before the flag is set. The wake lets the sender thread
            // run CloseIfBroken.
            InterlockedExchange(&socket->m_LastSendFailure, status);
            InterlockedExchange(&socket->m_Broken, 1);
            socket->Wake();
        }
    }
    KeSetEvent(&slot->m_FreeEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void DatagramSocket::Send(SendSlot* Slot, ULONG Length)
{
    // The WSK_BUF describes the first Length bytes of the slot's buffer; Length must not exceed
    // NetSlotBufferBytes.
    Slot->m_WskBuf.Mdl = Slot->m_Mdl;
    Slot->m_WskBuf.Offset = 0;
    Slot->m_WskBuf.Length = Length;
    IoReuseIrp(Slot->m_Irp, STATUS_UNSUCCESSFUL);
    // The send below passes no remote address; the address comes from SIO_WSK_SET_REMOTE_ADDRESS
    // in Open.
    IoSetCompletionRoutine(Slot->m_Irp, SendComplete, Slot, TRUE, TRUE, TRUE);
    // The completion does all the accounting, whatever is returned here.
    m_Dispatch->WskSendTo(m_Socket, &Slot->m_WskBuf, 0, NULL, 0, NULL, Slot->m_Irp);
}

// Length must be at most NetSlotBufferBytes. Without a slot the datagram is counted in
// SendsDropped rather than waited for beyond TakeSlot's 100 ms.
void DatagramSocket::SendControl(const UCHAR* Bytes, ULONG Length)
{
    SendSlot* slot = TakeSlot();
    if (slot == NULL) {
        m_SendsDropped++;
        return;
    }
    RtlCopyMemory(slot->m_Buffer, Bytes, Length);
    Send(slot, Length);
}

// Waits up to 100 ms per slot, so the whole pass takes at most 64 × 100 ms. A slot whose wait
// times out stays busy.
void DatagramSocket::WaitAllSlots()
{
    for (ULONG i = 0; i < NetSendSlots; ++i) {
        SendSlot* slot = &m_Slots[i];
        // Slots that Allocate never reached have no IRP and no initialized event.
        if (slot->m_Irp == NULL)
            continue;
        LARGE_INTEGER timeout;
        timeout.QuadPart = NetSlotWait;
        // A successful wait consumes the free signal, so it is set again to leave the slot free.
        if (KeWaitForSingleObject(&slot->m_FreeEvent, Executive, KernelMode, FALSE, &timeout) != STATUS_TIMEOUT)
            KeSetEvent(&slot->m_FreeEvent, IO_NO_INCREMENT, FALSE);
    }
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

// Copies a datagram out of its MDL chain; false when a part cannot be mapped
// or the chain is shorter than the datagram.
static bool NetCopyDatagram(const WSK_BUF* Buffer, UCHAR* Out, ULONG Length)
{
    // The WSK_BUF offset counts from the start of the chain. Whole MDLs are skipped until the
    // offset falls inside one; for example, offset 100 with a first MDL of 60 bytes continues at
    // offset 40 in the second.
    ULONG offset = Buffer->Offset;
    ULONG copied = 0;
    for (PMDL mdl = Buffer->Mdl; mdl != NULL && copied < Length; mdl = mdl->Next) {
        ULONG count = MmGetMdlByteCount(mdl);
        if (offset >= count) {
            offset -= count;
            continue;
        }
        // Each part is mapped at low priority and without execute rights; a failed mapping fails
        // the copy, and the caller counts it as filtered.
        PUCHAR va = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, LowPagePriority | MdlMappingNoExecute));
        if (va == NULL)
            return false;
        // Takes the lesser of what is left in this MDL and what is still wanted. Example: a
        // 200-byte MDL at offset 40 with 68 bytes wanted gives min(160, 68) = 68.
        ULONG take = count - offset;
        if (take > Length - copied)
            take = Length - copied;
        RtlCopyMemory(Out + copied, va + offset, take);
        copied += take;
        offset = 0;
    }
    // A chain that ends before Length bytes were copied yields false.
    return copied == Length;
}

// Only replies of the two reply sizes from the receiver's address and port
// are taken.
bool DatagramSocket::Accept(const WSK_DATAGRAM_INDICATION* Datagram, ReceiveEntry* Entry)
{
    // Address and port are compared in network order against m_Remote, which Open stored before
    // the socket existed.
    const SOCKADDR* remote = Datagram->RemoteAddress;
    if (remote == NULL || remote->sa_family != AF_INET)
        return false;
    const SOCKADDR_IN* from = reinterpret_cast<const SOCKADDR_IN*>(remote);
    if (from->sin_addr.s_addr != m_Remote.sin_addr.s_addr || from->sin_port != m_Remote.sin_port)
        return false;
    SIZE_T length = Datagram->Buffer.Length;
    // Entry->Data holds NetReceiveEntryBytes; only these two exact lengths reach the copy.
    if (length != TessFeedbackBytes && length != TessCapsBytes)
        return false;
    // Zeroing leaves any bytes past Length as zero for the reader.
    RtlZeroMemory(Entry, sizeof(*Entry));
    Entry->Length = static_cast<ULONG>(length);
    return NetCopyDatagram(&Datagram->Buffer, Entry->Data, Entry->Length);
}

// Returning STATUS_SUCCESS tells WSK the indications are not kept, since every accepted datagram
// is copied into the queue first.
NTSTATUS WSKAPI DatagramSocket::ReceiveFromEvent(PVOID SocketContext, ULONG Flags,
                                                  PWSK_DATAGRAM_INDICATION DataIndication)
{
    UNREFERENCED_PARAMETER(Flags);
    DatagramSocket* socket = static_cast<DatagramSocket*>(SocketContext);
    if (socket == NULL)
        return STATUS_SUCCESS;

    // A NULL indication means the socket is no longer usable; it is reported the same way as a
    // failed send.
    if (DataIndication == NULL) {
        InterlockedExchange(&socket->m_Broken, 1);
        socket->Wake();
        return STATUS_SUCCESS;
    }

    bool queued = false;
    // WSK may pass a chain of datagrams; each one is filtered or queued on its own, and a full
    // queue counts its own drops.
    for (PWSK_DATAGRAM_INDICATION datagram = DataIndication; datagram != NULL; datagram = datagram->Next) {
        ReceiveEntry entry;
        if (!socket->Accept(datagram, &entry)) {
            InterlockedIncrement(&socket->m_RxFiltered);
            continue;
        }
        queued |= socket->m_Received.Push(entry);
    }
    // The sender thread is woken at most once per call, and only when something was queued.
    if (queued)
        socket->Wake();
    return STATUS_SUCCESS;
}
