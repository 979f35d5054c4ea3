// Client registration and the provider NPI of the Winsock Kernel stand-in.
#include "wsk_private.h"

#include <chrono>
#include <mutex>
#include <set>

const NPIID NPI_WSK_INTERFACE_ID = {0x2227E803, 0x8D8B, 0x11D4, {0xAB, 0xAD, 0x00, 0x90, 0x27, 0x71, 0x9E, 0x09}};

namespace standin::wsk::detail {

namespace {

// Guards Registrations. In this file it is never held together with a registration's own Lock:
// WskSocket drops it before taking owner->Lock, and WskDeregister unlocks r->Lock before taking
// it.
std::mutex RegistrationsLock;
// Every live Registration. A pointer is trusted only while it is in this set, so a context already
// deleted by WskDeregister is rejected before any of its fields are read.
std::set<Registration*> Registrations;

// Maps a client's WSK_REGISTRATION to its Registration, or nullptr for a null handle or one whose
// context is no longer in the set. For example, after WskDeregister the context is nullptr and
// count gives 0.
Registration* FromHandle(PWSK_REGISTRATION Handle)
{
    if (Handle == nullptr)
        return nullptr;
    auto* r = static_cast<Registration*>(Handle->ReservedRegistrationContext);
    std::lock_guard lock(RegistrationsLock);
    return Registrations.count(r) ? r : nullptr;
}

// Fills the connect slot of the provider dispatch. Every call fails with STATUS_NOT_SUPPORTED,
// through the IRP when one is given.
NTSTATUS WSKAPI NotProvidedSocketConnect(PWSK_CLIENT, USHORT, ULONG, PSOCKADDR, PSOCKADDR, ULONG, PVOID,
                                         const WSK_CLIENT_CONNECTION_DISPATCH*, PEPROCESS, PETHREAD,
                                         PSECURITY_DESCRIPTOR, PIRP Irp)
{
    // Only datagram sockets exist here.
    return Irp ? CompleteIrp(Irp, STATUS_NOT_SUPPORTED, 0) : STATUS_NOT_SUPPORTED;
}

NTSTATUS WSKAPI NotProvidedControlClient(PWSK_CLIENT, ULONG, SIZE_T, PVOID, SIZE_T, PVOID, SIZE_T* Returned,
                                         PIRP Irp)
{
    // Zeroed first so a caller never reads a stale byte count on the failure that follows.
    if (Returned)
        *Returned = 0;
    return Irp ? CompleteIrp(Irp, STATUS_NOT_SUPPORTED, 0) : STATUS_NOT_SUPPORTED;
}

// Declared ahead because ProviderDispatch names it before its definition.
NTSTATUS WSKAPI WskSocket(PWSK_CLIENT Client, ADDRESS_FAMILY AddressFamily, USHORT SocketType, ULONG Protocol,
                          ULONG Flags, PVOID SocketContext, const VOID* Dispatch, PEPROCESS, PETHREAD,
                          PSECURITY_DESCRIPTOR, PIRP Irp);

// The table WskCaptureProviderNPI hands out, in WSK_PROVIDER_DISPATCH order: version, reserved,
// socket, socket-connect and control-client. Members not listed are zero-initialized.
const WSK_PROVIDER_DISPATCH ProviderDispatch = {
    WSK_FIRST_VERSION, 0, WskSocket, NotProvidedSocketConnect, NotProvidedControlClient,
};

NTSTATUS WSKAPI WskSocket(PWSK_CLIENT Client, ADDRESS_FAMILY AddressFamily, USHORT SocketType, ULONG Protocol,
                          ULONG Flags, PVOID SocketContext, const VOID* Dispatch, PEPROCESS, PETHREAD,
                          PSECURITY_DESCRIPTOR, PIRP Irp)
{
    // Without an IRP there is nowhere to return the new socket, so the status comes back directly
    // and nothing is completed.
    if (Irp == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Client is what WskCaptureProviderNPI stored, the Registration itself. It is checked against
    // the set before use.
    auto* owner = static_cast<Registration*>(Client);
    {
        std::lock_guard lock(RegistrationsLock);
        if (!Registrations.count(owner))
            return CompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    // The stand-in offers IPv4 datagram sockets, the one kind this machine needs.
    if (AddressFamily != AF_INET || SocketType != SOCK_DGRAM || Protocol != IPPROTO_UDP)
        return CompleteIrp(Irp, STATUS_NOT_SUPPORTED, 0);
    // Only this exact flag is accepted; any other socket kind flag fails.
    if (Flags != WSK_FLAG_DATAGRAM_SOCKET)
        return CompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    NTSTATUS fault = TakeStepFault(Step::Socket);
    if (!NT_SUCCESS(fault))
        return CompleteIrp(Irp, fault, 0);

    // Header is the first member, so this Socket* is itself the PWSK_SOCKET the client gets. Its
    // calls arrive at DatagramDispatch.
    auto* s = new Socket;
    s->Header.Dispatch = &DatagramDispatch();
    s->Owner = owner;
    s->Context = SocketContext;
    // Dispatch is optional. Without it ReceiveFromEvent stays null, and SetEventCallback then
    // refuses to enable the event.
    if (Dispatch)
        s->ReceiveFromEvent = static_cast<const WSK_CLIENT_DATAGRAM_DISPATCH*>(Dispatch)->WskReceiveFromEvent;
    int e = udp::Open(s->Fd, s->Wake, SocketBufferBytes());
    // Nothing has counted or listed the socket yet, so deleting it is the whole cleanup.
    if (e != 0) {
        delete s;
        return CompleteIrp(Irp, StatusFromErrno(e), 0);
    }
    {
        std::lock_guard lock(owner->Lock);
        // Counted before the socket becomes visible. WskDeregister refuses while this is nonzero,
        // and SocketClosed takes it back down.
        owner->Sockets++;
    }
    AddSocket(s);
    // Started last, once every field is set, because the thread reads Slots, Fd and Wake at once.
    s->Receiver = std::thread(ReceiveThread, s);
    // Information carries the Socket pointer, which is the PWSK_SOCKET.
    return CompleteIrp(Irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(s));
}

} // namespace

void TakeIrp(PIRP Irp)
{
    // Makes the client's next stack location current, as if the IRP had been passed down to the
    // provider. It must run exactly once per IRP before FinishIrp.
    IoSetNextIrpStackLocation(Irp);
}

void FinishIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NETWORK_INCREMENT);
}

void FinishIrpAtDispatch(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    KIRQL old;
    // Raised so completion routines run at DISPATCH_LEVEL, as they would for an asynchronous
    // completion.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    FinishIrp(Irp, Status, Information);
    KeLowerIrql(old);
}

NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    TakeIrp(Irp);
    FinishIrp(Irp, Status, Information);
    // Returning Status lets callers write return CompleteIrp(...) as both completion and result.
    return Status;
}

