// What the receiver writes and reports for a stream: WAV and DSF files that
// hold exactly what was sent, gaps filled and counted, END counted once per
// stream, and STATUS for the open stream.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "dsfwriter.h"
#include "wavwriter.h"
#include "scripted_sender.h"
#include "summary.h"

namespace receiver::test {
namespace {

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

struct Fixture {
    ManualClock Clock;
    TempDir Dir;
    Receiver Rx;
    ScriptedSender Sender;

    explicit Fixture(ReceiverConfig config = {})
        : Rx(WithDir(config, Dir.Path()), &Clock), Sender((Rx.Open(), Rx.Port()))
    {
        Sender.Hello();
        EXPECT_TRUE(Sender.WaitCaps(Rx));
    }

    static ReceiverConfig WithDir(ReceiverConfig c, const std::string& dir)
    {
        c.Address = "127.0.0.1";
        c.Port = 0;
        c.RecordDir = dir;
        return c;
    }

    // Sends `frames` frames as full datagrams from `first`, skipping the
    // datagrams whose number is in `lose`; returns every frame's bytes.
    std::vector<uint8_t> Stream(USHORT id, const WireFormat& f, uint64_t frames, std::vector<ULONG> lose = {},
                                uint32_t seed = 1)
    {
        const ULONG fb = FrameBytes(f);
        const ULONG per = FramesPerDatagram(f);
        std::vector<uint8_t> all = RandomBytes(frames * fb, seed);
        ULONG seq = 0;
        uint64_t expected = Rx.Counters().Audio;
        for (uint64_t at = 0; at < frames; at += per, ++seq) {
            uint64_t n = std::min<uint64_t>(per, frames - at);
            if (std::find(lose.begin(), lose.end(), seq) != lose.end())
                continue;
            Sender.Audio(id, at, seq, f, all.data() + at * fb, n * fb);
            ++expected;
            // Keep the socket buffer from overflowing.
            EXPECT_TRUE(PumpUntil(Rx, [&] { return Rx.Counters().Audio == expected; }));
        }
        return all;
    }

    void End(USHORT id, uint64_t frames, const WireFormat& f)
    {
        const ULONG per = FramesPerDatagram(f);
        const ULONG last = static_cast<ULONG>((frames + per - 1) / per - 1);
        const uint64_t ends = Rx.Counters().Ends;
        Sender.End(id, frames, last);
        EXPECT_TRUE(PumpUntil(Rx, [&] { return Rx.Counters().Ends == ends + 3; }));
    }
};

TEST(ReceiverRecording, PcmStreamsAreRecordedBitExactToWav)
{
    const struct {
        WireFormat format;
        uint16_t tag;
        uint32_t fmtBytes;
    } cases[] = {
        {Pcm(44100, 16, 16), 1, 16},
        {Pcm(48000, 24, 24), 0xFFFE, 40},
        {Pcm(96000, 32, 24), 0xFFFE, 40},
        {Pcm(384000, 32, 32), 0xFFFE, 40},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.format.SampleRate);
        Fixture fx;
        const uint64_t frames = 5 * FramesPerDatagram(tc.format) + 17;
        auto sent = fx.Stream(100, tc.format, frames);
        fx.End(100, frames, tc.format);

        auto streams = fx.Rx.Streams();
        ASSERT_EQ(streams.size(), 1u);
        const StreamInfo& s = streams[0];
        EXPECT_TRUE(s.Ended);
        EXPECT_FALSE(s.Open);
        EXPECT_EQ(s.EndCount, 1u);
        EXPECT_EQ(s.EndDatagrams, 3u);
        EXPECT_TRUE(s.EndMatches);
        EXPECT_EQ(s.Frames, frames);
        EXPECT_EQ(s.Gaps, 0u);
        EXPECT_EQ(s.SequenceErrors, 0u);
        EXPECT_EQ(s.Tos, 184);
        EXPECT_EQ(s.Checksum, Fnv1a64(Fnv1a64Seed, sent.data(), sent.size()));
        EXPECT_EQ(fx.Rx.Counters().StreamEnds, 1u);

        auto wav = ReadFile(s.AudioPath);
        // A JUNK chunk keeps room for the 64-bit sizes of a long recording.
        const size_t fmtAt = 12 + 8 + WavWriter::Ds64Bytes;
        const size_t dataAt = fmtAt + 8 + tc.fmtBytes + 8;
        ASSERT_EQ(wav.size(), dataAt + sent.size());
        EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
        EXPECT_EQ(Le32(wav, 4), wav.size() - 8);
        EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEJUNK");
        EXPECT_EQ(Le32(wav, 16), WavWriter::Ds64Bytes);
        EXPECT_EQ(std::string(wav.begin() + fmtAt, wav.begin() + fmtAt + 4), "fmt ");
        EXPECT_EQ(Le32(wav, fmtAt + 4), tc.fmtBytes);
        EXPECT_EQ(Le16(wav, fmtAt + 8), tc.tag);
        EXPECT_EQ(Le16(wav, fmtAt + 10), 2);
        EXPECT_EQ(Le32(wav, fmtAt + 12), tc.format.SampleRate);
        EXPECT_EQ(Le16(wav, fmtAt + 20), FrameBytes(tc.format));
        EXPECT_EQ(Le16(wav, fmtAt + 22), tc.format.ContainerBits);
        if (tc.tag == 0xFFFE) {
            EXPECT_EQ(Le16(wav, fmtAt + 26), tc.format.ValidBits);
        }
        EXPECT_EQ(std::string(wav.begin() + dataAt - 8, wav.begin() + dataAt - 4), "data");
        EXPECT_EQ(Le32(wav, dataAt - 4), sent.size());
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), wav.begin() + dataAt));

        auto json = ReadFile(s.SummaryPath);
        std::string text(json.begin(), json.end());
        EXPECT_NE(text.find("\"frames\": " + std::to_string(frames)), std::string::npos) << text;
        EXPECT_NE(text.find("\"end_count\": 1,"), std::string::npos) << text;
        EXPECT_NE(text.find("\"tos\": 184,"), std::string::npos) << text;
    }
}

