// The engine's life with a real receiver: nothing allocated while audio
// plays, nothing left after unload, a switch to another receiver in the
// middle of a run, and a send failure that makes the thread rebuild its
// socket while the run goes on.
#include "loopback.h"

namespace tsrtest {
namespace {

constexpr long StatusNetworkUnreachable = long(0xC000023Cu);

RunSpec LoopedPcm48()
{
    return RunSpec{.Rate = 48000, .ContainerBits = 16, .ValidBits = 16, .Content = ContentKind::Pattern,
                   .Frames = 48000, .Loop = true};
}

TEST(Lifecycle, PlaybackAllocatesNothingAndUnloadLeavesNothing)
{
    LoopbackReceiver rx;
    {
        EngineHarness engine({.ReceiverPort = rx.Port()});
        ASSERT_EQ(engine.StartStatus(), 0);
        EXPECT_GT(EngineHarness::EngineUsage().Bytes, 1048576u); // the ring and the slots
        ASSERT_TRUE(engine.WaitStatus(Online));

        auto run = engine.MakePlayback(LoopedPcm48()); // its timer is allocated here
        const uint64_t before = EngineHarness::AllocationCount();
        run->Start();
        ASSERT_TRUE(WaitUntil([&] { return run->FramesWritten() >= 48000 / 5; }));
        const uint64_t final = run->Stop();
        const uint64_t after = EngineHarness::AllocationCount();
        EXPECT_EQ(after, before) << "pool allocations between NetStreamBegin and NetStreamEnd";
        ASSERT_TRUE(rx.WaitEnded(1));
        EXPECT_EQ(rx->Streams().at(0).Frames, final);

        engine.Stop();
        EXPECT_EQ(EngineHarness::EngineUsage().Blocks, 0u) << EngineHarness::LeakReport();
        engine.Unload();
        EXPECT_EQ(EngineHarness::EngineUsage().Blocks, 0u) << EngineHarness::LeakReport();
        EXPECT_EQ(EngineHarness::EngineUsage().Bytes, 0u);
    }
}

// Setting another port of the same address in the middle of a run: the old
// receiver gets its END three times, the new one is greeted at once and gets
// the rest of the run under a new StreamId; no frame is lost between them.
TEST(Lifecycle, ReceiverChangeMidRun)
{
    LoopbackReceiver a, b;
    EngineHarness engine({.ReceiverPort = a.Port()});
    ASSERT_TRUE(engine.WaitStatus(Online));

    auto run = engine.MakePlayback(LoopedPcm48());
    run->Start();
    ASSERT_TRUE(WaitUntil([&] { return a->OpenStream() && a->OpenStream()->Frames >= 4800; }));
    engine.SetReceiver(b.Port());
    ASSERT_TRUE(WaitUntil([&] { return b->OpenStream() && b->OpenStream()->Frames >= 4800; }));
    EXPECT_GE(b->Counters().Hellos, 1u);
    const uint64_t final = run->Stop();
    ASSERT_TRUE(a.WaitEnded(1));
    ASSERT_TRUE(b.WaitEnded(1));

    const auto sa = a->Streams().at(0);
    const auto sb = b->Streams().at(0);
    EXPECT_EQ(sa.EndDatagrams, 3u);
    EXPECT_TRUE(sa.EndMatches);
    EXPECT_TRUE(sb.EndMatches);
    EXPECT_NE(sa.StreamId, sb.StreamId);
    EXPECT_EQ(sa.Frames + sb.Frames, final);
    EXPECT_EQ(sb.Gaps, 0u);

    const auto changed = engine.Events("NetReceiverChanged");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].Get("Port"), b.Port());
    EXPECT_EQ(changed[0].Get("NextStreamId"), sb.StreamId);
    EXPECT_EQ(engine.Status().ReceiverPort, b.Port());

    // The same receiver again changes nothing.
    engine.SetReceiver(b.Port());
    ASSERT_TRUE(engine.WaitPass());
    EXPECT_EQ(engine.Events("NetReceiverChanged").size(), 1u);
}

// A send that fails (not by cancellation) breaks the socket: the thread
// closes it, reopens it one second after the previous open, and the run goes
// on to the same receiver (the same local port), with the lost datagram a gap.
TEST(Lifecycle, SendFailureRebuildsSocketAndStreamingResumes)
{
    LoopbackReceiver rx;
    EngineHarness engine({.ReceiverPort = rx.Port()});
    ASSERT_TRUE(engine.WaitStatus(Online));

    auto run = engine.MakePlayback(LoopedPcm48());
    run->Start();
    ASSERT_TRUE(WaitUntil([&] { return rx->OpenStream() && rx->OpenStream()->Frames >= 4800; }));
    EngineHarness::FailNthSend(1, StatusNetworkUnreachable);
    ASSERT_TRUE(engine.WaitStatus([](const NetControlStatus& s) { return s.SocketRebuilds == 1; }));
    const auto broken = engine.Status();
    EXPECT_EQ(broken.LastSendFailure, uint32_t(StatusNetworkUnreachable));
    EXPECT_GE(broken.SendsFailed, 1u);
    const uint64_t framesAtBreak = rx->OpenStream()->Frames;

    // Reopened within the one-second rule, and audio arrives again.
    ASSERT_TRUE(WaitUntil([&] { return rx->OpenStream()->Frames >= framesAtBreak + 4800; }, std::chrono::seconds(4)));
    const uint64_t final = run->Stop();
    ASSERT_TRUE(rx.WaitEnded(1));

    EXPECT_EQ(engine.Events("NetSocketBroken").size(), 1u);
    EXPECT_EQ(engine.Events("NetSocketOpen").size(), 2u);
    const auto streams = rx->Streams();
    ASSERT_EQ(streams.size(), 1u); // the same wire stream throughout
    EXPECT_TRUE(streams[0].EndMatches);
    EXPECT_EQ(streams[0].EndTotalFrames, final);
    EXPECT_GE(streams[0].Gaps, 1u);
    // Frames built while the socket was down count as dropped, never as sent twice.
    EXPECT_EQ(streams[0].Frames + streams[0].GapFrames, final);
}

} // namespace
} // namespace tsrtest
