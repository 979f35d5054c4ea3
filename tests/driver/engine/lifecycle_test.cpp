// Registration, start and stop: refusals, what a stop leaves behind, and
// allocation failure at every allocation of a start.
#include "engine_fixture.h"

namespace enginetest {
namespace {

using LifecycleTest = EngineFixture;

TEST_F(LifecycleTest, StartRefusesWhileRunningAndStopIsIdempotent)
{
    UdpPeer receiver;
    SetReceiverSetting(receiver.Port());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Start(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(EventCount("NetStart"), 1u);

    // The snapshot is published before the thread runs.
    NetControlStatus s = Status();
    EXPECT_EQ(s.Version, 2u);
    EXPECT_EQ(s.Size, 264u);
    EXPECT_EQ(s.ReceiverPort, receiver.Port());
    EXPECT_EQ(s.SenderNameLength, 4);
    EXPECT_EQ(std::memcmp(s.SenderName, "Unit", 4), 0);

    NetStop(&g_NetSender);
    NetStop(&g_NetSender);
    EXPECT_EQ(EventCount("NetStop"), 1u);
    EXPECT_EQ(standin::pool::Usage(TsNt).Blocks, 0u);
    EXPECT_EQ(standin::kernel::LiveSystemThreads(), 0u);

    // A stopped engine ignores streams and writes.
    TestStream stream;
    auto format = StereoFormat(48000, 16, 16);
    NetStreamBegin(&g_NetSender, &stream, &format.Format);
    RingWrite(nullptr, 64);
    EXPECT_EQ(EventCount("NetStreamBegin"), 0u);

    // And starts again after a stop.
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor([] { return Status().HellosSent >= 1; }));
}

TEST_F(LifecycleTest, StartWithoutRegistrationIsNotReady)
{
    NetDriverUnload(&g_NetSender);
    EXPECT_EQ(Start(), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(EventCount("NetStart"), 0u);
}

TEST_F(LifecycleTest, RegistrationFailureIsReported)
{
    NetDriverUnload(&g_NetSender);
    standin::wsk::FailStep(standin::wsk::Step::Register, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(NetDriverInit(&g_NetSender), STATUS_INSUFFICIENT_RESOURCES);
    auto events = Events("NetDriverInit");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(uint32_t(events.back().Find("WskRegister")->Unsigned()), uint32_t(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(Start(), STATUS_DEVICE_NOT_READY);
}

// Every allocation NetStart makes, failed in turn: the start fails with
// STATUS_INSUFFICIENT_RESOURCES (or, for the registry path buffer, starts
// without a receiver) and nothing is left allocated.
TEST_F(LifecycleTest, AllocationFailureAtEachAllocationLeaksNothing)
{
    UdpPeer receiver;
    SetReceiverSetting(receiver.Port());
    const auto irps = standin::pool::Usage(standin::pool::IrpTag).Blocks;
    const auto mdls = standin::pool::Usage(standin::pool::MdlTag).Blocks;

    ULONG refused = 0;
    for (ULONG64 n = 1;; ++n) {
        standin::pool::ClearFaults();
        const ULONG64 injectedBefore = standin::pool::InjectedFailures();
        standin::pool::FailNthAllocation(n);
        const NTSTATUS status = Start();
        const bool injected = standin::pool::InjectedFailures() > injectedBefore;
        standin::pool::ClearFaults();
        if (NT_SUCCESS(status))
            NetStop(&g_NetSender);
        else
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
        ASSERT_EQ(standin::pool::Usage(TsNt).Blocks, 0u) << "allocation " << n << "\n" << standin::pool::LeakReport();
        ASSERT_EQ(standin::pool::Usage(standin::pool::IrpTag).Blocks, irps) << "allocation " << n;
        ASSERT_EQ(standin::pool::Usage(standin::pool::MdlTag).Blocks, mdls) << "allocation " << n;
        if (!injected)
            break; // every allocation of a start has been failed once
        refused += status == STATUS_INSUFFICIENT_RESOURCES;
        ASSERT_LT(n, 1000u);
    }
    // The ring, the control IRP and the 64 slots' IRP, buffer and MDL.
    EXPECT_GE(refused, 2u + 3u * NetSendSlots);
    // No NetStart event for an allocation failure.
    EXPECT_EQ(EventCount("NetStart") , Events("NetStop").size());
}

// The thread is created but its object cannot be referenced: the thread
// already runs on the engine's buffers, so the start ends it before freeing
// them, and a later start works.
TEST_F(LifecycleTest, ThreadReferenceFailureEndsTheThreadBeforeFreeing)
{
    UdpPeer receiver;
    SetReceiverSetting(receiver.Port());
    const auto irps = standin::pool::Usage(standin::pool::IrpTag).Blocks;
    const auto mdls = standin::pool::Usage(standin::pool::MdlTag).Blocks;
    const auto threads = standin::kernel::LiveSystemThreads();

    standin::kernel::FailNextObjectReference(STATUS_ACCESS_DENIED);
    EXPECT_EQ(Start(), STATUS_ACCESS_DENIED);
    EXPECT_EQ(standin::kernel::LiveSystemThreads(), threads);
    EXPECT_EQ(standin::wsk::OpenSockets(), 0u);
    EXPECT_EQ(standin::pool::Usage(TsNt).Blocks, 0u) << standin::pool::LeakReport();
    EXPECT_EQ(standin::pool::Usage(standin::pool::IrpTag).Blocks, irps);
    EXPECT_EQ(standin::pool::Usage(standin::pool::MdlTag).Blocks, mdls);
    EXPECT_EQ(g_NetSender.m_Running, 0);
    EXPECT_EQ(g_NetSender.m_Thread, nullptr);
    auto starts = Events("NetStart");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(uint32_t(starts[0].Find("Status")->Unsigned()), uint32_t(STATUS_ACCESS_DENIED));

    // Not running: a stop does nothing, and writes are refused.
    NetStop(&g_NetSender);
    EXPECT_EQ(EventCount("NetStop"), 0u);
    RingWrite(nullptr, 64);

    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<uint8_t> d;
    ASSERT_TRUE(ReceiveType(receiver, TessHello, d));
    NetStop(&g_NetSender);
    EXPECT_EQ(standin::kernel::LiveSystemThreads(), threads);
}

TEST_F(LifecycleTest, DurationAccounting)
{
    struct Case {
        LONGLONG Duration;
        LONG Max;
        LONG Over;
    } cases[] = {
        {3000 * 10, 3000, 0},
        {6000 * 10, 6000, 1},
        {5000 * 10, 5000, 0},
        {LONGLONG(4000000000) * 10, MAXLONG, 1}, // about 66 minutes: clamped
        {-5 * LONGLONG(Ms), 0, 0},                       // read before its start: no delay
    };
    for (const Case& c : cases) {
        DurationStatistic d = {};
        d.Account(c.Duration);
        EXPECT_EQ(d.Max(), c.Max) << c.Duration;
        EXPECT_EQ(d.Count(), c.Over) << c.Duration;
    }
}

} // namespace
} // namespace enginetest
