// The engine's one UDP socket: opening it step by step, the 64 send slots
// through which every datagram leaves, their completion, the receive
// callback that filters replies into the receive queue, and closing.
#include "netengine.h"
#include "trace.h"

// Carries out every socket operation through one reusable control IRP, waiting on m_SocketOpEvent
// whenever the provider pends a call. NetOpenSocket captures the provider, creates a datagram
// socket, binds it (preferring the previous local port), fixes the remote address to m_Receiver,
// turns on the receive callback, reads back the bound port and marks the traffic; if a required
// step fails, the socket is closed again. Datagrams leave through send slots taken in turn by
// NetTakeSlot, each with its own IRP, MDL and buffer, and NetSendComplete frees them again.
// NetReceiveFromEvent queues only replies from the receiver under m_RxLock and wakes the thread;
// failed sends and socket loss set m_SocketBroken instead.
constexpr LONGLONG NetSlotWait = -1000000; // 100 ms, relative
// 184 is 46 shifted left by two bits into the TOS byte.
constexpr ULONG NetIpTos = 184;            // DSCP 46, expedited forwarding

static NTSTATUS WSKAPI NetReceiveFromEvent(PVOID SocketContext, ULONG Flags,
                                           PWSK_DATAGRAM_INDICATION DataIndication);
// Registered when the socket is created, but the callback stays off until NetOpenSocket enables it
// through SO_WSK_EVENT_CALLBACK.
static const WSK_CLIENT_DATAGRAM_DISPATCH g_NetDatagramDispatch = {NetReceiveFromEvent};

// ---------------------------------------------------------------------------
// Socket operations on the control IRP
// ---------------------------------------------------------------------------

static NTSTATUS NetSocketOpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    // Context is m_SocketOpEvent, as supplied by NetPrepareControlIrp.
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    // The IRP belongs to the engine, which reuses it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static PIRP NetPrepareControlIrp(NetSender* Engine)
{
    // Reuse resets the IRP's status and stack location so that it can carry the next operation.
    IoReuseIrp(Engine->m_ControlIrp, STATUS_UNSUCCESSFUL);
    // Cleared before the call, so a signal left by an earlier operation that completed inline
    // cannot satisfy the next wait.
    KeClearEvent(&Engine->m_SocketOpEvent);
    // Runs on success, error and cancellation alike, so a pended operation always releases its
    // waiter.
    IoSetCompletionRoutine(Engine->m_ControlIrp, NetSocketOpComplete, &Engine->m_SocketOpEvent, TRUE, TRUE, TRUE);
    return Engine->m_ControlIrp;
}

static NTSTATUS NetFinishControlIrp(NetSender* Engine, NTSTATUS Status)
{
    // Only a pended call needs the wait; an inline return already carries the final status.
    if (Status == STATUS_PENDING) {
        KeWaitForSingleObject(&Engine->m_SocketOpEvent, Executive, KernelMode, FALSE, NULL);
        Status = Engine->m_ControlIrp->IoStatus.Status;
    }
    return Status;
}

static void NetCloseWskSocket(NetSender* Engine, PWSK_SOCKET Socket,
                              const WSK_PROVIDER_DATAGRAM_DISPATCH* Dispatch)
{
    PIRP irp = NetPrepareControlIrp(Engine);
    // The close status is not examined.
    NetFinishControlIrp(Engine, Dispatch->Basic.WskCloseSocket(Socket, irp));
}

// ---------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------

