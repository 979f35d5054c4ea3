// Datagram sockets of the Winsock Kernel stand-in: options, bind, sends with
// IRP completion, close.
#include "wsk_private.h"

#include <cstring>

namespace standin::wsk::detail {

namespace {

// At most this many MDLs are gathered into one send; the same bound caps the iovec array in
// udp::SendTo.
constexpr size_t MaxPieces = 64;
constexpr size_t MaxDatagram = 65507; // largest UDP payload over IPv4

// Valid because Header is the first member of Socket and WskSocket handed out the Socket pointer
// itself.
Socket* FromWsk(PWSK_SOCKET S)
{
    return reinterpret_cast<Socket*>(S);
}

// Copies a whole SOCKADDR_IN out of Address, so Address must point at that many readable bytes.
// Port and address stay in network order.
bool ReadIpv4(PSOCKADDR Address, udp::Endpoint& Out)
{
    if (Address == nullptr || Address->sa_family != AF_INET)
        return false;
    SOCKADDR_IN in;
    std::memcpy(&in, Address, sizeof in);
    Out = udp::Endpoint{in.sin_addr.s_addr, in.sin_port};
    return true;
}

NTSTATUS SetRemoteAddress(Socket* S, SIZE_T InputSize, PVOID Input, PIRP Irp)
{
    if (Irp == nullptr)
        return STATUS_INVALID_PARAMETER;
    udp::Endpoint remote;
    // Only IPv4 addresses are accepted, and the buffer must hold a full SOCKADDR_IN.
    if (InputSize < sizeof(SOCKADDR_IN) || !ReadIpv4(static_cast<PSOCKADDR>(Input), remote))
        return CompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    NTSTATUS fault = TakeStepFault(Step::SetRemoteAddress);
    if (!NT_SUCCESS(fault))
        return CompleteIrp(Irp, fault, 0);
    // Not connect(): the socket keeps receiving from every source.
    S->Remote.store(uint64_t(1) << 48 | uint64_t(remote.Port) << 32 | remote.Address);
    // The stored word sets bit 48, so even address 0 with port 0 is nonzero; Transmit reads 0 as
    // no remote. For example, port field 0x1234 and address field 0x0100007F give
    // 0x0001_1234_0100_007F.
    return CompleteIrp(Irp, STATUS_SUCCESS, 0);
}

// Enabling or disabling the receive-from event completes at once, with or
// without an IRP.
NTSTATUS SetEventCallback(Socket* S, SIZE_T InputSize, PVOID Input, PIRP Irp)
{
    // With an IRP the status is completed through it. Without one the status is simply returned.
    auto finish = [&](NTSTATUS Status) { return Irp ? CompleteIrp(Irp, Status, 0) : Status; };
    if (InputSize < sizeof(WSK_EVENT_CALLBACK_CONTROL) || Input == nullptr)
        return finish(STATUS_INVALID_PARAMETER);
    WSK_EVENT_CALLBACK_CONTROL control;
    std::memcpy(&control, Input, sizeof control);
    // The NpiId pointer must be non-null and name the WSK interface.
    if (control.NpiId == nullptr || !IsEqualGUID(*control.NpiId, NPI_WSK_INTERFACE_ID))
        return finish(STATUS_INVALID_PARAMETER);
    const bool disable = (control.EventMask & WSK_EVENT_DISABLE) != 0;
    // After the disable bit is masked off, exactly the receive-from event must remain. For
    // example, RECEIVE_FROM|DISABLE is a disable, and any other event bit fails.
    if ((control.EventMask & ~ULONG(WSK_EVENT_DISABLE)) != WSK_EVENT_RECEIVE_FROM)
        return finish(STATUS_INVALID_PARAMETER); // the one event a datagram socket has
    // Enabling needs the callback given at WskSocket; disabling works without one.
    if (!disable && S->ReceiveFromEvent == nullptr)
        return finish(STATUS_INVALID_PARAMETER);
    NTSTATUS fault = TakeStepFault(Step::EventCallback);
    if (!NT_SUCCESS(fault))
        return finish(fault);
    {
        std::lock_guard lock(S->Lock);
        S->EventEnabled = !disable;
    }
    // Wakes the receive thread's poll so it recomputes whether to watch the socket under the new
    // setting.
    udp::Signal(S->Wake);
    // An armed break is reported at once with a null list on the caller's thread at
    // DISPATCH_LEVEL. This is the same form the receive thread uses when the socket fails.
    if (!disable && TakeBreakOnEnable()) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        S->ReceiveFromEvent(S->Context, WSK_FLAG_AT_DISPATCH_LEVEL, nullptr);
        KeLowerIrql(old);
    }
    return finish(STATUS_SUCCESS);
}

NTSTATUS SetIpTos(Socket* S, SIZE_T InputSize, PVOID Input, PIRP Irp)
{
    if (Irp == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (InputSize < sizeof(ULONG) || Input == nullptr)
        return CompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    ULONG tos;
    std::memcpy(&tos, Input, sizeof tos);
    // IP_TOS is one byte, so values above 0xff are rejected before setsockopt.
    if (tos > 0xff)
        return CompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    NTSTATUS fault = TakeStepFault(Step::IpTos);
    if (!NT_SUCCESS(fault))
        return CompleteIrp(Irp, fault, 0);
    // A setsockopt errno is mapped through StatusFromErrno; 0 becomes STATUS_SUCCESS.
    return CompleteIrp(Irp, StatusFromErrno(udp::SetTos(S->Fd, int(tos))), 0);
}

NTSTATUS WSKAPI ControlSocket(PWSK_SOCKET Handle, WSK_CONTROL_SOCKET_TYPE RequestType, ULONG ControlCode,
                              ULONG Level, SIZE_T InputSize, PVOID InputBuffer, SIZE_T OutputSize,
                              PVOID OutputBuffer, SIZE_T* OutputSizeReturned, PIRP Irp)
{
    UNREFERENCED_PARAMETER(OutputSize);
    UNREFERENCED_PARAMETER(OutputBuffer);
    Socket* s = FromWsk(Handle);
    // Zeroed because no request here returns output.
    if (OutputSizeReturned)
        *OutputSizeReturned = 0;
    // Routes by request type, level and code. Only these three requests reach a handler.
    if (RequestType == WskIoctl && ControlCode == SIO_WSK_SET_REMOTE_ADDRESS)
        return SetRemoteAddress(s, InputSize, InputBuffer, Irp);
    if (RequestType == WskSetOption && Level == SOL_SOCKET && ControlCode == SO_WSK_EVENT_CALLBACK)
        return SetEventCallback(s, InputSize, InputBuffer, Irp);
    if (RequestType == WskSetOption && Level == IPPROTO_IP && ControlCode == IP_TOS)
        return SetIpTos(s, InputSize, InputBuffer, Irp);
    // Other options and control codes are not provided by the stand-in.
    return Irp ? CompleteIrp(Irp, STATUS_NOT_SUPPORTED, 0) : STATUS_NOT_SUPPORTED;
}

NTSTATUS WSKAPI Bind(PWSK_SOCKET Handle, PSOCKADDR LocalAddress, ULONG Flags, PIRP Irp)
{
    if (Irp == nullptr)
        return STATUS_INVALID_PARAMETER;
    Socket* s = FromWsk(Handle);
    udp::Endpoint local;
    // Flags must be 0 and the address IPv4. For example, EADDRINUSE from the bind below completes
    // as STATUS_ADDRESS_ALREADY_EXISTS.
    if (Flags != 0 || !ReadIpv4(LocalAddress, local))
        return CompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    NTSTATUS fault = TakeStepFault(Step::Bind);
    if (!NT_SUCCESS(fault))
        return CompleteIrp(Irp, fault, 0);
    return CompleteIrp(Irp, StatusFromErrno(udp::Bind(s->Fd, local)), 0);
}

NTSTATUS WSKAPI GetLocalAddress(PWSK_SOCKET Handle, PSOCKADDR LocalAddress, PIRP Irp)
{
    if (Irp == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (LocalAddress == nullptr)
        return CompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    NTSTATUS fault = TakeStepFault(Step::GetLocalAddress);
    if (!NT_SUCCESS(fault))
        return CompleteIrp(Irp, fault, 0);
    udp::Endpoint local;
    int e = udp::LocalEndpoint(FromWsk(Handle)->Fd, local);
    if (e != 0)
        return CompleteIrp(Irp, StatusFromErrno(e), 0);
    SOCKADDR_IN in{};
    in.sin_family = AF_INET;
    in.sin_port = local.Port;
    in.sin_addr.s_addr = local.Address;
    // Writes a full SOCKADDR_IN, so the caller's buffer must hold one.
    std::memcpy(LocalAddress, &in, sizeof in);
    return CompleteIrp(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS WSKAPI SendTo(PWSK_SOCKET Handle, PWSK_BUF Buffer, ULONG Flags, PSOCKADDR RemoteAddress,
                       ULONG ControlInfoLength, PCMSGHDR ControlInfo, PIRP Irp)
{
    if (Irp == nullptr)
        return STATUS_INVALID_PARAMETER;
    Socket* s = FromWsk(Handle);
    // The IRP is taken once, up front. Every path below finishes it with FinishIrp rather than
    // CompleteIrp, which would advance the stack location a second time.
    TakeIrp(Irp);
    // Each failure is counted before the IRP completes with no bytes.
    auto fail = [&](NTSTATUS Status) {
        CountSendFailed();
        FinishIrp(Irp, Status, 0);
        return Status;
    };
    // Neither flags nor control information exist for these sockets; a
    // per-send address is not supported either: the fixed remote applies.
    if (Buffer == nullptr || Flags != 0 || ControlInfoLength != 0 || ControlInfo != nullptr ||
        RemoteAddress != nullptr)
        return fail(STATUS_INVALID_PARAMETER);
    bool hold = false;
    NTSTATUS injected = TakeSendFault(hold);
    // A held send is marked pending before HoldSend takes the IRP. STATUS_PENDING is then returned
    // and the IRP is not touched here again.
    if (hold) {
        IoMarkIrpPending(Irp);
        HoldSend(s, Irp, *Buffer, injected);
        return STATUS_PENDING;
    }
    if (!NT_SUCCESS(injected))
        return fail(injected);
    size_t sent = 0;
    NTSTATUS status = Transmit(s, *Buffer, sent);
    // The datagram has left (or failed): complete in the caller's context.
    FinishIrp(Irp, status, NT_SUCCESS(status) ? sent : 0);
    return status;
}

NTSTATUS WSKAPI ReceiveFrom(PWSK_SOCKET, PWSK_BUF, ULONG, PSOCKADDR, PULONG, PCMSGHDR, PULONG, PIRP Irp)
{
    // Datagrams reach the client through the receive-from event only.
    return Irp ? CompleteIrp(Irp, STATUS_NOT_SUPPORTED, 0) : STATUS_NOT_SUPPORTED;
}

NTSTATUS WSKAPI Release(PWSK_SOCKET Handle, PWSK_DATAGRAM_INDICATION DatagramIndication)
{
    Socket* s = FromWsk(Handle);
    std::lock_guard lock(s->Lock);
    // Only the list the receive thread is currently waiting on can be released; any other pointer,
    // or a second release, fails.
    if (DatagramIndication == nullptr || DatagramIndication != s->Retained)
        return STATUS_INVALID_PARAMETER;
    s->Retained = nullptr;
    // Wakes Indicate in the receive thread, which then reuses the slots for the next batch.
    s->Changed.notify_all();
    return STATUS_SUCCESS;
}

void CloseNow(Socket* S)
{
    // Held sends are cancelled first, while the socket is still fully alive.
    CancelSocketSends(S);
    {
        std::lock_guard lock(S->Lock);
        S->Closing = true;
        // Setting Closing under the lock wakes an Indicate still waiting for a Release, so the
        // thread can reach its loop and return.
        S->Changed.notify_all();
    }
    udp::Signal(S->Wake);
    // The join follows both wake-ups, because the thread may be blocked either in poll or on
    // Changed.
    S->Receiver.join();
    RemoveSocket(S);
    // Descriptors are closed only after the join, so the thread never polls or reads a closed
    // descriptor.
    udp::Close(S->Fd, S->Wake);
    Registration* owner = S->Owner;
    delete S;
    // The owner's count drops only once the socket is fully freed, which is when WskDeregister may
    // proceed.
    SocketClosed(owner);
}

NTSTATUS WSKAPI CloseSocket(PWSK_SOCKET Handle, PIRP Irp)
{
    if (Irp == nullptr)
        return STATUS_INVALID_PARAMETER;
    Socket* s = FromWsk(Handle);
    // An injected fault changes only the reported status; the socket is closed all the same.
    NTSTATUS fault = TakeStepFault(Step::Close);
    TakeIrp(Irp);
    const NTSTATUS status = NT_SUCCESS(fault) ? STATUS_SUCCESS : fault;
    // Closing waits for the receive thread, which cannot happen above
    // PASSIVE_LEVEL or on that thread itself: finish on a thread of our own.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || std::this_thread::get_id() == s->Receiver.get_id()) {
        // Marked pending before the thread starts, since that thread may complete the IRP at any
        // moment after.
        IoMarkIrpPending(Irp);
        std::thread([s, Irp, status] {
            CloseNow(s);
            FinishIrpAtDispatch(Irp, status, 0);
        }).detach();
        return STATUS_PENDING;
    }
    CloseNow(s);
    FinishIrp(Irp, status, 0);
    return status;
}

// Order follows WSK_PROVIDER_DATAGRAM_DISPATCH: basic (control, close), bind, send-to,
// receive-from, release and get-local-address.
const WSK_PROVIDER_DATAGRAM_DISPATCH Dispatch = {
    {ControlSocket, CloseSocket}, Bind, SendTo, ReceiveFrom, Release, GetLocalAddress,
};

} // namespace

const WSK_PROVIDER_DATAGRAM_DISPATCH& DatagramDispatch()
{
    return Dispatch;
}

NTSTATUS Transmit(Socket* S, const WSK_BUF& Buffer, size_t& Sent)
{
    Sent = 0;
    const uint64_t word = S->Remote.load();
    // No remote address was ever set by SIO_WSK_SET_REMOTE_ADDRESS.
    if (word == 0) {
        CountSendFailed();
        return STATUS_INVALID_PARAMETER;
    }
    // The low 32 bits give the address and the next 16 the port; the marker bit is dropped.
    const udp::Endpoint remote{uint32_t(word), uint16_t(word >> 32)};
    // Gather the bytes the MDL chain describes, from the offset into the
    // first MDL on.
    udp::Piece pieces[MaxPieces];
    size_t count = 0;
    SIZE_T left = Buffer.Length;
    ULONG offset = Buffer.Offset;
    NTSTATUS status = STATUS_SUCCESS;
    // Anything larger than one IPv4 UDP payload fails before any MDL is mapped.
    if (left > MaxDatagram)
        status = STATUS_INVALID_BUFFER_SIZE;
    // The offset applies to the first MDL only; each step resets it to 0.
    for (PMDL mdl = Buffer.Mdl; NT_SUCCESS(status) && left != 0; mdl = mdl->Next, offset = 0) {
        // A chain that ends before Length bytes, or needs more than MaxPieces MDLs, is invalid.
        if (mdl == nullptr || count == MaxPieces) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        ULONG bytes = MmGetMdlByteCount(mdl);
        // An MDL with no bytes past the offset is skipped; the step then moves to the next MDL
        // with offset 0.
        if (offset >= bytes)
            continue;
        auto* va = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, LowPagePriority | MdlMappingNoExecute));
        if (va == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        // For example, with offset 100, length 1500 and MDLs of 1000 and 4096 bytes: 900 bytes
        // come from va+100, leaving 600, then 600 bytes from the start of the second MDL.
        SIZE_T take = bytes - offset < left ? bytes - offset : left;
        pieces[count++] = udp::Piece{va + offset, take};
        left -= take;
    }
    if (NT_SUCCESS(status))
        status = StatusFromErrno(udp::SendTo(S->Fd, pieces, count, remote, Sent));
    if (NT_SUCCESS(status))
        CountSent(Sent);
    else
        CountSendFailed();
    return status;
}

} // namespace standin::wsk::detail