TEST(ReceiverRecording, DsdStreamIsRecordedToDsfWithTheSameBits)
{
    Fixture fx;
    const WireFormat f = Dsd(88200);
    // More than one 4096-byte block per channel, and a partial last block.
    const uint64_t frames = 1024 + 1024 + 300;
    auto sent = fx.Stream(7, f, frames);
    fx.End(7, frames, f);

    auto s = fx.Rx.Streams().at(0);
    EXPECT_EQ(s.Frames, frames);
    ASSERT_EQ(s.AudioPath.substr(s.AudioPath.size() - 4), ".dsf");
    auto dsf = ReadFile(s.AudioPath);
    const size_t blocks = 3;
    ASSERT_EQ(dsf.size(), 92 + blocks * 2 * 4096);
    EXPECT_EQ(std::string(dsf.begin(), dsf.begin() + 4), "DSD ");
    EXPECT_EQ(Le64(dsf, 4), 28u);
    EXPECT_EQ(Le64(dsf, 12), dsf.size());
    EXPECT_EQ(Le64(dsf, 20), 0u);
    EXPECT_EQ(std::string(dsf.begin() + 28, dsf.begin() + 32), "fmt ");
    EXPECT_EQ(Le64(dsf, 32), 52u);
    EXPECT_EQ(Le32(dsf, 40), 1u);              // format version
    EXPECT_EQ(Le32(dsf, 44), 0u);              // DSD raw
    EXPECT_EQ(Le32(dsf, 48), 2u);              // stereo
    EXPECT_EQ(Le32(dsf, 52), 2u);              // channels
    EXPECT_EQ(Le32(dsf, 56), 2'822'400u);      // sampling frequency
    EXPECT_EQ(Le32(dsf, 60), 1u);              // bits per sample
    EXPECT_EQ(Le64(dsf, 64), frames * 32);     // samples per channel
    EXPECT_EQ(Le32(dsf, 72), 4096u);           // block size per channel
    EXPECT_EQ(std::string(dsf.begin() + 80, dsf.begin() + 84), "data");
    EXPECT_EQ(Le64(dsf, 84), 12 + blocks * 2 * 4096);

    // The summary states the DSD rate, not the wire's frame rate.
    const auto text = ReadFile(s.SummaryPath);
    const auto summary = nlohmann::json::parse(text.begin(), text.end());
    EXPECT_EQ(summary["format"]["kind"], "dsd");
    EXPECT_EQ(summary["format"]["sample_rate"], 2'822'400);
    EXPECT_EQ(summary["format"]["dsd"], "DSD64");
    EXPECT_EQ(summary["format"]["wire_frame_rate"], 88200);
    EXPECT_EQ(summary["frames"], frames);

    // Rebuild each channel's bit stream from the file and compare it with
    // the wire's, earliest bit first in both.
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<uint8_t> fromFile;
        for (size_t b = 0; b < blocks; ++b) {
            size_t at = 92 + (b * 2 + static_cast<size_t>(ch)) * 4096;
            fromFile.insert(fromFile.end(), dsf.begin() + static_cast<long>(at),
                            dsf.begin() + static_cast<long>(at + 4096));
        }
        for (uint64_t i = 0; i < frames * 4; ++i) {
            uint8_t wire = sent[(i / 4) * 8 + static_cast<size_t>(ch) * 4 + i % 4];
            uint8_t file = fromFile[i];
            for (int bit = 0; bit < 8; ++bit)
                ASSERT_EQ((wire >> (7 - bit)) & 1, (file >> bit) & 1) << "channel " << ch << " byte " << i;
        }
        // The unused tail of the last block is zero.
        EXPECT_TRUE(std::all_of(fromFile.begin() + static_cast<long>(frames * 4), fromFile.end(),
                                [](uint8_t b) { return b == 0; }));
    }
}

