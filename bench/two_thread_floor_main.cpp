// What the engine's shape costs on this machine before any engine code runs.
//
// The engine needs two wake-ups per millisecond: the stream's 1 ms timer
// writes the rendered bytes and wakes the sender thread, which sends what the
// ring holds, so datagram sizes follow the writes. The minimal sender needs
// one: it wakes and sends the full payloads that are due. Between the two
// lie a one-thread sender paced as the engine is (every 1 ms, all that is
// due) and the two-thread shape with no engine in it. This program measures
// the four loops on the same content, in alternating slices of the same
// minutes (this machine's cost of a wake-up drifts), so the engine's CPU
// ratio can be taken apart: what the pacing costs, and what the second
// thread costs.
//
//   two_thread_floor_main [--rate 48000] [--frame-bytes 4] [--seconds 20]
//                         [--rounds 10]
#include "reference_loops.h"

#include <arpa/inet.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr uint32_t HeaderBytes = 40;
constexpr uint32_t MaxPayload = 1432;

struct Sink {
    int Fd = -1;
    sockaddr_in To{};
    std::atomic<bool> Stop{false};
    std::thread Drain;

    Sink()
    {
        Fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        To.sin_family = AF_INET;
        To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(Fd, reinterpret_cast<sockaddr*>(&To), sizeof(To));
        socklen_t len = sizeof(To);
        getsockname(Fd, reinterpret_cast<sockaddr*>(&To), &len);
        int size = 4 << 20;
        setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        timeval tv{0, 100000};
        setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        Drain = std::thread([this] {
            char buffer[2048];
            while (!Stop.load())
                recv(Fd, buffer, sizeof(buffer), 0);
        });
    }
    ~Sink()
    {
        Stop = true;
        Drain.join();
        close(Fd);
    }
};

struct Result {
    double CpuMsPerSecond = 0;
    double DatagramsPerSecond = 0;
};

// Bytes due by tick k at framesPerSecond, whole frames only.
uint64_t DueBytes(uint64_t tick, uint64_t framesPerSecond, uint32_t frameBytes)
{
    return tick * framesPerSecond / 1000 * frameBytes;
}

// One thread: wake on the grid, send every full payload that is due, or
// paced, all that is due. cpu >= 0 keeps it on that processor.
Result MinimalLoop(const Sink& sink, uint32_t rate, uint32_t frameBytes, double seconds, bool paced, int cpu)
{
    Result r;
    std::thread t([&] {
        bench::TryRealTime(60);
        bench::PinToProcessor(cpu);
        int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        char datagram[HeaderBytes + MaxPayload] = {};
        const uint32_t payload = MaxPayload / frameBytes * frameBytes;
        uint64_t sent = 0, datagrams = 0;
        const uint64_t cpu0 = bench::ThreadCpuNs();
        const uint64_t start = bench::MonotonicNs();
        const uint64_t end = start + uint64_t(seconds * 1e9);
        uint64_t deadline = start + bench::PeriodNs;
        while (deadline < end) {
            bench::SleepUntilNs(deadline);
            const uint64_t tick = (deadline - start) / bench::PeriodNs;
            const uint64_t least = paced ? 1 : payload;
            while (DueBytes(tick, rate, frameBytes) - sent >= least) {
                const uint64_t n = std::min<uint64_t>(DueBytes(tick, rate, frameBytes) - sent, payload);
                sendto(fd, datagram, HeaderBytes + n, 0, reinterpret_cast<const sockaddr*>(&sink.To),
                       sizeof(sink.To));
                sent += n;
                ++datagrams;
            }
            deadline = bench::NextOnGrid(deadline, bench::MonotonicNs());
        }
        r.CpuMsPerSecond = double(bench::ThreadCpuNs() - cpu0) / 1e6 / seconds;
        r.DatagramsPerSecond = double(datagrams) / seconds;
        close(fd);
    });
    t.join();
    return r;
}