NTSTATUS NetOpenSocket(NetSender* Engine)
{
    WSK_PROVIDER_NPI provider;
    // Waits up to 1000 ms for the provider to attach; a successful capture is paired with the
    // release just below.
    NTSTATUS status = WskCaptureProviderNPI(&Engine->m_WskRegistration, 1000, &provider);
    if (!NT_SUCCESS(status)) {
        TraceNetSocketFailed("Capture", status);
        return status;
    }

    PIRP irp = NetPrepareControlIrp(Engine);
    // Engine becomes the socket context passed to NetReceiveFromEvent.
    status = provider.Dispatch->WskSocket(provider.Client, AF_INET, SOCK_DGRAM, IPPROTO_UDP,
                                          WSK_FLAG_DATAGRAM_SOCKET, Engine, &g_NetDatagramDispatch, NULL, NULL,
                                          NULL, irp);
    status = NetFinishControlIrp(Engine, status);
    // On success the new socket comes back in the IRP's Information field.
    PWSK_SOCKET socket = NT_SUCCESS(status) ? reinterpret_cast<PWSK_SOCKET>(irp->IoStatus.Information) : NULL;
    WskReleaseProviderNPI(&Engine->m_WskRegistration);
    if (socket == NULL) {
        // A success that yields no socket is still reported as a failure.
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
    // m_LocalPort is 0 at the start of a run, which asks for any free port.
    local.sin_port = Engine->m_LocalPort;
    irp = NetPrepareControlIrp(Engine);
    status = NetFinishControlIrp(Engine, dispatch->WskBind(socket, reinterpret_cast<PSOCKADDR>(&local), 0, irp));
    // If the earlier port is taken, a second bind asks for any port; a first bind that already
    // used port 0 is not tried again.
    if (!NT_SUCCESS(status) && Engine->m_LocalPort != 0) {
        local.sin_port = 0;
        irp = NetPrepareControlIrp(Engine);
        status =
            NetFinishControlIrp(Engine, dispatch->WskBind(socket, reinterpret_cast<PSOCKADDR>(&local), 0, irp));
    }

    if (NT_SUCCESS(status)) {
        step = "RemoteAddress";
        // With the remote address fixed on the socket, NetSend can pass no address to WskSendTo.
        SOCKADDR_IN remote = Engine->m_Receiver;
        irp = NetPrepareControlIrp(Engine);
        status = NetFinishControlIrp(Engine, dispatch->Basic.WskControlSocket(socket, WskIoctl,
                                                                              SIO_WSK_SET_REMOTE_ADDRESS, 0,
                                                                              sizeof(remote), &remote, 0, NULL,
                                                                              NULL, irp));
    }

    if (NT_SUCCESS(status)) {
        // Clear a break left over from an earlier socket before the callback
        // can report one for this socket, so that no report is lost.
        InterlockedExchange(&Engine->m_SocketBroken, 0);

        step = "ReceiveEvent";
        WSK_EVENT_CALLBACK_CONTROL control;
        control.NpiId = const_cast<PNPIID>(&NPI_WSK_INTERFACE_ID);
        control.EventMask = WSK_EVENT_RECEIVE_FROM;
        // Passes no IRP, so the call finishes inline and its status is final.
        status = dispatch->Basic.WskControlSocket(socket, WskSetOption, SO_WSK_EVENT_CALLBACK, SOL_SOCKET,
                                                  sizeof(control), &control, 0, NULL, NULL, NULL);
    }

    if (NT_SUCCESS(status)) {
        step = "LocalAddress";
        SOCKADDR_IN bound;
        RtlZeroMemory(&bound, sizeof(bound));
        irp = NetPrepareControlIrp(Engine);
        status = NetFinishControlIrp(
            Engine, dispatch->WskGetLocalAddress(socket, reinterpret_cast<PSOCKADDR>(&bound), irp));
        // Kept in network order for the next socket; if the read fails, the port is forgotten.
        Engine->m_LocalPort = NT_SUCCESS(status) ? bound.sin_port : 0;
    }

    // step names the last operation tried, for the trace.
    if (!NT_SUCCESS(status)) {
        TraceNetSocketFailed(step, status);
        NetCloseWskSocket(Engine, socket, dispatch);
        return status;
    }

    // Marking the traffic is worth having but not worth failing for.
    ULONG tos = NetIpTos;
    irp = NetPrepareControlIrp(Engine);
    // The TOS status is only traced.
    NTSTATUS tosStatus = NetFinishControlIrp(
        Engine, dispatch->Basic.WskControlSocket(socket, WskSetOption, IP_TOS, IPPROTO_IP, sizeof(tos), &tos, 0,
                                                 NULL, NULL, irp));

    // Published only once fully set up; NetTakeSlot treats a NULL socket as a reason not to send.
    Engine->m_Socket = socket;
    Engine->m_SocketDispatch = dispatch;
    TraceNetSocketOpen(NetByteSwap16(Engine->m_LocalPort), tosStatus);
    return STATUS_SUCCESS;
}

void NetCloseSocket(NetSender* Engine)
{
    // With no socket there is nothing to do, so repeated closes are harmless.
    if (Engine->m_Socket == NULL)
        return;
    NetCloseWskSocket(Engine, Engine->m_Socket, Engine->m_SocketDispatch);
    Engine->m_Socket = NULL;
    Engine->m_SocketDispatch = NULL;
    TraceNetSocketClosed();
}

// ---------------------------------------------------------------------------
// Send slots
// ---------------------------------------------------------------------------

SendSlot* NetTakeSlot(NetSender* Engine)
{
    // Without a socket no slot is handed out, and callers count the datagram as dropped.
    if (Engine->m_Socket == NULL)
        return NULL;

    // Slots are taken strictly in turn: only m_NextSlot's event is waited on, even when another
    // slot is already free.
    SendSlot* slot = &Engine->m_Slots[Engine->m_NextSlot];
    LARGE_INTEGER timeout;
    timeout.QuadPart = NetSlotWait;
    ULONGLONG start = NetNow();
    // A satisfied wait resets the synchronization event, and that reset is what marks the slot as
    // taken.
    NTSTATUS status = KeWaitForSingleObject(&slot->m_FreeEvent, Executive, KernelMode, FALSE, &timeout);
    // The time spent waiting feeds the slot-wait statistics; a 6 ms wait, for example, counts as
    // over 5 ms.
    NetAccountDuration(static_cast<LONGLONG>(NetNow() - start), &Engine->m_SlotWaitMaxUs,
                       &Engine->m_SlotWaitsOver);
    // After 100 ms with no completion the caller gets no slot and m_NextSlot stays where it is.
    if (status == STATUS_TIMEOUT)
        return NULL;

    // Round robin: after slot 63 comes slot 0.
    Engine->m_NextSlot = (Engine->m_NextSlot + 1) % NetSendSlots;
    return slot;
}

void NetGiveSlotBack(NetSender* Engine, SendSlot* Slot)
{
    // Returns a slot that was taken but never sent; this has to happen before the next take, since
    // it steps m_NextSlot back by one.
    KeSetEvent(&Slot->m_FreeEvent, IO_NO_INCREMENT, FALSE);
    // Adding NetSendSlots first keeps the unsigned index from wrapping below zero, so 0 becomes
    // 63.
    Engine->m_NextSlot = (Engine->m_NextSlot + NetSendSlots - 1) % NetSendSlots;
}

static NTSTATUS NetSendComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    SendSlot* slot = static_cast<SendSlot*>(Context);
    NetSender* engine = slot->m_Engine;

    NTSTATUS status = Irp->IoStatus.Status;
    if (!NT_SUCCESS(status)) {
        // Every failure is counted, cancelled sends included.
        InterlockedIncrement(&engine->m_SendsFailed);
        // Cancellation comes from closing the socket ourselves; anything
        // else means the socket has to be rebuilt.
        if (status != STATUS_CANCELLED) {
            InterlockedExchange(&engine->m_LastSendFailure, status);
            InterlockedExchange(&engine->m_SocketBroken, 1);
            NetWake(engine);
        }
    }
    // The slot is freed only after its accounting, whatever the outcome.
    KeSetEvent(&slot->m_FreeEvent, IO_NO_INCREMENT, FALSE);
    // The IRP belongs to the slot and NetSend reuses it, so the I/O manager must not finish it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void NetSend(NetSender* Engine, SendSlot* Slot, ULONG Length)
{
    Slot->m_WskBuf.Mdl = Slot->m_Mdl;
    Slot->m_WskBuf.Offset = 0;
    // Length must fit in the buffer the MDL covers; every datagram starts at offset 0 of its
    // slot's buffer.
    Slot->m_WskBuf.Length = Length;
    IoReuseIrp(Slot->m_Irp, STATUS_UNSUCCESSFUL);
    IoSetCompletionRoutine(Slot->m_Irp, NetSendComplete, Slot, TRUE, TRUE, TRUE);
    // The completion does all the accounting, whatever is returned here.
    Engine->m_SocketDispatch->WskSendTo(Engine->m_Socket, &Slot->m_WskBuf, 0, NULL, 0, NULL, Slot->m_Irp);
}

void NetSendControl(NetSender* Engine, const UCHAR* Bytes, ULONG Length)
{
    SendSlot* slot = NetTakeSlot(Engine);
    if (slot == NULL) {
        // A control datagram that finds no socket, or no slot within 100 ms, is dropped and
        // counted.
        Engine->m_SendsDropped++;
        return;
    }
    // Callers keep Length within NetSlotBufferBytes.
    RtlCopyMemory(slot->m_Buffer, Bytes, Length);
    NetSend(Engine, slot, Length);
}

void NetWaitAllSlots(NetSender* Engine)
{
    for (ULONG i = 0; i < NetSendSlots; ++i) {
        SendSlot* slot = &Engine->m_Slots[i];
        // A slot that was never allocated has no IRP and nothing in flight.
        if (slot->m_Irp == NULL)
            continue;
        LARGE_INTEGER timeout;
        timeout.QuadPart = NetSlotWait;
        // The wait consumes the signal, so it is set again to leave the slot free; a slot still
        // busy after 100 ms is skipped, which bounds the whole loop at 64 × 100 ms = 6.4 s.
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
    // The starting offset first skips whole MDLs and then lands inside one: with MDLs of 60 and
    // 200 bytes, an offset of 100 skips the first and starts 40 bytes into the second.
    ULONG offset = Buffer->Offset;
    ULONG copied = 0;
    for (PMDL mdl = Buffer->Mdl; mdl != NULL && copied < Length; mdl = mdl->Next) {
        ULONG count = MmGetMdlByteCount(mdl);
        if (offset >= count) {
            offset -= count;
            continue;
        }
        // Low priority lets the mapping fail under memory pressure rather than wait; the datagram
        // is then rejected.
        PUCHAR va = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, LowPagePriority | MdlMappingNoExecute));
        if (va == NULL)
            return false;
        ULONG take = count - offset;
        // Takes no more than the bytes still needed from this MDL.
        if (take > Length - copied)
            take = Length - copied;
        RtlCopyMemory(Out + copied, va + offset, take);
        copied += take;
        offset = 0;
    }
    return copied == Length;
}

