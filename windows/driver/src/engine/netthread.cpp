// The sender thread: one pass of its loop does all the engine's network
// work, then it sleeps until woken or until its next deadline.
#include "netsender.h"
#include "trace.h"

static ULONGLONG NetEarlier(ULONGLONG A, ULONGLONG B)
{
    return A < B ? A : B;
}

static void NetSetPriority(NetSender* Engine, ULONG Priority)
{
    KeSetPriorityThread(KeGetCurrentThread(), static_cast<KPRIORITY>(Priority));
    Engine->m_Priority = Priority;
}

// One pass; returns false when the next pass should start at once.
bool NetSender::Pass()
{
    m_LoopCount++;

    // Take the pending wake time before reading the clock, so the delay
    // cannot come out negative. One reading serves the whole pass; it is
    // read again only after a step that can take long.
    LONGLONG wakeTime = InterlockedExchange64(&m_PendingWakeTime, 0);
    ULONGLONG now = NetNow();
    if (wakeTime != 0)
        m_WakeDelay.Account(static_cast<LONGLONG>(now - static_cast<ULONGLONG>(wakeTime)));

    // A new receiver is tried at once.
    if (ApplyReceiver()) {
        m_Socket.RetryAtOnce();
        now = NetNow();
    }

    if (m_WaitsForHive && now >= m_IdentityRetryTime) {
        RetrySenderIdentity(this);
        m_IdentityRetryTime = now + NetTicksPerSecond;
        now = NetNow();
    }

    ApplyIdentity();

    if (m_Socket.OpenIfDue(m_ReceiverSet ? &m_Receiver : NULL, now)) {
        now = NetNow();
        m_Exchange.HelloAt(now);
    }

    if (InterlockedExchange(&m_HelloNow, 0) != 0)
        m_Exchange.HelloAt(now);

    DrainReceiveQueue();

    const UCHAR* hello;
    ULONG helloBytes = m_Exchange.BuildDueHello(now, &hello);
    if (helloBytes != 0)
        m_Socket.SendControl(hello, helloBytes);

    ULONG desired = ServeStreams() ? NetPriorityPlaying : NetPriorityIdle;
    if (desired != m_Priority) {
        NetSetPriority(this, desired);
        TraceNetThreadPriority(static_cast<LONG>(desired));
    }

    PublishStatus();

    return !m_Socket.CloseIfBroken();
}

void NetSender::Wait()
{
    ULONGLONG deadline = m_Exchange.NextHelloTime();
    if (!m_Socket.IsOpen() && m_ReceiverSet)
        deadline = NetEarlier(deadline, m_Socket.RetryTime());
    if (m_WaitsForHive)
        deadline = NetEarlier(deadline, m_IdentityRetryTime);

    ULONGLONG now = NetNow();
    LARGE_INTEGER timeout;
    timeout.QuadPart = deadline > now ? -static_cast<LONGLONG>(deadline - now) : 0;

    PVOID objects[2] = {&m_StopEvent, &m_WakeEvent};
    KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, NULL);
}

VOID NetSenderThread(PVOID StartContext)
{
    NetSender* Engine = static_cast<NetSender*>(StartContext);

    NetSetPriority(Engine, NetPriorityIdle);

    while (KeReadStateEvent(&Engine->m_StopEvent) == 0) {
        if (Engine->Pass())
            Engine->Wait();
    }

    // Leave the receiver a closed stream and no send in flight on buffers
    // that NetStop is about to free.
    Engine->EndWireStream();
    Engine->m_Socket.WaitAllSlots();
    Engine->m_Socket.Close();

    PsTerminateSystemThread(STATUS_SUCCESS);
}
