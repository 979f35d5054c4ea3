// The stream queue: a full queue makes NetStreamBegin wait up to 200 ms, and
// new formats reach the wave filter only once no run is queued.
#include "engine_fixture.h"

namespace enginetest {

namespace {

// Whether Stream is in the queue, read under the queue's lock.
bool Queued(const INetStream* Stream)
{
    return g_NetSender.m_Streams.Holds(Stream);
}

ULONG QueueCount()
{
    return g_NetSender.m_Streams.Count();
}

size_t BeginWaits()
{
    return standin::kernel::WaitsOn(&g_NetSender.m_Streams.m_NotFullEvent);
}

class QueueTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        standin::clock::UseManual();
    }
};

// The sender serves only the head run, and only removes it once it has
// ended: four runs that never end fill the queue for good.
TEST_F(QueueTest, FifthBeginWaits200MsAndGivesUp)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    TestStream runs[5], stranger;
    auto format = StereoFormat(48000, 16, 16);
    for (int i = 0; i < 4; ++i)
        NetStreamBegin(&g_NetSender, &runs[i], &format.Format);
    EXPECT_EQ(QueueCount(), 4u);
    // Ends no queued run, but stops the ring taking writes.
    NetStreamEnd(&g_NetSender, &stranger, 0);
    ASSERT_EQ(g_NetSender.m_StreamAccepting, 0);

    const ULONGLONG began = standin::clock::Now();
    std::atomic<ULONGLONG> returnedAt{0};
    std::thread fifth([&] {
        NetStreamBegin(&g_NetSender, &runs[4], &format.Format);
        returnedAt = standin::clock::Now();
    });
    ASSERT_TRUE(WaitFor([] { return BeginWaits() == 1; }));
    standin::clock::Advance(199 * Ms);
    EXPECT_EQ(BeginWaits(), 1u);
    standin::clock::Advance(1 * Ms);
    fifth.join();

    EXPECT_EQ(returnedAt - began, 200 * Ms);
    EXPECT_EQ(EventCount("NetStreamQueueFull"), 1u);
    EXPECT_EQ(EventCount("NetStreamBegin"), 4u);
    EXPECT_EQ(QueueCount(), 4u);
    EXPECT_FALSE(Queued(&runs[4]));
    EXPECT_EQ(g_NetSender.m_StreamAccepting, 0);
    RingWrite(nullptr, 64);
    EXPECT_EQ(g_NetSender.m_Ring.WritePosition(), 0u);

    // A run that ends while a begin waits makes room for it at once.
    std::thread again([&] { NetStreamBegin(&g_NetSender, &runs[4], &format.Format); });
    ASSERT_TRUE(WaitFor([] { return BeginWaits() == 1; }));
    NetStreamEnd(&g_NetSender, &runs[0], 0);
    again.join();
    EXPECT_EQ(standin::clock::Now(), began + 200 * Ms) << "woken by the room, not by the clock";
    EXPECT_EQ(EventCount("NetStreamQueueFull"), 1u);
    EXPECT_TRUE(Queued(&runs[4]));
    EXPECT_FALSE(Queued(&runs[0]));
    EXPECT_EQ(g_NetSender.m_StreamAccepting, 1);
    NetStop(&g_NetSender);
}

std::atomic<int> g_Changes{0};
std::atomic<ULONG> g_QueuedAtChange{~0u};
VOID OnFormatsChanged(PVOID Context)
{
    g_QueuedAtChange = static_cast<NetSender*>(Context)->m_Streams.m_Count; // its lock is held
    ++g_Changes;
}

// Index of the last event named Name in the whole trace; -1 when none.
long LastIndex(const std::vector<standin::etw::Event>& All, const std::string& Name)
{
    for (size_t i = All.size(); i-- > 0;)
        if (All[i].Name == Name)
            return long(i);
    return -1;
}

// A change that arrives while one run plays and another waits behind it is
// held through the first run's end and delivered after the second's.
TEST_F(QueueTest, FormatsChangeWaitsUntilNoRunIsQueued)
{
    UdpPeer receiver;
    g_Changes = 0;
    NetSetFormatsChangedCallback(&g_NetSender, OnFormatsChanged, &g_NetSender);
    const uint16_t enginePort = StartWith(receiver);
    std::vector<uint8_t> d;
    auto first = Caps(0x0000FFFF, 0, 0);
    receiver.SendTo(enginePort, first.data(), first.size());
    ASSERT_TRUE(WaitFor([] { return g_Changes == 1; }));

    TestStream playing, waiting;
    auto format = StereoFormat(48000, 16, 16);
    NetStreamBegin(&g_NetSender, &playing, &format.Format);
    const auto bytes = PcmBytes(358 * 4);
    RingWrite(bytes.data(), ULONG(bytes.size()));
    ASSERT_TRUE(ReceiveType(receiver, TessAudio, d));
    NetStreamBegin(&g_NetSender, &waiting, &format.Format);

    auto second = Caps(0x000000FF, 0x04, 0);
    receiver.SendTo(enginePort, second.data(), second.size());
    ASSERT_TRUE(WaitFor([&] { return EventCount("NetCaps") == 2; }));
    EXPECT_EQ(Events("NetCaps")[1].Find("FormatsChanged")->Unsigned(), 1u);
    EXPECT_EQ(NetOpenFormats(&g_NetSender).FormatMap, 0x000000FFu); // offered at once, told later

    NetStreamEnd(&g_NetSender, &playing, 358);
    ASSERT_TRUE(WaitFor([&] { return EventCount("NetStreamDone") == 1; }));
    ASSERT_TRUE(WaitPass());
    EXPECT_EQ(g_Changes, 1);
    EXPECT_EQ(EventCount("NetFormatsChanged"), 1u);

    NetStreamEnd(&g_NetSender, &waiting, 0);
    ASSERT_TRUE(WaitFor([] { return g_Changes == 2; }));
    // The event is written just after the callback returns.
    ASSERT_TRUE(WaitFor([&] { return EventCount("NetFormatsChanged") == 2; }));
    EXPECT_EQ(g_QueuedAtChange, 0u);
    const auto all = m_Trace->Events();
    EXPECT_GT(LastIndex(all, "NetFormatsChanged"), LastIndex(all, "NetStreamDone"));
    const auto delivered = Events("NetFormatsChanged");
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].Find("FormatMap")->Unsigned(), 0x000000FFu);
    EXPECT_EQ(delivered[1].Find("DsdMap")->Unsigned(), 0x04u);
    EXPECT_EQ(EventCount("NetStreamDone"), 2u);
    NetSetFormatsChangedCallback(&g_NetSender, nullptr, nullptr);
}

} // namespace
} // namespace enginetest