// A recording past 4 GiB (under 24 minutes at 384 kHz/32) keeps true sizes: the
// WAV header turns RF64 with its 64-bit sizes, DSF's are 64 bits already.
// The headers are built for sizes no test writes for real.
TEST(ReceiverRecording, HeadersOfRecordingsPast4GiB)
{
    const WireFormat f = Pcm(384000, 32, 32);
    const uint64_t offset = WavWriter::DataOffset(f);
    const uint64_t lastRiff = 0xFFFFFFFFull - (offset - 8); // the most data plain RIFF holds
    const struct {
        uint64_t data;
        bool rf64;
    } cases[] = {{lastRiff, false}, {lastRiff + 8, true}, {24ull * 60 * 384000 * 8, true}, {1ull << 40, true}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.data);
        const std::vector<uint8_t> h = WavWriter::Header(f, tc.data);
        ASSERT_EQ(h.size(), offset);
        EXPECT_EQ(std::string(h.begin(), h.begin() + 4), tc.rf64 ? "RF64" : "RIFF");
        EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 16), tc.rf64 ? "WAVEds64" : "WAVEJUNK");
        EXPECT_EQ(std::string(h.end() - 8, h.end() - 4), "data");
        if (tc.rf64) {
            EXPECT_EQ(Le32(h, 4), 0xFFFFFFFFu);
            EXPECT_EQ(Le32(h, offset - 4), 0xFFFFFFFFu);
            EXPECT_EQ(Le64(h, 20), offset - 8 + tc.data); // RIFF size
            EXPECT_EQ(Le64(h, 28), tc.data);              // data size
            EXPECT_EQ(Le64(h, 36), tc.data / 8);          // frames
            EXPECT_EQ(Le32(h, 44), 0u);                   // no table
        } else {
            EXPECT_EQ(Le32(h, 4), 0xFFFFFFFFu);
            EXPECT_EQ(Le32(h, offset - 4), tc.data);
        }
    }

    // An hour of DSD512 is 19 GiB.
    const uint64_t frames = 3600ull * 705600;
    const uint64_t blocks = (frames * 4 + DsfWriter::BlockBytes - 1) / DsfWriter::BlockBytes;
    const auto d = DsfWriter::Header(Dsd(705600), frames, blocks);
    const std::vector<uint8_t> h(d.begin(), d.end());
    EXPECT_EQ(Le64(h, 12), DsfWriter::HeaderBytes + blocks * 2 * 4096);
    EXPECT_GT(Le64(h, 12), 16ull << 30);
    EXPECT_EQ(Le64(h, 64), frames * 32);
    EXPECT_EQ(Le64(h, 84), 12 + blocks * 2 * 4096);
}

