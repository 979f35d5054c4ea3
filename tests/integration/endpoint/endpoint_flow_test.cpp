// End to end in one process: the audio engine plays through the speaker's
// wave filter and render stream into the sender engine, which carries it
// over loopback UDP to the reference receiver; what the receiver records is
// compared with what the engine was given.
#include "tssupport/endpoint_rig.h"

#include "../loopback.h"
#include "tssupport/machine_root.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace endpointflow {
namespace {

using tsrtest::EngineHarness;
using tsrtest::LoopbackReceiver;
using tsrtest::WaitUntil;

constexpr uint64_t Ms = 10'000; // interrupt-time units

std::vector<uint8_t> ReadFile(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The data chunk of a WAV file; empty when there is none.
std::vector<uint8_t> WavData(const std::vector<uint8_t>& File)
{
    for (size_t at = 12; at + 8 <= File.size();) {
        const uint32_t size = Le32(&File[at + 4]);
        if (std::memcmp(&File[at], "data", 4) == 0) {
            const size_t end = std::min(File.size(), at + 8 + size_t(size));
            return std::vector<uint8_t>(File.begin() + at + 8, File.begin() + end);
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// The DSD bytes of one channel of a DSD stream file (4096-byte blocks per
// channel in turn, earliest bit in the least significant bit), in time
// order with the earliest bit most significant, as the wire carries them.
std::vector<uint8_t> DsfChannel(const std::vector<uint8_t>& File, int Channel)
{
    constexpr size_t HeaderBytes = 92, Block = 4096;
    std::vector<uint8_t> out;
    for (size_t at = HeaderBytes + Channel * Block; at + Block <= File.size(); at += 2 * Block) {
        for (size_t i = 0; i < Block; ++i) {
            uint8_t b = File[at + i], r = 0;
            for (int bit = 0; bit < 8; ++bit)
                r |= uint8_t(((b >> bit) & 1) << (7 - bit));
            out.push_back(r);
        }
    }
    return out;
}

class EndpointFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto config = tsrtest::LoopbackConfig();
        config.RecordDir = m_Records.Path();
        m_Receiver = std::make_unique<LoopbackReceiver>(config);
        m_Engine = std::make_unique<EngineHarness>(tsrtest::HarnessOptions{
            .ReceiverPort = m_Receiver->Port(), .ManualClock = true, .DriverRunsEngine = true});
        // The driver's start installs the speaker and starts the engine.
        m_Rig = std::make_unique<SpeakerRig>();
        ASSERT_EQ(m_Rig->Status(), 0);
        // The receiver's CAPS reaches the engine before Windows asks for formats.
        ASSERT_TRUE(m_Engine->WaitStatus([](const NetControlStatus& s) { return s.CapsReceived >= 1 && s.Online; }));
    }
    void TearDown() override
    {
        m_Rig.reset();
        m_Engine.reset();
        m_Receiver.reset();
    }

    // Plays the content and waits until the receiver has the whole wire
    // stream with its ENDs.
    std::optional<receiver::StreamInfo> PlayOne(const PlaySpec& Wanted, PlayOutcome& Outcome)
    {
        Outcome = m_Rig->Play(Wanted, [] { EngineHarness::Advance(10 * Ms, 1 * Ms); });
        EXPECT_EQ(Outcome.Status, 0) << Outcome.Message;
        // The sender drains the ring and sends END as its clock moves on.
        for (int i = 0; i < 1000 && m_Receiver->Ended().empty(); ++i)
            EngineHarness::Advance(10 * Ms, 1 * Ms);
        const auto ended = m_Receiver->Ended();
        EXPECT_EQ(ended.size(), 1u);
        if (ended.empty())
            return std::nullopt;
        return ended[0];
    }

    void ExpectCleanRun(const receiver::StreamInfo& S, const PlayOutcome& Outcome, const std::vector<uint8_t>& Content)
    {
        EXPECT_EQ(Outcome.SourceBytes, Content.size());
        EXPECT_EQ(Outcome.LastError, 0);
        EXPECT_EQ(Outcome.AllocationsWhileStreaming, 0u);
        EXPECT_EQ(S.Gaps, 0u);
        EXPECT_EQ(S.SequenceErrors, 0u);
        EXPECT_EQ(S.LatePackets, 0u);
        EXPECT_TRUE(S.EndMatches);
        EXPECT_EQ(S.EndTotalFrames, S.Frames);
        EXPECT_GE(S.EndDatagrams, 3u);
        EXPECT_FALSE(S.FileError);
        ASSERT_TRUE(m_Engine->WaitPass());
        const NetControlStatus st = m_Engine->Status();
        EXPECT_EQ(st.RingDroppedBytes, 0u);
        EXPECT_EQ(st.SendsDropped, 0u);
        EXPECT_EQ(st.SendsFailed, 0u);

        // Released, the filters leave no object and no pool behind.
        m_Rig->Remove();
        EXPECT_EQ(SpeakerRig::LiveObjects(), 0u);
        EXPECT_EQ(SpeakerRig::EndpointPoolBlocks(), 0u);
    }

    tsrtest::TempFolder m_Records{"tessora-endpoint-flow"};
    std::unique_ptr<LoopbackReceiver> m_Receiver;
    std::unique_ptr<EngineHarness> m_Engine;
    std::unique_ptr<SpeakerRig> m_Rig;
};

TEST_F(EndpointFlow, A192kSineArrivesBitExact)
{
    const PlaySpec wanted{.Kind = PlaySpec::Content::Sine, .Rate = 192000, .ContainerBits = 32, .ValidBits = 24,
                        .Frames = 192000 * 10};
    PlayOutcome outcome;
    const auto stream = PlayOne(wanted, outcome);
    ASSERT_TRUE(stream);
    const std::vector<uint8_t> content = SpeakerRig::ContentBytes(wanted);

    EXPECT_EQ(stream->Format.SampleRate, 192000u);
    EXPECT_EQ(stream->Format.ContainerBits, 32);
    EXPECT_EQ(stream->Format.ValidBits, 24);
    EXPECT_EQ(stream->Format.Kind, WireKindPcm);
    // The file: the sine, then the silence that padded its last packet and
    // followed it until the stop. 24 valid bits at 192 kHz could carry DoP,
    // so the sender drops digital silence before its first decision: the
    // sine's first frame, whose samples are 0.
    const std::vector<uint8_t> data = WavData(ReadFile(stream->AudioPath));
    EXPECT_EQ(data.size(), stream->Frames * 8);
    ASSERT_TRUE(std::all_of(content.begin(), content.begin() + 8, [](uint8_t b) { return b == 0; }));
    ASSERT_NE(content[9], 0);
    const auto sine = content.begin() + 8;
    ASSERT_GE(data.size(), size_t(content.end() - sine));
    const auto mismatch = std::mismatch(sine, content.end(), data.begin());
    EXPECT_EQ(mismatch.first, content.end()) << "first difference at byte " << (mismatch.first - sine);
    EXPECT_TRUE(std::all_of(data.begin() + (content.end() - sine), data.end(), [](uint8_t b) { return b == 0; }));
    ExpectCleanRun(*stream, outcome, content);
}

TEST_F(EndpointFlow, DopArrivesAsTheDsdItCarries)
{
    const PlaySpec wanted{.Kind = PlaySpec::Content::Dop, .Rate = 176400, .ContainerBits = 32, .ValidBits = 24,
                        .Frames = 176400 * 10};
    PlayOutcome outcome;
    const auto stream = PlayOne(wanted, outcome);
    ASSERT_TRUE(stream);
    const std::vector<uint8_t> content = SpeakerRig::ContentBytes(wanted);

    EXPECT_EQ(stream->Format.Kind, WireKindDsd);
    // Two DoP frames make one wire frame of 32 DSD bits per channel.
    EXPECT_GE(stream->Frames, wanted.Frames / 2);
    const std::vector<uint8_t> file = ReadFile(stream->AudioPath);
    for (int channel = 0; channel < 2; ++channel) {
        std::vector<uint8_t> expected;
        for (size_t f = 0; f < wanted.Frames; ++f) {
            expected.push_back(content[f * 8 + channel * 4 + 2]);
            expected.push_back(content[f * 8 + channel * 4 + 1]);
        }
        const std::vector<uint8_t> dsd = DsfChannel(file, channel);
        ASSERT_GE(dsd.size(), expected.size()) << channel;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dsd.begin())) << channel;
    }
    ExpectCleanRun(*stream, outcome, content);
}

} // namespace
} // namespace endpointflow
