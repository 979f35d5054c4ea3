// Audio through the real engine to the reference receiver over loopback:
// PCM bit-exact, datagram sizes, DoP repacked as native DSD, and what a
// DoP-only carrier does with content that is not DoP.
#include "loopback.h"

#include <algorithm>

namespace tsrtest {
namespace {

struct PcmCase {
    uint32_t Rate;
    uint16_t Container;
    uint16_t Valid;
    uint32_t FramesPerDatagram;
};

const PcmCase PcmCases[] = {
    {48000, 16, 16, 358},
    {192000, 32, 24, 179},
};

WireFormat Pcm(const PcmCase& c)
{
    return WireFormat{c.Rate, 3, uint8_t(c.Container), uint8_t(c.Valid), 2, 0};
}

// A run played by the 1 ms producer arrives whole and bit-exact in one wire
// stream, with continuous FrameIndex and Sequence, closed by three identical
// ENDs, and marked with TOS 184.
TEST(Streaming, PcmRunArrivesBitExact)
{
    for (const auto& c : PcmCases) {
        SCOPED_TRACE(c.Rate);
        LoopbackReceiver rx;
        EngineHarness engine({.ReceiverPort = rx.Port()});
        ASSERT_EQ(engine.StartStatus(), 0);

        RunSpec request{.Rate = c.Rate, .ContainerBits = c.Container, .ValidBits = c.Valid,
                     .Content = ContentKind::Pattern, .Frames = c.Rate * 3 / 10};
        auto run = engine.MakePlayback(request);
        run->Start();
        ASSERT_TRUE(WaitUntil([&] { return run->FramesWritten() >= request.Frames; }));
        const uint64_t final = run->Stop();
        ASSERT_TRUE(rx.WaitEnded(1));

        const auto streams = rx->Streams();
        ASSERT_EQ(streams.size(), 1u);
        const auto& s = streams[0];
        EXPECT_EQ(s.Format, Pcm(c));
        EXPECT_EQ(s.Frames, final);
        EXPECT_EQ(s.Gaps, 0u);
        EXPECT_EQ(s.SequenceErrors, 0u);
        EXPECT_EQ(s.LatePackets, 0u);
        EXPECT_EQ(s.Checksum, Checksum(run->Rendered(final)));
        EXPECT_EQ(s.EndDatagrams, 3u);
        EXPECT_EQ(s.EndCount, 1u); // the three carry identical bytes
        EXPECT_TRUE(s.EndMatches);
        EXPECT_EQ(s.EndTotalFrames, final);
        EXPECT_EQ(s.Tos, 184);
        EXPECT_FALSE(s.TosVaried);
        EXPECT_GE(s.Datagrams, (final + c.FramesPerDatagram - 1) / c.FramesPerDatagram);

        // The status record is published later in the pass that sent the ENDs.
        ASSERT_TRUE(engine.WaitPass());
        const auto st = engine.Status();
        EXPECT_EQ(st.SendsDropped, 0u);
        EXPECT_EQ(st.SendsFailed, 0u);
        EXPECT_EQ(st.RingDroppedBytes, 0u);
        EXPECT_EQ(st.StreamActive, 0);
    }
}

// The pump sends what the ring holds: one large write goes out in full
// datagrams of 1432 payload bytes and one remainder.
TEST(Streaming, OneLargeWriteFillsWholeDatagrams)
{
    for (const auto& c : PcmCases) {
        SCOPED_TRACE(c.Rate);
        LoopbackReceiver rx;
        EngineHarness engine({.ReceiverPort = rx.Port()});
        ASSERT_EQ(engine.StartStatus(), 0);

        const uint64_t frames = c.FramesPerDatagram * 5 + 17;
        RunSpec request{.Rate = c.Rate, .ContainerBits = c.Container, .ValidBits = c.Valid, .Frames = frames};
        const auto bytes = EngineHarness::ContentBytes(request);
        engine.WriteWholeRun(request, bytes, frames);
        ASSERT_TRUE(rx.WaitEnded(1));

        const auto s = rx->Streams().at(0);
        EXPECT_EQ(s.Datagrams, 6u);
        EXPECT_EQ(s.Frames, frames);
        EXPECT_EQ(s.Checksum, Checksum(bytes));
        EXPECT_EQ(s.EndTotalFrames, frames);
        EXPECT_EQ(s.EndLastSequence, 5u);
    }
}

uint64_t LastDone(const EngineHarness& engine, const char* Field)
{
    const auto done = engine.Events("NetStreamDone");
    return done.empty() ? ~0ull : uint64_t(done.back().Get(Field));
}

// DoP at 176.4 kHz after 40 ms of zeros: the zeros are skipped, and the DoP
// goes out as native DSD at wire rate 88200 in datagrams of at most 179
// frames when the receiver plays that rate; as PCM when it does not.
TEST(Streaming, DopArrivesAsNativeDsdOrPcm)
{
    const uint64_t zeros = 7056;      // 40 ms
    const uint64_t dop = 358 * 10;    // ten full DSD datagrams
    for (const bool dsd : {true, false}) {
        SCOPED_TRACE(dsd);
        auto cfg = LoopbackConfig();
        cfg.DsdMap = dsd ? 0x04 : 0x00;
        LoopbackReceiver rx(cfg);
        EngineHarness engine({.ReceiverPort = rx.Port()});
        ASSERT_EQ(engine.StartStatus(), 0);
        ASSERT_TRUE(engine.WaitStatus([](const NetControlStatus& s) { return s.CapsValid != 0; }));

        RunSpec request{.Rate = 176400, .ContainerBits = 32, .ValidBits = 24, .Content = ContentKind::Dop,
                     .Frames = dop, .LeadingZeroFrames = zeros};
        const auto bytes = EngineHarness::ContentBytes(request);
        engine.WriteWholeRun(request, bytes, zeros + dop);
        ASSERT_TRUE(rx.WaitEnded(1));
        // NetStreamDone is written just after the ENDs have been sent.
        ASSERT_TRUE(WaitUntil([&] { return !engine.Events("NetStreamDone").empty(); }));

        const auto s = rx->Streams().at(0);
        if (dsd) {
            EXPECT_EQ(s.Format, (WireFormat{88200, 3, 32, 32, 2, 1}));
            EXPECT_EQ(s.Frames, dop / 2);
            EXPECT_EQ(s.Datagrams, 10u); // 179 frames each
            EXPECT_EQ(s.Checksum, Checksum(EngineHarness::DsdFrom(0, dop)));
            EXPECT_EQ(LastDone(engine, "DsdFrames"), dop / 2);
        } else {
            EXPECT_EQ(s.Format, (WireFormat{176400, 3, 32, 24, 2, 0}));
            EXPECT_EQ(s.Frames, dop);
            const std::vector<uint8_t> pcm(bytes.begin() + zeros * 8, bytes.end());
            EXPECT_EQ(s.Checksum, Checksum(pcm));
            EXPECT_EQ(LastDone(engine, "DsdFrames"), 0u);
        }
        EXPECT_EQ(s.Gaps, 0u);
        EXPECT_EQ(LastDone(engine, "LeadingSilenceFrames"), zeros);
        EXPECT_EQ(rx.Ended().size(), 1u);
    }
}

// The same through the 1 ms producer: the DSD stream keeps going as idle
// frames once the DoP content is over and silence follows.
TEST(Streaming, DopThroughProducerArrivesAsDsd)
{
    auto cfg = LoopbackConfig();
    cfg.DsdMap = 0x04;
    LoopbackReceiver rx(cfg);
    EngineHarness engine({.ReceiverPort = rx.Port()});
    ASSERT_TRUE(engine.WaitStatus([](const NetControlStatus& s) { return s.CapsValid != 0; }));

    const uint64_t zeros = 7056, dop = 176400 / 5;
    RunSpec request{.Rate = 176400, .ContainerBits = 32, .ValidBits = 24, .Content = ContentKind::Dop,
                 .Frames = dop, .LeadingZeroFrames = zeros};
    auto run = engine.MakePlayback(request);
    run->Start();
    ASSERT_TRUE(WaitUntil([&] { return run->FramesWritten() >= zeros + dop + 1000; }));
    const uint64_t final = run->Stop();
    ASSERT_TRUE(rx.WaitEnded(1));
    // NetStreamDone is written just after the ENDs have been sent.
    ASSERT_TRUE(WaitUntil([&] { return !engine.Events("NetStreamDone").empty(); }));

    const auto s = rx->Streams().at(0);
    EXPECT_EQ(s.Format, (WireFormat{88200, 3, 32, 32, 2, 1}));
    const uint64_t idle = (final - zeros - dop) / 2;
    auto expected = EngineHarness::DsdFrom(0, dop);
    expected.insert(expected.end(), size_t(idle * 8), uint8_t(0x69));
    EXPECT_EQ(s.Frames, dop / 2 + idle);
    EXPECT_EQ(s.Checksum, Checksum(expected));
    EXPECT_EQ(s.Gaps, 0u);
    EXPECT_EQ(s.SequenceErrors, 0u);
    EXPECT_EQ(LastDone(engine, "LeadingSilenceFrames"), zeros);
    EXPECT_EQ(LastDone(engine, "DsdFrames"), dop / 2);
    EXPECT_EQ(LastDone(engine, "DsdSilenceFrames"), idle);
}

// 705.6 kHz carries only DoP. Content that is not DoP goes out as DSD idle
// while the receiver plays wire rate 352800, and is counted unsendable
// (nothing sent) when it does not.
TEST(Streaming, DopOnlyCarrierWithPcmContent)
{
    const uint64_t frames = 358 * 4;
    for (const bool dsd : {true, false}) {
        SCOPED_TRACE(dsd);
        auto cfg = LoopbackConfig();
        cfg.DsdMap = dsd ? 0x40 : 0x04;
        LoopbackReceiver rx(cfg);
        EngineHarness engine({.ReceiverPort = rx.Port()});
        ASSERT_TRUE(engine.WaitStatus([](const NetControlStatus& s) { return s.CapsValid != 0; }));

        RunSpec request{.Rate = 705600, .ContainerBits = 32, .ValidBits = 24, .Frames = frames};
        engine.WriteWholeRun(request, EngineHarness::ContentBytes(request), frames);
        ASSERT_TRUE(WaitUntil([&] { return !engine.Events("NetStreamDone").empty(); }));

        if (dsd) {
            ASSERT_TRUE(rx.WaitEnded(1));
            const auto s = rx->Streams().at(0);
            EXPECT_EQ(s.Format, (WireFormat{352800, 3, 32, 32, 2, 1}));
            EXPECT_EQ(s.Frames, frames / 2);
            EXPECT_EQ(s.Checksum, Checksum(std::vector<uint8_t>(size_t(frames / 2 * 8), 0x69)));
            EXPECT_EQ(LastDone(engine, "DsdSilenceFrames"), frames / 2);
            EXPECT_EQ(LastDone(engine, "UnsendableFrames"), 0u);
        } else {
            EXPECT_EQ(LastDone(engine, "UnsendableFrames"), frames);
            ASSERT_TRUE(engine.WaitPass());
            EXPECT_TRUE(rx->Streams().empty());
            EXPECT_EQ(rx->Counters().Audio, 0u);
        }
    }
}

} // namespace
} // namespace tsrtest
