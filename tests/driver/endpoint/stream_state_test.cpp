// The render stream's KS states and positions: what RUN, PAUSE and STOP do
// to the position, the clock and the sender engine's streams, the
// presentation position, and destruction.
#include "stream_fixture.h"

namespace streamtest {
namespace {

using StreamStateTest = StreamTest;

// Before any buffer exists, both position queries succeed and report zero rather than failing.
TEST_F(StreamStateTest, PositionsAreZeroBeforeABufferAndAfterStop)
{
    CreateDefaultStream();
    // The non-zero start values prove GetPosition overwrites both fields.
    KSAUDIO_POSITION position = {7, 7};
    EXPECT_EQ(m_Stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 0u);
    EXPECT_EQ(position.WriteOffset, 0u);

    // Not running: the time stamp is that of the query.
    ULONG64 qpc = 0;
    KeQueryInterruptTimePrecise(&qpc);
    ULONGLONG linear = 1, time = 0;
    EXPECT_EQ(m_Stream->GetPositions(&linear, &time), STATUS_SUCCESS);
    EXPECT_EQ(linear, 0u);
    // While the stream is not running, the reported time is the moment of the query rather than a
    // frozen start time.
    EXPECT_EQ(time, qpc);

    const Buffer b = AllocatePlainBuffer(9600);
    Run();
    // 1440 frames minus the 1200-frame buffer leaves 240 frames. At 8 bytes per frame, that is
    // byte offset 1920.
    AdvanceMs(30); // 1440 frames: once round the 1200-frame buffer and 240 on
    EXPECT_EQ(m_Stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 1920u);
    EXPECT_EQ(position.WriteOffset, 1920u);
    // The linear position counts all 1440 frames handed over without wrapping: 1440 × 8 = 11520.
    EXPECT_EQ(Linear(), 11520u);

    Stop();
    // STOP resets both the linear count and the buffer offset to zero.
    EXPECT_EQ(Linear(), 0u);
    EXPECT_EQ(m_Stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 0u);
    m_Stream->FreeAudioBuffer(b.Mdl, b.Size);
}

// The position advances only in whole frames of 8 bytes, and it is derived from the clock even
// without a buffer.
TEST_F(StreamStateTest, PositionGrowsInWholeFramesFromRun)
{
    CreateDefaultStream();
    Run();
    const ULONGLONG ring = RingWritten();
    // Without a buffer the clock runs but nothing reaches the ring.
    EXPECT_EQ(Linear(), 0u);
    // At 48 kHz, 20 µs is 0.96 of a frame, so nothing is counted yet.
    AdvanceUs(20); // 0.96 of a frame
    EXPECT_EQ(Linear(), 0u);
    AdvanceUs(1); // 1.008 frames
    EXPECT_EQ(Linear(), 8u);
    AdvanceMs(5);
    // One frame plus 240 frames for the 5 ms gives 241 frames.
    EXPECT_EQ(Linear(), 8u * 241);
    // Without a buffer nothing is copied into the ring, however far the clock runs.
    EXPECT_EQ(RingWritten(), ring);
    Stop();
}

// PAUSE ends the sender stream and a later RUN begins a new one. The linear position carries on
// across the pause, while the frames since begin restart from zero.
TEST_F(StreamStateTest, RunPauseRunContinuesInTwoSenderStreams)
{
    CreateDefaultStream();
    const Buffer b = AllocatePlainBuffer(9600);
    Fill(b, 1);
    SetEngineLatencyUs(20000);
    const ULONGLONG ring = RingWritten();

    Run();
    EXPECT_EQ(FramesSinceBegin(), 0u);
    AdvanceMs(10);
    // 10 ms at 48 kHz is 480 frames.
    EXPECT_EQ(FramesSinceBegin(), 480u);
    ASSERT_EQ(m_Stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);

    // The first sender stream ends with the frames of its run.
    auto ends = Events("NetStreamEnd");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].Get("Found"), 1);
    EXPECT_EQ(ends[0].Get("FinalDevPos"), 480);
    // Paused, the position holds.
    AdvanceMs(5);
    // 3840 bytes is the 480 frames of the first run; the paused 5 ms add nothing.
    EXPECT_EQ(Linear(), 3840u);
    EXPECT_EQ(FramesSinceBegin(), 480u);

    SetEngineLatencyUs(50000); // read only at the first RUN after STOP
    ASSERT_EQ(m_Stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // The new sender stream starts counting from zero although the linear position continues.
    EXPECT_EQ(FramesSinceBegin(), 0u);
    AdvanceMs(10);
    // The second run adds 480 frames to the first 480, giving 960 × 8 = 7680 bytes.
    EXPECT_EQ(Linear(), 7680u);
    EXPECT_EQ(FramesSinceBegin(), 480u);

    EXPECT_EQ(Events("NetStreamBegin").size(), 2u);
    auto starts = Events("ClockStart");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].Get("StartFrames"), 0);
    // The second clock start is placed at frame 480, where the first run stopped, so the timeline
    // has no gap.
    EXPECT_EQ(starts[1].Get("StartFrames"), 480);
    EXPECT_EQ(starts[1].Get("SampleRate"), 48000);
    EXPECT_EQ(starts[0].Get("TargetLatencyUs"), 20000);
    // The 50000 µs set during the pause is not used, because the latency is read only on the first
    // RUN after STOP.
    EXPECT_EQ(starts[1].Get("TargetLatencyUs"), 20000);

    // The ring holds the cyclic buffer without a seam.
    EXPECT_EQ(RingBytes(ring, RingWritten()), std::vector<uint8_t>(b.Data(), b.Data() + 7680));

    Stop();
    ends = Events("NetStreamEnd");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].Get("FinalDevPos"), 480);
    m_Stream->FreeAudioBuffer(b.Mdl, b.Size);
}

