// The route to the receiver really disappears in the middle of a run: the
// sends fail with the status Windows gives for a network without a route,
// the thread rebuilds its socket no more than once a second while the route
// is gone, and the run goes on to the receiver when it returns. The test
// runs in a network namespace of its own, so only its loopback changes.
#include <algorithm>

#include "loopback.h"
#include "netns.h"

namespace tsrtest {
namespace {

constexpr uint32_t UnreachableStatus = 0xC000023Cu;
constexpr int64_t Second = 10'000'000; // interrupt-time units
// Socket events are written at the end of the open, while the rule counts
// from the time the thread read just before it.
constexpr int64_t OpenStampSlack = Second / 20;

std::vector<TraceEvent> SortedByTime(std::vector<TraceEvent> Events)
{
    std::stable_sort(Events.begin(), Events.end(), [](auto& a, auto& b) { return a.Time < b.Time; });
    return Events;
}

std::vector<TraceEvent> Concat(std::vector<TraceEvent> A, const std::vector<TraceEvent>& B)
{
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

TEST(Route, LostRouteRebuildsSocketOncePerSecondAndStreamingResumes)
{
    PrivateNetwork net;
    if (net.Denied())
        GTEST_SKIP() << "needs a network namespace of its own: " << net.Error();
    ASSERT_TRUE(net.Ok()) << net.Error();
    {
        // The route stays away for some seconds: longer than the receiver's
        // default gap fill, and meant to be concealed here all the same.
        receiver::ReceiverConfig config = LoopbackConfig();
        config.MaxGapFillNs = 20'000'000'000;
        LoopbackReceiver rx(config);
        EngineHarness engine({.ReceiverPort = rx.Port()});
        ASSERT_TRUE(engine.WaitStatus(Online));

        auto run = engine.MakePlayback(RunSpec{.Rate = 48000, .ContainerBits = 16, .ValidBits = 16,
                                               .Content = ContentKind::Pattern, .Frames = 48000, .Loop = true});
        run->Start();
        ASSERT_TRUE(WaitUntil([&] { return rx->OpenStream() && rx->OpenStream()->Frames >= 4800; }));

        // The route goes away, and stays away until the thread has found two
        // rebuilt sockets unusable as well.
        const int64_t lostAt = int64_t(EngineHarness::ClockNow());
        ASSERT_EQ(net.RemoveLoopbackRoutes(), "");
        const bool thirdBreak =
            WaitUntil([&] { return engine.Events("NetSocketBroken").size() >= 3; }, std::chrono::seconds(6));
        const int64_t backAt = int64_t(EngineHarness::ClockNow());
        const uint64_t framesWhileLost = rx->OpenStream()->Frames;
        ASSERT_EQ(net.AddLoopbackRoutes(), "");
        ASSERT_TRUE(thirdBreak) << engine.Events("NetSocketBroken").size() << " breaks with the route gone";

        ASSERT_TRUE(WaitUntil([&] { return rx->OpenStream()->Frames >= framesWhileLost + 4800; },
                              std::chrono::seconds(4)));
        const uint64_t final = run->Stop();
        ASSERT_TRUE(rx.WaitEnded(1));

        // Every break came from the lost route, with the real send error
        // (sendmsg's ENETUNREACH); none once the route was back, but for a
        // pass already under way.
        const auto broken = engine.Events("NetSocketBroken");
        for (const auto& b : broken) {
            EXPECT_GE(b.Time, lostAt);
            EXPECT_LT(b.Time, backAt + Second / 10);
            EXPECT_EQ(uint32_t(b.Get("LastSendFailure")), UnreachableStatus);
        }
        const auto status = engine.Status();
        EXPECT_EQ(status.LastSendFailure, UnreachableStatus);
        EXPECT_EQ(status.SocketRebuilds, broken.size());
        EXPECT_GE(status.SendsFailed, broken.size());

        // Open attempts, failed ones included, are a second apart at least.
        const auto opens = engine.Events("NetSocketOpen");
        const auto attempts = SortedByTime(Concat(opens, engine.Events("NetSocketFailed")));
        ASSERT_GE(opens.size(), broken.size() + 1);
        for (size_t i = 1; i < attempts.size(); ++i)
            EXPECT_GE(attempts[i].Time - attempts[i - 1].Time, Second - OpenStampSlack)
                << "open attempts " << i - 1 << " and " << i << " (" << attempts[i].Name << ")";
        // Each rebuilt socket binds the same local port, and the last one lives.
        for (const auto& o : opens)
            EXPECT_EQ(o.Get("LocalPort"), opens[0].Get("LocalPort"));
        const auto lifecycle = SortedByTime(Concat(opens, broken));
        EXPECT_EQ(lifecycle.back().Name, "NetSocketOpen");

        // One wire stream throughout; what the lost route swallowed is a gap.
        const auto streams = rx->Streams();
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_TRUE(streams[0].EndMatches);
        EXPECT_EQ(streams[0].EndTotalFrames, final);
        EXPECT_GE(streams[0].Gaps, 1u);
        EXPECT_EQ(streams[0].Frames + streams[0].GapFrames, final);
    }
    EXPECT_EQ(net.Leave(), "");
}

} // namespace
} // namespace tsrtest
