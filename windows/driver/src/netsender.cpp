// The engine's lifecycle: registration with Winsock Kernel at load, start
// and stop with the device, deregistration at unload.
#include "config.h"
#include "netengine.h"
#include "trace.h"

// Holds the driver's single sender engine and moves it through its life. NetDriverInit prepares
// events, locks and a rundown guard, then registers with Winsock Kernel. NetStart reads the
// receiver and identity, allocates the ring and send slots, resets run-time state, reopens the
// rundown and launches the sender thread. NetStop signals that thread, waits for it and for any
// ring writer still inside, then frees the buffers. NetDriverUnload stops the engine and
// deregisters. A start is refused while running or without a registration, and a stop without a
// start returns at once.
NetSender g_NetSender;

// Version 1.0, no client event callback. It must outlive the registration.
static const WSK_CLIENT_DISPATCH g_NetWskClientDispatch = {0x0100, 0, NULL};

// Sets the synchronization wake event, which releases one waiter; several calls before anyone
// waits count as one, because the event only stays signalled until a single wait is satisfied.
void NetWake(NetSender* Engine)
{
    KeSetEvent(&Engine->m_WakeEvent, IO_NO_INCREMENT, FALSE);
}

ULONG NetHostAddress(const SOCKADDR_IN* Address)
{
    const UCHAR* b = reinterpret_cast<const UCHAR*>(&Address->sin_addr);
    return (ULONG(b[0]) << 24) | (ULONG(b[1]) << 16) | (ULONG(b[2]) << 8) | ULONG(b[3]);
}

USHORT NetHostPort(const SOCKADDR_IN* Address)
{
    return NetByteSwap16(Address->sin_port);
}

void NetAccountDuration(LONGLONG Duration, volatile LONG* MaxUs, volatile LONG* Over)
{
    // A duration whose end was read before its start (another processor
    // stored the start) is no delay at all, not a huge one.
    if (Duration < 0)
        Duration = 0;
    // Durations come in 100 ns ticks, so 73,000 ticks give 7,300 µs, which raises a smaller
    // maximum and also counts as over 5 ms.
    LONGLONG us = Duration / 10;
    // The clamp keeps the cast to LONG below from wrapping on a very long gap.
    if (us > MAXLONG)
        us = MAXLONG;
    if (us > ReadNoFence(MaxUs))
        WriteNoFence(MaxUs, static_cast<LONG>(us));
    // 5000 µs is the 5 ms threshold behind every over count.
    if (us > 5000)
        InterlockedIncrement(Over);
}

NTSTATUS NetDriverInit(NetSender* Engine)
{
    PAGED_CODE();

    // Left run down until NetStart: every NetRingWrite returns at once.
    ExInitializeRundownProtection(&Engine->m_Rundown);
    // Waiting on a fresh rundown returns at once and leaves it marked run down, so acquisitions
    // fail until NetStart reinitialises it.
    ExWaitForRundownProtectionRelease(&Engine->m_Rundown);

    // A notification event stays set for every later wait until NetResetRunTimeState clears it.
    KeInitializeEvent(&Engine->m_StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Engine->m_WakeEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Engine->m_SocketOpEvent, SynchronizationEvent, FALSE);
    // Created signalled, so nothing blocks on it before a run has queued anything.
    KeInitializeEvent(&Engine->m_QueueNotFullEvent, NotificationEvent, TRUE);
    KeInitializeSpinLock(&Engine->m_RxLock);
    KeInitializeSpinLock(&Engine->m_StreamLock);
    KeInitializeSpinLock(&Engine->m_FormatsLock);
    KeInitializeSpinLock(&Engine->m_ConfigLock);
    KeInitializeSpinLock(&Engine->m_SnapshotLock);

    WSK_CLIENT_NPI clientNpi;
    clientNpi.ClientContext = NULL;
    clientNpi.Dispatch = &g_NetWskClientDispatch;
    NTSTATUS status = WskRegister(&clientNpi, &Engine->m_WskRegistration);
    // A failed registration is recorded so that NetStart answers STATUS_DEVICE_NOT_READY and
    // unload skips WskDeregister; the status still goes back to the caller.
    Engine->m_WskRegistered = NT_SUCCESS(status) ? 1 : 0;
    if (!NT_SUCCESS(status))
        TsPrint("WskRegister failed, 0x%x", status);

    TraceNetDriverInit(status);
    return status;
}

