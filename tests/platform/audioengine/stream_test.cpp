// Playing into the pin: event-driven packets and polling under the manual
// clock, stopping, and the engine's own thread.
#include "audioengine_fixture.h"

#include "tssupport/wait.h"

#include <algorithm>

namespace aetest {
namespace {

// 48 kHz, 16-bit stereo: a 10 ms period is 480 frames, 1920 bytes.
constexpr ULONG Period = 1920;

class StreamTest : public EngineTest {
protected:
    std::unique_ptr<ae::RenderStream> Open(ae::Source& Source, ae::BufferMode Mode)
    {
        m_Endpoint = OpenEndpoint();
        ae::StreamOptions options;
        options.Share = ae::ShareMode::Exclusive;
        options.Format = ae::WaveFormat::Pcm(48000, 2, 16, 16);
        options.Buffering = Mode;
        std::unique_ptr<ae::RenderStream> stream;
        if (m_Endpoint) {
            const ae::Result r = m_Endpoint->OpenStream(Source, options, stream);
            EXPECT_TRUE(r.Ok()) << r.Message;
        }
        return stream;
    }
    std::vector<uint8_t> Played()
    {
        std::lock_guard guard(State().Lock);
        return State().Played;
    }

    std::unique_ptr<ae::Endpoint> m_Endpoint;
};

TEST_F(StreamTest, EventDrivenPacketsCarryTheSourceInOrder)
{
    // Ten and a half periods: the last packet ends in silence.
    const std::vector<uint8_t> source = Pattern(Period * 21 / 2);
    ae::MemorySource memory(source, 4);
    auto stream = Open(memory, ae::BufferMode::EventDriven);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->NotificationCount(), 2u);
    EXPECT_EQ(stream->PeriodBytes(), Period);
    EXPECT_EQ(State().RegisteredEvents, 1u);

    ASSERT_TRUE(stream->Start().Ok());
    {
        std::lock_guard guard(State().Lock);
        // The first packets are announced before RUN.
        EXPECT_EQ(State().AnnouncedPackets, (std::vector<ULONG>{0, 1}));
        EXPECT_EQ(State().States, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));
    }
    EXPECT_FALSE(stream->Step()); // nothing due yet

    constexpr ULONG Periods = 14;
    for (ULONG p = 1; p <= Periods; ++p) {
        standin::clock::Advance(10 * Ms);
        ASSERT_TRUE(stream->Step()) << "period " << p;
        EXPECT_FALSE(stream->Step());
        EXPECT_EQ(stream->Statistics().PacketCount, p);
    }

    const ae::StreamStatistics stats = stream->Statistics();
    std::vector<ULONG> expected(Periods + ae::RenderStream::PacketsAhead);
    for (ULONG i = 0; i < expected.size(); ++i)
        expected[i] = i;
    {
        std::lock_guard guard(State().Lock);
        EXPECT_EQ(State().AnnouncedPackets, expected);
        EXPECT_EQ(State().SilentPeriods, 0u);
        EXPECT_EQ(State().RefusedPackets, 0u);
    }
    EXPECT_EQ(stats.Notifications, Periods);
    EXPECT_EQ(stats.PacketsWritten, expected.size());
    EXPECT_EQ(stats.SourceBytes, source.size());
    EXPECT_EQ(stats.SourceBytes + stats.SilenceBytes, ULONG64(stats.PacketsWritten) * Period);
    EXPECT_TRUE(stats.SourceEnded);
    EXPECT_EQ(stats.Position.PlayOffset, 0u); // a whole number of buffer passes
    EXPECT_EQ(stats.Presentation.u64PositionInBlocks, Periods * 480u);
    EXPECT_EQ(stats.LastError, STATUS_SUCCESS);

