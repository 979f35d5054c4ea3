// The sender thread's side of the exchange with the receiver: the reset,
// receiver and identity changes handed over by other contexts, the replies
// drained from the socket, and what they change for the audio side.
#include "netsender.h"
#include "trace.h"

NTSTATUS NetSender::ResetExchange()
{
    ULONGLONG now = NetNow();
    ULONG seed = static_cast<ULONG>(now);
    USHORT streamId = static_cast<USHORT>(RtlRandomEx(&seed) & 0xFFFF);
    InterlockedExchange(&m_TrimPpb, 0);

    NTSTATUS status = m_Exchange.Reset(m_Config.Identity(), now);
    if (NT_SUCCESS(status))
        m_Wire.Reset(streamId);
    return status;
}

bool NetSender::ApplyReceiver()
{
    // A receiver, once set, stays set: "none" is never applied.
    SOCKADDR_IN address;
    if (!m_Config.TakeReceiver(&address))
        return false;
    if (m_ReceiverSet && address.sin_addr.s_addr == m_Receiver.sin_addr.s_addr &&
        address.sin_port == m_Receiver.sin_port)
        return false;

    // Finish with the old receiver: what the ring holds, END, the sends in
    // flight, then the socket.
    ServeStreams();
    EndWireStream();
    m_Socket.WaitAllSlots();
    m_Socket.Close();
    m_Socket.ClearReceived();

    m_Receiver = address;
    m_ReceiverSet = 1;
    ResetExchange();

    TraceNetReceiverChanged(NetHostAddress(&address), NetHostPort(&address), m_Wire.StreamId());
    return true;
}

void NetSender::ApplyIdentity()
{
    SenderIdentity identity;
    if (m_Config.TakeIdentity(&identity))
        m_Exchange.SetIdentity(identity);
}

void NetSender::DrainReceiveQueue()
{
    ReceiveEntry entry;
    while (m_Socket.Receive(&entry))
        ActOnResult(m_Exchange.Process(entry.Data, entry.Length, NetNow(), m_Wire));
}

void NetSender::ActOnResult(ULONG Result)
{
    const ExchangeState& x = m_Exchange.State();

    if (Result & ExchangeTrimChanged)
        InterlockedExchange(&m_TrimPpb, x.TrimPpb);

    ULONG latencyUs = 0;
    if ((Result & (ExchangeLatencyReceived | ExchangeCapsChanged)) && m_Exchange.TargetLatencyUs(&latencyUs))
        InterlockedExchange(&m_TargetLatencyUs, static_cast<LONG>(latencyUs));

    if (Result & ExchangeCapsChanged) {
        bool changed = m_Formats.Update(x.Caps);
        TraceNetCaps(x.Caps.State, x.Caps.FormatMap, x.Caps.DsdMap, x.Caps.TargetLatencyNs, changed);
        if (changed)
            DeliverFormatsChange();
    }

    if (Result & ExchangeStatusReceived)
        TraceNetStatus(x.Status.StreamId, (x.Status.StatusFlags & 1) != 0, x.Status.ConcealedFrames,
                       x.Status.LatePackets, x.Status.Xruns, ReadNoFence(&m_TrimPpb));
}
