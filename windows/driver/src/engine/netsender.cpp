// The engine's lifecycle: registration with Winsock Kernel at load, start
// and stop with the device, deregistration at unload; and the small
// operations other contexts call on the running engine.
#include "netsender.h"
#include "trace.h"

// A single engine with static storage; NetEngine returns its address to the other contexts.
NetSender g_NetSender;

NetSender* NetEngine() { return &g_NetSender; }

// Version 1.0, no client event callback. It must outlive the registration.
static const WSK_CLIENT_DISPATCH g_NetWskClientDispatch = {0x0100, 0, NULL};

ULONG NetHostAddress(const SOCKADDR_IN* Address)
{
    const UCHAR* b = reinterpret_cast<const UCHAR*>(&Address->sin_addr);
    return (ULONG(b[0]) << 24) | (ULONG(b[1]) << 16) | (ULONG(b[2]) << 8) | ULONG(b[3]);
}

USHORT NetHostPort(const SOCKADDR_IN* Address)
{
    // Example: port 8080 is stored as the bytes 1F 90; read as a little-endian USHORT that is
    // 0x901F, and the swap gives 0x1F90, which is 8080.
    return RtlUshortByteSwap(Address->sin_port);
}

NTSTATUS NetDriverInit(NetSender* Engine)
{
    PAGED_CODE();

    // Left run down until NetStart: every NetRingWrite returns at once.
    ExInitializeRundownProtection(&Engine->m_Rundown);
    // With no references held, this wait returns at once and leaves the rundown run down. Acquires
    // then fail until ExReInitializeRundownProtection in NetStart.
    ExWaitForRundownProtectionRelease(&Engine->m_Rundown);

    // The stop event is a notification event, so it stays signaled until KeClearEvent in
    // NetResetRunTimeState. The wake event resets itself after each satisfied wait.
    KeInitializeEvent(&Engine->m_StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Engine->m_WakeEvent, SynchronizationEvent, FALSE);
    Engine->m_Streams.Initialize();
    Engine->m_Formats.Initialize();
    Engine->m_Config.Initialize();
    KeInitializeMutex(&Engine->m_ReceiverSetLock, 0);
    KeInitializeSpinLock(&Engine->m_SnapshotLock);
    Engine->m_Socket.Initialize(&Engine->m_WskRegistration, &Engine->m_WakeEvent);

    WSK_CLIENT_NPI clientNpi;
    clientNpi.ClientContext = NULL;
    clientNpi.Dispatch = &g_NetWskClientDispatch;
    NTSTATUS status = WskRegister(&clientNpi, &Engine->m_WskRegistration);
    // NetStart refuses to start without a registration, and NetDriverUnload deregisters only when
    // this flag is set.
    Engine->m_WskRegistered = NT_SUCCESS(status) ? 1 : 0;
    if (!NT_SUCCESS(status))
        TsPrint("WskRegister failed, 0x%x", status);

    TraceNetDriverInit(status);
    return status;
}

// Frees every buffer NetStart allocated; harmless when called twice.
static void NetFreeResources(NetSender* Engine)
{
    Engine->m_Socket.Free();
    // Detach returns NULL the second time, so the ring is freed only once.
    PUCHAR ring = Engine->m_Ring.Detach();
    if (ring != NULL)
        ExFreePoolWithTag(ring, NET_POOL_TAG);
}

// Everything the running engine needs, made once so that streaming never
// allocates.
static NTSTATUS NetAllocateResources(NetSender* Engine)
{
    PUCHAR ring = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, NetRingBytes, NET_POOL_TAG));
    if (ring == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The ring is attached before the socket allocation, so if that allocation fails, the
    // NetFreeResources call in NetStart still frees the ring.
    Engine->m_Ring.Attach(ring);
    return Engine->m_Socket.Allocate();
}

