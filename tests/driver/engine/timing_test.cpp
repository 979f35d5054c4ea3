// The sender thread's timing rules under the manual clock: socket retries,
// reopening after a send failure, HELLO pacing and FEEDBACK freshness.
#include "engine_fixture.h"

namespace enginetest {
namespace {

class TimingTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        standin::clock::UseManual();
    }
    // Lets the thread run a whole pass at the current time; the pass does
    // nothing time-driven that is not due.
    void Pass() { ASSERT_TRUE(WaitPass()); }
    static void Advance(ULONGLONG Units)
    {
        ASSERT_TRUE(WaitSenderWaiting());
        standin::clock::Advance(Units);
    }
};

TEST_F(TimingTest, FailingOpenIsRetriedOncePerSecondAndTheWaitEndsThen)
{
    UdpPeer receiver;
    SetReceiverSetting(receiver.Port());
    standin::wsk::FailStep(standin::wsk::Step::Socket, STATUS_INSUFFICIENT_RESOURCES, 0);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return EventCount("NetSocketFailed") == 1; }));
    EXPECT_EQ(Events("NetSocketFailed")[0].Find("Step")->Text(), "Socket");

    Advance(999 * Ms);
    NetHelloNow(&g_NetSender); // the next HELLO moves to now + 1 s, past the retry time
    Pass();
    EXPECT_EQ(EventCount("NetSocketFailed"), 1u);

    // Only the retry deadline is due: the thread's wait ends for it.
    Advance(1 * Ms);
    ASSERT_TRUE(WaitFor([&] { return EventCount("NetSocketFailed") == 2; }));
    Advance(999 * Ms);
    Pass();
    EXPECT_EQ(EventCount("NetSocketFailed"), 2u);
    Advance(1 * Ms);
    ASSERT_TRUE(WaitFor([&] { return EventCount("NetSocketFailed") == 3; }));

    standin::wsk::ClearStep(standin::wsk::Step::Socket);
    Advance(1000 * Ms);
    ASSERT_TRUE(WaitFor([&] { return EventCount("NetSocketOpen") == 1; }));
}

TEST_F(TimingTest, SendFailureReopensOneSecondAfterTheLastOpen)
{
    UdpPeer receiver;
    SetReceiverSetting(receiver.Port());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return EventCount("NetSocketOpen") == 1; }));

    // A send fails a tenth of a second after the open.
    Advance(100 * Ms);
    standin::wsk::FailNthSend(1, STATUS_HOST_UNREACHABLE);
    NetHelloNow(&g_NetSender);
    ASSERT_TRUE(WaitFor([&] { return EventCount("NetSocketClosed") == 1; }));
    auto broken = Events("NetSocketBroken");
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(uint32_t(broken[0].Find("LastSendFailure")->Unsigned()), uint32_t(STATUS_HOST_UNREACHABLE));

    Advance(899 * Ms);
    Pass();
    EXPECT_EQ(EventCount("NetSocketOpen"), 1u);
    Advance(1 * Ms); // nine tenths after the failure
    ASSERT_TRUE(WaitFor([&] { return EventCount("NetSocketOpen") == 2; }));
    // The status record is published later in the pass that opened.
    ASSERT_TRUE(WaitFor([] { return Status().SocketRebuilds == 1; }));
    EXPECT_EQ(Status().SendsFailed, 1u);
    EXPECT_EQ(Status().LastSendFailure, uint32_t(STATUS_HOST_UNREACHABLE));

    // Ten seconds after that open, a failure is followed by a reopen in the
    // next pass, without the clock moving.
    Advance(10000 * Ms);
    Pass();
    standin::wsk::FailNthSend(1, STATUS_HOST_UNREACHABLE);
    NetHelloNow(&g_NetSender);
    ASSERT_TRUE(WaitFor([&] { return EventCount("NetSocketOpen") == 3; }));
    ASSERT_TRUE(WaitFor([] { return Status().SocketRebuilds == 2; }));

    // A cancelled send counts as failed but breaks nothing.
    standin::wsk::FailNthSend(1, STATUS_CANCELLED);
    NetHelloNow(&g_NetSender);
    ASSERT_TRUE(WaitFor([] { return Status().SendsFailed == 3; }));
    Pass();
    EXPECT_EQ(EventCount("NetSocketClosed"), 2u);
    EXPECT_EQ(Status().LastSendFailure, uint32_t(STATUS_HOST_UNREACHABLE));
}