    // What the endpoint played: the source exactly, then silence.
    const std::vector<uint8_t> played = Played();
    ASSERT_EQ(played.size(), size_t(Periods) * Period);
    EXPECT_TRUE(std::equal(source.begin(), source.end(), played.begin()));
    EXPECT_TRUE(std::all_of(played.begin() + source.size(), played.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(StreamTest, MissedNotificationsAreCaughtUpAndFullQueuesRetried)
{
    const std::vector<uint8_t> source = Pattern(Period * 12);
    ae::MemorySource memory(source, 4);
    auto stream = Open(memory, ae::BufferMode::EventDriven);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->Start().Ok());

    // Three periods pass before the engine looks: one wake for all three,
    // and period 2 found nothing queued.
    standin::clock::Advance(30 * Ms);
    ASSERT_TRUE(stream->Step());
    EXPECT_EQ(stream->Statistics().PacketCount, 3u);
    EXPECT_EQ(stream->Statistics().PacketsWritten, 5u); // packets 2, 3 and 4 announced at once
    {
        std::lock_guard guard(State().Lock);
        EXPECT_EQ(State().SilentPeriods, 1u);
    }
    for (int p = 0; p < 12; ++p) {
        standin::clock::Advance(10 * Ms);
        stream->Step();
    }
    // Nothing of the source was lost: after the silent period it all played.
    const std::vector<uint8_t> played = Played();
    ASSERT_GE(played.size(), source.size() + Period);
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + 2 * Period, played.begin()));
    EXPECT_TRUE(std::all_of(played.begin() + 2 * Period, played.begin() + 3 * Period, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(source.begin() + 2 * Period, source.end(), played.begin() + 3 * Period));
    EXPECT_EQ(stream->Statistics().SourceBytes, source.size());
}

// A period that begins between the engine's look at the packet count and its
// announcement plays as silence, and the notification it raised lets the
// engine catch up before it looks again: the engine still counts that
// period, or the end of what it played would be reported a period early.
TEST_F(StreamTest, APeriodThatBeginsWhileTheEngineAnnouncesIsCountedAsSilenced)
{
    const std::vector<uint8_t> source = Pattern(Period * 8);
    ae::MemorySource memory(source, 4);
    auto stream = Open(memory, ae::BufferMode::EventDriven);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->Start().Ok());

    standin::clock::Advance(10 * Ms);
    {
        std::lock_guard guard(State().Lock);
        State().NextAnnouncementLateBy = 11 * Ms; // packet 2 is queued 1 ms into period 2
    }
    ASSERT_TRUE(stream->Step());
    ASSERT_TRUE(stream->Step()); // period 2's notification, with packet 2 already queued
    for (int p = 0; p < 10; ++p) {
        standin::clock::Advance(10 * Ms);
        stream->Step();
    }
    {
        std::lock_guard guard(State().Lock);
        ASSERT_EQ(State().SilentPeriods, 1u);
    }
    EXPECT_EQ(stream->Statistics().SilencedPeriods, 1u);
    // The source followed the silent period whole.
    const std::vector<uint8_t> played = Played();
    ASSERT_GE(played.size(), source.size() + Period);
    EXPECT_TRUE(std::all_of(played.begin() + 2 * Period, played.begin() + 3 * Period, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(source.begin() + 2 * Period, source.end(), played.begin() + 3 * Period));
}

// The queue of the endpoint holds four packets; a fifth is refused and the
// engine announces the same packet again later, without reading the source.
TEST_F(StreamTest, ARefusedPacketIsAnnouncedAgain)
{
    const std::vector<uint8_t> source = Pattern(Period * 8);
    ae::MemorySource memory(source, 4);
    auto stream = Open(memory, ae::BufferMode::EventDriven);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->Start().Ok());
    // Five periods pass at once: the engine tries to get ahead again and the
    // queue runs full.
    standin::clock::Advance(50 * Ms);
    ASSERT_TRUE(stream->Step());
    standin::clock::Advance(10 * Ms);
    ASSERT_TRUE(stream->Step());
    for (int p = 0; p < 10; ++p) {
        standin::clock::Advance(10 * Ms);
        stream->Step();
    }
    const ae::StreamStatistics stats = stream->Statistics();
    std::lock_guard guard(State().Lock);
    EXPECT_GT(State().RefusedPackets, 0u);
    EXPECT_EQ(stats.PacketRetries, State().RefusedPackets);
    // Every packet number once, in order, whatever was refused on the way.
    for (size_t i = 0; i < State().AnnouncedPackets.size(); ++i)
        EXPECT_EQ(State().AnnouncedPackets[i], i);
    EXPECT_EQ(stats.SourceBytes, source.size());
}

TEST_F(StreamTest, PollingKeepsTheLeadAheadOfThePosition)
{
    const std::vector<uint8_t> source = Pattern(Period * 9 + 400);
    ae::MemorySource memory(source, 4);
    auto stream = Open(memory, ae::BufferMode::Polling);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->NotificationCount(), 0u);
    EXPECT_EQ(stream->BufferBytes(), 4 * Period);
    EXPECT_EQ(State().NotificationsRequested, 0u);
    EXPECT_EQ(State().RegisteredEvents, 0u);

    ASSERT_TRUE(stream->Start().Ok());
    EXPECT_EQ(stream->Statistics().WrittenBytes, 2 * Period); // the lead, before RUN
    for (int ms = 1; ms <= 150; ms += 3) {
        standin::clock::Advance(3 * Ms);
        ASSERT_TRUE(stream->Step());
        const ae::StreamStatistics s = stream->Statistics();
        const ULONG64 position = ULONG64(ms + 2) * 48 * 4;
        EXPECT_EQ(s.Position.PlayOffset, position % stream->BufferBytes());
        EXPECT_EQ(s.WrittenBytes, position + 2 * Period);
    }
    const ae::StreamStatistics stats = stream->Statistics();
    EXPECT_EQ(stats.Underruns, 0u);
    EXPECT_EQ(stats.SourceBytes, source.size());
    const std::vector<uint8_t> played = Played();
    ASSERT_GE(played.size(), source.size());
    EXPECT_TRUE(std::equal(source.begin(), source.end(), played.begin()));
}