// Only replies of the two reply sizes from the current receiver's address
// and port are taken; the receiver changes only while no socket is open.
static bool NetAcceptDatagram(NetSender* Engine, const WSK_DATAGRAM_INDICATION* Datagram, ReceiveEntry* Entry)
{
    const SOCKADDR* remote = Datagram->RemoteAddress;
    if (remote == NULL || remote->sa_family != AF_INET)
        return false;
    const SOCKADDR_IN* from = reinterpret_cast<const SOCKADDR_IN*>(remote);
    // Address and port are compared in network order, as both sockaddrs hold them.
    if (from->sin_addr.s_addr != Engine->m_Receiver.sin_addr.s_addr ||
        from->sin_port != Engine->m_Receiver.sin_port)
        return false;
    SIZE_T length = Datagram->Buffer.Length;
    if (length != TessFeedbackBytes && length != TessCapsBytes)
        return false;
    // Zeroing leaves no stale bytes behind a short reply in the 64-byte entry.
    RtlZeroMemory(Entry, sizeof(*Entry));
    Entry->Length = static_cast<ULONG>(length);
    return NetCopyDatagram(&Datagram->Buffer, Entry->Data, Entry->Length);
}

static NTSTATUS WSKAPI NetReceiveFromEvent(PVOID SocketContext, ULONG Flags,
                                           PWSK_DATAGRAM_INDICATION DataIndication)
{
    UNREFERENCED_PARAMETER(Flags);
    NetSender* engine = static_cast<NetSender*>(SocketContext);
    if (engine == NULL)
        return STATUS_SUCCESS;

    // WSK passes a NULL indication when the socket can no longer receive; the engine treats that
    // like a failed send.
    if (DataIndication == NULL) {
        InterlockedExchange(&engine->m_SocketBroken, 1);
        NetWake(engine);
        return STATUS_SUCCESS;
    }

    bool queued = false;
    // Each datagram in the chain is judged on its own, and the copy out of its MDLs happens before
    // the lock is taken.
    for (PWSK_DATAGRAM_INDICATION datagram = DataIndication; datagram != NULL; datagram = datagram->Next) {
        ReceiveEntry entry;
        if (!NetAcceptDatagram(engine, datagram, &entry)) {
            InterlockedIncrement(&engine->m_RxFiltered);
            continue;
        }
        KIRQL irql;
        KeAcquireSpinLock(&engine->m_RxLock, &irql);
        // When all 8 entries are full, the new reply is dropped and the older ones are kept.
        if (engine->m_RxCount == NetReceiveQueueSlots) {
            InterlockedIncrement(&engine->m_RxDropped);
        } else {
            // Writes at the tail: with head 6 and count 3 the entry goes to slot (6 + 3) % 8 = 1.
            engine->m_RxQueue[(engine->m_RxHead + engine->m_RxCount) % NetReceiveQueueSlots] = entry;
            engine->m_RxCount++;
            queued = true;
        }
        KeReleaseSpinLock(&engine->m_RxLock, irql);
    }
    // At most one wake per indication, and only when something was queued.
    if (queued)
        NetWake(engine);
    // STATUS_SUCCESS tells WSK the indication is finished with and its buffers can be released.
    return STATUS_SUCCESS;
}
