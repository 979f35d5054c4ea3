// The receiver's clock recovery, end to end over loopback: a sender paced by
// the manual clock and steered by the receiver's FEEDBACK trims itself to a
// DAC that runs fast or slow, and the DAC's buffer stays put.
#include <gtest/gtest.h>

#include <cmath>

#include "clockrecovery.h"
#include "scripted_sender.h"

namespace receiver::test {
namespace {

struct PlayResult {
    std::vector<int32_t> TrimPerSecond;
    double MinFillMs = 1e9;
    double MaxFillMs = 0;
    uint32_t LastLatencyNs = 0;
    uint32_t Xruns = 0;
    uint32_t FeedbackSequence = 0;
    bool SequenceIncreasing = true;
};

// Plays `seconds` of 48 kHz 16-bit audio in 5 ms steps of the manual clock.
// The sender's clock runs at nominal × (1 + trim·1e-9), the trim being the
// last FEEDBACK it accepted, as a real sender's stream clock does.
PlayResult PlayAgainstDac(double dacPpm, int seconds)
{
    ManualClock clock;
    ReceiverConfig config = LoopbackConfig();
    config.DacPpm = dacPpm;
    Receiver rx(config, &clock);
    EXPECT_TRUE(rx.Open());
    ScriptedSender sender(rx.Port());
    sender.Hello();
    EXPECT_TRUE(sender.WaitCaps(rx));

    const WireFormat f = Pcm(48000, 16, 16);
    const std::vector<uint8_t> payload(FramesPerDatagram(f) * 4, 0);
    const uint64_t stepNs = 5'000'000;
    const int steps = seconds * 200;
    int32_t trim = 0;
    double position = 0; // the sender's clock, in frames
    uint64_t sent = 0;
    ULONG sequence = 0;
    uint64_t datagrams = 0;
    PlayResult run;

    for (int step = 1; step <= steps; ++step) {
        clock.Advance(stepNs);
        if (step % 200 == 0)
            sender.Hello();
        position += 48000.0 * 0.005 * (1.0 + trim * 1e-9);
        const uint64_t due = static_cast<uint64_t>(position) - sent;
        if (due > 0) {
            sender.Audio(1, sent, sequence++, f, payload.data(), due * 4);
            sent += due;
            ++datagrams;
        }
        const uint64_t feedbackDue = rx.Counters().FeedbackSent + (step % 20 == 0 ? 1 : 0);
        EXPECT_TRUE(PumpUntil(rx, [&] {
            auto c = rx.Counters();
            return c.Audio == datagrams && c.FeedbackSent >= feedbackDue;
        }));
        for (auto& r : sender.Replies()) {
            FeedbackRecord fb{};
            if (WireParseFeedback(r.data(), static_cast<ULONG>(r.size()), &fb) != ParseOk)
                continue;
            if (fb.Sequence <= run.FeedbackSequence)
                run.SequenceIncreasing = false;
            run.FeedbackSequence = fb.Sequence;
            trim = std::clamp(fb.TrimPpb, -TessMaxTrimPpb, TessMaxTrimPpb);
            run.LastLatencyNs = fb.LatencyNs;
        }
        if (step % 200 == 0)
            run.TrimPerSecond.push_back(trim);
        if (step > 200) { // after the first second of pre-buffering
            const double fillMs = rx.BufferFillFrames() / 48.0;
            run.MinFillMs = std::min(run.MinFillMs, fillMs);
            run.MaxFillMs = std::max(run.MaxFillMs, fillMs);
        }
    }
    run.Xruns = rx.OpenStream()->Xruns;
    return run;
}

TEST(ReceiverClockRecovery, TrimConvergesToTheDacClockAndTheBufferHolds)
{
    // The loop's time constant is about 20 s, so after three minutes the
    // trim has long settled; 1 ppm (2% of the offset) leaves room for the
    // whole-frame pacing of the sender, nothing more.
    for (double ppm : {50.0, -50.0}) {
        SCOPED_TRACE(ppm);
        PlayResult run = PlayAgainstDac(ppm, 240);
        ASSERT_EQ(run.TrimPerSecond.size(), 240u);
        for (size_t s = 180; s < 240; ++s)
            EXPECT_NEAR(run.TrimPerSecond[s], ppm * 1000, 1000) << "second " << s;
        // Not a constant: it had to find the offset from zero.
        EXPECT_LT(std::abs(run.TrimPerSecond[1] - ppm * 1000), std::abs(ppm * 1000));
        EXPECT_NE(run.TrimPerSecond[1], run.TrimPerSecond[60]);
        // The 50 ms buffer neither fills nor drains.
        EXPECT_GT(run.MinFillMs, 40.0);
        EXPECT_LT(run.MaxFillMs, 60.0);
        EXPECT_EQ(run.Xruns, 0u);
        EXPECT_TRUE(run.SequenceIncreasing);
        EXPECT_GT(run.LastLatencyNs, 40'000'000u);
        EXPECT_LT(run.LastLatencyNs, 60'000'000u);
    }
}

TEST(ReceiverClockRecovery, WithoutFeedbackAFastDacRunsDry)
{
    // The model itself: a DAC 1000 ppm fast drains a 50 ms buffer fed at the
    // nominal rate in 50 s, and reports the underrun.
    DacModel dac;
    const double rate = 48000;
    dac.Reset(rate, 1000, 2400, 9600, 0);
    dac.Arrive(2400, 0);
    ASSERT_TRUE(dac.Running());
    uint64_t now = 0;
    for (int i = 0; i < 60'000; ++i) {
        now += 1'000'000;
        dac.Arrive(48, now);
    }
    EXPECT_EQ(dac.Underruns(), 1u);
    EXPECT_EQ(dac.Overruns(), 0u);
}

// Datagrams read late but stamped with their arrival count as arriving then:
// the mean fill the loop steers by is the one of a reader that never lagged.
TEST(ReceiverClockRecovery, ArrivalsReadLateCountFromTheirArrival)
{
    const double rate = 48000;
    DacModel onTime, late;
    for (DacModel* dac : {&onTime, &late}) {
        dac->Reset(rate, 0, 2400, 9600, 0);
        dac->Arrive(2400, 0);
        double mean = 0;
        dac->TakeMeanFill(0, &mean);
    }
    // A datagram every millisecond; the late reader gets to them in bursts
    // of 10 ms, 9 ms after the first arrived.
    for (uint64_t ms = 1; ms <= 1000; ++ms) {
        onTime.Arrive(48, ms * 1'000'000);
        if (ms % 10 == 0) {
            late.Advance(ms * 1'000'000 + 9'000'000);
            for (uint64_t k = ms - 9; k <= ms; ++k)
                late.Arrive(48, k * 1'000'000);
        }
    }
    double meanOnTime = 0, meanLate = 0;
    onTime.TakeMeanFill(1'009'000'000, &meanOnTime);
    late.TakeMeanFill(1'009'000'000, &meanLate);
    EXPECT_NEAR(meanLate, meanOnTime, 0.5);
    // What reading late without stamps would have read: about 9 ms less.
    EXPECT_GT(meanOnTime, 2300);
}

// A stretch of late arrivals (a sender descheduled under load) lowers the
// mean fill as a fast DAC would, but not the envelope the loop steers by:
// one datagram on time in a second is enough.
TEST(ReceiverClockRecovery, LateArrivalsDoNotMoveTheEnvelope)
{
    DacModel dac;
    dac.Reset(48000, 0, 2400, 9600, 0);
    dac.Arrive(2400, 0);
    double mean = 0;
    dac.TakeMeanFill(0, &mean);
    FillEnvelope envelope;
    auto second = [&](uint64_t startMs, uint64_t lateMs, double* meanOut) {
        double sum = 0;
        for (uint64_t w = 0; w < 10; ++w) {
            for (uint64_t ms = 1; ms <= 100; ++ms) {
                const uint64_t due = startMs + w * 100 + ms;
                // The first datagram of each second on time, the rest late.
                dac.Arrive(48, (due + (w == 0 && ms == 1 ? 0 : lateMs)) * 1'000'000);
            }
            EXPECT_TRUE(dac.TakeMeanFill((startMs + (w + 1) * 100) * 1'000'000, &mean));
            sum += mean;
            envelope.Add(dac.WindowPeak());
        }
        *meanOut = sum / 10;
        return envelope.Value();
    };
    double meanOnTime = 0, meanLate = 0;
    const double onTime = second(0, 0, &meanOnTime);
    ASSERT_TRUE(envelope.Full());
    const double late = second(1000, 3, &meanLate);
    EXPECT_LT(meanLate, meanOnTime - 100); // 3 ms late is 144 frames less on average
    EXPECT_NEAR(late, onTime, 1.0);
}

} // namespace
} // namespace receiver::test
