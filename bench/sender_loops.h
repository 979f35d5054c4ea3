#pragma once
// The senders the engine is measured against, with no engine code in them:
// each sends WireRate frames of FrameBytes bytes per second as datagrams of
// a 40-byte header and at most a 1432-byte payload (the size of a full AUDIO
// datagram), filled from a small content buffer as the engine fills its
// datagrams from the ring.
//
// MinimalSender is the least a sender can do: one thread that wakes on
// absolute 1 ms deadlines and sends the full datagrams that are due; paced,
// it sends at every wake-up all that is due, the last datagram holding what
// is left, as the engine does.
//
// TwoThreadSender is the design's own floor: a 1 ms timer thread publishes
// what is due and wakes a sender thread, which sends all of it at once, as
// the stream's timer writes the ring and wakes the engine's sender thread.
#include "reference_loops.h"

#include <linux/futex.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {

// The SCHED_FIFO priority at which the kernel stand-in runs the engine's
// sender thread while it plays.
constexpr int EngineSenderFifoPriority = 12;
// The SCHED_FIFO priority of the kernel stand-in's timer thread.
constexpr int StandinTimerFifoPriority = 60;

inline sockaddr_in LoopbackAddress(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

struct SenderStats {
    uint64_t Datagrams = 0;
    uint64_t SendErrors = 0;
    uint64_t CpuNs = 0;    // every thread of the loop
    uint64_t TimerCpuNs = 0; // the timer thread's share, of a two-thread loop
    uint64_t WallNs = 0;
    uint64_t MaxLateNs = 0; // of the 1 ms wake-ups
};

// A socket with the engine's TOS, and the datagrams it sends.
class DatagramSender {
public:
    static constexpr uint32_t HeaderBytes = 40;
    static constexpr uint32_t MaxPayloadBytes = 1432;

    DatagramSender(const sockaddr_in& to, uint32_t frameBytes)
        : m_To(to), m_FrameBytes(frameBytes), m_FramesPerDatagram(MaxPayloadBytes / frameBytes)
    {
        m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        int tos = 184;
        if (m_Fd >= 0)
            setsockopt(m_Fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
        m_Content.resize(size_t(m_FramesPerDatagram) * frameBytes * 64);
        for (size_t i = 0; i < m_Content.size(); ++i)
            m_Content[i] = uint8_t(i * 131 + 7);
        std::memcpy(m_Datagram, "TESS", 4);
    }
    ~DatagramSender()
    {
        if (m_Fd >= 0)
            close(m_Fd);
    }
    DatagramSender(const DatagramSender&) = delete;
    DatagramSender& operator=(const DatagramSender&) = delete;

    bool Ok() const { return m_Fd >= 0; }
    uint32_t FramesPerDatagram() const { return m_FramesPerDatagram; }

    // Sends frames (at most FramesPerDatagram) that begin at FirstFrame as one
    // datagram, counting it and any error in s.
    void Send(uint64_t firstFrame, uint64_t frames, SenderStats& s)
    {
        const size_t bytes = size_t(frames * m_FrameBytes);
        std::memcpy(m_Datagram + 8, &firstFrame, 8);
        const size_t at = size_t((s.Datagrams % 64) * m_FramesPerDatagram * m_FrameBytes);
        std::memcpy(m_Datagram + HeaderBytes, m_Content.data() + at, bytes);
        if (sendto(m_Fd, m_Datagram, HeaderBytes + bytes, 0, reinterpret_cast<const sockaddr*>(&m_To), sizeof m_To) < 0)
            ++s.SendErrors;
        ++s.Datagrams;
    }

private:
    int m_Fd = -1;
    sockaddr_in m_To;
    uint32_t m_FrameBytes;
    uint32_t m_FramesPerDatagram;
    std::vector<uint8_t> m_Content;
    uint8_t m_Datagram[HeaderBytes + MaxPayloadBytes] = {};
};

// The 1 ms grid of a loop that runs for Seconds: firstDeadlineNs
// (CLOCK_MONOTONIC) places it, so that loops sharing a processor each pay for
// their own wake-ups; 0 starts it a period from now.
struct LoopGrid {
    uint64_t Start;
    uint64_t End;
    LoopGrid(double seconds, uint64_t firstDeadlineNs)
        : Start(firstDeadlineNs != 0 ? firstDeadlineNs - PeriodNs : MonotonicNs()),
          End(Start + uint64_t(seconds * 1e9))
    {
    }
    // Frames due at a wake-up at now.
    uint64_t Due(uint64_t now, uint32_t rate) const { return (std::min(now, End) - Start) * rate / 1'000'000'000ull; }
};

class MinimalSender {
public:
    MinimalSender(const sockaddr_in& to, uint32_t wireRate, uint32_t frameBytes, bool paced)
        : m_To(to), m_Rate(wireRate), m_FrameBytes(frameBytes), m_Paced(paced)
    {
    }

    // processor >= 0 keeps the loop on that processor.
    SenderStats Run(double seconds, int realTimePriority, int processor = -1, uint64_t firstDeadlineNs = 0)
    {
        SenderStats s;
        std::thread t([&] {
            PinToProcessor(processor);
            if (realTimePriority > 0)
                TryRealTime(realTimePriority);
            s = Loop(seconds, firstDeadlineNs);
        });
        t.join();
        return s;
    }

private:
    SenderStats Loop(double seconds, uint64_t firstDeadlineNs)
    {
        SenderStats s;
        DatagramSender out(m_To, m_FrameBytes);
        if (!out.Ok())
            return s;
        const uint64_t cpu0 = ThreadCpuNs();
        const LoopGrid grid(seconds, firstDeadlineNs);
        uint64_t deadline = grid.Start + PeriodNs;
        uint64_t sentFrames = 0;
        const uint64_t least = m_Paced ? 1 : out.FramesPerDatagram();
        for (;;) {
            SleepUntilNs(deadline);
            const uint64_t now = MonotonicNs();
            s.MaxLateNs = std::max(s.MaxLateNs, now - deadline);
            const uint64_t due = grid.Due(now, m_Rate);
            while (due - sentFrames >= least) {
                const uint64_t frames = std::min<uint64_t>(due - sentFrames, out.FramesPerDatagram());
                out.Send(sentFrames, frames, s);
                sentFrames += frames;
            }
            if (now >= grid.End)
                break;
            deadline = NextOnGrid(deadline, now);
        }
        s.WallNs = MonotonicNs() - grid.Start;
        s.CpuNs = ThreadCpuNs() - cpu0;
        return s;
    }

    sockaddr_in m_To;
    uint32_t m_Rate;
    uint32_t m_FrameBytes;
    bool m_Paced;
};

class TwoThreadSender {
public:
    TwoThreadSender(const sockaddr_in& to, uint32_t wireRate, uint32_t frameBytes)
        : m_To(to), m_Rate(wireRate), m_FrameBytes(frameBytes)
    {
    }

    // Both threads on processor (>= 0), as the engine benchmark has the
    // kernel stand-in keep its real-time threads beside its timer thread;
    // -1 leaves them free.
    SenderStats Run(double seconds, int timerPriority, int senderPriority, int processor = -1,
                    uint64_t firstDeadlineNs = 0)
    {
        std::atomic<uint64_t> due{0};
        std::atomic<uint32_t> word{0};
        std::atomic<bool> stop{false};
        SenderStats s, timer;
        const LoopGrid grid(seconds, firstDeadlineNs);

        std::thread sender([&] {
            PinToProcessor(processor);
            if (senderPriority > 0)
                TryRealTime(senderPriority);
            DatagramSender out(m_To, m_FrameBytes);
            uint64_t sentFrames = 0;
            const uint64_t cpu0 = ThreadCpuNs();
            for (;;) {
                if (word.exchange(0) == 0) {
                    if (stop.load())
                        break;
                    timespec timeout{1, 0};
                    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, &timeout, nullptr, 0);
                    continue;
                }
                const uint64_t target = due.load();
                while (out.Ok() && target > sentFrames) {
                    const uint64_t frames = std::min<uint64_t>(target - sentFrames, out.FramesPerDatagram());
                    out.Send(sentFrames, frames, s);
                    sentFrames += frames;
                }
            }
            s.CpuNs = ThreadCpuNs() - cpu0;
        });
        std::thread clock([&] {
            PinToProcessor(processor);
            if (timerPriority > 0)
                TryRealTime(timerPriority);
            const uint64_t cpu0 = ThreadCpuNs();
            uint64_t deadline = grid.Start + PeriodNs;
            for (;;) {
                SleepUntilNs(deadline);
                const uint64_t now = MonotonicNs();
                timer.MaxLateNs = std::max(timer.MaxLateNs, now - deadline);
                due = grid.Due(now, m_Rate);
                if (word.exchange(1) == 0)
                    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
                if (now >= grid.End)
                    break;
                deadline = NextOnGrid(deadline, now);
            }
            timer.CpuNs = ThreadCpuNs() - cpu0;
        });
        clock.join();
        // The sender takes the last wake, then sees the stop.
        stop = true;
        if (word.exchange(1) == 0)
            syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        sender.join();
        s.WallNs = MonotonicNs() - grid.Start;
        s.CpuNs += timer.CpuNs;
        s.TimerCpuNs = timer.CpuNs;
        s.MaxLateNs = timer.MaxLateNs;
        return s;
    }

private:
    sockaddr_in m_To;
    uint32_t m_Rate;
    uint32_t m_FrameBytes;
};

} // namespace bench
