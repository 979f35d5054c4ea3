// The peer side of the streaming benchmark, and the minimal sender it is
// measured against.
//
//   minimal_sender_main --peer
//       Runs the reference receiver on 127.0.0.1 (any port) and a sink socket
//       that drains the minimal sender's datagrams, then answers commands on
//       standard input, one per line:
//         STREAM                        -> the last wire stream the receiver saw
//         MINIMAL <rate> <bytes> <sec> <rt> <processor> <first> <first paced>
//             -> runs the minimal sender to the sink, sending full datagrams
//                and, at the same time, paced (below), both on that
//                processor (-1: anywhere), with their first deadlines at
//                those CLOCK_MONOTONIC times in ns (0: a period from now);
//                answers with the figures of both once they have finished
//         QUIT
//       It first prints "PORT <receiver port> <sink port>".
//   minimal_sender_main --send <address:port> --rate R --frame-bytes B --seconds S
//                       [--rt P] [--paced 1]
//       Runs the minimal sender alone and prints its figures.
//
// The minimal sender is the least a sender can do for a format: wake on
// absolute 1 ms deadlines and sendto() the datagrams that are due, each a
// 40-byte header and a 1432-byte payload (the size of a full AUDIO datagram).
// Paced, it sends at every wake-up all the frames that are due, the last
// datagram holding what is left, as the engine sends what the ring holds
// each time the stream's timer has written: the least a sender that keeps
// the engine's pacing can do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "reference_loops.h"
#include "receiver.h"

namespace bench {

struct MinimalSenderStats {
    uint64_t Datagrams = 0;
    uint64_t SendErrors = 0;
    uint64_t CpuNs = 0;
    uint64_t WallNs = 0;
    uint64_t MaxLateNs = 0;
};

// Sends WireRate frames of FrameBytes bytes per second to To, in datagrams of
// a 40-byte header and a 1432-byte payload, for Seconds seconds.
class MinimalSender {
public:
    MinimalSender(const sockaddr_in& to, uint32_t wireRate, uint32_t frameBytes, bool paced)
        : m_To(to), m_Rate(wireRate), m_FrameBytes(frameBytes), m_Paced(paced)
    {
    }

    // processor >= 0 keeps the loop on that processor; firstDeadlineNs
    // (CLOCK_MONOTONIC) places its 1 ms grid, so that loops that share a
    // processor each pay for their own wake-ups; 0 starts it a period from
    // now.
    MinimalSenderStats Run(double seconds, int realTimePriority, int processor = -1, uint64_t firstDeadlineNs = 0)
    {
        MinimalSenderStats s;
        std::thread t([&] {
            PinToProcessor(processor);
            s = Loop(seconds, realTimePriority, firstDeadlineNs);
        });
        t.join();
        return s;
    }

private:
    MinimalSenderStats Loop(double seconds, int realTimePriority, uint64_t firstDeadlineNs)
    {
        MinimalSenderStats s;
        if (realTimePriority > 0)
            TryRealTime(realTimePriority);
        const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (fd < 0)
            return s;
        int tos = 184;
        setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
        const uint32_t framesPerDatagram = 1432 / m_FrameBytes;
        const uint64_t payloadBytes = uint64_t(framesPerDatagram) * m_FrameBytes;
        std::vector<uint8_t> content(size_t(payloadBytes) * 64);
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = uint8_t(i * 131 + 7);
        uint8_t datagram[40 + 1432] = {};
        std::memcpy(datagram, "TESS", 4);

        const uint64_t cpu0 = ThreadCpuNs();
        const uint64_t start = firstDeadlineNs != 0 ? firstDeadlineNs - PeriodNs : MonotonicNs();
        const uint64_t end = start + uint64_t(seconds * 1e9);
        uint64_t deadline = start + PeriodNs;
        uint64_t sentFrames = 0;
        for (;;) {
            SleepUntilNs(deadline);
            const uint64_t now = MonotonicNs();
            s.MaxLateNs = std::max(s.MaxLateNs, now - deadline);
            const uint64_t elapsed = std::min(now, end) - start;
            const uint64_t dueFrames = elapsed * m_Rate / 1'000'000'000ull;
            const uint64_t least = m_Paced ? 1 : framesPerDatagram;
            while (dueFrames - sentFrames >= least) {
                const uint64_t frames = std::min<uint64_t>(dueFrames - sentFrames, framesPerDatagram);
                const size_t bytes = size_t(frames * m_FrameBytes);
                std::memcpy(datagram + 8, &sentFrames, 8);
                const size_t at = size_t((s.Datagrams % 64) * payloadBytes);
                std::memcpy(datagram + 40, content.data() + at, bytes);
                const ssize_t n =
                    sendto(fd, datagram, 40 + bytes, 0, reinterpret_cast<const sockaddr*>(&m_To), sizeof m_To);
                if (n < 0)
                    ++s.SendErrors;
                ++s.Datagrams;
                sentFrames += frames;
            }
            if (now >= end)
                break;
            deadline = NextOnGrid(deadline, now);
        }
        s.WallNs = MonotonicNs() - start;
        s.CpuNs = ThreadCpuNs() - cpu0;
        close(fd);
        return s;
    }

    sockaddr_in m_To;
    uint32_t m_Rate;
    uint32_t m_FrameBytes;
    bool m_Paced;
};

} // namespace bench

