// The Winsock Kernel stand-in, driven the way a kernel client drives it: a
// control IRP with a completion routine for every socket operation, IRPs of
// its own for sends, and a receive-from event callback.
#include <gtest/gtest.h>

#include <standin/kernel.h>
#include <standin/wsk.h>
#include <wdm.h>
#include <wsk.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tssupport/udp_peer.h"

namespace {

using Peer = tsrtest::UdpPeer;
using PeerDatagram = tsrtest::UdpDatagram;

using namespace std::chrono_literals;
namespace sw = standin::wsk;

// Reverses the four bytes of v, so 0x7f000001 becomes 0x0100007f. Ipv4 uses it to build sin_addr,
// and the tests apply it again to compare a received address with a host-order value.
ULONG Swap32(ULONG v) { return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24); }

// Builds an AF_INET address from host-order values, swapping both port and address into the stored
// form. Address 0 with port 0 is the "any address, free port" pair that Bind uses.
SOCKADDR_IN Ipv4(ULONG HostAddress, USHORT HostPort)
{
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_port = RtlUshortByteSwap(HostPort);
    a.sin_addr.s_addr = Swap32(HostAddress);
    return a;
}

constexpr ULONG Loopback = 0x7f000001;
// Size of every send slot's buffer and of the MDL that describes it.
constexpr ULONG BufferBytes = 1472;

// Completion routine for the control IRP. It wakes the waiter and returns
// STATUS_MORE_PROCESSING_REQUIRED, which stops completion processing so the fixture keeps the IRP
// and can reuse it.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One send IRP with its buffer, as a client keeps them.
struct SendSlot {
    PIRP Irp = nullptr;
    UCHAR Buffer[BufferBytes]{};
    PMDL Mdl = nullptr;
    // Filled by the completion routine.
    std::atomic<int> Completions{0};
    NTSTATUS Status = STATUS_PENDING;
    ULONG_PTR Information = 0;
    std::thread::id Thread;
    KIRQL Irql = 0;
};

// One indicated datagram as ReceiveFromEvent copied it: the payload bytes and the source address.
struct Received {
    std::vector<UCHAR> Bytes;
    SOCKADDR_IN From{};
};