TEST_F(StreamStateTest, StopResetsAndSummarisesOnce)
{
    CreateDefaultStream();
    // Stopping a stream that never ran emits no summary.
    Stop(); // nothing played: no summary
    EXPECT_TRUE(Events("StreamSummary").empty());

    const Buffer b = AllocateNotificationBuffer(2, 9600);
    Fill(b, 2);
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    ASSERT_EQ(m_Stream->RegisterNotificationEvent(&e), STATUS_SUCCESS);
    Run();
    AdvanceMs(30);
    // The second Stop must not add another summary, so exactly one is expected.
    Stop();
    Stop();
    auto summaries = Events("StreamSummary");
    ASSERT_EQ(summaries.size(), 1u);
    // 30 ms is 1440 frames, or 11520 bytes, all taken from the buffer. The ends of both 600-frame
    // packets (frames 600 and 1200) were passed, so two packets are counted.
    EXPECT_EQ(summaries[0].Get("LinearBytes"), 11520);
    EXPECT_EQ(summaries[0].Get("DataBytes"), 11520);
    EXPECT_EQ(summaries[0].Get("SilenceBytes"), 0);
    EXPECT_EQ(summaries[0].Get("SilencedPackets"), 0);
    EXPECT_EQ(summaries[0].Get("Packets"), 2);

    // Each transition is reported with where the position stood.
    auto states = Events("SetState");
    ASSERT_EQ(states.size(), 12u);
    EXPECT_EQ(states[6].Get("OldState"), KSSTATE_RUN);
    EXPECT_EQ(states[6].Get("NewState"), KSSTATE_PAUSE);
    EXPECT_EQ(states[6].Get("LinearBytes"), 11520);
    // The entry for the transition into STOP still carries the played bytes; the entry after it
    // shows the reset to zero.
    EXPECT_EQ(states[8].Get("LinearBytes"), 11520); // into STOP
    EXPECT_EQ(states[9].Get("LinearBytes"), 0);

    // STOP keeps the buffer and the events: the stream plays from byte 0.
    const ULONGLONG ring = RingWritten();
    // The event is cleared so the read after the run proves a new notification, not a leftover
    // from the first run.
    KeClearEvent(&e);
    Run();
    // 624 frames cross the 600-frame end of packet 0 again, so the registered event is signalled
    // once more.
    AdvanceMs(13);
    EXPECT_EQ(KeReadStateEvent(&e), 1);
    EXPECT_EQ(RingBytes(ring, RingWritten()), std::vector<uint8_t>(b.Data(), b.Data() + 13 * 384));
    Stop();
    m_Stream->FreeBufferWithNotification(b.Mdl, b.Size);
}