// Two threads: the timer publishes what is due and wakes the sender, which
// sends all of it at once, as the engine sends what the ring holds.
// cpu >= 0 keeps both threads on that processor, as the engine benchmark
// has the kernel stand-in keep its real-time threads beside its timer thread.
Result TwoThreadLoop(const Sink& sink, uint32_t rate, uint32_t frameBytes, double seconds, int cpu)
{
    std::atomic<uint64_t> written{0};
    std::atomic<uint32_t> word{0};
    std::atomic<bool> stop{false};
    uint64_t senderCpu = 0, timerCpu = 0, datagrams = 0;

    std::thread sender([&] {
        bench::TryRealTime(12);
        bench::PinToProcessor(cpu);
        int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        char datagram[HeaderBytes + MaxPayload] = {};
        const uint32_t payload = MaxPayload / frameBytes * frameBytes;
        uint64_t sent = 0;
        const uint64_t cpu0 = bench::ThreadCpuNs();
        while (!stop.load()) {
            if (word.exchange(0) == 0) {
                timespec timeout{1, 0};
                syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, &timeout, nullptr, 0);
                continue;
            }
            const uint64_t target = written.load();
            while (target > sent) {
                const uint64_t n = std::min<uint64_t>(target - sent, payload);
                sendto(fd, datagram, HeaderBytes + n, 0, reinterpret_cast<const sockaddr*>(&sink.To),
                       sizeof(sink.To));
                sent += n;
                ++datagrams;
            }
        }
        senderCpu = bench::ThreadCpuNs() - cpu0;
        close(fd);
    });
    std::thread timer([&] {
        bench::TryRealTime(60);
        bench::PinToProcessor(cpu);
        const uint64_t cpu0 = bench::ThreadCpuNs();
        const uint64_t start = bench::MonotonicNs();
        const uint64_t end = start + uint64_t(seconds * 1e9);
        uint64_t deadline = start + bench::PeriodNs;
        while (deadline < end) {
            bench::SleepUntilNs(deadline);
            written = DueBytes((deadline - start) / bench::PeriodNs, rate, frameBytes);
            if (word.exchange(1) == 0)
                syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
            deadline = bench::NextOnGrid(deadline, bench::MonotonicNs());
        }
        timerCpu = bench::ThreadCpuNs() - cpu0;
    });
    timer.join();
    stop = true;
    word = 1;
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    sender.join();

    Result r;
    r.CpuMsPerSecond = double(senderCpu + timerCpu) / 1e6 / seconds;
    r.DatagramsPerSecond = double(datagrams) / seconds;
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    uint32_t rate = 48000, frameBytes = 4;
    double seconds = 20;
    int rounds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--rate")
            rate = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
        else if (k == "--frame-bytes")
            frameBytes = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
        else if (k == "--seconds")
            seconds = std::strtod(argv[i + 1], nullptr);
        else if (k == "--rounds")
            rounds = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: two_thread_floor_main [--rate R] [--frame-bytes B] [--seconds S] "
                                 "[--rounds N]\n");
            return 2;
        }
    }
    if (rate == 0 || frameBytes == 0 || frameBytes > MaxPayload || seconds <= 0 || rounds <= 0) {
        std::fprintf(stderr, "two_thread_floor_main: bad arguments\n");
        return 2;
    }

    Sink sink;
    const int cpu = sched_getcpu();
    std::printf("pinned loops on processor %d\n", cpu);
    const double slice = seconds / rounds;
    enum { Full, Paced, TwoFree, TwoPinned, Loops };
    Result total[Loops] = {};
    for (int round = 0; round < rounds; ++round) {
        const Result r[Loops] = {
            MinimalLoop(sink, rate, frameBytes, slice, false, cpu),
            MinimalLoop(sink, rate, frameBytes, slice, true, cpu),
            TwoThreadLoop(sink, rate, frameBytes, slice, -1),
            TwoThreadLoop(sink, rate, frameBytes, slice, cpu),
        };
        for (int k = 0; k < Loops; ++k) {
            total[k].CpuMsPerSecond += r[k].CpuMsPerSecond / rounds;
            total[k].DatagramsPerSecond += r[k].DatagramsPerSecond / rounds;
        }
    }
    const char* names[Loops] = {"minimal sender, full datagrams", "minimal sender, paced as the engine",
                                "timer + sender threads, free", "timer + sender threads, one CPU"};
    std::printf("rate %u, %u bytes per frame, %.0f s each, in %d alternating slices\n", rate, frameBytes, seconds,
                rounds);
    for (int k = 0; k < Loops; ++k)
        std::printf("  %-36s %6.1f ms CPU per s, %7.1f datagrams/s\n", names[k], total[k].CpuMsPerSecond,
                    total[k].DatagramsPerSecond);
    if (total[Full].CpuMsPerSecond > 0 && total[Paced].CpuMsPerSecond > 0)
        std::printf("  pacing: paced / full %.2f; second thread: one CPU / paced %.2f (free / paced %.2f); "
                    "floor of the engine's shape / full %.2f\n",
                    total[Paced].CpuMsPerSecond / total[Full].CpuMsPerSecond,
                    total[TwoPinned].CpuMsPerSecond / total[Paced].CpuMsPerSecond,
                    total[TwoFree].CpuMsPerSecond / total[Paced].CpuMsPerSecond,
                    total[TwoPinned].CpuMsPerSecond / total[Full].CpuMsPerSecond);
    return 0;
}
