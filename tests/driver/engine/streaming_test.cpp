// A stream run to a UDP peer: HELLO, CAPS, AUDIO cut from the ring, END
// three times, no allocation while playing, and bad input during a run.
#include "engine_fixture.h"

namespace enginetest {
namespace {

using StreamingTest = EngineFixture;

// Counts calls to the callback. The counter is global and outlives each test, so the test resets
// it before registering.
std::atomic<int> g_FormatsChanged{0};
std::atomic<ULONG> g_QueuedAtCallback{0};
// The queue count read here shows whether any run was still queued when the change was delivered.
// Context is the sender passed at registration.
VOID OnFormatsChanged(PVOID Context)
{
    ++g_FormatsChanged;
    g_QueuedAtCallback = static_cast<NetSender*>(Context)->m_Streams.m_Count; // its lock is held
}

// Plays one 1074-frame run as three full datagrams of 358 frames, then expects three identical END
// records. It also checks that the thread priority is raised for the run and restored afterwards,
// and that the pool sees no allocation in between.
TEST_F(StreamingTest, RunGoesOutAsAudioThenEndThreeTimes)
{
    UdpPeer receiver;
    // The receiver port is set before Start, so the engine's first HELLO goes to this peer.
    SetReceiverSetting(receiver.Port());
    g_FormatsChanged = 0;
    // Registered before Start so the first CAPS reaches the callback.
    NetSetFormatsChangedCallback(&g_NetSender, OnFormatsChanged, &g_NetSender);
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    // The first HELLO after the reset.
    std::vector<uint8_t> d;
    uint16_t enginePort = 0;
    // The HELLO's source port is the engine's socket port, and every reply below is sent to it.
    ASSERT_TRUE(ReceiveType(receiver, TessHello, d, &enginePort));
    HelloRecord hello;
    ASSERT_EQ(WireParseHello(d.data(), ULONG(d.size()), &hello), ParseOk);
    EXPECT_EQ(hello.HelloCount, 0u);
    EXPECT_EQ(hello.SenderID[0], 0xA0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hello.SenderName), hello.NameLength), "Unit");

    // CAPS: formats offered, latency published, callback with no run queued.
    auto caps = Caps(0x0000FFFF, 0x7C, 20000000);
    receiver.SendTo(enginePort, caps.data(), caps.size());
    // The callback runs on the sender thread, so both the counter and the callback count are
    // polled rather than read once.
    ASSERT_TRUE(WaitFor([] { return Status().CapsValid == 1 && g_FormatsChanged == 1; }));
    FormatMaps open = NetOpenFormats(&g_NetSender);
    EXPECT_EQ(open.Valid, 1u);
    EXPECT_EQ(open.FormatMap, 0x0000FFFFu);
    EXPECT_EQ(open.DsdMap, 0x7Cu);
    // The third Caps argument, 20000000, is published as 20000 µs, a factor of 1000 down.
    EXPECT_EQ(NetTargetLatencyUs(&g_NetSender), 20000u);
    EXPECT_EQ(Status().Online, 1);

    // A 48 kHz 16-bit run: 3 x 358 frames written at once.
    TestStream stream;
    // This position comes back as ClockFrames in every AUDIO header.
    stream.Position = 480;
    auto format = StereoFormat(48000, 16, 16);
    // Each frame is 4 bytes (two 16-bit channels), so 3 × 358 × 4 = 4296 bytes fill exactly three
    // datagrams.
    const auto bytes = PcmBytes(3 * 358 * 4);
    // Taken before NetStreamBegin, so any allocation from the begin through the end makes the
    // check after the run fail.
    const ULONG64 allocations = standin::pool::AllocationCount();
    NetStreamBegin(&g_NetSender, &stream, &format.Format);
    RingWrite(bytes.data(), ULONG(bytes.size()));

    USHORT streamId = 0;
    for (ULONG i = 0; i < 3; ++i) {
        ASSERT_TRUE(ReceiveType(receiver, TessAudio, d));
        AudioHeader h;
        const UCHAR* payload = nullptr;
        ULONG payloadBytes = 0;
        ASSERT_EQ(WireParseAudio(d.data(), ULONG(d.size()), &h, &payload, &payloadBytes), ParseOk);
        // 1472 bytes is a 1432-byte payload (358 × 4) plus a 40-byte header.
        EXPECT_EQ(d.size(), 1472u);
        // Frame indices step by 358: 0, 358, 716.
        EXPECT_EQ(h.FrameIndex, i * 358u);
        EXPECT_EQ(h.Sequence, i);
        EXPECT_EQ(h.ClockFrames, 480);
        EXPECT_EQ(h.Format.SampleRate, 48000u);
        EXPECT_EQ(std::memcmp(payload, bytes.data() + i * 1432, 1432), 0);
        streamId = h.StreamId;
    }
    // The thread raises its priority on its own schedule, so this is polled.
    EXPECT_TRUE(WaitFor([] { return Status().ThreadPriority == 27; }));