// ACQUIRE and PAUSE reached from STOP start neither the clock nor a sender stream, so ring,
// position and events stay untouched.
TEST_F(StreamStateTest, PauseFromAcquireTouchesNeitherTimerNorSender)
{
    CreateDefaultStream();
    const Buffer b = AllocatePlainBuffer(9600);
    ASSERT_EQ(m_Stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(m_Stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    const ULONGLONG ring = RingWritten();
    AdvanceMs(5);
    EXPECT_EQ(RingWritten(), ring);
    EXPECT_EQ(Linear(), 0u);
    EXPECT_TRUE(Events("NetStreamBegin").empty());
    EXPECT_TRUE(Events("NetStreamEnd").empty());
    EXPECT_TRUE(Events("ClockStart").empty());
    m_Stream->FreeAudioBuffer(b.Mdl, b.Size);
}

TEST_F(StreamStateTest, RunIsRefusedForARateTheClockCannotKeep)
{
    // A rate of zero and one just above 768000 are both refused at RUN, though stream creation and
    // the lower states accept them.
    for (ULONG rate : {0u, 768001u}) {
        SCOPED_TRACE(rate);
        // Trace events are cleared per rate, so the counts below cover only this iteration.
        m_Engine->ClearEvents();
        ASSERT_EQ(CreateStream(DataFormat(rate, 32, 24)), STATUS_SUCCESS);
        ASSERT_EQ(m_Stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        ASSERT_EQ(m_Stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        // The refused RUN creates neither a sender stream nor a clock start.
        EXPECT_EQ(m_Stream->SetState(KSSTATE_RUN), STATUS_INVALID_DEVICE_STATE);
        EXPECT_TRUE(Events("NetStreamBegin").empty());
        EXPECT_TRUE(Events("ClockStart").empty());
        // The state stayed PAUSE.
        ASSERT_EQ(m_Stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        auto states = Events("SetState");
        ASSERT_EQ(states.size(), 4u);
        // The ACQUIRE transition leaves from PAUSE, showing the refused RUN did not change the
        // state.
        EXPECT_EQ(states[3].Get("OldState"), KSSTATE_PAUSE);
        ReleaseStream();
        // No sender stream began, so releasing the stream ends none.
        EXPECT_TRUE(Events("NetStreamEnd").empty());
    }
}

TEST_F(StreamStateTest, PresentationPositionTrailsByTheTargetLatency)
{
    CreateDefaultStream();
    Buffer b = AllocatePlainBuffer(9600);
    KSAUDIO_PRESENTATION_POSITION p = {};
    // With a plain buffer, presentation position is not supported; a fresh notification buffer is
    // allocated for the rest of the test.
    EXPECT_EQ(m_Stream->GetOutputStreamPresentationPosition(&p), STATUS_NOT_SUPPORTED);
    m_Stream->FreeAudioBuffer(b.Mdl, b.Size);
    b = AllocateNotificationBuffer(2, 9600);

    SetEngineLatencyUs(20000); // 960 frames at 48 kHz
    Run();
    AdvanceMs(20);
    ASSERT_EQ(m_Stream->GetOutputStreamPresentationPosition(&p), STATUS_SUCCESS);
    // After 20 ms exactly 960 frames were handed over, all still within the target latency, so no
    // block has been presented.
    EXPECT_EQ(p.u64PositionInBlocks, 0u);

    standin::debugprint::Capture capture;
    AdvanceUs(10500); // 30.5 ms: 1464 frames handed over
    ULONG64 qpc = 0;
    KeQueryInterruptTimePrecise(&qpc);
    ASSERT_EQ(m_Stream->GetOutputStreamPresentationPosition(&p), STATUS_SUCCESS);
    // 30.5 ms is 1464 frames; subtracting the 960-frame latency leaves 504 blocks.
    EXPECT_EQ(p.u64PositionInBlocks, 504u);
    // The QPC value of the report equals the interrupt time read just before the query.
    EXPECT_EQ(p.u64QPCPosition, qpc);
    auto reports = Events("PresentationPosition");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].Get("Blocks"), 504);
    EXPECT_EQ(reports[1].Get("LinearBytes"), 1464 * 8);
    EXPECT_EQ(uint64_t(reports[1].Get("Qpc")), qpc);
    // The capture shows the presentation query also logs the position query it is built on.
    EXPECT_NE(capture.Text().find("Tessora: [CMiniportWaveRTStream::GetPresentationPosition]\n"), std::string::npos);
    EXPECT_NE(capture.Text().find("Tessora: [CMiniportWaveRTStream::GetPositions]\n"), std::string::npos);

    Stop();
    m_Stream->FreeBufferWithNotification(b.Mdl, b.Size);
}

TEST_F(StreamStateTest, DestroyingAStreamInRunEndsItsSenderStream)
{
    CreateDefaultStream();
    Run();
    AdvanceMs(10);
    ASSERT_EQ(m_Stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(m_Stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    AdvanceMs(5);

    standin::debugprint::Capture capture;
    ReleaseStream();
    auto ends = Events("NetStreamEnd");
    ASSERT_EQ(ends.size(), 2u);
    // The second run lasted 5 ms, or 240 frames. Destroying the stream ends its sender stream with
    // that count rather than the total of both runs.
    EXPECT_EQ(ends[1].Get("FinalDevPos"), 240); // the frames of the second run
    EXPECT_NE(capture.Text().find("Tessora: [CMiniportWaveRTStream::~CMiniportWaveRTStream]\n"), std::string::npos);
}

TEST_F(StreamStateTest, TimerIsGoneBeforeTheFilterHearsOfTheClose)
{
    const ULONG64 timersBefore = standin::pool::Usage(standin::pool::TimerTag).Blocks;
    CreateDefaultStream();
    // Each stream takes one timer block from the pool.
    EXPECT_EQ(standin::pool::Usage(standin::pool::TimerTag).Blocks, timersBefore + 1);
    AllocateNotificationBuffer(2, 9600);
    Run();
    AdvanceMs(3);

    // Destroyed while its timer is armed: by the time the filter hears of
    // it, no tick can run any more.
    ULONG64 timersAtClose = ~0ull;
    bool closed = false;
    // The sink samples the timer count at the moment the filter's close notice is printed, so the
    // order of the two steps is observed directly.
    auto previous = standin::debugprint::SetSink([&](std::string_view text) {
        if (text == "[CMiniportWaveRT::StreamClosed]") {
            closed = true;
            timersAtClose = standin::pool::Usage(standin::pool::TimerTag).Blocks;
        }
    });
    ReleaseStream();
    // The previous sink is restored so later output is not routed through this lambda, which
    // captures locals.
    standin::debugprint::SetSink(previous);
    ASSERT_TRUE(closed);
    // Equal counts mean the stream's timer was freed before the filter was told of the close.
    EXPECT_EQ(timersAtClose, timersBefore);
}

} // namespace
} // namespace streamtest
