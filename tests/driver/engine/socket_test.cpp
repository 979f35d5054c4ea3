// The datagram socket under the manual clock: send slots all in flight, the
// receive queue while the thread is busy, the bind that falls back to any
// port, and a break reported while the socket is being opened.
#include "engine_fixture.h"

#include <optional>

namespace enginetest {
namespace {

constexpr ULONG FramesPerDatagram = 358; // 48 kHz 16-bit stereo

class SocketTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        standin::clock::UseManual();
    }
    void TearDown() override
    {
        // A failed test may leave the thread waiting for a held slot: let
        // the stop finish.
        standin::wsk::HoldSends(false);
        standin::wsk::ReleaseHeldSends();
        standin::clock::UseReal();
        EngineFixture::TearDown();
    }

    static size_t SlotWaits()
    {
        size_t n = 0;
        for (SendSlot& s : g_NetSender.m_Socket.m_Slots)
            n += standin::kernel::WaitsOn(&s.m_FreeEvent);
        return n;
    }

    // Holds every send, then plays one datagram more than there are slots:
    // the sender thread ends up waiting for a slot in the middle of a pass.
    static void FillEverySlot(TestStream& Stream)
    {
        standin::wsk::HoldSends(true);
        auto format = StereoFormat(48000, 16, 16);
        NetStreamBegin(&g_NetSender, &Stream, &format.Format);
        const auto bytes = PcmBytes((NetSendSlots + 1) * FramesPerDatagram * 4);
        RingWrite(bytes.data(), ULONG(bytes.size()));
        ASSERT_TRUE(WaitFor([] { return standin::wsk::HeldSends() == NetSendSlots && SlotWaits() == 1; }));
    }
};

TEST_F(SocketTest, AllSlotsInFlightDropTheNextDatagramAfter100Ms)
{
    UdpPeer receiver;
    StartWith(receiver);
    TestStream stream;
    FillEverySlot(stream);

    standin::clock::Advance(99 * Ms);
    EXPECT_EQ(SlotWaits(), 1u);
    standin::clock::Advance(1 * Ms);
    ASSERT_TRUE(WaitFor([] { return Status().SendsDropped == 1; }));
    EXPECT_EQ(Status().SlotWaitsOver, 1u);
    EXPECT_EQ(Status().SlotWaitMaxUs, 100000u);

    // The dropped datagram is the receiver's gap: 64 arrive, END counts 65.
    standin::wsk::HoldSends(false);
    EXPECT_EQ(standin::wsk::ReleaseHeldSends(), NetSendSlots);
    const ULONG frames = (NetSendSlots + 1) * FramesPerDatagram;
    NetStreamEnd(&g_NetSender, &stream, frames);
    std::vector<uint8_t> d;
    for (ULONG i = 0; i < NetSendSlots; ++i) {
        ASSERT_TRUE(ReceiveType(receiver, TessAudio, d));
        AudioHeader h;
        ASSERT_EQ(WireParseAudio(d.data(), ULONG(d.size()), &h, nullptr, nullptr), ParseOk);
        EXPECT_EQ(h.Sequence, i);
    }
    ASSERT_TRUE(ReceiveType(receiver, TessEnd, d));
    EndRecord end;
    ASSERT_EQ(WireParseEnd(d.data(), ULONG(d.size()), &end), ParseOk);
    EXPECT_EQ(end.LastSequence, NetSendSlots);
    EXPECT_EQ(end.TotalFrames, frames);
}