void SocketClosed(Registration* Owner)
{
    std::lock_guard lock(Owner->Lock);
    Owner->Sockets--;
    // Wakes a WskDeregister waiting on Changed so it can recheck Sockets.
    Owner->Changed.notify_all();
}

} // namespace standin::wsk::detail

using namespace standin::wsk;
using namespace standin::wsk::detail;

NTSTATUS WSKAPI WskRegister(PWSK_CLIENT_NPI WskClientNpi, PWSK_REGISTRATION WskRegistration)
{
    PAGED_CODE();
    if (WskClientNpi == nullptr || WskRegistration == nullptr || WskClientNpi->Dispatch == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Only major version 1 client dispatch tables are accepted; the minor version is not checked.
    if (WSK_MAJOR_VERSION(WskClientNpi->Dispatch->Version) != 1)
        return STATUS_NOT_SUPPORTED;
    NTSTATUS fault = TakeStepFault(Step::Register);
    if (!NT_SUCCESS(fault))
        return fault;
    auto* r = new Registration;
    // Keeps a copy of the client NPI, not a pointer to the caller's structure.
    r->Client = *WskClientNpi;
    {
        std::lock_guard lock(RegistrationsLock);
        // Inserted before the handle is filled in, so FromHandle accepts the handle from the
        // moment the caller sees it.
        Registrations.insert(r);
    }
    *WskRegistration = WSK_REGISTRATION{};
    // The handle is cleared first, so only this context field carries meaning.
    WskRegistration->ReservedRegistrationContext = r;
    return STATUS_SUCCESS;
}

VOID WSKAPI WskDeregister(PWSK_REGISTRATION WskRegistration)
{
    PAGED_CODE();
    Registration* r = FromHandle(WskRegistration);
    if (r == nullptr) {
        NT_ASSERT(!"WskDeregister of a registration that is not registered");
        return;
    }
    std::unique_lock lock(r->Lock);
    if (r->Sockets != 0) {
        // Windows would wait for ever here; a socket left open at deregistration is a client bug.
        lock.unlock();
        NT_ASSERT(!"WskDeregister with sockets still open");
        return;
    }
    // Set before waiting, so WskCaptureProviderNPI returns STATUS_DEVICE_NOT_READY from now on and
    // Captures can only fall.
    r->Deregistering = true;
    // Waits for every outstanding capture to be released. WskReleaseProviderNPI decrements and
    // notifies under the same lock.
    r->Changed.wait(lock, [&] { return r->Captures == 0 && r->Sockets == 0; });
    lock.unlock();
    {
        // Erased only after the wait. While waiting, FromHandle must still find r so that
        // WskReleaseProviderNPI can reach it.
        std::lock_guard g(RegistrationsLock);
        Registrations.erase(r);
    }
    WskRegistration->ReservedRegistrationContext = nullptr;
    delete r;
}

NTSTATUS WSKAPI WskCaptureProviderNPI(PWSK_REGISTRATION WskRegistration, ULONG WaitTimeout,
                                      PWSK_PROVIDER_NPI WskProviderNpi)
{
    // The provider is attached from the start, so the timeout never runs out
    // here; an injected failure stands for a provider that did not attach.
    UNREFERENCED_PARAMETER(WaitTimeout);
    Registration* r = FromHandle(WskRegistration);
    if (r == nullptr || WskProviderNpi == nullptr)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS fault = TakeStepFault(Step::CaptureProviderNPI);
    if (!NT_SUCCESS(fault))
        return fault;
    std::lock_guard lock(r->Lock);
    // A capture racing a deregistration fails here instead of adding a count the deregistration
    // would wait on.
    if (r->Deregistering)
        return STATUS_DEVICE_NOT_READY;
    // Each successful capture must be matched by one WskReleaseProviderNPI before WskDeregister
    // can finish.
    r->Captures++;
    WskProviderNpi->Client = r;
    WskProviderNpi->Dispatch = &ProviderDispatch;
    return STATUS_SUCCESS;
}

VOID WSKAPI WskReleaseProviderNPI(PWSK_REGISTRATION WskRegistration)
{
    Registration* r = FromHandle(WskRegistration);
    if (r == nullptr) {
        NT_ASSERT(!"WskReleaseProviderNPI of a registration that is not registered");
        return;
    }
    std::lock_guard lock(r->Lock);
    // Captures is unsigned, so an unmatched release asserts and returns rather than wrapping the
    // count.
    if (r->Captures == 0) {
        NT_ASSERT(!"WskReleaseProviderNPI without a capture");
        return;
    }
    r->Captures--;
    r->Changed.notify_all();
}
