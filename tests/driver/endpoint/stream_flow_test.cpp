// The moving half of the render stream: the 1 ms tick, the bytes it hands
// to the sender engine's ring, notification periods, the WaveRT packet
// queue with its underruns, and the clock's trim.
#include "stream_fixture.h"

namespace streamtest {
namespace {

using StreamFlowTest = StreamTest;
using StreamPacketTest = StreamTest;

std::vector<uint8_t> Zeros(size_t Count) { return std::vector<uint8_t>(Count, 0); }

std::vector<uint8_t> Slice(const std::vector<uint8_t>& Bytes, size_t From, size_t Count)
{
    return std::vector<uint8_t>(Bytes.begin() + ptrdiff_t(From), Bytes.begin() + ptrdiff_t(From + Count));
}

std::vector<uint8_t> Copy(const Buffer& B, ULONG From, ULONG Count)
{
    return std::vector<uint8_t>(B.Data() + From, B.Data() + From + Count);
}

TEST_F(StreamFlowTest, TicksDeliverTheCyclicBufferAndSignalEachPeriod)
{
    CreateDefaultStream();
    // 9600 bytes in two periods of 4800 bytes: 600 frames, 12.5 ms each.
    const Buffer b = AllocateNotificationBuffer(2, 9600);
    Fill(b, 1);
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    ASSERT_EQ(m_Stream->RegisterNotificationEvent(&e), STATUS_SUCCESS);
    const ULONGLONG ring = RingWritten();
    Run();

    const ULONG64 allocations = standin::pool::AllocationCount();
    std::vector<ULONG> counts;
    for (int ms = 1; ms <= 60; ++ms) {
        AdvanceMs(1);
        ULONG count = ~0u;
        ASSERT_EQ(m_Stream->GetPacketCount(&count), STATUS_SUCCESS);
        counts.push_back(count);
    }
    EXPECT_EQ(standin::pool::AllocationCount(), allocations); // nothing allocated while playing
    // The counter steps at the first tick past each period's end.
    for (int ms = 1; ms <= 60; ++ms)
        EXPECT_EQ(counts[size_t(ms - 1)], ULONG(ms * 384 / 4800)) << ms;

    auto notes = Events("Notify");
    ASSERT_EQ(notes.size(), 4u);
    const int64_t noteBytes[] = {13 * 384, 25 * 384, 38 * 384, 50 * 384};
    for (size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(notes[i].Get("EventsSignaled"), 1);
        EXPECT_EQ(notes[i].Get("PacketCounter"), int64_t(i + 1));
        EXPECT_EQ(notes[i].Get("LinearBytes"), noteBytes[i]);
    }
    EXPECT_EQ(KeReadStateEvent(&e), 1);

    // Periods start as their first byte is delivered, each played from the
    // cyclic buffer while no packet has been queued.
    auto starts = Events("PacketStart");
    ASSERT_EQ(starts.size(), 5u);
    for (size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i].Get("Packet"), int64_t(i));
        EXPECT_EQ(starts[i].Get("HasData"), 0);
    }
    EXPECT_TRUE(Events("SilenceFill").empty());

    // The ring got the buffer round and round, nothing else.
    const auto got = RingBytes(ring, RingWritten());
    ASSERT_EQ(got.size(), 60u * 384);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], b.Data()[i % 9600]) << i;
    Stop();
    m_Stream->FreeBufferWithNotification(b.Mdl, b.Size);
}

TEST_F(StreamFlowTest, ATickPassingSeveralPeriodsSignalsOnce)
{
    CreateDefaultStream();
    // Periods of 4 frames: one tick passes 12 of them.
    const Buffer b = AllocateNotificationBuffer(2, 64);
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    ASSERT_EQ(m_Stream->RegisterNotificationEvent(&e), STATUS_SUCCESS);
    Run();
    AdvanceMs(1);
    auto notes = Events("Notify");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].Get("EventsSignaled"), 1);
    EXPECT_EQ(notes[0].Get("PacketCounter"), 12);
    EXPECT_EQ(Events("PacketStart").size(), 12u); // the delivery is cut at every period
    ULONG count = 0;
    ASSERT_EQ(m_Stream->GetPacketCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 12u);
    auto counted = Events("PacketCount");
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0].Get("PacketCount"), 12);
    EXPECT_EQ(counted[0].Get("State"), KSSTATE_RUN);
    Stop();
    m_Stream->FreeBufferWithNotification(b.Mdl, b.Size);
}