// Replies that arrive while the thread is held in a slot wait cannot be
// drained before its next pass: the queue takes eight, the ninth is dropped.
TEST_F(SocketTest, NineRepliesBeforeADrainQueueEightAndDropOne)
{
    UdpPeer receiver;
    const uint16_t enginePort = StartWith(receiver);
    TestStream stream;
    FillEverySlot(stream);

    for (ULONG sequence = 1; sequence <= 9; ++sequence) {
        auto f = Feedback(0, sequence, LONG(sequence) * 100);
        receiver.SendTo(enginePort, f.data(), f.size());
    }
    ASSERT_TRUE(WaitFor([] { return g_NetSender.m_Socket.RxDropped() == 1; }));
    EXPECT_EQ(g_NetSender.m_Socket.Received().Count(), NetReceiveQueueSlots);
    EXPECT_EQ(SlotWaits(), 1u) << "the thread left its wait";

    // Free the slots: the next pass takes the eight in order.
    standin::wsk::HoldSends(false);
    standin::wsk::ReleaseHeldSends();
    ASSERT_TRUE(WaitFor([] { return Status().FeedbackAccepted == 8; }));
    EXPECT_EQ(NetTrimPpb(&g_NetSender), 800);
    EXPECT_EQ(Status().RxDropped, 1u);
    EXPECT_EQ(Status().RxFiltered, 0u);
    NetStreamEnd(&g_NetSender, &stream, 0);
}

TEST_F(SocketTest, TakenPortMakesTheBindFallBackAndTheNewPortIsKept)
{
    UdpPeer receiver;
    const uint16_t first = StartWith(receiver);
    ASSERT_EQ(EventCount("NetSocketOpen"), 1u);
    EXPECT_EQ(Events("NetSocketOpen")[0].Find("LocalPort")->Unsigned(), first);

    // A rebuild: break the socket and wait for the close; then, once the
    // clock reaches the one-second retry, the next open.
    auto breakSocket = [&](size_t Closes) {
        ASSERT_EQ(standin::wsk::BreakSockets(), 1u);
        ASSERT_TRUE(WaitFor([&] { return EventCount("NetSocketClosed") == Closes; }));
    };
    auto reopened = [&](size_t Opens, uint16_t& Port) {
        ASSERT_TRUE(WaitSenderWaiting());
        standin::clock::Advance(1000 * Ms);
        ASSERT_TRUE(WaitFor([&] { return EventCount("NetSocketOpen") == Opens; }));
        Port = uint16_t(Events("NetSocketOpen")[Opens - 1].Find("LocalPort")->Unsigned());
    };

    breakSocket(1);
    std::optional<PortHolder> holder;
    holder.emplace(first);
    ASSERT_TRUE(holder->Holds());
    uint16_t second = 0;
    reopened(2, second);
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(EventCount("NetSocketFailed"), 0u);
    std::vector<uint8_t> d;
    uint16_t from = 0;
    ASSERT_TRUE(ReceiveType(receiver, TessHello, d, &from));
    EXPECT_EQ(from, second);

    // The first port is free again, but the one remembered is the second.
    holder.reset();
    breakSocket(2);
    uint16_t third = 0;
    reopened(3, third);
    EXPECT_EQ(third, second);
}

// The socket reports that it no longer works the moment its receive event
// is enabled, before the open has finished: the report is kept, and the
// thread closes that socket and builds another.
TEST_F(SocketTest, BreakReportedDuringTheOpenIsNotLost)
{
    UdpPeer receiver;
    SetReceiverSetting(receiver.Port());
    standin::wsk::BreakOnNextEventEnable();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return EventCount("NetSocketClosed") == 1; }));
    EXPECT_EQ(EventCount("NetSocketOpen"), 1u);
    auto broken = Events("NetSocketBroken");
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].Find("LastSendFailure")->Unsigned(), 0u);
    ASSERT_TRUE(WaitFor([] { return Status().SocketRebuilds == 1; }));
    EXPECT_EQ(standin::wsk::OpenSockets(), 0u);

    ASSERT_TRUE(WaitSenderWaiting());
    standin::clock::Advance(1000 * Ms);
    ASSERT_TRUE(WaitFor([&] { return EventCount("NetSocketOpen") == 2; }));
    EXPECT_EQ(standin::wsk::OpenSockets(), 1u);
    EXPECT_EQ(Status().SendsFailed, 0u);
}

} // namespace
} // namespace enginetest