namespace {

// Drains a UDP socket on its own thread, as a receiver would.
class Sink {
public:
    bool Open()
    {
        m_Fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_Fd < 0 || bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        socklen_t len = sizeof m_Address;
        getsockname(m_Fd, reinterpret_cast<sockaddr*>(&m_Address), &len);
        timeval tv{0, 100'000};
        setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        m_Thread = std::thread([this] {
            uint8_t buffer[2048];
            while (!m_Stop.load())
                if (recv(m_Fd, buffer, sizeof buffer, 0) > 0)
                    ++m_Received;
        });
        return true;
    }
    ~Sink()
    {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
        if (m_Fd >= 0)
            close(m_Fd);
    }
    const sockaddr_in& Address() const { return m_Address; }
    uint64_t Received() const { return m_Received.load(); }

private:
    int m_Fd = -1;
    sockaddr_in m_Address{};
    std::atomic<bool> m_Stop{false};
    std::atomic<uint64_t> m_Received{0};
    std::thread m_Thread;
};

int RunPeer()
{
    receiver::ReceiverConfig config;
    config.Address = "127.0.0.1";
    config.Port = 0;
    receiver::Receiver rx(config);
    std::string error;
    if (!rx.Open(&error)) {
        std::cerr << "receiver: " << error << "\n";
        return 1;
    }
    rx.Start();
    Sink sink;
    if (!sink.Open()) {
        std::cerr << "sink: cannot bind\n";
        return 1;
    }
    std::cout << "PORT " << rx.Port() << " " << ntohs(sink.Address().sin_port) << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "STREAM") {
            // The sender has finished; give the receiver's thread up to 2 s to
            // take in the last datagrams and the END.
            const uint64_t deadline = bench::MonotonicNs() + 2'000'000'000ull;
            while (bench::MonotonicNs() < deadline &&
                   (rx.Streams().empty() || rx.Streams().back().EndDatagrams < 3))
                bench::SleepUntilNs(bench::MonotonicNs() + 1'000'000);
            const auto streams = rx.Streams();
            if (streams.empty()) {
                std::cout << "NONE" << std::endl;
                continue;
            }
            const auto& s = streams.back();
            const auto c = rx.Counters();
            std::cout << "STREAM " << s.Frames << " " << s.Gaps << " " << s.GapFrames << " " << s.SequenceErrors
                      << " " << s.LatePackets << " " << s.Datagrams << " " << (s.Ended ? 1 : 0) << " "
                      << s.EndTotalFrames << " " << s.Tos << " " << s.Format.SampleRate << " "
                      << int(s.Format.Kind) << " " << streams.size() << " " << c.Realigns << std::endl;
        } else if (command == "MINIMAL") {
            uint32_t rate = 0, frameBytes = 0;
            double seconds = 0;
            int priority = 0, processor = -1;
            uint64_t first = 0, firstPaced = 0;
            in >> rate >> frameBytes >> seconds >> priority >> processor >> first >> firstPaced;
            // Both in the same seconds, so that what the machine does in
            // those seconds weighs on both alike.
            bench::MinimalSender full(sink.Address(), rate, frameBytes, false);
            bench::MinimalSender paced(sink.Address(), rate, frameBytes, true);
            bench::MinimalSenderStats p;
            std::thread pacedThread([&] { p = paced.Run(seconds, priority, processor, firstPaced); });
            bench::MinimalSenderStats f = full.Run(seconds, priority, processor, first);
            pacedThread.join();
            std::cout << "MINIMAL";
            for (const bench::MinimalSenderStats* s : {&f, &p})
                std::cout << " " << s->CpuNs << " " << s->Datagrams << " " << s->WallNs << " " << s->MaxLateNs << " "
                          << s->SendErrors;
            std::cout << std::endl;
        } else if (command == "QUIT") {
            break;
        } else {
            std::cout << "ERROR unknown command" << std::endl;
        }
    }
    rx.Stop();
    return 0;
}

int RunAlone(int argc, char** argv)
{
    std::string target;
    uint32_t rate = 48000, frameBytes = 4;
    double seconds = 10;
    int priority = 0;
    bool paced = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--send")
            target = v;
        else if (k == "--rate")
            rate = uint32_t(std::stoul(v));
        else if (k == "--frame-bytes")
            frameBytes = uint32_t(std::stoul(v));
        else if (k == "--seconds")
            seconds = std::stod(v);
        else if (k == "--rt")
            priority = std::stoi(v);
        else if (k == "--paced")
            paced = v != "0";
    }
    const auto colon = target.find(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (colon == std::string::npos || inet_pton(AF_INET, target.substr(0, colon).c_str(), &to.sin_addr) != 1 ||
        frameBytes == 0 || frameBytes > 1432) {
        std::cerr << "usage: minimal_sender_main --send <a.b.c.d:port> [--rate R] [--frame-bytes B] "
                     "[--seconds S] [--rt P] [--paced 1]\n       minimal_sender_main --peer\n";
        return 2;
    }
    to.sin_port = htons(uint16_t(std::stoul(target.substr(colon + 1))));
    bench::MinimalSender sender(to, rate, frameBytes, paced);
    const auto s = sender.Run(seconds, priority);
    std::printf("minimal sender: %.3f s, %llu datagrams, CPU %.1f ms (%.2f ms per second of audio), worst lateness %llu us, "
                "%llu send errors\n",
                s.WallNs / 1e9, (unsigned long long)s.Datagrams, s.CpuNs / 1e6, s.CpuNs / 1e6 / seconds,
                (unsigned long long)(s.MaxLateNs / 1000), (unsigned long long)s.SendErrors);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "--peer")
        return RunPeer();
    return RunAlone(argc, argv);
}
