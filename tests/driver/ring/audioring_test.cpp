// The AudioRing on its own: whole writes or nothing, regions that wrap, and
// one producer and one consumer on two threads. No kernel stand-in is started.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "audioring.h"

namespace {

class AudioRingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Ring.Attach(m_Buffer.data());
        m_Ring.Reset();
    }
    void TearDown() override { EXPECT_EQ(m_Ring.Detach(), m_Buffer.data()); }

    // Producer side as the engine's writer does it.
    bool Write(const void* Data, ULONG Length)
    {
        RingRegion region;
        if (!m_Ring.Reserve(Length, &region))
            return false;
        RingCopyIn(region, Data);
        m_Ring.Commit(Length);
        return true;
    }

    std::vector<UCHAR> m_Buffer = std::vector<UCHAR>(AudioRing::Bytes, 0xEE);
    AudioRing m_Ring = {};
};

TEST_F(AudioRingTest, WholeWritesOrNothing)
{
    struct Step {
        ULONG Write;          // bytes offered
        ULONGLONG ReleaseTo;  // then the consumer releases up to here
        bool Accepted;
        ULONGLONG Dropped;    // total after the step
    } steps[] = {
        {AudioRing::Bytes + 1, 0, false, AudioRing::Bytes + 1},
        {500000, 0, true, AudioRing::Bytes + 1},
        {600000, 0, false, AudioRing::Bytes + 1 + 600000}, // 548576 free
        {548576, 0, true, AudioRing::Bytes + 1 + 600000},  // exactly the free space
        {1, 1, false, AudioRing::Bytes + 1 + 600001},
        {1, 0, true, AudioRing::Bytes + 1 + 600001},       // room made by the release
    };
    ULONGLONG written = 0;
    for (const Step& s : steps) {
        EXPECT_EQ(Write(nullptr, s.Write), s.Accepted) << s.Write;
        if (s.Accepted)
            written += s.Write;
        EXPECT_EQ(m_Ring.WritePosition(), written);
        EXPECT_EQ(m_Ring.DroppedBytes(), s.Dropped);
        if (s.ReleaseTo != 0)
            m_Ring.Release(s.ReleaseTo);
    }
}

TEST_F(AudioRingTest, RegionsWrapAndCopyInOrder)
{
    std::vector<UCHAR> first(AudioRing::Bytes - 1000, 1);
    ASSERT_TRUE(Write(first.data(), ULONG(first.size())));
    m_Ring.Release(first.size());

    std::vector<UCHAR> crossing(4000);
    for (size_t i = 0; i < crossing.size(); ++i)
        crossing[i] = UCHAR(i * 7 + 3);
    ASSERT_TRUE(Write(crossing.data(), ULONG(crossing.size())));
    // Silence writes zeros, wrapping the same way.
    ASSERT_TRUE(Write(nullptr, 16));

    const RingRegion r = m_Ring.Read(first.size(), 4000);
    EXPECT_EQ(r.Part[0], m_Buffer.data() + AudioRing::Bytes - 1000);
    EXPECT_EQ(r.Length[0], 1000u);
    EXPECT_EQ(r.Part[1], m_Buffer.data());
    EXPECT_EQ(r.Length[1], 3000u);
    std::vector<UCHAR> out(4016, 0xAA);
    RingCopyOut(m_Ring.Read(first.size(), 4016), out.data());
    EXPECT_EQ(std::memcmp(out.data(), crossing.data(), crossing.size()), 0);
    EXPECT_EQ(std::vector<UCHAR>(out.begin() + 4000, out.end()), std::vector<UCHAR>(16, 0));

    // A region that ends exactly at the buffer's end has an empty second part.
    const RingRegion tail = m_Ring.Read(AudioRing::Bytes - 1000, 1000);
    EXPECT_EQ(tail.Length[0], 1000u);
    EXPECT_EQ(tail.Length[1], 0u);
}

// A producer writing odd-sized pieces of a counting pattern and a consumer
// reading odd-sized pieces: every byte arrives once, in order.
TEST_F(AudioRingTest, OneProducerOneConsumer)
{
    constexpr ULONGLONG Total = 64ull * AudioRing::Bytes;
    std::thread producer([&] {
        std::vector<UCHAR> piece(70001);
        ULONGLONG next = 0;
        ULONG size = 1;
        while (next < Total) {
            size = ULONG((size * 7919 + 13) % piece.size()) + 1;
            if (size > Total - next)
                size = ULONG(Total - next);
            for (ULONG i = 0; i < size; ++i)
                piece[i] = UCHAR((next + i) % 251);
            if (Write(piece.data(), size))
                next += size;
            else
                std::this_thread::yield();
        }
    });

    std::vector<UCHAR> out(65537);
    ULONGLONG read = 0;
    ULONG size = 1;
    bool inOrder = true;
    ULONGLONG firstWrong = 0;
    // Reads on after a wrong byte, so the producer is never left waiting for room.
    while (read < Total) {
        const ULONGLONG available = m_Ring.WritePosition() - read;
        if (available == 0) {
            std::this_thread::yield();
            continue;
        }
        size = ULONG((size * 104729 + 5) % out.size()) + 1;
        const ULONG take = ULONG(std::min<ULONGLONG>(available, size));
        RingCopyOut(m_Ring.Read(read, take), out.data());
        for (ULONG i = 0; i < take && inOrder; ++i) {
            inOrder = out[i] == UCHAR((read + i) % 251);
            firstWrong = read + i;
        }
        read += take;
        m_Ring.Release(read);
    }
    producer.join();
    EXPECT_TRUE(inOrder) << "at byte " << firstWrong;
    EXPECT_EQ(m_Ring.WritePosition(), Total);
}

} // namespace