TEST_F(StreamTest, StopAndCloseTakeThePinDownAndReleaseIt)
{
    const size_t handlesBefore = standin::ks::OpenHandles();
    ae::MemorySource memory(Pattern(Period * 4), 4);
    auto stream = Open(memory, ae::BufferMode::EventDriven);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->Start().Ok());
    standin::clock::Advance(10 * Ms);
    ASSERT_TRUE(stream->Step());

    ASSERT_TRUE(stream->Stop().Ok());
    EXPECT_FALSE(stream->Running());
    {
        std::lock_guard guard(State().Lock);
        // Down one state at a time.
        EXPECT_EQ(State().States, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                                                         KSSTATE_ACQUIRE, KSSTATE_STOP}));
    }
    // Started again, packets count from 0.
    {
        std::lock_guard guard(State().Lock);
        State().AnnouncedPackets.clear();
    }
    ASSERT_TRUE(stream->Start().Ok());
    EXPECT_EQ(State().AnnouncedPackets, (std::vector<ULONG>{0, 1}));

    stream->Close();
    EXPECT_EQ(State().RegisteredEvents, 0u);
    EXPECT_FALSE(State().StreamOpen);
    EXPECT_EQ(standin::ks::OpenHandles(), handlesBefore + 1); // the filter's handle only
    m_Endpoint.reset();
    EXPECT_EQ(standin::ks::OpenHandles(), handlesBefore);
}

TEST_F(StreamTest, ABufferThatDoesNotHoldWholePeriodsIsRefused)
{
    const size_t handlesBefore = standin::ks::OpenHandles();
    State().OddBuffer = true;
    m_Endpoint = OpenEndpoint();
    ASSERT_TRUE(m_Endpoint);
    ae::MemorySource memory(Pattern(Period), 4);
    for (ae::BufferMode mode : {ae::BufferMode::EventDriven, ae::BufferMode::Polling}) {
        ae::StreamOptions options;
        options.Share = ae::ShareMode::Exclusive;
        options.Format = ae::WaveFormat::Pcm(48000, 2, 16, 16);
        options.Buffering = mode;
        std::unique_ptr<ae::RenderStream> stream;
        const ae::Result r = m_Endpoint->OpenStream(memory, options, stream);
        EXPECT_EQ(r.Status, STATUS_INVALID_BUFFER_SIZE) << r.Message;
        EXPECT_NE(r.Message.find("does not hold"), std::string::npos) << r.Message;
        EXPECT_FALSE(stream);
        EXPECT_FALSE(State().StreamOpen); // the pin was closed again
        EXPECT_EQ(standin::ks::OpenHandles(), handlesBefore + 1); // the filter's handle only
    }
}

TEST_F(StreamTest, TheEnginesThreadPlaysInRealTime)
{
    standin::clock::UseReal();
    for (ae::BufferMode mode : {ae::BufferMode::EventDriven, ae::BufferMode::Polling}) {
        ae::SineSource sine(ae::WaveFormat::Pcm(48000, 2, 16, 16), 1000.0, -6.0, 0);
        auto stream = Open(sine, mode);
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->Start().Ok());
        ASSERT_TRUE(stream->StartThread().Ok());
        // Eight periods' worth handed to the endpoint, by packets or by writes ahead.
        EXPECT_TRUE(tsrtest::WaitUntil(
            [&] {
                const ae::StreamStatistics s = stream->Statistics();
                return s.PacketsWritten >= 8 || s.WrittenBytes >= 8 * Period;
            },
            std::chrono::seconds(10)));
        stream->StopThread();
        const ae::StreamStatistics stats = stream->Statistics();
        EXPECT_EQ(stats.LastError, STATUS_SUCCESS);
        if (mode == ae::BufferMode::EventDriven) {
            EXPECT_GE(stats.Notifications + stats.Timeouts, 6u);
        }
        ASSERT_TRUE(stream->Stop().Ok());
        stream.reset();
        m_Endpoint.reset();
    }
}

} // namespace
} // namespace aetest
