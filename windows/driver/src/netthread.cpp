// The sender thread: one pass of its loop does all the engine's network
// work, then it sleeps until woken or until its next deadline.
#include "config.h"
#include "netengine.h"
#include "trace.h"

static void NetSetPriority(NetSender* Engine, ULONG Priority)
{
    KeSetPriorityThread(KeGetCurrentThread(), static_cast<KPRIORITY>(Priority));
    Engine->m_Priority = Priority;
}

static ULONGLONG NetEarlier(ULONGLONG A, ULONGLONG B)
{
    return A < B ? A : B;
}

// One pass; returns false when the next pass should start at once.
static bool NetSenderPass(NetSender* Engine)
{
    Engine->m_LoopCount++;

    // Take the pending wake time before reading the clock, so the delay
    // cannot come out negative.
    LONGLONG wakeTime = InterlockedExchange64(&Engine->m_PendingWakeTime, 0);
    ULONGLONG now = NetNow();
    if (wakeTime != 0)
        NetAccountDuration(static_cast<LONGLONG>(now - static_cast<ULONGLONG>(wakeTime)),
                           &Engine->m_WakeDelayMaxUs, &Engine->m_WakeDelaysOver);

    // A new receiver is tried at once.
    if (NetApplyReceiver(Engine))
        Engine->m_SocketRetryTime = 0;

    now = NetNow();
    if (Engine->m_WaitsForHive && now >= Engine->m_IdentityRetryTime) {
        RetrySenderIdentity(Engine);
        Engine->m_IdentityRetryTime = now + NetTicksPerSecond;
    }

    NetApplyIdentity(Engine);

    now = NetNow();
    if (Engine->m_Socket == NULL && Engine->m_ReceiverSet && now >= Engine->m_SocketRetryTime) {
        if (NT_SUCCESS(NetOpenSocket(Engine))) {
            Engine->m_LastOpenTime = now;
            NetHelloForward(Engine, now);
        } else {
            Engine->m_SocketRetryTime = now + NetTicksPerSecond;
        }
    }

    if (InterlockedExchange(&Engine->m_HelloNow, 0) != 0)
        NetHelloForward(Engine, now);

    NetDrainReceiveQueue(Engine);
    NetSendDueHello(Engine, NetNow());

    ULONG desired = NetServeStreams(Engine) ? NetPriorityPlaying : NetPriorityIdle;
    if (desired != Engine->m_Priority) {
        NetSetPriority(Engine, desired);
        TraceNetThreadPriority(static_cast<LONG>(desired));
    }

    NetPublishStatus(Engine);

    if (Engine->m_Socket != NULL && InterlockedExchange(&Engine->m_SocketBroken, 0) != 0) {
        TraceNetSocketBroken(ReadNoFence(&Engine->m_LastSendFailure));
        NetCloseSocket(Engine);
        Engine->m_SocketRebuilds++;
        // A socket that lived less than a second is not reopened before it
        // would have been a second old.
        Engine->m_SocketRetryTime = Engine->m_LastOpenTime + NetTicksPerSecond;
        return false;
    }
    return true;
}

static void NetSenderWait(NetSender* Engine)
{
    ULONGLONG deadline = Engine->m_Exchange.NextHelloTime;
    if (Engine->m_Socket == NULL && Engine->m_ReceiverSet)
        deadline = NetEarlier(deadline, Engine->m_SocketRetryTime);
    if (Engine->m_WaitsForHive)
        deadline = NetEarlier(deadline, Engine->m_IdentityRetryTime);

    ULONGLONG now = NetNow();
    LARGE_INTEGER timeout;
    timeout.QuadPart = deadline > now ? -static_cast<LONGLONG>(deadline - now) : 0;

    PVOID objects[2] = {&Engine->m_StopEvent, &Engine->m_WakeEvent};
    KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, NULL);
}

VOID NetSenderThread(PVOID StartContext)
{
    NetSender* Engine = static_cast<NetSender*>(StartContext);

    NetSetPriority(Engine, NetPriorityIdle);
    Engine->m_SocketRetryTime = 0;
    Engine->m_LastOpenTime = 0;
    Engine->m_IdentityRetryTime = 0;

    while (KeReadStateEvent(&Engine->m_StopEvent) == 0) {
        if (NetSenderPass(Engine))
            NetSenderWait(Engine);
    }

    // Leave the receiver a closed stream and no send in flight on buffers
    // that NetStop is about to free.
    if (Engine->m_Exchange.StreamOpen)
        NetEndWireStream(Engine);
    NetWaitAllSlots(Engine);
    NetCloseSocket(Engine);

    PsTerminateSystemThread(STATUS_SUCCESS);
}