TEST(ReceiverRecording, AGapIsCountedConcealedAndFilled)
{
    Fixture fx;
    const WireFormat f = Pcm(48000, 16, 16);
    const ULONG per = FramesPerDatagram(f);
    const uint64_t frames = 6 * per;
    auto sent = fx.Stream(3, f, frames, {2});

    auto open = fx.Rx.OpenStream();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->Gaps, 1u);
    EXPECT_EQ(open->GapFrames, per);
    EXPECT_EQ(open->SequenceErrors, 1u);
    EXPECT_FALSE(open->BitPerfect);

    // A datagram behind what was received is late, not a second copy.
    fx.Sender.Audio(3, per, 1, f, sent.data() + per * 4, per * 4);
    ASSERT_TRUE(PumpUntil(fx.Rx, [&] { return fx.Rx.Counters().LatePackets == 1; }));

    // STATUS reports the open stream's concealment once a second.
    fx.Sender.Replies();
    fx.Clock.Advance(1'000'000'000);
    auto reply = fx.Sender.WaitFor(fx.Rx, TessStatus);
    ASSERT_TRUE(reply);
    StatusRecord st{};
    ASSERT_EQ(WireParseStatus(reply->data(), static_cast<ULONG>(reply->size()), &st), ParseOk);
    EXPECT_EQ(st.StreamId, 3);
    EXPECT_EQ(st.ConcealedFrames, per);
    EXPECT_EQ(st.LatePackets, 1u);
    EXPECT_EQ(st.StatusFlags & 1, 0);
    EXPECT_EQ(st.DacContainerBits, 16);

    fx.End(3, frames, f);
    auto s = fx.Rx.Streams().at(0);
    EXPECT_EQ(s.Frames, frames - per);
    EXPECT_EQ(s.FileFrames, frames);
    EXPECT_TRUE(s.EndMatches);
    auto wav = ReadFile(s.AudioPath);
    const size_t dataAt = WavWriter::DataOffset(f);
    ASSERT_EQ(wav.size(), dataAt + frames * 4);
    for (uint64_t i = 0; i < frames * 4; ++i) {
        const bool lost = i >= 2 * per * 4 && i < 3 * per * 4;
        ASSERT_EQ(wav[dataAt + i], lost ? 0 : sent[i]) << "byte " << i;
    }
}

TEST(ReceiverRecording, FramesLostAtTheEndAreFilledFromEnd)
{
    Fixture fx;
    const WireFormat f = Dsd(176400);
    const ULONG per = FramesPerDatagram(f);
    fx.Stream(4, f, 3 * per, {2});
    fx.End(4, 3 * per, f);
    auto s = fx.Rx.Streams().at(0);
    EXPECT_EQ(s.Gaps, 1u);
    EXPECT_EQ(s.GapFrames, per);
    EXPECT_EQ(s.FileFrames, 3 * per);
    EXPECT_FALSE(s.EndMatches); // the last sequence it saw was 1, END says 2
    // DSD gaps are written as idle pattern, bit-reversed like the rest.
    auto dsf = ReadFile(s.AudioPath);
    EXPECT_EQ(dsf[92 + 2 * per * 4], DsfWriter::ReverseBits(0x69));
}

TEST(ReceiverRecording, StreamIdChangesAndFormatChangesOpenNewRecords)
{
    Fixture fx;
    const WireFormat a = Pcm(48000, 16, 16);
    const WireFormat b = Pcm(96000, 32, 24);
    fx.Stream(10, a, 100);
    fx.Stream(11, a, 100);
    fx.Stream(11, b, 100); // the same id, another format
    auto streams = fx.Rx.Streams();
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].StreamId, 10);
    EXPECT_FALSE(streams[0].Open);
    EXPECT_FALSE(streams[0].Ended);
    EXPECT_TRUE(streams[2].FormatChanged);
    EXPECT_TRUE(streams[2].Format == b);
    EXPECT_EQ(fx.Rx.Counters().FormatChanges, 1u);
    EXPECT_NE(streams[1].AudioPath, streams[2].AudioPath);

    // A late datagram of a closed stream does not reopen it.
    const std::vector<uint8_t> p(4, 0);
    fx.Sender.Audio(10, 100, 1, a, p.data(), p.size());
    ASSERT_TRUE(PumpUntil(fx.Rx, [&] { return fx.Rx.Counters().LatePackets == 1; }));
    EXPECT_EQ(fx.Rx.Streams().size(), 3u);

    // Stopping the receiver finishes the open file.
    fx.Rx.Stop();
    auto last = fx.Rx.Streams().back();
    EXPECT_FALSE(last.Open);
    auto wav = ReadFile(last.AudioPath);
    EXPECT_EQ(Le32(wav, WavWriter::DataOffset(b) - 4), 100u * 8);
}

TEST(ReceiverRecording, FormatsTheReceiverDoesNotPlayAreRefused)
{
    ReceiverConfig config;
    config.FormatMap = 1u << 0; // 44.1 kHz 16/16 only
    config.DsdMap = 0;
    Fixture fx(config);
    const std::vector<uint8_t> p(8, 0);
    fx.Sender.Audio(1, 0, 0, Pcm(48000, 16, 16), p.data(), 4);
    fx.Sender.Audio(1, 0, 0, Dsd(88200), p.data(), 8);
    fx.Sender.Audio(1, 0, 0, WireFormat{44100, 3, 16, 16, 2, 2}, p.data(), 4);
    ASSERT_TRUE(PumpUntil(fx.Rx, [&] { return fx.Rx.Counters().BadOf(BadReason::FormatNotOffered) == 3; }));
    EXPECT_TRUE(fx.Rx.Streams().empty());
}

} // namespace
} // namespace receiver::test
