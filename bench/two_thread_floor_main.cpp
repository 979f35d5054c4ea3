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
// thread costs. engine_stream_main runs the same loops in turn with the engine.
//
//   two_thread_floor_main [--rate 48000] [--frame-bytes 4] [--seconds 20]
//                         [--rounds 10]
#include "sender_loops.h"
#include "tssupport/udp_peer.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Result {
    double CpuMsPerSecond = 0;
    double DatagramsPerSecond = 0;
};

Result Figures(const bench::SenderStats& s)
{
    const double seconds = s.WallNs > 0 ? double(s.WallNs) / 1e9 : 1;
    return {double(s.CpuNs) / 1e6 / seconds, double(s.Datagrams) / seconds};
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
    if (rate == 0 || frameBytes == 0 || frameBytes > bench::DatagramSender::MaxPayloadBytes || seconds <= 0 ||
        rounds <= 0) {
        std::fprintf(stderr, "two_thread_floor_main: bad arguments\n");
        return 2;
    }

    tsrtest::UdpDrain sink;
    const sockaddr_in to = bench::LoopbackAddress(sink.Port());
    const int cpu = sched_getcpu();
    std::printf("pinned loops on processor %d\n", cpu);
    const double slice = seconds / rounds;
    bench::MinimalSender full(to, rate, frameBytes, false);
    bench::MinimalSender paced(to, rate, frameBytes, true);
    bench::TwoThreadSender twoThreads(to, rate, frameBytes);
    enum { Full, Paced, TwoFree, TwoPinned, Loops };
    Result total[Loops] = {};
    for (int round = 0; round < rounds; ++round) {
        const Result r[Loops] = {
            Figures(full.Run(slice, 60, cpu)),
            Figures(paced.Run(slice, 60, cpu)),
            Figures(twoThreads.Run(slice, 60, bench::EngineSenderFifoPriority, -1)),
            Figures(twoThreads.Run(slice, 60, bench::EngineSenderFifoPriority, cpu)),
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