TEST_F(StreamPacketTest, PacketCallsNeedNotificationsAndRefuseEndOfStream)
{
    CreateDefaultStream();
    const Buffer plain = AllocatePlainBuffer(9600);
    ULONG count = 0;
    EXPECT_EQ(m_Stream->SetWritePacket(0, 0, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(m_Stream->GetPacketCount(&count), STATUS_NOT_SUPPORTED);
    m_Stream->FreeAudioBuffer(plain.Mdl, plain.Size);

    const Buffer b = AllocateNotificationBuffer(2, 9600);
    Run();
    for (ULONG length : {0u, 4800u}) {
        EXPECT_EQ(m_Stream->SetWritePacket(0, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM, length),
                  STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(Events("WritePacket").empty());

    // Four packets fill the queue; the fifth is refused and reported.
    for (ULONG n = 0; n < 4; ++n)
        EXPECT_EQ(m_Stream->SetWritePacket(n, 0, 0), STATUS_SUCCESS) << n;
    EXPECT_EQ(m_Stream->SetWritePacket(4, 0, 0), STATUS_DATA_OVERRUN);
    auto full = Events("QueueFull");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].Get("PacketNumber"), 4);
    auto writes = Events("WritePacket");
    ASSERT_EQ(writes.size(), 5u);
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].Get("PacketNumber"), int64_t(i));
        EXPECT_EQ(writes[i].Get("ExpectedPacket"), 1);
        EXPECT_EQ(writes[i].Get("Delta"), int64_t(i) - 1);
        EXPECT_EQ(writes[i].Get("State"), KSSTATE_RUN);
        EXPECT_EQ(writes[i].Get("QueueCount"), int64_t(std::min<size_t>(i + 1, 4)));
    }
    Stop();
    m_Stream->FreeBufferWithNotification(b.Mdl, b.Size);
}

TEST_F(StreamPacketTest, QueuedPacketsPlayThenAnUnderrunIsOneSilentPeriod)
{
    CreateDefaultStream();
    const Buffer b = AllocateNotificationBuffer(2, 9600);
    Fill(b, 1);
    const auto announced0 = Copy(b, 0, 4800);
    const auto announced1 = Copy(b, 4800, 4800);
    const ULONGLONG ring = RingWritten();
    Run();

    // Pre-rolled packets are copied when announced: the audio engine may
    // write that part of the buffer again at once.
    ASSERT_EQ(m_Stream->SetWritePacket(0, 0, 0), STATUS_SUCCESS);
    ASSERT_EQ(m_Stream->SetWritePacket(1, 0, 0), STATUS_SUCCESS);
    Fill(b, 2);

    // Periods 0 and 1 play the two packets; period 2 finds the queue empty.
    AdvanceMs(26);
    auto got = RingBytes(ring, RingWritten());
    ASSERT_EQ(got.size(), 26u * 384);
    EXPECT_EQ(Slice(got, 0, 4800), announced0);
    EXPECT_EQ(Slice(got, 4800, 4800), announced1);
    EXPECT_EQ(Slice(got, 9600, 384), Zeros(384));

    auto glitches = m_Adapter.Reports();
    ASSERT_EQ(glitches.size(), 1u);
    EXPECT_EQ(glitches[0].Type, eMINIPORT_GLITCH_REPORT);
    // Where the position stood before the advance that reached the period.
    EXPECT_EQ(glitches[0].Data[0], 9600u);
    EXPECT_EQ(glitches[0].Data[1], 0u);
    EXPECT_EQ(glitches[0].Data[2], 1u);
    EXPECT_EQ(glitches[0].Data[3], 0u);
    auto fills = Events("SilenceFill");
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].Get("Packet"), 2);

    // A packet announced in the silent period plays from the next one.
    ASSERT_EQ(m_Stream->SetWritePacket(2, 0, 0), STATUS_SUCCESS);
    const auto announced2 = Copy(b, 0, 4800);
    AdvanceMs(24); // to 50 ms: the end of period 3
    got = RingBytes(ring, RingWritten());
    ASSERT_EQ(got.size(), 50u * 384);
    EXPECT_EQ(Slice(got, 9600, 4800), Zeros(4800));
    EXPECT_EQ(Slice(got, 14400, 4800), announced2);
    EXPECT_EQ(m_Adapter.Reports().size(), 1u);

    Stop();
    auto summaries = Events("StreamSummary");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].Get("LinearBytes"), 50 * 384);
    EXPECT_EQ(summaries[0].Get("DataBytes"), 3 * 4800);
    EXPECT_EQ(summaries[0].Get("SilenceBytes"), 4800);
    EXPECT_EQ(summaries[0].Get("SilencedPackets"), 1);
    m_Stream->FreeBufferWithNotification(b.Mdl, b.Size);
}