TEST_F(TimingTest, HelloOncePerSecondWithoutCatchUpBursts)
{
    // No receiver: HELLOs are built and dropped, and counted both ways.
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return Status().HellosSent == 1; }));
    Advance(999 * Ms);
    Pass();
    EXPECT_EQ(Status().HellosSent, 1u);
    Advance(1 * Ms);
    ASSERT_TRUE(WaitFor([] { return Status().HellosSent == 2; }));

    // The thread was late by 2.5 s: one HELLO, the next a second after it.
    Advance(2500 * Ms);
    ASSERT_TRUE(WaitFor([] { return Status().HellosSent == 3; }));
    Pass();
    EXPECT_EQ(Status().HellosSent, 3u);
    EXPECT_EQ(g_NetSender.m_Exchange.NextHelloTime(), standin::clock::Now() + 1000 * Ms);
    EXPECT_EQ(Status().SendsDropped, 3u);

    // Back in D0: a HELLO at once.
    NetHelloNow(&g_NetSender);
    ASSERT_TRUE(WaitFor([] { return Status().HellosSent == 4; }));
}

TEST_F(TimingTest, FeedbackIsTakenInOrderAndClamped)
{
    UdpPeer receiver;
    SetReceiverSetting(receiver.Port());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<uint8_t> d;
    uint16_t enginePort = 0;
    ASSERT_TRUE(ReceiveType(receiver, TessHello, d, &enginePort));

    struct Step {
        ULONG Sequence;
        LONG Trim;
        ULONGLONG AdvanceFirst;
        ULONG Accepted; // FeedbackAccepted after the step
        LONG Published;
    } steps[] = {
        {10, 700000, 0, 1, 500000},      // clamped
        {10, 100, 0, 1, 500000},         // repeated
        {9, 100, 0, 1, 500000},          // stale
        {11, -900000, 0, 2, -500000},    // clamped
        {3, 1234, 1500 * Ms, 3, 1234},   // after 1.5 s of silence any sequence
    };
    for (const Step& s : steps) {
        if (s.AdvanceFirst)
            Advance(s.AdvanceFirst);
        auto f = Feedback(0, s.Sequence, s.Trim);
        const ULONG bad = Status().BadDatagrams;
        receiver.SendTo(enginePort, f.data(), f.size());
        // A marker behind it tells when the feedback has been processed.
        std::vector<uint8_t> marker(32, 0);
        receiver.SendTo(enginePort, marker.data(), marker.size());
        ASSERT_TRUE(WaitFor([&] { return Status().BadDatagrams == bad + 1; })) << s.Sequence;
        EXPECT_EQ(Status().FeedbackAccepted, s.Accepted) << s.Sequence;
        EXPECT_EQ(NetTrimPpb(&g_NetSender), s.Published) << s.Sequence;
    }

    // Two identical CAPS: both counted, one NetCaps. A CAPS without a DAC
    // changes the record but not the formats offered.
    auto caps = Caps(0x0000FFFF, 0, 0);
    receiver.SendTo(enginePort, caps.data(), caps.size());
    receiver.SendTo(enginePort, caps.data(), caps.size());
    ASSERT_TRUE(WaitFor([] { return Status().CapsReceived == 2; }));
    EXPECT_EQ(EventCount("NetCaps"), 1u);
    auto noDac = Caps(0, 0, 0, 3);
    receiver.SendTo(enginePort, noDac.data(), noDac.size());
    ASSERT_TRUE(WaitFor([&] { return EventCount("NetCaps") == 2; }));
    EXPECT_EQ(Events("NetCaps")[1].Find("FormatsChanged")->Unsigned(), 0u);
    EXPECT_EQ(NetOpenFormats(&g_NetSender).FormatMap, 0x0000FFFFu);

    // Online while CAPS are fresh, offline after three seconds without one.
    Pass();
    EXPECT_EQ(Status().Online, 1);
    Advance(3001 * Ms);
    Pass();
    EXPECT_EQ(Status().Online, 0);
    EXPECT_EQ(Status().CapsValid, 1);
}

} // namespace
} // namespace enginetest