// Acts as a WSK client. It registers once per test and runs every socket operation on one reusable
// control IRP. It keeps 64 send slots with their own IRPs and MDLs, and collects receive
// indications in Got under Lock. Tests wait on that data with WaitFor and must hold Lock while
// reading it.
class WskTest : public ::testing::Test {
public:
    void SetUp() override
    {
        sw::Reset();
        WSK_CLIENT_NPI npi{nullptr, &ClientDispatch};
        ASSERT_EQ(WskRegister(&npi, &Registration), STATUS_SUCCESS);
        Control = IoAllocateIrp(1, FALSE);
        ASSERT_NE(Control, nullptr);
        // A synchronization event resets itself once a wait is satisfied. Run still clears it
        // before every operation, so an earlier signal cannot end a later wait.
        KeInitializeEvent(&ControlDone, SynchronizationEvent, FALSE);
        // Each slot gets its own IRP and an MDL over its own Buffer, built for nonpaged pool so
        // the provider can map it.
        for (auto& s : Slots) {
            s.Irp = IoAllocateIrp(1, FALSE);
            s.Mdl = IoAllocateMdl(s.Buffer, BufferBytes, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(s.Mdl);
        }
    }

    void TearDown() override
    {
        // A socket a test left open is closed while the control IRP still exists. The IRPs and
        // MDLs are freed only after that, and the registration goes last.
        if (Socket)
            Close();
        sw::Reset();
        for (auto& s : Slots) {
            IoFreeMdl(s.Mdl);
            IoFreeIrp(s.Irp);
        }
        IoFreeIrp(Control);
        WskDeregister(&Registration);
        // After the close and deregistration, no socket may remain open.
        EXPECT_EQ(sw::OpenSockets(), 0u);
    }

    // A socket operation on the control IRP: pending operations are waited for.
    template <class Call> NTSTATUS Run(Call&& F)
    {
        // Every run reuses the one control IRP. IoReuseIrp reinitializes it, so the completion
        // routine has to be set again each time, after the event is cleared.
        IoReuseIrp(Control, STATUS_UNSUCCESSFUL);
        KeClearEvent(&ControlDone);
        IoSetCompletionRoutine(Control, SignalEvent, &ControlDone, TRUE, TRUE, TRUE);
        NTSTATUS status = F(Control);
        // Only STATUS_PENDING is waited for. Any other return is taken as the final status, with
        // the completion already run.
        if (status == STATUS_PENDING) {
            LARGE_INTEGER timeout;
            // A negative value is a relative timeout in 100 ns units: 10 * 10,000,000 units is ten
            // seconds.
            timeout.QuadPart = -10 * 10'000'000LL;
            EXPECT_EQ(KeWaitForSingleObject(&ControlDone, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
            status = Control->IoStatus.Status;
        }
        return status;
    }

    const WSK_PROVIDER_DATAGRAM_DISPATCH* Dispatch() const
    {
        // Sockets here are created with WSK_FLAG_DATAGRAM_SOCKET, so their dispatch table is the
        // datagram one. This is valid only while Socket is non-null.
        return static_cast<const WSK_PROVIDER_DATAGRAM_DISPATCH*>(Socket->Dispatch);
    }

    NTSTATUS CreateSocket()
    {
        WSK_PROVIDER_NPI provider{};
        // Waits up to 1000 ms for the provider. The provider is released after the socket call
        // whether that call succeeded or not, but not when capturing failed.
        NTSTATUS status = WskCaptureProviderNPI(&Registration, 1000, &provider);
        if (!NT_SUCCESS(status))
            return status;
        status = Run([&](PIRP Irp) {
            // this is passed as the socket context that ReceiveFromEvent gets back.
            // DatagramDispatch supplies that callback.
            return provider.Dispatch->WskSocket(provider.Client, AF_INET, SOCK_DGRAM, IPPROTO_UDP,
                                                WSK_FLAG_DATAGRAM_SOCKET, this, &DatagramDispatch, nullptr,
                                                nullptr, nullptr, Irp);
        });
        if (NT_SUCCESS(status))
            Socket = reinterpret_cast<PWSK_SOCKET>(Control->IoStatus.Information);
        WskReleaseProviderNPI(&Registration);
        return status;
    }

    NTSTATUS Bind(USHORT HostPort, ULONG HostAddress = 0)
    {
        SOCKADDR_IN local = Ipv4(HostAddress, HostPort);
        // The default address 0 with port 0 binds any address on a free port. LocalPort reads back
        // the port that was chosen.
        return Run([&](PIRP Irp) { return Dispatch()->WskBind(Socket, reinterpret_cast<PSOCKADDR>(&local), 0, Irp); });
    }

    NTSTATUS SetRemote(ULONG HostAddress, USHORT HostPort)
    {
        SOCKADDR_IN remote = Ipv4(HostAddress, HostPort);
        return Run([&](PIRP Irp) {
            // Fixing the remote address here is why Send passes no remote address to WskSendTo.
            return Dispatch()->Basic.WskControlSocket(Socket, WskIoctl, SIO_WSK_SET_REMOTE_ADDRESS, 0, sizeof remote,
                                                      &remote, 0, nullptr, nullptr, Irp);
        });
    }

    NTSTATUS EnableReceive()
    {
        // Enables the receive-from event with a null IRP, so the result is returned directly.
        // Datagrams already queued are indicated once it is on, as the before-enable test checks.
        WSK_EVENT_CALLBACK_CONTROL control{const_cast<PNPIID>(&NPI_WSK_INTERFACE_ID), WSK_EVENT_RECEIVE_FROM};
        return Dispatch()->Basic.WskControlSocket(Socket, WskSetOption, SO_WSK_EVENT_CALLBACK, SOL_SOCKET,
                                                  sizeof control, &control, 0, nullptr, nullptr, nullptr);
    }

    NTSTATUS LocalPort(USHORT& HostPort)
    {
        SOCKADDR_IN local{};
        NTSTATUS status = Run([&](PIRP Irp) {
            return Dispatch()->WskGetLocalAddress(Socket, reinterpret_cast<PSOCKADDR>(&local), Irp);
        });
        // The port comes back in network order and is swapped to host order. The call's status is
        // returned separately.
        HostPort = RtlUshortByteSwap(local.sin_port);
        return status;
    }

    NTSTATUS SetTos(ULONG Tos)
    {
        return Run([&](PIRP Irp) {
            return Dispatch()->Basic.WskControlSocket(Socket, WskSetOption, IP_TOS, IPPROTO_IP, sizeof Tos, &Tos, 0,
                                                      nullptr, nullptr, Irp);
        });
    }

    // The whole open sequence towards a peer on loopback.
    void Open(USHORT PeerPort)
    {
        ASSERT_EQ(CreateSocket(), STATUS_SUCCESS);
        ASSERT_EQ(Bind(0), STATUS_SUCCESS);
        ASSERT_EQ(SetRemote(Loopback, PeerPort), STATUS_SUCCESS);
        ASSERT_EQ(EnableReceive(), STATUS_SUCCESS);
        ASSERT_EQ(LocalPort(Port), STATUS_SUCCESS);
        ASSERT_NE(Port, 0);
        // The TOS set here is what the send test expects the peer to see on every datagram.
        ASSERT_EQ(SetTos(184), STATUS_SUCCESS);
    }

    NTSTATUS Close()
    {
        // Socket is cleared even when the close fails, so TearDown never closes the same socket
        // twice.
        NTSTATUS status = Run([&](PIRP Irp) { return Dispatch()->Basic.WskCloseSocket(Socket, Irp); });
        Socket = nullptr;
        return status;
    }

    // Records the status, byte count, thread and IRQL of the completion. Tests use these to tell
    // where the completion ran. The IRP is kept for reuse by returning
    // STATUS_MORE_PROCESSING_REQUIRED.
    static NTSTATUS SendDone(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
    {
        auto* slot = static_cast<SendSlot*>(Context);
        slot->Status = Irp->IoStatus.Status;
        slot->Information = Irp->IoStatus.Information;
        slot->Thread = std::this_thread::get_id();
        slot->Irql = KeGetCurrentIrql();
        slot->Completions++;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Sends Length bytes of the slot's buffer; returns what WskSendTo returned.
    NTSTATUS Send(SendSlot& Slot, ULONG Length, PMDL Mdl = nullptr, ULONG Offset = 0)
    {
        // The slot is reset before each send, so a stale count or status from an earlier send
        // cannot satisfy the checks.
        Slot.Completions = 0;
        Slot.Status = STATUS_PENDING;
        IoReuseIrp(Slot.Irp, STATUS_UNSUCCESSFUL);
        IoSetCompletionRoutine(Slot.Irp, SendDone, &Slot, TRUE, TRUE, TRUE);
        // Describes Length bytes starting Offset bytes into the MDL chain. By default that is the
        // slot's own MDL at offset 0.
        WSK_BUF buffer{Mdl ? Mdl : Slot.Mdl, Offset, Length};
        // The remote address is null, so the one fixed by SetRemote is used. The result is either
        // final, with the completion already run, or STATUS_PENDING while sends are held.
        return Dispatch()->WskSendTo(Socket, &buffer, 0, nullptr, 0, nullptr, Slot.Irp);
    }

    // Runs on the provider's receive path. A null list is the way a broken socket is reported.
    static NTSTATUS ReceiveFromEvent(PVOID SocketContext, ULONG Flags, PWSK_DATAGRAM_INDICATION List)
    {
        auto* self = static_cast<WskTest*>(SocketContext);
        // An indication must arrive at DISPATCH_LEVEL and say so with WSK_FLAG_AT_DISPATCH_LEVEL.
        // A call missing either condition is counted in WrongContext.
        const bool dispatch = KeGetCurrentIrql() == DISPATCH_LEVEL && (Flags & WSK_FLAG_AT_DISPATCH_LEVEL);
        std::lock_guard lock(self->Lock);
        if (!dispatch)
            self->WrongContext++;
        if (List == nullptr)
            self->NullLists++;
        for (; List; List = List->Next) {
            Received r;
            ULONG offset = List->Buffer.Offset;
            SIZE_T left = List->Buffer.Length;
            // Copies up to Length bytes across the MDL chain. Only the first MDL starts at
            // Buffer.Offset and later ones start at 0. Each MDL gives at most its byte count minus
            // that offset: offset 5 in an 8-byte MDL gives 3 bytes, then the next MDL gives the
            // rest.
            for (PMDL mdl = List->Buffer.Mdl; mdl && left; mdl = mdl->Next, offset = 0) {
                auto* va = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, LowPagePriority | MdlMappingNoExecute));
                SIZE_T take = std::min<SIZE_T>(MmGetMdlByteCount(mdl) - offset, left);
                r.Bytes.insert(r.Bytes.end(), va + offset, va + offset + take);
                left -= take;
            }
            std::memcpy(&r.From, List->RemoteAddress, sizeof r.From);
            self->Got.push_back(std::move(r));
        }
        // Waiters are woken after every indication, a null one included.
        self->Changed.notify_all();
        return STATUS_SUCCESS;
    }

    template <class Pred> bool WaitFor(Pred&& P)
    {
        std::unique_lock lock(Lock);
        // Waits at most five seconds for P to hold, checking it under Lock. Returns false on
        // timeout.
        return Changed.wait_for(lock, 5s, P);
    }

    // The client offers version 1.0 and no client-level event callbacks.
    static inline const WSK_CLIENT_DISPATCH ClientDispatch{MAKE_WSK_VERSION(1, 0), 0, nullptr};
    static inline const WSK_CLIENT_DATAGRAM_DISPATCH DatagramDispatch{ReceiveFromEvent};

    WSK_REGISTRATION Registration{};
    PIRP Control = nullptr;
    KEVENT ControlDone{};
    PWSK_SOCKET Socket = nullptr;
    USHORT Port = 0; // the socket's local port, host order
    // 64 slots, all of which the held-sends test uses at once.
    SendSlot Slots[64];

    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<Received> Got;
    int NullLists = 0;
    int WrongContext = 0;
};

TEST_F(WskTest, SendsLeaveForTheFixedRemoteWithTheirTosAndCompleteInTheCallersContext)
{
    Peer peer;
    Open(peer.Port());

    for (int i = 0; i < 3; ++i) {
        SendSlot& slot = Slots[i];
        // Each send gets its own fill byte and a length of 100, 101 or 102, so the peer can tell
        // the datagrams apart.
        std::memset(slot.Buffer, 0x40 + i, sizeof slot.Buffer);
        const ULONG length = 100 + i;
        // The completion has run before WskSendTo returns, on this thread.
        EXPECT_EQ(Send(slot, length), STATUS_SUCCESS);
        EXPECT_EQ(slot.Completions, 1);
        EXPECT_EQ(slot.Status, STATUS_SUCCESS);
        EXPECT_EQ(slot.Information, length);
        EXPECT_EQ(slot.Thread, std::this_thread::get_id());
        EXPECT_EQ(slot.Irql, PASSIVE_LEVEL);

        PeerDatagram d;
        ASSERT_TRUE(peer.Receive(d));
        EXPECT_EQ(d.Bytes, std::vector<uint8_t>(length, uint8_t(0x40 + i)));
        EXPECT_EQ(d.Tos, 184);
        // The peer sees the socket's bound port as the source, and the TOS set in Open is carried
        // on every datagram.
        EXPECT_EQ(d.FromPort, Port);
    }

    // A buffer spread over two MDLs, starting inside the first.
    UCHAR a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[4] = {9, 10, 11, 12};
    PMDL first = IoAllocateMdl(a, sizeof a, FALSE, FALSE, nullptr);
    PMDL second = IoAllocateMdl(b, sizeof b, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(first);
    MmBuildMdlForNonPagedPool(second);
    first->Next = second;
    // Offset 5 into the 8-byte first MDL leaves 6, 7 and 8, and the second MDL adds its 4 bytes: 3
    // + 4 = 7.
    EXPECT_EQ(Send(Slots[3], 7, first, 5), STATUS_SUCCESS);
    PeerDatagram d;
    ASSERT_TRUE(peer.Receive(d));
    EXPECT_EQ(d.Bytes, (std::vector<uint8_t>{6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(Slots[3].Information, 7u);
    // A length beyond the end of the chain is refused; nothing leaves.
    EXPECT_EQ(Send(Slots[4], 8, first, 5), STATUS_INVALID_PARAMETER);
    // The completion gets the error too. 8 bytes from offset 5 would need one more byte than the
    // chain's 3 + 4.
    EXPECT_EQ(Slots[4].Status, STATUS_INVALID_PARAMETER);
    // A timeout of 0 only looks at what is queued, so this checks that nothing arrived.
    EXPECT_FALSE(peer.Receive(d, 0));
    IoFreeMdl(first);
    IoFreeMdl(second);

    auto c = sw::Read();
    // The refused send adds nothing: four datagrams went out, carrying 303 + 7 = 310 bytes.
    EXPECT_EQ(c.DatagramsSent, 4u);
    EXPECT_EQ(c.BytesSent, 100u + 101u + 102u + 7u);
}

TEST_F(WskTest, EveryDatagramReachesTheCallbackWithItsSourceWhateverItCameFrom)
{
    Peer receiver, stranger;
    Open(receiver.Port());

    const UCHAR reply[32] = {0xAA}, other[33] = {0xBB};
    receiver.SendTo(Port, reply, sizeof reply);
    stranger.SendTo(Port, other, sizeof other);
    std::vector<UCHAR> big(65507, 0xCC);
    receiver.SendTo(Port, big.data(), big.size());

    // Once three datagrams are recorded, the checks read Got while holding Lock, as the callback
    // writes it under the same lock.
    ASSERT_TRUE(WaitFor([&] { return Got.size() == 3; })) << Got.size();
    std::lock_guard lock(Lock);
    EXPECT_EQ(WrongContext, 0) << "the callback runs at DISPATCH_LEVEL and says so";
    EXPECT_EQ(Got[0].Bytes, std::vector<UCHAR>(reply, reply + sizeof reply));
    EXPECT_EQ(Got[0].From.sin_family, AF_INET);
    // The source port and address arrive in network order and are swapped back to compare with
    // host-order values.
    EXPECT_EQ(RtlUshortByteSwap(Got[0].From.sin_port), receiver.Port());
    EXPECT_EQ(Swap32(Got[0].From.sin_addr.s_addr), Loopback);
    EXPECT_EQ(Got[1].Bytes, std::vector<UCHAR>(other, other + sizeof other));
    EXPECT_EQ(RtlUshortByteSwap(Got[1].From.sin_port), stranger.Port());
    EXPECT_EQ(Got[2].Bytes, big);
    EXPECT_EQ(sw::Read().DatagramsIndicated, 3u);
}

TEST_F(WskTest, NothingIsIndicatedBeforeTheEventIsEnabled)
{
    Peer peer;
    ASSERT_EQ(CreateSocket(), STATUS_SUCCESS);
    ASSERT_EQ(Bind(0), STATUS_SUCCESS);
    ASSERT_EQ(LocalPort(Port), STATUS_SUCCESS);
    const UCHAR early[4] = {1, 2, 3, 4};
    // Sent after bind but before EnableReceive, so the callback is not on yet when it arrives.
    peer.SendTo(Port, early, sizeof early);
    // The datagram waits in the socket until the client asks for the event.
    ASSERT_EQ(EnableReceive(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return Got.size() == 1; }));
    std::lock_guard lock(Lock);
    EXPECT_EQ(Got[0].Bytes, std::vector<UCHAR>(early, early + 4));
}

TEST_F(WskTest, BindingATakenPortFailsWithAddressAlreadyExists)
{
    Peer holder(0, true);
    ASSERT_EQ(CreateSocket(), STATUS_SUCCESS);
    EXPECT_EQ(Bind(holder.Port()), STATUS_ADDRESS_ALREADY_EXISTS);
    EXPECT_EQ(Bind(0), STATUS_SUCCESS);
    ASSERT_EQ(LocalPort(Port), STATUS_SUCCESS);
    EXPECT_NE(Port, 0);
    EXPECT_NE(Port, holder.Port());
}

TEST_F(WskTest, HeldSendsCompleteOnTheReleasingThreadAndCloseCancelsTheRest)
{
    Peer peer;
    Open(peer.Port());
    // While sends are held, WskSendTo returns STATUS_PENDING and no completion runs until the test
    // releases or cancels the sends.
    sw::HoldSends(true);
    for (auto& slot : Slots) {
        // Each slot's first byte is its index, so the peer can check the order in which the sends
        // leave.
        slot.Buffer[0] = UCHAR(&slot - Slots);
        EXPECT_EQ(Send(slot, 16), STATUS_PENDING);
    }
    EXPECT_EQ(sw::HeldSends(), 64u);
    for (auto& slot : Slots)
        EXPECT_EQ(slot.Completions, 0);

    // Ten leave, completed at DISPATCH_LEVEL by another thread.
    std::thread releaser([] { EXPECT_EQ(sw::ReleaseHeldSends(10), 10u); });
    // The id is read before join, because a joined std::thread no longer has one.
    const auto releaserId = releaser.get_id();
    releaser.join();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Slots[i].Completions, 1);
        EXPECT_EQ(Slots[i].Status, STATUS_SUCCESS);
        EXPECT_EQ(Slots[i].Information, 16u);
        EXPECT_EQ(Slots[i].Thread, releaserId);
        // Released sends complete on the releasing thread at DISPATCH_LEVEL. The immediate sends
        // of the first test completed at PASSIVE_LEVEL on the caller instead.
        EXPECT_EQ(Slots[i].Irql, DISPATCH_LEVEL);
        PeerDatagram d;
        ASSERT_TRUE(peer.Receive(d));
        EXPECT_EQ(d.Bytes[0], i) << "held sends leave in order";
    }
    // ReleaseHeldSends(10) released exactly the first ten, so slot 10 is still held.
    EXPECT_EQ(Slots[10].Completions, 0);

    // Closing cancels the 54 still held before the close completes.
    EXPECT_EQ(Close(), STATUS_SUCCESS);
    EXPECT_EQ(sw::HeldSends(), 0u);
    for (int i = 10; i < 64; ++i) {
        EXPECT_EQ(Slots[i].Completions, 1);
        EXPECT_EQ(Slots[i].Status, STATUS_CANCELLED);
    }
    // Only the ten released sends count as sent, and the socket count is back to 0 as soon as
    // Close returns.
    EXPECT_EQ(sw::Read().DatagramsSent, 10u);
    EXPECT_EQ(sw::OpenSockets(), 0u);
    PeerDatagram d;
    EXPECT_FALSE(peer.Receive(d, 0)) << "cancelled sends never leave";
}

TEST_F(WskTest, InjectedSendFailuresAndCancellationsReachTheCompletion)
{
    Peer peer;
    Open(peer.Port());

    // Fails only the second send after it is set, so slots 0 and 2 succeed. The failed one
    // completes with the injected status and no bytes.
    sw::FailNthSend(2, STATUS_NETWORK_UNREACHABLE);
    EXPECT_EQ(Send(Slots[0], 10), STATUS_SUCCESS);
    EXPECT_EQ(Send(Slots[1], 10), STATUS_NETWORK_UNREACHABLE);
    EXPECT_EQ(Send(Slots[2], 10), STATUS_SUCCESS);
    EXPECT_EQ(Slots[1].Completions, 1);
    EXPECT_EQ(Slots[1].Status, STATUS_NETWORK_UNREACHABLE);
    EXPECT_EQ(Slots[1].Information, 0u);

    // Every send fails until this is set back to STATUS_SUCCESS.
    sw::FailEverySend(STATUS_HOST_UNREACHABLE);
    EXPECT_EQ(Send(Slots[3], 10), STATUS_HOST_UNREACHABLE);
    EXPECT_EQ(Send(Slots[4], 10), STATUS_HOST_UNREACHABLE);
    sw::FailEverySend(STATUS_SUCCESS);

    // A held send that fails, and held sends cancelled by the test.
    sw::HoldSends(true);
    // With sends held, the injected failure appears when the first held send is released, not when
    // it is queued.
    sw::FailNthSend(1, STATUS_CONNECTION_REFUSED);
    EXPECT_EQ(Send(Slots[5], 10), STATUS_PENDING);
    EXPECT_EQ(Send(Slots[6], 10), STATUS_PENDING);
    EXPECT_EQ(Send(Slots[7], 10), STATUS_PENDING);
    EXPECT_EQ(sw::ReleaseHeldSends(1), 1u);
    EXPECT_EQ(Slots[5].Status, STATUS_CONNECTION_REFUSED);
    // Cancelling completes the two remaining held sends with STATUS_CANCELLED, at DISPATCH_LEVEL.
    EXPECT_EQ(sw::CancelHeldSends(), 2u);
    EXPECT_EQ(Slots[6].Status, STATUS_CANCELLED);
    EXPECT_EQ(Slots[7].Status, STATUS_CANCELLED);
    EXPECT_EQ(Slots[7].Irql, DISPATCH_LEVEL);

    auto c = sw::Read();
    // Sent: slots 0 and 2. Failed: slot 1, slots 3 and 4, slot 5, and the two cancelled, six in
    // all, so cancellations count as failures.
    EXPECT_EQ(c.DatagramsSent, 2u);
    EXPECT_EQ(c.SendsFailed, 6u);
    int arrived = 0;
    PeerDatagram d;
    while (peer.Receive(d, 0))
        ++arrived;
    // Only the two successful sends reached the peer.
    EXPECT_EQ(arrived, 2);
}

TEST_F(WskTest, RealSendErrorsCompleteWithTheirNtstatus)
{
    // A socket bound to loopback has no route to an outside address: Linux
    // refuses the send before anything leaves the machine.
    ASSERT_EQ(CreateSocket(), STATUS_SUCCESS);
    ASSERT_EQ(Bind(0, Loopback), STATUS_SUCCESS);
    ASSERT_EQ(SetRemote(0xC6336401 /* 198.51.100.1 */, 9), STATUS_SUCCESS);
    // The refusal comes back as STATUS_INVALID_PARAMETER, both as the return value and in the
    // completion.
    EXPECT_EQ(Send(Slots[0], 10), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Slots[0].Completions, 1);
    EXPECT_EQ(Slots[0].Status, STATUS_INVALID_PARAMETER);

    // Larger than any UDP datagram.
    std::vector<UCHAR> huge(70000);
    // 70,000 bytes cannot fit in one datagram, so the send fails with STATUS_INVALID_BUFFER_SIZE,
    // the status the table below gives for EMSGSIZE.
    PMDL mdl = IoAllocateMdl(huge.data(), ULONG(huge.size()), FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(Send(Slots[1], ULONG(huge.size()), mdl), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(Slots[1].Status, STATUS_INVALID_BUFFER_SIZE);
    IoFreeMdl(mdl);
}

// Several errno values share a status: ENOMEM and ENOBUFS both give STATUS_INSUFFICIENT_RESOURCES,
// and EIO gives STATUS_UNSUCCESSFUL.
TEST(WskStatus, LinuxErrorsMapToWhatWindowsReports)
{
    struct Case {
        int Errno;
        NTSTATUS Status;
    } cases[] = {
        {0, STATUS_SUCCESS},
        {ENETUNREACH, STATUS_NETWORK_UNREACHABLE},
        {EHOSTUNREACH, STATUS_HOST_UNREACHABLE},
        {ECONNREFUSED, STATUS_CONNECTION_REFUSED},
        {EADDRINUSE, STATUS_ADDRESS_ALREADY_EXISTS},
        {EACCES, STATUS_ACCESS_DENIED},
        {EINVAL, STATUS_INVALID_PARAMETER},
        {ENOMEM, STATUS_INSUFFICIENT_RESOURCES},
        {ENOBUFS, STATUS_INSUFFICIENT_RESOURCES},
        {EMSGSIZE, STATUS_INVALID_BUFFER_SIZE},
        {EIO, STATUS_UNSUCCESSFUL},
    };
    for (auto& c : cases)
        EXPECT_EQ(sw::StatusFromErrno(c.Errno), c.Status) << "errno " << c.Errno;
}

TEST_F(WskTest, InjectedStepFailuresReturnTheInjectedStatus)
{
    Peer peer;
    const NTSTATUS injected = STATUS_INSUFFICIENT_RESOURCES;

    // A fault set without a count fails one call. The first CreateSocket fails at capture, the
    // second at the socket step, and the third succeeds.
    sw::FailStep(sw::Step::CaptureProviderNPI, STATUS_NOINTERFACE);
    EXPECT_EQ(CreateSocket(), STATUS_NOINTERFACE);
    sw::FailStep(sw::Step::Socket, injected);
    EXPECT_EQ(CreateSocket(), injected);
    // A failed socket step leaves Socket null and no socket open, so TearDown has nothing to
    // close.
    EXPECT_EQ(Socket, nullptr);
    EXPECT_EQ(sw::OpenSockets(), 0u);
    ASSERT_EQ(CreateSocket(), STATUS_SUCCESS) << "a fault with a count fails that many calls";

    struct Case {
        sw::Step Step;
        std::function<NTSTATUS()> Call;
    } cases[] = {
        {sw::Step::Bind, [&] { return Bind(0); }},
        {sw::Step::SetRemoteAddress, [&] { return SetRemote(Loopback, peer.Port()); }},
        {sw::Step::EventCallback, [&] { return EnableReceive(); }},
        {sw::Step::GetLocalAddress, [&] { return LocalPort(Port); }},
        {sw::Step::IpTos, [&] { return SetTos(184); }},
    };
    // The table runs in the order of an open. Each step succeeds again after clearing, so the
    // socket is fully set up by the end.
    for (auto& c : cases) {
        // With count 0 the fault stays until ClearStep, so two calls in a row fail and the call
        // after clearing succeeds.
        sw::FailStep(c.Step, injected, 0);
        EXPECT_EQ(c.Call(), injected) << int(c.Step);
        EXPECT_EQ(c.Call(), injected) << "every call fails until cleared: " << int(c.Step);
        sw::ClearStep(c.Step);
        EXPECT_EQ(c.Call(), STATUS_SUCCESS) << int(c.Step);
    }

    sw::FailStep(sw::Step::Close, STATUS_UNSUCCESSFUL);
    // The injected close status is returned, yet the socket is gone. Close cleared Socket, so
    // TearDown does not close it again.
    EXPECT_EQ(Close(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sw::OpenSockets(), 0u) << "the socket is closed all the same";

    // A separate registration is used here, so the fixture's own Registration stays valid for
    // TearDown.
    WSK_REGISTRATION second{};
    WSK_CLIENT_NPI npi{nullptr, &ClientDispatch};
    sw::FailStep(sw::Step::Register, STATUS_NOINTERFACE);
    EXPECT_EQ(WskRegister(&npi, &second), STATUS_NOINTERFACE);
}

TEST_F(WskTest, ABrokenSocketIndicatesANullListOnce)
{
    Peer peer;
    Open(peer.Port());
    // BreakSockets reports the one open socket as broken. The callback then gets exactly one null
    // list, at the right IRQL and with no data.
    EXPECT_EQ(sw::BreakSockets(), 1u);
    ASSERT_TRUE(WaitFor([&] { return NullLists == 1; }));
    std::lock_guard lock(Lock);
    EXPECT_EQ(WrongContext, 0);
    EXPECT_TRUE(Got.empty());
}

TEST_F(WskTest, BreakOnEnableIsIndicatedBeforeTheEnablingCallReturns)
{
    Peer peer;
    // Armed before the socket exists. The null list is indicated inside EnableReceive, so the
    // counts can be read as soon as it returns, without WaitFor.
    sw::BreakOnNextEventEnable();
    ASSERT_EQ(CreateSocket(), STATUS_SUCCESS);
    ASSERT_EQ(Bind(0), STATUS_SUCCESS);
    ASSERT_EQ(SetRemote(Loopback, peer.Port()), STATUS_SUCCESS);
    ASSERT_EQ(EnableReceive(), STATUS_SUCCESS);
    {
        std::lock_guard lock(Lock);
        EXPECT_EQ(NullLists, 1);
        EXPECT_EQ(WrongContext, 0);
    }
    // Once only: the next socket is told nothing.
    ASSERT_EQ(Close(), STATUS_SUCCESS);
    // The second Open enables the event again, and the count must stay at 1.
    Open(peer.Port());
    std::lock_guard lock(Lock);
    EXPECT_EQ(NullLists, 1);
}

TEST_F(WskTest, ClosingFromTheReceiveCallbackCompletesLater)
{
    Peer peer;
    Open(peer.Port());
    // Close from inside the callback, at DISPATCH_LEVEL, on the receive thread.
    static WskTest* self;
    // These are statics because the callback is a captureless lambda converted to a function
    // pointer, so it cannot reach the test's locals.
    static NTSTATUS returned;
    self = this;
    returned = STATUS_SUCCESS;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    static PKEVENT doneEvent;
    doneEvent = &done;
    // Closes its own socket from inside the indication, at DISPATCH_LEVEL, using the control IRP.
    // The completion then sets done.
    static const WSK_CLIENT_DATAGRAM_DISPATCH closing{[](PVOID, ULONG, PWSK_DATAGRAM_INDICATION) -> NTSTATUS {
        IoReuseIrp(self->Control, STATUS_UNSUCCESSFUL);
        IoSetCompletionRoutine(self->Control, SignalEvent, doneEvent, TRUE, TRUE, TRUE);
        returned = self->Dispatch()->Basic.WskCloseSocket(self->Socket, self->Control);
        return STATUS_SUCCESS;
    }};
    // A second socket with the closing callback.
    PWSK_SOCKET first = Socket;
    // The first socket from Open is set aside in first and restored at the end, so TearDown closes
    // it.
    WSK_PROVIDER_NPI provider{};
    ASSERT_EQ(WskCaptureProviderNPI(&Registration, WSK_INFINITE_WAIT, &provider), STATUS_SUCCESS);
    ASSERT_EQ(Run([&](PIRP Irp) {
                  // The socket context is null. The closing callback reaches the fixture through
                  // self instead of its context.
                  return provider.Dispatch->WskSocket(provider.Client, AF_INET, SOCK_DGRAM, IPPROTO_UDP,
                                                      WSK_FLAG_DATAGRAM_SOCKET, nullptr, &closing, nullptr, nullptr,
                                                      nullptr, Irp);
              }),
              STATUS_SUCCESS);
    WskReleaseProviderNPI(&Registration);
    Socket = reinterpret_cast<PWSK_SOCKET>(Control->IoStatus.Information);
    ASSERT_EQ(Bind(0), STATUS_SUCCESS);
    ASSERT_EQ(EnableReceive(), STATUS_SUCCESS);
    USHORT port;
    ASSERT_EQ(LocalPort(port), STATUS_SUCCESS);
    const UCHAR ping[1] = {1};
    peer.SendTo(port, ping, 1);

    LARGE_INTEGER timeout;
    timeout.QuadPart = -10 * 10'000'000LL;
    ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    // The close started in the callback returned STATUS_PENDING and completed later with
    // STATUS_SUCCESS. Only the first socket is still open.
    EXPECT_EQ(returned, STATUS_PENDING);
    EXPECT_EQ(Control->IoStatus.Status, STATUS_SUCCESS);
    Socket = first;
    EXPECT_EQ(sw::OpenSockets(), 1u);
}

TEST_F(WskTest, DeregisteringWithASocketOpenIsAClientBug)
{
    ASSERT_EQ(CreateSocket(), STATUS_SUCCESS);
    std::vector<std::string> failures;
    // The handler replaces the current one just for WskDeregister and is put back right after.
    // Exactly one failure naming the open sockets is expected.
    auto previous = standin::kernel::SetFailureHandler(
        [&](const standin::kernel::Failure& f) { failures.push_back(f.Text); });
    WskDeregister(&Registration);
    standin::kernel::SetFailureHandler(previous);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("sockets still open"), std::string::npos) << failures[0];
}

} // namespace
