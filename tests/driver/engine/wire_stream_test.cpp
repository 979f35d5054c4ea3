// Where one stream run becomes more than one wire stream: an exhausted
// Sequence, and a switch from PCM to DoP content.
#include "engine_fixture.h"

namespace enginetest {
namespace {

class WireStreamTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        // No HELLO falls due while the datagrams below are read.
        standin::clock::UseManual();
    }

    // The next datagram, which must be AUDIO.
    static AudioHeader NextAudio(UdpPeer& Receiver, std::vector<uint8_t>* Payload = nullptr)
    {
        std::vector<uint8_t> d;
        AudioHeader h = {};
        EXPECT_TRUE(Receiver.Receive(d));
        const UCHAR* payload = nullptr;
        ULONG bytes = 0;
        EXPECT_EQ(WireParseAudio(d.data(), ULONG(d.size()), &h, &payload, &bytes), ParseOk);
        if (Payload && payload)
            Payload->assign(payload, payload + bytes);
        return h;
    }

    // The next three datagrams, which must be the same END.
    static EndRecord NextEnd(UdpPeer& Receiver)
    {
        std::vector<uint8_t> first, d;
        EXPECT_TRUE(Receiver.Receive(first));
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(Receiver.Receive(d));
            EXPECT_EQ(d, first);
        }
        EndRecord end = {};
        EXPECT_EQ(WireParseEnd(first.data(), ULONG(first.size()), &end), ParseOk);
        return end;
    }
};

TEST_F(WireStreamTest, ExhaustedSequenceOpensANewWireStream)
{
    UdpPeer receiver;
    StartWith(receiver);
    TestStream stream;
    stream.Position = 100;
    auto format = StereoFormat(48000, 16, 16);
    NetStreamBegin(&g_NetSender, &stream, &format.Format);
    const auto bytes = PcmBytes(358 * 4);
    RingWrite(bytes.data(), ULONG(bytes.size()));
    const AudioHeader opened = NextAudio(receiver);
    EXPECT_EQ(opened.Sequence, 0u);

    // Four billion datagrams would take hours: once the thread has finished
    // its passes and sleeps, move the open wire stream to its last Sequence.
    ASSERT_TRUE(WaitPass());
    ASSERT_EQ(g_NetSender.m_Wire.m_NextSequence, 1u);
    g_NetSender.m_Wire.m_NextSequence = 0xFFFFFFFE;

    stream.Position = 1000;
    RingWrite(bytes.data(), ULONG(bytes.size()));
    RingWrite(bytes.data(), ULONG(bytes.size()));
    const AudioHeader last = NextAudio(receiver);
    EXPECT_EQ(last.StreamId, opened.StreamId);
    EXPECT_EQ(last.Sequence, 0xFFFFFFFEu);
    EXPECT_EQ(last.FrameIndex, 358u);

    const EndRecord end = NextEnd(receiver);
    EXPECT_EQ(end.StreamId, opened.StreamId);
    EXPECT_EQ(end.LastSequence, 0xFFFFFFFEu);
    EXPECT_EQ(end.TotalFrames, 716u);

    // The new wire stream starts over, its clock counted from its first frame.
    const AudioHeader next = NextAudio(receiver);
    EXPECT_EQ(next.StreamId, USHORT(opened.StreamId + 1));
    EXPECT_EQ(next.Sequence, 0u);
    EXPECT_EQ(next.FrameIndex, 0u);
    EXPECT_EQ(next.ClockFrames, 1000 - 716);
    NetStreamEnd(&g_NetSender, &stream, 1074);
    EXPECT_EQ(NextEnd(receiver).StreamId, next.StreamId);
}

// Frame i of a 24-in-32 DoP stream: marker 0x05 or 0xFA by turns in the top
// byte of both channels, DSD bytes below it.
void PutDopFrame(uint8_t* Frame, uint64_t I)
{
    const uint8_t marker = (I % 2) == 0 ? 0x05 : 0xFA;
    for (int channel = 0; channel < 2; ++channel) {
        uint8_t* sample = Frame + channel * 4;
        sample[0] = 0;
        sample[1] = uint8_t(I * 3 + channel);
        sample[2] = uint8_t(I * 5 + channel + 1);
        sample[3] = marker;
    }
}