    // 1074 = 3 × 358, the frames written above.
    NetStreamEnd(&g_NetSender, &stream, 1074);
    std::vector<uint8_t> ends[3];
    for (auto& e : ends) {
        ASSERT_TRUE(ReceiveType(receiver, TessEnd, e));
        EXPECT_EQ(e, ends[0]);
    }
    EndRecord end;
    ASSERT_EQ(WireParseEnd(ends[0].data(), ULONG(ends[0].size()), &end), ParseOk);
    EXPECT_EQ(end.StreamId, streamId);
    EXPECT_EQ(end.TotalFrames, 1074u);
    // The last AUDIO sequence sent was 2 (sequences 0, 1, 2).
    EXPECT_EQ(end.LastSequence, 2u);

    ASSERT_TRUE(WaitFor([] { return Status().ThreadPriority == 16; }));
    EXPECT_EQ(standin::pool::AllocationCount(), allocations) << "allocation while streaming";
    auto done = Events("NetStreamDone");
    ASSERT_EQ(done.size(), 1u);
    // Computed in USHORT, so a stream id of 65535 would expect 0.
    EXPECT_EQ(done[0].Find("NextStreamId")->Unsigned(), USHORT(streamId + 1));
    auto priorities = Events("NetThreadPriority");
    ASSERT_EQ(priorities.size(), 2u);
    EXPECT_EQ(priorities[0].Find("Priority")->Signed(), 27);
    EXPECT_EQ(priorities[1].Find("Priority")->Signed(), 16);
    EXPECT_EQ(Status().StreamActive, 0);
    EXPECT_EQ(Status().StreamId, USHORT(streamId + 1));
    // Unregistering keeps later tests on the shared sender from calling into this test's callback.
    NetSetFormatsChangedCallback(&g_NetSender, nullptr, nullptr);
}

TEST_F(StreamingTest, RingTakesWholeWritesOrNothing)
{
    // Without a receiver the run is pumped all the same (and its datagrams
    // dropped), so the reader catches up with every write.
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    TestStream stream;
    auto format = StereoFormat(48000, 16, 16);
    NetStreamBegin(&g_NetSender, &stream, &format.Format);
    const AudioRing& ring = g_NetSender.m_Ring;
    // Positions are running byte totals, not offsets in the buffer, so equality means the reader
    // has consumed everything written.
    auto caughtUp = [&] { return ring.ReadPosition() == ring.WritePosition(); };

    // A write bigger than the free space is dropped whole.
    RingWrite(nullptr, NetRingBytes + 4);
    // The whole oversized write is counted as dropped, and nothing of it is stored.
    EXPECT_EQ(ring.DroppedBytes(), ULONGLONG(NetRingBytes) + 4);
    EXPECT_EQ(ring.WritePosition(), 0u);

    // Exactly the free space is accepted.
    RingWrite(nullptr, NetRingBytes - 1000);
    EXPECT_EQ(ring.WritePosition(), ULONGLONG(NetRingBytes) - 1000);
    // Waiting for the reader frees the ring again before the crossing write.
    ASSERT_TRUE(WaitFor(caughtUp));

    // A write that crosses the end of the buffer is split and kept in order.
    const auto crossing = PcmBytes(4000, 9);
    RingWrite(crossing.data(), ULONG(crossing.size()));
    // The crossing write starts 1000 bytes before the buffer's end: 1000 bytes go in the first
    // part and 3000 wrap to the start.
    const RingRegion region = ring.Read(NetRingBytes - 1000, 4000);
    EXPECT_EQ(region.Length[0], 1000u);
    EXPECT_EQ(region.Length[1], 3000u);
    EXPECT_EQ(std::memcmp(region.Part[0], crossing.data(), 1000), 0);
    EXPECT_EQ(std::memcmp(region.Part[1], crossing.data() + 1000, 3000), 0);
    ASSERT_TRUE(WaitFor(caughtUp));
    RingWrite(nullptr, NetRingBytes);
    // (NetRingBytes − 1000) + 4000 + NetRingBytes = 2 × NetRingBytes + 3000.
    EXPECT_EQ(ring.WritePosition(), ULONGLONG(2 * NetRingBytes) + 3000);

    NetStreamEnd(&g_NetSender, &stream, 0);
    // Only the first, oversized write was dropped, so the status shows NetRingBytes + 4.
    EXPECT_TRUE(WaitFor([] { return Status().RingDroppedBytes == NetRingBytes + 4; }));
    EXPECT_GT(Status().SendsDropped, 0u); // built for want of a socket, not sent
}