// Run-time state that does not survive a stop and start.
static void NetResetRunTimeState(NetSender* Engine)
{
    Engine->m_Ring.Reset();
    Engine->m_StreamAccepting = 0;
    WriteNoFence64(&Engine->m_LastWriteTime, 0);
    Engine->m_TimerGap.Reset();
    Engine->m_Streams.Reset();
    Engine->m_Run.SetUp = 0;
    Engine->m_Socket.Reset();

    WriteNoFence(&Engine->m_TargetLatencyUs, 0);
    WriteNoFence(&Engine->m_HelloNow, 0);
    WriteNoFence64(&Engine->m_PendingWakeTime, 0);
    Engine->m_WakeDelay.Reset();
    Engine->m_LoopCount = 0;
    Engine->m_Priority = NetPriorityIdle;
    Engine->m_IdentityRetryTime = 0;

    // The stop event is left signaled by a previous NetStop or failed start, and stays so until it
    // is cleared here.
    KeClearEvent(&Engine->m_StopEvent);
}

NTSTATUS NetStart(NetSender* Engine, PCUNICODE_STRING RegistryPath)
{
    PAGED_CODE();

    // A second NetStart while the engine runs is refused.
    if (ReadAcquire(&Engine->m_Running) != 0)
        return STATUS_DEVICE_BUSY;
    if (!Engine->m_WskRegistered)
        return STATUS_DEVICE_NOT_READY;

    Engine->m_RegistryPath = RegistryPath;

    SOCKADDR_IN receiver;
    RtlZeroMemory(&receiver, sizeof(receiver));
    NTSTATUS status = LoadReceiverSetting(RegistryPath, &receiver);
    Engine->m_ReceiverSet = NT_SUCCESS(status) ? 1 : 0;
    Engine->m_Receiver = receiver;
    // On a load failure the address stays zeroed and "no receiver" is handed over. Apply FALSE
    // also withdraws any apply mark left from a previous run.
    NetSetReceiver(Engine, NT_SUCCESS(status) ? &receiver : NULL, FALSE);
    TraceNetReceiver(status, NetHostAddress(&receiver), NetHostPort(&receiver));

    status = NetAllocateResources(Engine);
    if (!NT_SUCCESS(status)) {
        NetFreeResources(Engine);
        return status;
    }

    NetResetRunTimeState(Engine);

    SenderIdentity identity;
    NTSTATUS identityStatus = LoadSenderIdentity(&identity);
    NetSetIdentity(Engine, &identity, FALSE);
    // The identity is handed over whatever the load returned. The retry is armed only when the
    // load failed and the SOFTWARE hive was not yet loaded.
    Engine->m_WaitsForHive = (!NT_SUCCESS(identityStatus) && !IsSoftwareHiveLoaded()) ? 1 : 0;
    TraceNetIdentity(identityStatus, Engine->m_WaitsForHive, identity.NameLength);

    // Reset reads back the identity just handed over, and fails only when its name cannot be
    // announced.
    status = Engine->ResetExchange();
    if (!NT_SUCCESS(status)) {
        NetFreeResources(Engine);
        return status;
    }

    // A status read before the thread's first pass sees this run.
    Engine->PublishStatus();

    // The rundown is re-armed before m_Running is set, so ring writes are accepted from this point
    // on.
    ExReInitializeRundownProtection(&Engine->m_Rundown);
    InterlockedExchange(&Engine->m_Running, 1);

    HANDLE threadHandle = NULL;
    status = PsCreateSystemThread(&threadHandle, THREAD_ALL_ACCESS, NULL, NULL, NULL, NetSenderThread, Engine);
    if (NT_SUCCESS(status)) {
        PVOID thread = NULL;
        // The referenced object is what NetStop waits on; the handle is closed in either case.
        status = ObReferenceObjectByHandle(threadHandle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                           NULL);
        if (NT_SUCCESS(status)) {
            Engine->m_Thread = thread;
        } else {
            // The thread already runs on the buffers freed below: end it
            // first, through the handle that is all we have of it.
            KeSetEvent(&Engine->m_StopEvent, IO_NO_INCREMENT, FALSE);
            // Waiting on the thread handle returns only once the thread has exited.
            ZwWaitForSingleObject(threadHandle, FALSE, NULL);
        }
        ZwClose(threadHandle);
    }

    if (!NT_SUCCESS(status)) {
        InterlockedExchange(&Engine->m_Running, 0);
        // Ring writes that acquired the rundown after it was re-armed finish before the buffers
        // are freed.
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

    // The exchange makes the stop happen only once: a second call, or a call after a failed start,
    // returns here.
    if (InterlockedExchange(&Engine->m_Running, 0) == 0)
        return;

    // The thread ends its wire stream, waits for its slots and closes the
    // socket on the way out.
    KeSetEvent(&Engine->m_StopEvent, IO_NO_INCREMENT, FALSE);
    if (Engine->m_Thread != NULL) {
        // The wait returns only once the thread has exited, so nothing it uses is freed while it
        // still runs.
        KeWaitForSingleObject(Engine->m_Thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Engine->m_Thread);
        Engine->m_Thread = NULL;
    }

    // Ring writes in flight finish; later ones return at once.
    ExWaitForRundownProtectionRelease(&Engine->m_Rundown);
    Engine->m_StreamAccepting = 0;

    const DatagramSocket& socket = Engine->m_Socket;
    // The counters are read before NetFreeResources releases the ring and the socket.
    TraceNetStop(static_cast<LONGLONG>(Engine->m_Ring.DroppedBytes()), socket.SendsDropped(), socket.SendsFailed(),
                 socket.RxDropped(), socket.RxFiltered());

    NetFreeResources(Engine);
}

void NetDriverUnload(NetSender* Engine)
{
    PAGED_CODE();

    // The engine is stopped first, so no thread or socket is still using the registration when it
    // is deregistered.
    NetStop(Engine);
    if (Engine->m_WskRegistered) {
        WskDeregister(&Engine->m_WskRegistration);
        Engine->m_WskRegistered = 0;
    }
}

// ---------------------------------------------------------------------------
// Hand-overs and reads for other contexts
// ---------------------------------------------------------------------------

void NetSetReceiver(NetSender* Engine, const SOCKADDR_IN* Address, BOOLEAN Apply)
{
    Engine->m_Config.SetReceiver(Address, Apply);
    // Only an applied hand-over wakes the thread; one with Apply FALSE just records the setting.
    if (Apply)
        Engine->Wake();
}

void NetSetIdentity(NetSender* Engine, const SenderIdentity* Identity, BOOLEAN Apply)
{
    Engine->m_Config.SetIdentity(*Identity, Apply);
    if (Apply)
        Engine->Wake();
}

void NetHelloNow(NetSender* Engine)
{
    // A stopped engine ignores the request, and NetResetRunTimeState clears the flag at the next
    // start.
    if (ReadAcquire(&Engine->m_Running) == 0)
        return;
    InterlockedExchange(&Engine->m_HelloNow, 1);
    Engine->Wake();
}

LONG NetTrimPpb(NetSender* Engine)
{
    // A plain read: the caller gets the latest published value with no ordering against other
    // fields.
    return ReadNoFence(&Engine->m_TrimPpb);
}

ULONG NetTargetLatencyUs(NetSender* Engine)
{
    return static_cast<ULONG>(ReadNoFence(&Engine->m_TargetLatencyUs));
}

FormatMaps NetOpenFormats(NetSender* Engine)
{
    return Engine->m_Formats.Read();
}

void NetSetFormatsChangedCallback(NetSender* Engine, NET_FORMATS_CHANGED_CALLBACK* Callback, PVOID Context)
{
    Engine->m_Formats.SetCallback(Callback, Context);
}

void NetClearFormatsChangedCallback(NetSender* Engine, PVOID Context)
{
    Engine->m_Formats.ClearCallback(Context);
}

void NetReadStatus(NetSender* Engine, NetControlStatus* Out)
{
    KIRQL irql;
    // The snapshot is copied under its lock so that a reader never sees a half-written record.
    KeAcquireSpinLock(&Engine->m_SnapshotLock, &irql);
    *Out = Engine->m_StatusSnapshot;
    KeReleaseSpinLock(&Engine->m_SnapshotLock, irql);
}

void NetReadReceiver(NetSender* Engine, NetControlReceiver* Out)
{
    // With no receiver configured, the caller gets an all-zero address and port.
    RtlZeroMemory(Out, sizeof(*Out));
    SOCKADDR_IN address;
    if (Engine->m_Config.Receiver(&address)) {
        RtlCopyMemory(Out->ReceiverAddress, &address.sin_addr, sizeof(Out->ReceiverAddress));
        Out->ReceiverPort = NetHostPort(&address);
    }
}