// 2000 PCM frames, then DoP, in a 176.4 kHz run to a receiver that plays
// wire rate 88200: the PCM wire stream ends, the DSD one takes the next id,
// and its first datagram, built when the stream has played 1999 frames,
// carries ClockFrames floor((1999 - 2000) / 2) = -1.
TEST_F(WireStreamTest, SwitchFromPcmToDopEndsThePcmWireStream)
{
    UdpPeer receiver;
    const uint16_t enginePort = StartWith(receiver);
    auto caps = Caps(0x0000FFFF, 0x04, 0);
    receiver.SendTo(enginePort, caps.data(), caps.size());
    ASSERT_TRUE(WaitFor([] { return Status().CapsValid == 1; }));

    constexpr uint64_t pcmFrames = 2000, dopFrames = 358;
    std::vector<uint8_t> bytes = PcmBytes(pcmFrames * 8);
    bytes.resize((pcmFrames + dopFrames) * 8);
    for (uint64_t i = 0; i < dopFrames; ++i)
        PutDopFrame(bytes.data() + (pcmFrames + i) * 8, i);

    TestStream stream;
    stream.Position = 1999;
    auto format = StereoFormat(176400, 32, 24);
    NetStreamBegin(&g_NetSender, &stream, &format.Format);
    RingWrite(bytes.data(), ULONG(bytes.size()));

    const WireFormat pcm = {176400, 3, 32, 24, 2, 0};
    uint64_t pcmSent = 0;
    USHORT pcmId = 0;
    for (ULONG sequence = 0; pcmSent < pcmFrames; ++sequence) {
        std::vector<uint8_t> payload;
        const AudioHeader h = NextAudio(receiver, &payload);
        ASSERT_EQ(h.Format, pcm) << "after " << pcmSent << " frames";
        ASSERT_FALSE(payload.empty());
        if (sequence == 0)
            pcmId = h.StreamId;
        EXPECT_EQ(h.StreamId, pcmId);
        EXPECT_EQ(h.Sequence, sequence);
        EXPECT_EQ(h.FrameIndex, pcmSent);
        EXPECT_EQ(h.ClockFrames, 1999);
        pcmSent += payload.size() / 8;
    }
    EXPECT_EQ(pcmSent, pcmFrames);
    const EndRecord pcmEnd = NextEnd(receiver);
    EXPECT_EQ(pcmEnd.StreamId, pcmId);
    EXPECT_EQ(pcmEnd.TotalFrames, pcmFrames);

    std::vector<uint8_t> payload;
    const AudioHeader dsd = NextAudio(receiver, &payload);
    EXPECT_EQ(dsd.Format, (WireFormat{88200, 3, 32, 32, 2, 1}));
    EXPECT_EQ(dsd.StreamId, USHORT(pcmId + 1));
    EXPECT_EQ(dsd.Sequence, 0u);
    EXPECT_EQ(dsd.FrameIndex, 0u);
    EXPECT_EQ(dsd.ClockFrames, -1);
    EXPECT_EQ(payload.size(), dopFrames / 2 * 8);
    // Ended only now: until then the position comes from the stream.
    NetStreamEnd(&g_NetSender, &stream, pcmFrames + dopFrames);
    const EndRecord dsdEnd = NextEnd(receiver);
    EXPECT_EQ(dsdEnd.StreamId, dsd.StreamId);
    EXPECT_EQ(dsdEnd.TotalFrames, dopFrames / 2);

    ASSERT_TRUE(WaitFor([&] { return EventCount("NetStreamDone") == 1; }));
    EXPECT_EQ(Events("NetStreamDone")[0].Find("DsdFrames")->Unsigned(), dopFrames / 2);
}

} // namespace
} // namespace enginetest