// A flood of malformed, oversized, foreign and unexpected datagrams while a
// run plays changes nothing but the counters.
TEST_F(StreamingTest, BadInputChangesOnlyCounters)
{
    // The stranger's port differs from the configured receiver port, so its datagrams count as
    // foreign.
    UdpPeer receiver, stranger;
    SetReceiverSetting(receiver.Port());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<uint8_t> d;
    uint16_t enginePort = 0;
    ASSERT_TRUE(ReceiveType(receiver, TessHello, d, &enginePort));
    auto caps = Caps(0x0000FFFF, 0, 0);
    receiver.SendTo(enginePort, caps.data(), caps.size());
    ASSERT_TRUE(WaitFor([] { return Status().CapsValid == 1; }));

    TestStream stream;
    auto format = StereoFormat(48000, 16, 16);
    NetStreamBegin(&g_NetSender, &stream, &format.Format);
    const auto bytes = PcmBytes(358 * 4);
    RingWrite(bytes.data(), ULONG(bytes.size()));
    ASSERT_TRUE(ReceiveType(receiver, TessAudio, d));
    AudioHeader first;
    ASSERT_EQ(WireParseAudio(d.data(), ULONG(d.size()), &first, nullptr, nullptr), ParseOk);
    // The snapshots taken here are what the flood must leave unchanged.
    const NetControlStatus before = Status();
    const FormatMaps openBefore = NetOpenFormats(&g_NetSender);

    // Each round sends four datagrams expected to be filtered and three expected to be bad, so
    // after 20 rounds the targets are 80 and 60.
    ULONG filtered = 0, bad = 0;
    std::vector<uint8_t> garbage(64, 0xEE);
    std::vector<uint8_t> oversized(1500, 0x11);
    std::vector<uint8_t> odd(33, 0x22);
    auto foreignCaps = Caps(0x1, 0x4, 1000, 3);
    auto foreignFeedback = Feedback(first.StreamId, 1, 400000);
    // Five past the playing run's id, so the reply names no current stream.
    auto wrongStream = StatusReply(USHORT(first.StreamId + 5));
    std::vector<uint8_t> helloLike(64, 0);
    std::memcpy(helloLike.data(), "TESS", 4);
    helloLike[4] = 1;
    helloLike[5] = TessHello; // valid header, a type the sender never takes
    for (int round = 0; round < 20; ++round) {
        receiver.SendTo(enginePort, oversized.data(), oversized.size()), ++filtered;
        receiver.SendTo(enginePort, odd.data(), odd.size()), ++filtered;
        stranger.SendTo(enginePort, foreignCaps.data(), foreignCaps.size()), ++filtered;
        stranger.SendTo(enginePort, foreignFeedback.data(), foreignFeedback.size()), ++filtered;
        receiver.SendTo(enginePort, garbage.data(), garbage.size()), ++bad;
        receiver.SendTo(enginePort, wrongStream.data(), wrongStream.size()), ++bad;
        receiver.SendTo(enginePort, helloLike.data(), helloLike.size()), ++bad;
    }
    ASSERT_TRUE(WaitFor([&] {
        NetControlStatus s = Status();
        // A bad datagram can be counted either as bad or as dropped by a full receive queue, so
        // the wait sums both. Filtered ones must all be counted as filtered.
        return s.RxFiltered == filtered && s.BadDatagrams - before.BadDatagrams + s.RxDropped == bad;
    })) << Status().RxFiltered << " " << Status().BadDatagrams << " " << Status().RxDropped;

    const NetControlStatus after = Status();
    EXPECT_EQ(after.TrimPpb, before.TrimPpb);
    EXPECT_EQ(after.CapsReceived, before.CapsReceived);
    EXPECT_EQ(after.FormatMap, before.FormatMap);
    EXPECT_EQ(after.State, before.State);
    EXPECT_EQ(after.FeedbackAccepted, before.FeedbackAccepted);
    // The wrong-stream status replies set no valid status.
    EXPECT_EQ(after.StatusValid, 0);
    EXPECT_EQ(after.StreamId, before.StreamId);
    EXPECT_EQ(after.SendsFailed, 0u);
    // The stranger's feedback was filtered, so no trim is published.
    EXPECT_EQ(NetTrimPpb(&g_NetSender), 0);
    FormatMaps openAfter = NetOpenFormats(&g_NetSender);
    EXPECT_EQ(std::memcmp(&openAfter, &openBefore, sizeof openAfter), 0);

    // The run goes on where it was.
    RingWrite(bytes.data(), ULONG(bytes.size()));
    ASSERT_TRUE(ReceiveType(receiver, TessAudio, d));
    AudioHeader next;
    ASSERT_EQ(WireParseAudio(d.data(), ULONG(d.size()), &next, nullptr, nullptr), ParseOk);
    // Same stream, and the next frame index after the first 358 frames.
    EXPECT_EQ(next.StreamId, first.StreamId);
    EXPECT_EQ(next.FrameIndex, 358u);
    // 716 = 2 × 358 frames written in this run.
    NetStreamEnd(&g_NetSender, &stream, 716);
}

} // namespace
} // namespace enginetest