// Clears each pointer after freeing it, so this may follow a partly failed NetAllocateResources
// and may run again without freeing anything twice.
void NetFreeResources(NetSender* Engine)
{
    for (ULONG i = 0; i < NetSendSlots; ++i) {
        SendSlot* slot = &Engine->m_Slots[i];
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
    if (Engine->m_ControlIrp != NULL) {
        IoFreeIrp(Engine->m_ControlIrp);
        Engine->m_ControlIrp = NULL;
    }
    if (Engine->m_Ring != NULL) {
        ExFreePoolWithTag(Engine->m_Ring, NET_POOL_TAG);
        Engine->m_Ring = NULL;
    }
}

// Everything the running engine needs, made once so that streaming never
// allocates.
static NTSTATUS NetAllocateResources(NetSender* Engine)
{
    Engine->m_Ring = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, NetRingBytes, NET_POOL_TAG));
    // An early return leaves earlier allocations for the caller's NetFreeResources.
    if (Engine->m_Ring == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;

    // One stack location is enough, because the IRP goes straight to the WSK provider.
    Engine->m_ControlIrp = IoAllocateIrp(1, FALSE);
    if (Engine->m_ControlIrp == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;

    for (ULONG i = 0; i < NetSendSlots; ++i) {
        SendSlot* slot = &Engine->m_Slots[i];
        // Created signalled, so NetTakeSlot can claim every slot at once; the send completion sets
        // it again.
        KeInitializeEvent(&slot->m_FreeEvent, SynchronizationEvent, TRUE);
        slot->m_Engine = Engine;

        slot->m_Irp = IoAllocateIrp(1, FALSE);
        if (slot->m_Irp == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;

        slot->m_Buffer =
            static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, NetSlotBufferBytes, NET_POOL_TAG));
        if (slot->m_Buffer == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;

        // The MDL spans the whole buffer; NetSend chooses how much of it a datagram uses through
        // the WSK_BUF length.
        slot->m_Mdl = IoAllocateMdl(slot->m_Buffer, NetSlotBufferBytes, FALSE, FALSE, NULL);
        if (slot->m_Mdl == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        MmBuildMdlForNonPagedPool(slot->m_Mdl);
    }
    return STATUS_SUCCESS;
}

// Run-time state that does not survive a stop and start.
static void NetResetRunTimeState(NetSender* Engine)
{
    // The cursors are running totals rather than offsets, so setting both to zero empties the
    // ring.
    WriteNoFence64(&Engine->m_RingWrite, 0);
    WriteNoFence64(&Engine->m_RingRead, 0);
    WriteNoFence64(&Engine->m_RingDroppedBytes, 0);
    Engine->m_StreamAccepting = 0;

    RtlZeroMemory(Engine->m_Streams, sizeof(Engine->m_Streams));
    Engine->m_StreamHead = 0;
    Engine->m_StreamCount = 0;
    Engine->m_RunSetUp = 0;

    Engine->m_RxHead = 0;
    Engine->m_RxCount = 0;
    WriteNoFence(&Engine->m_RxDropped, 0);
    WriteNoFence(&Engine->m_RxFiltered, 0);

    WriteNoFence(&Engine->m_TargetLatencyUs, 0);
    WriteNoFence(&Engine->m_HelloNow, 0);
    WriteNoFence(&Engine->m_SocketBroken, 0);
    Engine->m_LocalPort = 0;
    Engine->m_NextSlot = 0;
    Engine->m_SendsDropped = 0;
    WriteNoFence(&Engine->m_SendsFailed, 0);
    WriteNoFence(&Engine->m_LastSendFailure, 0);
    Engine->m_SocketRebuilds = 0;

    WriteNoFence64(&Engine->m_LastWriteTime, 0);
    WriteNoFence(&Engine->m_TimerGapMaxUs, 0);
    WriteNoFence(&Engine->m_TimerGapsOver, 0);
    WriteNoFence(&Engine->m_WakeDelayMaxUs, 0);
    WriteNoFence(&Engine->m_WakeDelaysOver, 0);
    WriteNoFence(&Engine->m_SlotWaitMaxUs, 0);
    WriteNoFence(&Engine->m_SlotWaitsOver, 0);
    WriteNoFence64(&Engine->m_PendingWakeTime, 0);
    Engine->m_LoopCount = 0;
    Engine->m_Priority = NetPriorityIdle;

    // NetStop and the failed-thread path in NetStart leave this notification event set; it has to
    // be cleared before a new thread waits on it.
    KeClearEvent(&Engine->m_StopEvent);
    // Nothing is queued after a reset, so any waiter for room may go on.
    KeSetEvent(&Engine->m_QueueNotFullEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS NetStart(NetSender* Engine, PCUNICODE_STRING RegistryPath)
{
    PAGED_CODE();

    // m_Running becomes 1 only once everything below has succeeded, so a second start during a run
    // is refused.
    if (ReadAcquire(&Engine->m_Running) != 0)
        return STATUS_DEVICE_BUSY;
    if (!Engine->m_WskRegistered)
        return STATUS_DEVICE_NOT_READY;

    Engine->m_RegistryPath = RegistryPath;

    SOCKADDR_IN receiver;
    RtlZeroMemory(&receiver, sizeof(receiver));
    // A missing receiver setting does not fail the start: the engine runs with no receiver and
    // m_ReceiverSet at 0.
    NTSTATUS status = LoadReceiverSetting(Engine, &receiver);
    Engine->m_ReceiverSet = NT_SUCCESS(status) ? 1 : 0;
    if (NT_SUCCESS(status)) {
        Engine->m_Receiver = receiver;
        NetSetReceiver(Engine, &receiver, FALSE);
        TraceNetReceiver(status, NetHostAddress(&receiver), NetHostPort(&receiver));
    } else {
        RtlZeroMemory(&Engine->m_Receiver, sizeof(Engine->m_Receiver));
        NetSetReceiver(Engine, NULL, FALSE);
        TraceNetReceiver(status, 0, 0);
    }

    status = NetAllocateResources(Engine);
    if (!NT_SUCCESS(status)) {
        // Releases only what was allocated before the failure.
        NetFreeResources(Engine);
        return status;
    }

    NetResetRunTimeState(Engine);

    SenderIdentity identity;
    NTSTATUS identityStatus = LoadSenderIdentity(&identity);
    NetSetIdentity(Engine, &identity, FALSE);
    // Set only when loading failed while the software hive was not loaded yet; a failure with the
    // hive present leaves it 0.
    Engine->m_WaitsForHive = (!NT_SUCCESS(identityStatus) && !IsSoftwareHiveLoaded()) ? 1 : 0;
    TraceNetIdentity(identityStatus, Engine->m_WaitsForHive, identity.NameLength);

    status = NetResetExchange(Engine);
    if (!NT_SUCCESS(status)) {
        NetFreeResources(Engine);
        return status;
    }

    // A status read before the thread's first pass sees this run.
    NetPublishStatus(Engine);

    // Reopened only after every early return, so a ring write can succeed only once the ring
    // exists.
    ExReInitializeRundownProtection(&Engine->m_Rundown);
    InterlockedExchange(&Engine->m_Running, 1);

    HANDLE threadHandle = NULL;
    status = PsCreateSystemThread(&threadHandle, THREAD_ALL_ACCESS, NULL, NULL, NULL, NetSenderThread, Engine);
    if (NT_SUCCESS(status)) {
        PVOID thread = NULL;
        // The referenced object outlives the handle, which is closed below; NetStop waits on it
        // and dereferences it.
        status = ObReferenceObjectByHandle(threadHandle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                           NULL);
        if (NT_SUCCESS(status)) {
            Engine->m_Thread = thread;
        } else {
            // The thread already runs on the buffers freed below: end it
            // first, through the handle that is all we have of it.
            KeSetEvent(&Engine->m_StopEvent, IO_NO_INCREMENT, FALSE);
            ZwWaitForSingleObject(threadHandle, FALSE, NULL);
        }
        // The handle is closed in both cases; only the referenced object is kept.
        ZwClose(threadHandle);
    }

    // Reached both when PsCreateSystemThread fails and when the reference fails.
    if (!NT_SUCCESS(status)) {
        InterlockedExchange(&Engine->m_Running, 0);
        // Waits out ring writes that got in after the rundown reopened and leaves it run down
        // again before the ring is freed.
        ExWaitForRundownProtectionRelease(&Engine->m_Rundown);
        Engine->m_Thread = NULL;
        NetFreeResources(Engine);
    }

    TraceNetStart(status);
    return status;
}

void NetStop(NetSender* Engine)
{
    PAGED_CODE();

    // Only the caller that swaps 1 for 0 goes on, so a repeated stop, or one without a start, does
    // nothing.
    if (InterlockedExchange(&Engine->m_Running, 0) == 0)
        return;

    // The thread ends its wire stream, waits for its slots and closes the
    // socket on the way out.
    KeSetEvent(&Engine->m_StopEvent, IO_NO_INCREMENT, FALSE);
    if (Engine->m_Thread != NULL) {
        // Waiting on the thread object returns once the thread has exited.
        KeWaitForSingleObject(Engine->m_Thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Engine->m_Thread);
        Engine->m_Thread = NULL;
    }

    // Ring writes in flight finish; later ones return at once.
    ExWaitForRundownProtectionRelease(&Engine->m_Rundown);
    // Cleared once no ring write can still be inside.
    Engine->m_StreamAccepting = 0;

    TraceNetStop(ReadNoFence64(&Engine->m_RingDroppedBytes), Engine->m_SendsDropped,
                 ReadNoFence(&Engine->m_SendsFailed), ReadNoFence(&Engine->m_RxDropped),
                 ReadNoFence(&Engine->m_RxFiltered));

    // Freed last, when neither the thread nor a ring writer can reach the buffers any more.
    NetFreeResources(Engine);
}

void NetDriverUnload(NetSender* Engine)
{
    PAGED_CODE();

    // Returns at once when the engine never started.
    NetStop(Engine);
    if (Engine->m_WskRegistered) {
        WskDeregister(&Engine->m_WskRegistration);
        Engine->m_WskRegistered = 0;
    }
}