TEST_F(StreamPacketTest, FirstPacketMidPeriodSilencesTheRestOfThatPeriod)
{
    CreateDefaultStream();
    const Buffer b = AllocateNotificationBuffer(2, 9600);
    Fill(b, 3);
    const ULONGLONG ring = RingWritten();
    Run();

    // Played from the cyclic buffer until the first packet arrives, 5 ms in.
    AdvanceMs(5);
    ASSERT_EQ(m_Stream->SetWritePacket(1, 0, 0), STATUS_SUCCESS);
    const auto announced = Copy(b, 4800, 4800);
    AdvanceMs(20); // to 25 ms: the end of period 1
    const auto got = RingBytes(ring, RingWritten());
    ASSERT_EQ(got.size(), 9600u);
    EXPECT_EQ(Slice(got, 0, 1920), Copy(b, 0, 1920));
    EXPECT_EQ(Slice(got, 1920, 2880), Zeros(2880));
    EXPECT_EQ(Slice(got, 4800, 4800), announced);
    EXPECT_TRUE(m_Adapter.Reports().empty()); // a partial period is no underrun

    Stop();
    auto summaries = Events("StreamSummary");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].Get("DataBytes"), 1920 + 4800);
    EXPECT_EQ(summaries[0].Get("SilenceBytes"), 2880);
    EXPECT_EQ(summaries[0].Get("SilencedPackets"), 0);

    // After STOP the buffer plays again until the next packet.
    const ULONGLONG again = RingWritten();
    Run();
    AdvanceMs(30);
    EXPECT_EQ(RingBytes(again, RingWritten()), [&] {
        std::vector<uint8_t> v;
        for (ULONG i = 0; i < 30 * 384; ++i)
            v.push_back(b.Data()[i % 9600]);
        return v;
    }());
    EXPECT_TRUE(Events("SilenceFill").empty());
    EXPECT_TRUE(m_Adapter.Reports().empty());
    Stop();
    m_Stream->FreeBufferWithNotification(b.Mdl, b.Size);
}

TEST_F(StreamFlowTest, TheEnginesTrimSteersThePaceWithoutAJump)
{
    CreateDefaultStream();
    SetEngineTrim(-500000); // 0.05 % slow
    Run();
    auto starts = Events("ClockStart");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].Get("TrimPpb"), -500000);

    AdvanceMs(1000);
    EXPECT_EQ(Linear(), 47976u * 8);
    SetEngineTrim(0);
    EXPECT_EQ(Linear(), 47976u * 8); // retrimmed at this instant: no jump
    AdvanceMs(1000);
    EXPECT_EQ(Linear(), (47976u + 48000u) * 8);
    EXPECT_EQ(FramesSinceBegin(), 47976u + 48000u);
    Stop();
}

} // namespace
} // namespace streamtest
